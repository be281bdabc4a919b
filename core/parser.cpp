/*
** parser.cpp - the recursive-descent, one-pass parser: functions, scopes,
** names, statements, gotos and expressions, driving the code generator
** directly with no syntax tree.
**
** Ideas a reader needs before changing it:
** - A new local is declared (new_localvar) before its initialiser is parsed
**   and becomes visible only through adjustlocalvars, afterwards.
** - Pending gotos and visible labels live in the per-chunk ParseLists; each
**   block remembers where its own entries start, and when a block ends its
**   pending gotos move outwards (closing upvalues if needed) until a label
**   of the same name resolves them or the function ends with an error.
** - Every recursive entry point counts against the shared "C levels" limit,
**   so deeply nested input stops with a syntax error, never a crash.
*/
#include "code.h"
#include "do.h"
#include "func.h"
#include "gc.h"
#include "lex.h"
#include "mem.h"
#include "object.h"
#include "opcodes.h"
#include "parser.h"
#include "state.h"
#include "kstring.h"
#include "table.h"

// new_localvar checks this against everything declared in the function, so locals still waiting
// for their initialiser and the three hidden variables of a for loop count too. The value must
// also fit the kiv_byte that adjustlocalvars casts the active count to.
constexpr int MAX_VARS = 200; /* active locals per function */

// A BlockScope is a local variable of the C++ function that parses the block, chained through
// previous, so blocks must be left in the reverse of the order they were entered. The label and
// goto positions are indexes rather than pointers because the shared arrays may move when they
// grow.
struct BlockScope {
  BlockScope *previous;  /* enclosing block of the same function */
  short first_label;     /* first label of this block */
  short first_goto;      /* first pending goto of this block */
  kiv_byte num_active;   /* active locals outside the block */
  kiv_byte has_upvalue;  /* some local of the block is captured */
  kiv_byte is_loop;      /* break may leave this block */
};

// One node per target of a multiple assignment, living in the stack frame of the assignment() call
// that parsed it. The chain runs backwards: in 'a, b.c = 1, 2' the node for b.c has the node for a
// as its prev.
struct AssignTarget {
  AssignTarget *prev;
  ExprDesc var; /* EXPR_LOCAL, EXPR_UPVAL or EXPR_INDEXED */
};

// Positional items pile up in the registers right after the table and are written in batches. The
// newest one stays in item, because whether it may expand to several values depends on whether
// another field follows. An item of kind EXPR_VOID means that nothing is held back.
struct ConstructorState {
  ExprDesc item;   /* last positional item read, not yet stored */
  ExprDesc *table; /* the table, in a register */
  int num_hash;    /* keyed items */
  int num_array;   /* positional items */
  // Counts the one still held in item as well as those already in registers.
  int to_store;    /* positional items waiting for a SETLIST */
};

/* mutually recursive parts of the grammar */
static void statement(LexerState *ls);
static void expr(LexerState *ls, ExprDesc *v);

/* ------------------------------------------------------- error helpers */

/* an error without a near-token part */
[[noreturn]] static void semerror(LexerState *ls, const char *msg) {
  ls->token.kind = 0;
  kivX_syntaxerror(ls, msg);
}

[[noreturn]] static void error_expected(LexerState *ls, int token) {
  kivX_syntaxerror(ls,
                   kivO_pushfstring(ls->state, "%s expected", kivX_token2str(ls, token)));
}

[[noreturn]] static void errorlimit(FunctionState *fs, int limit, const char *what) {
  kiv_State *L = fs->lexer->state;
  // body() stores the source line of each nested function here, so zero is read as the main chunk.
  int line = fs->proto->line_defined;
  const char *where =
      (line == 0) ? "main function" : kivO_pushfstring(L, "function at line %d", line);
  const char *msg = kivO_pushfstring(L, "too many %s (limit is %d) in %s", what, limit, where);
  kivX_syntaxerror(fs->lexer, msg);
}

static inline void checklimit(FunctionState *fs, int v, int l, const char *what) {
  if (v > l) errorlimit(fs, l, what);
}

static inline void check_condition(LexerState *ls, bool c, const char *msg) {
  if (!c) kivX_syntaxerror(ls, msg);
}

static bool testnext(LexerState *ls, int c) {
  if (ls->token.kind != c) return false;
  kivX_next(ls);
  return true;
}

static void check(LexerState *ls, int c) {
  if (ls->token.kind != c) error_expected(ls, c);
}

static void checknext(LexerState *ls, int c) {
  check(ls, c);
  kivX_next(ls);
}

static void check_match(LexerState *ls, int what, int who, int where) {
  if (testnext(ls, what)) return;
  if (where == ls->line) error_expected(ls, what);
  kivX_syntaxerror(ls, kivO_pushfstring(ls->state, "%s expected (to close %s at line %d)",
                                        kivX_token2str(ls, what), kivX_token2str(ls, who),
                                        where));
}

static StringObj *str_checkname(LexerState *ls) {
  check(ls, TOK_NAME);
  // The string must be fetched before kivX_next, which replaces the current token.
  StringObj *ts = ls->token.value.str;
  kivX_next(ls);
  return ts;
}

static void init_exp(ExprDesc *e, int kind, int info) {
  e->kind = kind;
  e->info = info;
  e->true_list = e->false_list = JUMP_NONE;
}

static void codestring(LexerState *ls, ExprDesc *e, StringObj *s) {
  init_exp(e, EXPR_CONST, kivK_stringK(ls->func, s));
}

static void checkname(LexerState *ls, ExprDesc *e) { codestring(ls, e, str_checkname(ls)); }

// The counter belongs to the state, not to the parser, so a parse that starts with calls already
// in progress has less depth left. Every normal return after this needs a matching leavelevel, or
// the count creeps up and later input is refused too early.
static void enterlevel(LexerState *ls) {
  kiv_State *L = ls->state;
  ++L->c_calls;
  checklimit(ls->func, L->c_calls, KIV_MAXCCALLS, "C levels");
}

static inline void leavelevel(LexerState *ls) { ls->state->c_calls--; }

/* ------------------------------------------------------- local variables */

static int registerlocalvar(LexerState *ls, StringObj *varname) {
  FunctionState *fs = ls->func;
  Proto *f = fs->proto;
  int oldsize = f->size_local_vars;
  kivM_growvector(ls->state, f->local_vars, fs->num_local_vars, f->size_local_vars, SHRT_MAX,
                  "local variables");
  while (oldsize < f->size_local_vars) f->local_vars[oldsize++].name = nullptr;
  f->local_vars[fs->num_local_vars].name = varname;
  // The collector must learn that f now refers to the name, since f may already have been visited
  // in the current cycle.
  kivC_objbarrier(ls->state, obj2gco(f), obj2gco(varname));
  return fs->num_local_vars++;
}

static void new_localvar(LexerState *ls, StringObj *name) {
  FunctionState *fs = ls->func;
  ParseLists *lists = ls->lists;
  int reg = registerlocalvar(ls, name);
  // active_vars is shared by all functions being parsed, so the entries of the enclosing ones are
  // subtracted. With first_local at 5 and n at 12, the new variable is this function's number 12 +
  // 1 - 5 = 8.
  checklimit(fs, lists->active_vars.n + 1 - fs->first_local, MAX_VARS, "local variables");
  kivM_growvector(ls->state, lists->active_vars.arr, lists->active_vars.n + 1,
                  lists->active_vars.size, MAX_INT, "local variables");
  lists->active_vars.arr[lists->active_vars.n++] = static_cast<short>(reg);
}

// N includes the terminating zero, hence N - 1: "self" has N equal to 5 and a length of 4.
template <size_t N>
static void new_localvarliteral(LexerState *ls, const char (&name)[N]) {
  new_localvar(ls, kivX_newstring(ls, name, N - 1));
}

// Maps the i-th local of the function, which is also its register, to its debug record. With
// first_local at 5, local 2 is found through active_vars.arr[7]. It works for declared locals that
// are not active yet, which adjustlocalvars relies on.
static LocalVarInfo *getlocvar(FunctionState *fs, int i) {
  int idx = fs->lexer->lists->active_vars.arr[fs->first_local + i];
  return &fs->proto->local_vars[idx];
}

// Makes the last nvars declared locals visible and starts their debug range at the current
// instruction. With 3 active and nvars 2, the count becomes 5 and records 3 and 4 get their
// start_pc. The variables must already have been declared with new_localvar.
static void adjustlocalvars(LexerState *ls, int nvars) {
  FunctionState *fs = ls->func;
  fs->num_active = static_cast<kiv_byte>(fs->num_active + nvars);
  for (; nvars; nvars--) getlocvar(fs, fs->num_active - nvars)->start_pc = fs->pc;
}

// Shrinks the shared list first and then closes the debug ranges from the newest local down. The
// loop reads entries past the new end of the list, which are still intact because nothing is added
// in between.
static void removevars(FunctionState *fs, int tolevel) {
  fs->lexer->lists->active_vars.n -= (fs->num_active - tolevel);
  while (fs->num_active > tolevel) getlocvar(fs, --fs->num_active)->end_pc = fs->pc;
}

/* ------------------------------------------------------------------ names */

static int searchupvalue(FunctionState *fs, StringObj *name) {
  UpvalueDesc *up = fs->proto->upvalues;
  for (int i = 0; i < fs->num_upvalues; i++)
    if (kivS_eqstr(up[i].name, name)) return i;
  return -1;
}

// The descriptor v is seen from the enclosing function: for EXPR_LOCAL, info is a register there,
// otherwise it is an index into that function's own upvalue list. in_stack records which of the
// two index means.
static int newupvalue(FunctionState *fs, StringObj *name, ExprDesc *v) {
  Proto *f = fs->proto;
  kiv_State *L = fs->lexer->state;
  int oldsize = f->size_upvalues;
  checklimit(fs, fs->num_upvalues + 1, MAXUPVAL, "upvalues");
  kivM_growvector(L, f->upvalues, fs->num_upvalues, f->size_upvalues, MAXUPVAL, "upvalues");
  while (oldsize < f->size_upvalues) f->upvalues[oldsize++].name = nullptr;
  UpvalueDesc *up = &f->upvalues[fs->num_upvalues];
  up->in_stack = (v->kind == EXPR_LOCAL);
  up->index = static_cast<kiv_byte>(v->info);
  up->name = name;
  kivC_objbarrier(L, obj2gco(f), obj2gco(name));
  return fs->num_upvalues++;
}

// Searches from the newest local to the oldest, so a redeclared name hides the earlier one. The
// result doubles as the register number, and declared but inactive locals are not found.
static int searchvar(FunctionState *fs, StringObj *n) {
  for (int i = fs->num_active - 1; i >= 0; i--)
    if (kivS_eqstr(n, getlocvar(fs, i)->name)) return i;
  return -1;
}

/* marks the block that declared the local in register 'level' as captured */
static void markupval(FunctionState *fs, int level) {
  // Walks out to the block in which the local was declared. With num_active values of 5, 2 and 0
  // from the inside out and level 3, it passes the first block and marks the second. The outermost
  // block of a function starts with 0 active locals, so the walk ends there at the latest.
  BlockScope *bl = fs->block;
  while (bl->num_active > level) bl = bl->previous;
  bl->has_upvalue = 1;
}

/* EXPR_VOID for a global; otherwise e is the local or upvalue */
static int singlevaraux(FunctionState *fs, StringObj *n, ExprDesc *var, int base) {
  if (fs == nullptr) return EXPR_VOID;
  int v = searchvar(fs, n);
  if (v >= 0) {
    init_exp(var, EXPR_LOCAL, v);
    if (!base) markupval(fs, v); /* used from an inner function */
    return EXPR_LOCAL;
  }
  int idx = searchupvalue(fs, n);
  if (idx < 0) {
    if (singlevaraux(fs->prev, n, var, 0) == EXPR_VOID) return EXPR_VOID;
    idx = newupvalue(fs, n, var);
  }
  init_exp(var, EXPR_UPVAL, idx);
  return EXPR_UPVAL;
}

/* a global name is a field of whatever _ENV resolves to */
static void singlevar(LexerState *ls, ExprDesc *var) {
  StringObj *varname = str_checkname(ls);
  FunctionState *fs = ls->func;
  if (singlevaraux(fs, varname, var, 1) == EXPR_VOID) {
    ExprDesc key;
    // This lookup cannot fail, since mainfunc gives the outermost function an upvalue of this
    // name. A local or parameter with the same name is found first and then serves as the table
    // for globals.
    singlevaraux(fs, ls->env_name, var, 1);
    codestring(ls, &key, varname);
    kivK_indexed(fs, var, &key);
  }
}

// Brings the number of values on the stack in line with the number of variables. The caller passes
// the last expression still open in e, with the earlier ones already in registers through explist.
// Surplus values are left in their registers for the caller to deal with.
static void adjust_assign(LexerState *ls, int nvars, int nexps, ExprDesc *e) {
  FunctionState *fs = ls->func;
  int extra = nvars - nexps;
  // For three variables and a single call, extra is 2 + 1 = 3 results. The call already occupies
  // one register, so two more are reserved. With two variables and three expressions, extra is -1
  // + 1 = 0 and the call is asked for no results.
  if (hasmultret(e->kind)) {
    extra++; /* the open expression itself */
    if (extra < 0) extra = 0;
    kivK_setreturns(fs, e, extra);
    if (extra > 1) kivK_reserveregs(fs, extra - 1);
  } else {
    if (e->kind != EXPR_VOID) kivK_exp2nextreg(fs, e);
    if (extra > 0) {
      int reg = fs->free_reg;
      kivK_reserveregs(fs, extra);
      kivK_nil(fs, reg, extra);
    }
  }
}

/* ------------------------------------------------------- gotos and labels */

static void closegoto(LexerState *ls, int g, LabelDesc *label) {
  FunctionState *fs = ls->func;
  LabelList *gl = &ls->lists->gotos;
  LabelDesc *gt = &gl->arr[g];
  // Fewer active locals at the goto than at the label means that a local was declared between
  // them. Position gt->num_active is the first such local: with 1 at the goto and 2 at the label,
  // local 1 is named in the message.
  if (gt->num_active < label->num_active) {
    StringObj *vname = getlocvar(fs, gt->num_active)->name;
    const char *msg =
        kivO_pushfstring(ls->state, "<goto %s> at line %d jumps into the scope of local '%s'",
                         str_bytes(gt->name), gt->line, str_bytes(vname));
    semerror(ls, msg);
  }
  kivK_patchlist(fs, gt->pc, label->pc);
  for (int i = g; i < gl->n - 1; i++) gl->arr[i] = gl->arr[i + 1];
  gl->n--;
}

/* resolves pending goto 'g' against the labels of the current block */
static bool findlabel(LexerState *ls, int g) {
  FunctionState *fs = ls->func;
  BlockScope *bl = fs->block;
  LabelList *labels = &ls->lists->labels;
  LabelDesc *gt = &ls->lists->gotos.arr[g];
  for (int i = bl->first_label; i < labels->n; i++) {
    LabelDesc *lb = &labels->arr[i];
    if (kivS_eqstr(lb->name, gt->name)) {
      // The jump leaves the scope of some locals, so it must also close any captured ones above
      // the label's level.
      if (gt->num_active > lb->num_active) kivK_patchclose(fs, gt->pc, lb->num_active);
      closegoto(ls, g, lb);
      return true;
    }
  }
  return false;
}

// Used for both lists: pc is the jump to patch for a goto and the destination for a label. The
// active count recorded here decides later whether a jump enters a local's scope. The result is an
// index because the array may move on the next growth.
static int newlabelentry(LexerState *ls, LabelList *l, StringObj *name, int line, int pc) {
  int n = l->n;
  kivM_growvector(ls->state, l->arr, n, l->size, SHRT_MAX, "labels/gotos");
  l->arr[n].name = name;
  l->arr[n].line = line;
  l->arr[n].num_active = ls->func->num_active;
  l->arr[n].pc = pc;
  l->n++;
  return n;
}

/* resolves the pending gotos of the current block that target 'lb' */
static void findgotos(LexerState *ls, LabelDesc *lb) {
  LabelList *gl = &ls->lists->gotos;
  int i = ls->func->block->first_goto;
  // The index moves on only when nothing was removed, since closegoto puts the next entry in place
  // i.
  while (i < gl->n) {
    if (kivS_eqstr(gl->arr[i].name, lb->name))
      closegoto(ls, i, lb);
    else
      i++;
  }
}

/* the block has ended: its pending gotos now belong to the enclosing one */
static void movegotosout(FunctionState *fs, BlockScope *bl) {
  int i = bl->first_goto;
  LabelList *gl = &fs->lexer->lists->gotos;
  while (i < gl->n) {
    LabelDesc *gt = &gl->arr[i];
    // Locals of the ended block no longer exist, so the goto is treated as if it stood in the
    // enclosing block. A goto made with 4 active locals in a block entered with 2 is lowered to 2.
    // Left at 4, it would be compared with later labels using locals that are gone.
    if (gt->num_active > bl->num_active) {
      if (bl->has_upvalue) kivK_patchclose(fs, gt->pc, bl->num_active);
      gt->num_active = bl->num_active;
    }
    if (!findlabel(fs->lexer, i)) i++;
  }
}

// A break is handled as a goto to a label named by the reserved word, which no label in the source
// can carry. The label is created where the loop ends and must be made while the loop is still the
// current block, because findgotos starts at that block's first_goto.
static void breaklabel(LexerState *ls) {
  StringObj *n = kivS_newliteral(ls->state, "break");
  int l = newlabelentry(ls, &ls->lists->labels, n, 0, ls->func->pc);
  findgotos(ls, &ls->lists->labels.arr[l]);
}

[[noreturn]] static void undefgoto(LexerState *ls, LabelDesc *gt) {
  // Both formats take the name first and the line second, so one call below serves either. A break
  // is recognised by its reserved name.
  const char *msg = is_reserved(gt->name) ? "<%s> at line %d not inside a loop"
                                          : "no visible label '%s' for <goto> at line %d";
  msg = kivO_pushfstring(ls->state, msg, str_bytes(gt->name), gt->line);
  semerror(ls, msg);
}

/* ----------------------------------------------------------------- blocks */

static void enterblock(FunctionState *fs, BlockScope *bl, kiv_byte is_loop) {
  ParseLists *lists = fs->lexer->lists;
  bl->is_loop = is_loop;
  bl->num_active = fs->num_active;
  bl->first_label = static_cast<short>(lists->labels.n);
  bl->first_goto = static_cast<short>(lists->gotos.n);
  bl->has_upvalue = 0;
  bl->previous = fs->block;
  fs->block = bl;
}

static void leaveblock(FunctionState *fs) {
  BlockScope *bl = fs->block;
  LexerState *ls = fs->lexer;
  // The jump goes to the very next instruction and exists to carry the close operation. The
  // function's outermost block needs none, as close_func has already emitted the final return.
  if (bl->previous && bl->has_upvalue) { /* close captured locals on the way out */
    int j = kivK_jump(fs);
    kivK_patchclose(fs, j, bl->num_active);
    kivK_patchtohere(fs, j);
  }
  if (bl->is_loop) breaklabel(ls);
  // The order matters from here on. movegotosout calls findlabel, which searches fs->block, so the
  // enclosing block must be current by then and the labels of the ended one already dropped.
  // Otherwise a goto could land inside a block that is over.
  fs->block = bl->previous;
  removevars(fs, bl->num_active);
  fs->free_reg = fs->num_active;
  ls->lists->labels.n = bl->first_label; /* the block's labels disappear */
  if (bl->previous)
    movegotosout(fs, bl);
  else if (bl->first_goto < ls->lists->gotos.n)
    undefgoto(ls, &ls->lists->gotos.arr[bl->first_goto]);
}

/* -------------------------------------------------------------- functions */

static Proto *addprototype(LexerState *ls) {
  kiv_State *L = ls->state;
  FunctionState *fs = ls->func;
  Proto *f = fs->proto;
  if (fs->num_protos >= f->size_protos) {
    int oldsize = f->size_protos;
    kivM_growvector(L, f->protos, fs->num_protos, f->size_protos, MAXARG_Bx, "functions");
    while (oldsize < f->size_protos) f->protos[oldsize++] = nullptr;
  }
  Proto *clp = kivF_newproto(L);
  f->protos[fs->num_protos++] = clp;
  kivC_objbarrier(L, obj2gco(f), obj2gco(clp));
  return clp;
}

/* fixes the new closure in a register of the enclosing function */
static void codeclosure(LexerState *ls, ExprDesc *v) {
  FunctionState *fs = ls->func->prev;
  // Nested functions inside the body were added to the inner prototype, so the last entry of the
  // enclosing one is still the function just parsed.
  init_exp(v, EXPR_RELOC,
           kivK_codeABx(fs, OP_CLOSURE, 0, static_cast<unsigned int>(fs->num_protos - 1)));
  kivK_exp2nextreg(fs, v);
}

// Makes fs the current function; the caller must have set fs->proto beforehand. Functions have to
// close in reverse order, since each leaves its cache table on the stack and close_func pops a
// single slot.
static void open_func(LexerState *ls, FunctionState *fs, BlockScope *bl) {
  kiv_State *L = ls->state;
  fs->prev = ls->func;
  fs->lexer = ls;
  ls->func = fs;
  fs->pc = 0;
  fs->last_target = 0;
  fs->pending_jumps = JUMP_NONE;
  fs->free_reg = 0;
  fs->num_constants = 0;
  fs->num_protos = 0;
  fs->num_upvalues = 0;
  fs->num_local_vars = 0;
  fs->num_active = 0;
  // The new function's locals begin where those of the enclosing functions end, which keeps
  // getlocvar's indexes separate.
  fs->first_local = ls->lists->active_vars.n;
  fs->block = nullptr;
  Proto *f = fs->proto;
  f->source = ls->source;
  kivC_objbarrier(L, obj2gco(f), obj2gco(ls->source));
  f->max_stack_size = 2; /* registers 0 and 1 are always valid */
  fs->cache = kivH_new(L);
  set_table(L->top, fs->cache); /* anchored until the function closes */
  incr_top(L);
  enterblock(fs, bl, 0);
}

/* The current token was anchored in the function just closed: anchor it
   again in the enclosing one (and use that object from now on). */
static void anchor_token(LexerState *ls) {
  if (ls->func == nullptr) return;
  if (ls->token.kind == TOK_NAME || ls->token.kind == TOK_STRING) {
    StringObj *ts = ls->token.value.str;
    ls->token.value.str = kivX_newstring(ls, str_bytes(ts), ts->len);
  }
}

// The final return is emitted even after an explicit one, so jumps to the end of the body have an
// instruction to land on. leaveblock then reports any goto still pending. After that the arrays,
// which grew with room to spare, are cut to the sizes used.
static void close_func(LexerState *ls) {
  kiv_State *L = ls->state;
  FunctionState *fs = ls->func;
  Proto *f = fs->proto;
  kivK_ret(fs, 0, 0); /* final return */
  leaveblock(fs);
  f->code = kivM_reallocvector(L, f->code, f->size_code, fs->pc);
  f->size_code = fs->pc;
  f->line_info = kivM_reallocvector(L, f->line_info, f->size_line_info, fs->pc);
  f->size_line_info = fs->pc;
  f->constants = kivM_reallocvector(L, f->constants, f->size_constants, fs->num_constants);
  f->size_constants = fs->num_constants;
  f->protos = kivM_reallocvector(L, f->protos, f->size_protos, fs->num_protos);
  f->size_protos = fs->num_protos;
  f->local_vars = kivM_reallocvector(L, f->local_vars, f->size_local_vars, fs->num_local_vars);
  f->size_local_vars = fs->num_local_vars;
  f->upvalues = kivM_reallocvector(L, f->upvalues, f->size_upvalues, fs->num_upvalues);
  f->size_upvalues = fs->num_upvalues;
  ls->func = fs->prev;
  anchor_token(ls);
  // The cache may be the last thing that keeps the current token's string alive, so it is popped
  // after anchor_token has made the string anew, and the collector gets its chance after that.
  L->top--; /* the cache table */
  kivC_checkGC(L);
}

static void statlist(LexerState *ls);

static void parlist(LexerState *ls) {
  FunctionState *fs = ls->func;
  Proto *f = fs->proto;
  int nparams = 0;
  f->is_vararg = 0;
  if (ls->token.kind != ')') {
    do {
      switch (ls->token.kind) {
        case TOK_NAME:
          new_localvar(ls, str_checkname(ls));
          nparams++;
          break;
        case TOK_DOTS:
          kivX_next(ls);
          f->is_vararg = 1;
          break;
        default:
          kivX_syntaxerror(ls, "<name> or '...' expected");
      }
    } while (!f->is_vararg && testnext(ls, ','));
  }
  adjustlocalvars(ls, nparams);
  // In a method, 'self' is already active here, so 't:m(a, b)' has 1 + 2 = 3 parameters. body()
  // reserves no register for 'self'; the next line covers all three at once.
  f->num_params = fs->num_active;
  kivK_reserveregs(fs, fs->num_active);
}

static void body(LexerState *ls, ExprDesc *e, bool is_method, int line) {
  FunctionState new_fs;
  BlockScope bl;
  new_fs.proto = addprototype(ls);
  new_fs.proto->line_defined = line;
  open_func(ls, &new_fs, &bl);
  checknext(ls, '(');
  if (is_method) {
    new_localvarliteral(ls, "self");
    adjustlocalvars(ls, 1);
  }
  parlist(ls);
  checknext(ls, ')');
  statlist(ls);
  new_fs.proto->last_line_defined = ls->line;
  check_match(ls, TOK_END, TOK_FUNCTION, line);
  // Must come before close_func, because codeclosure reaches the enclosing function through
  // ls->func->prev.
  codeclosure(ls, e);
  close_func(ls);
}

/* ------------------------------------------------------------ expressions */

static int explist(LexerState *ls, ExprDesc *v) {
  int n = 1;
  expr(ls, v);
  while (testnext(ls, ',')) {
    kivK_exp2nextreg(ls->func, v);
    expr(ls, v);
    n++;
  }
  return n;
}

static void fieldsel(LexerState *ls, ExprDesc *v) {
  FunctionState *fs = ls->func;
  ExprDesc key;
  kivK_exp2anyregup(fs, v);
  kivX_next(ls); /* '.' or ':' */
  checkname(ls, &key);
  kivK_indexed(fs, v, &key);
}

static void yindex(LexerState *ls, ExprDesc *v) {
  kivX_next(ls); /* '[' */
  expr(ls, v);
  kivK_exp2val(ls->func, v);
  checknext(ls, ']');
}

static void recfield(LexerState *ls, ConstructorState *cc) {
  FunctionState *fs = ls->func;
  int reg = fs->free_reg;
  ExprDesc key, val;
  if (ls->token.kind == TOK_NAME) {
    checklimit(fs, cc->num_hash, MAX_INT, "items in a constructor");
    checkname(ls, &key);
  } else {
    yindex(ls, &key);
  }
  cc->num_hash++;
  checknext(ls, '=');
  int rkkey = kivK_exp2RK(fs, &key);
  expr(ls, &val);
  kivK_codeABC(fs, OP_SETTABLE, cc->table->info, rkkey, kivK_exp2RK(fs, &val));
  // Drops the temporaries used for key and value. Positional items must sit in consecutive
  // registers for SETLIST, so a keyed field between them may not leave anything behind.
  fs->free_reg = static_cast<kiv_byte>(reg);
}

// Called before each further field, which proves that the held item was not the last and gives it
// exactly one value. After a flush to_store starts again at zero, while num_array keeps the
// running total that kivK_setlist needs to place the batch.
static void closelistfield(FunctionState *fs, ConstructorState *cc) {
  if (cc->item.kind == EXPR_VOID) return;
  kivK_exp2nextreg(fs, &cc->item);
  cc->item.kind = EXPR_VOID;
  if (cc->to_store == FIELDS_PER_FLUSH) {
    kivK_setlist(fs, cc->table->info, cc->num_array, cc->to_store);
    cc->to_store = 0;
  }
}

// Writes what is left after the closing brace. In '{1, 2, x = 3}' the item is already EXPR_VOID,
// since the keyed field pushed it out, but to_store is still 2 and both values must be stored. In
// '{f()}' the call supplies an open number of values.
static void lastlistfield(FunctionState *fs, ConstructorState *cc) {
  if (cc->to_store == 0) return;
  if (hasmultret(cc->item.kind)) {
    kivK_setmultret(fs, &cc->item);
    kivK_setlist(fs, cc->table->info, cc->num_array, KIV_MULTRET);
    cc->num_array--; /* the open item does not count in the size hint */
  } else {
    if (cc->item.kind != EXPR_VOID) kivK_exp2nextreg(fs, &cc->item);
    kivK_setlist(fs, cc->table->info, cc->num_array, cc->to_store);
  }
}

static void listfield(LexerState *ls, ConstructorState *cc) {
  expr(ls, &cc->item);
  checklimit(ls->func, cc->num_array, MAX_INT, "items in a constructor");
  cc->num_array++;
  cc->to_store++;
}

static void field(LexerState *ls, ConstructorState *cc) {
  switch (ls->token.kind) {
    case TOK_NAME:
      // A name may start either 'x = 1' or an expression such as 'x + 1', and one more token tells
      // them apart. No expression begins with '[', so that case needs no lookahead.
      if (kivX_lookahead(ls) != '=')
        listfield(ls, cc);
      else
        recfield(ls, cc);
      break;
    case '[':
      recfield(ls, cc);
      break;
    default:
      listfield(ls, cc);
      break;
  }
}

static void constructor(LexerState *ls, ExprDesc *t) {
  FunctionState *fs = ls->func;
  int line = ls->line;
  // Emitted with zero sizes, as the items have not been read yet. The position is kept rather than
  // a pointer, because the code array can move while the items are compiled.
  int pc = kivK_codeABC(fs, OP_NEWTABLE, 0, 0, 0);
  ConstructorState cc;
  cc.num_array = cc.num_hash = cc.to_store = 0;
  cc.table = t;
  init_exp(t, EXPR_RELOC, pc);
  init_exp(&cc.item, EXPR_VOID, 0);
  kivK_exp2nextreg(fs, t);
  checknext(ls, '{');
  do {
    // Testing here lets the list be empty or end with a separator, as in '{1, 2,}'.
    if (ls->token.kind == '}') break;
    closelistfield(fs, &cc);
    field(ls, &cc);
  } while (testnext(ls, ',') || testnext(ls, ';'));
  check_match(ls, '}', '{', line);
  lastlistfield(fs, &cc);
  SETARG_B(fs->proto->code[pc], kivO_int2fb(static_cast<unsigned int>(cc.num_array)));
  SETARG_C(fs->proto->code[pc], kivO_int2fb(static_cast<unsigned int>(cc.num_hash)));
}

static void funcargs(LexerState *ls, ExprDesc *f, int line) {
  FunctionState *fs = ls->func;
  ExprDesc args;
  switch (ls->token.kind) {
    case '(':
      kivX_next(ls);
      if (ls->token.kind == ')') {
        init_exp(&args, EXPR_VOID, 0);
      } else {
        explist(ls, &args);
        kivK_setmultret(fs, &args);
      }
      check_match(ls, ')', '(', line);
      break;
    case '{':
      constructor(ls, &args);
      break;
    case TOK_STRING:
      codestring(ls, &args, ls->token.value.str);
      kivX_next(ls);
      break;
    default:
      kivX_syntaxerror(ls, "function arguments expected");
  }
  // The function must already sit in this register with the arguments directly above it. For a
  // method call, kivK_self has put the object in the first argument slot, so the subtraction below
  // counts it without special treatment.
  int base = f->info; /* the function's register */
  int nparams;
  if (hasmultret(args.kind)) {
    nparams = KIV_MULTRET; /* open call */
  } else {
    if (args.kind != EXPR_VOID) kivK_exp2nextreg(fs, &args);
    nparams = fs->free_reg - (base + 1);
  }
  // Both counts are stored plus one. With the function in register 4 and two arguments, free_reg
  // is 7, nparams is 7 - 5 = 2 and B is 3. C is 2 for one result until a caller changes it, as
  // exprstat and adjust_assign do.
  init_exp(f, EXPR_CALL, kivK_codeABC(fs, OP_CALL, base, nparams + 1, 2));
  kivK_fixline(fs, line);
  fs->free_reg = static_cast<kiv_byte>(base + 1); /* the call leaves one result */
}

static void primaryexp(LexerState *ls, ExprDesc *v) {
  switch (ls->token.kind) {
    case '(': {
      int line = ls->line;
      kivX_next(ls);
      expr(ls, v);
      check_match(ls, ')', '(', line);
      kivK_dischargevars(ls->func, v); /* one value, no longer assignable */
      return;
    }
    case TOK_NAME:
      singlevar(ls, v);
      return;
    default:
      kivX_syntaxerror(ls, "unexpected symbol");
  }
}

// Applies suffixes from left to right, with v describing the result so far. Before a call the
// function is forced into the next free register so that the arguments follow it. The line is
// taken at the start, so a call spread over several lines is attributed to the line where the
// expression begins.
static void suffixedexp(LexerState *ls, ExprDesc *v) {
  FunctionState *fs = ls->func;
  int line = ls->line;
  primaryexp(ls, v);
  for (;;) {
    switch (ls->token.kind) {
      case '.':
        fieldsel(ls, v);
        break;
      case '[': {
        ExprDesc key;
        kivK_exp2anyregup(fs, v);
        yindex(ls, &key);
        kivK_indexed(fs, v, &key);
        break;
      }
      case ':': {
        ExprDesc key;
        kivX_next(ls);
        checkname(ls, &key);
        kivK_self(fs, v, &key);
        funcargs(ls, v, line);
        break;
      }
      case '(':
      case TOK_STRING:
      case '{':
        kivK_exp2nextreg(fs, v);
        funcargs(ls, v, line);
        break;
      default:
        return;
    }
  }
}

// Cases that return have consumed their own tokens. Cases that break leave their single token to
// the kivX_next at the end, which also keeps a string token valid until it has been coded.
static void simpleexp(LexerState *ls, ExprDesc *v) {
  switch (ls->token.kind) {
    case TOK_NUMBER:
      init_exp(v, EXPR_NUMBER, 0);
      v->number = ls->token.value.number;
      break;
    case TOK_STRING:
      codestring(ls, v, ls->token.value.str);
      break;
    case TOK_NIL:
      init_exp(v, EXPR_NIL, 0);
      break;
    case TOK_TRUE:
      init_exp(v, EXPR_TRUE, 0);
      break;
    case TOK_FALSE:
      init_exp(v, EXPR_FALSE, 0);
      break;
    case TOK_DOTS: {
      FunctionState *fs = ls->func;
      check_condition(ls, fs->proto->is_vararg != 0,
                      "cannot use '...' outside a vararg function");
      init_exp(v, EXPR_VARARG, kivK_codeABC(fs, OP_VARARG, 0, 1, 0));
      break;
    }
    case '{':
      constructor(ls, v);
      return;
    case TOK_FUNCTION:
      kivX_next(ls);
      body(ls, v, false, ls->line);
      return;
    default:
      suffixedexp(ls, v);
      return;
  }
  kivX_next(ls);
}

static UnOpr getunopr(int op) {
  switch (op) {
    case TOK_NOT: return UNOP_NOT;
    case '-': return UNOP_MINUS;
    case '#': return UNOP_LEN;
    default: return UNOP_NONE;
  }
}

static BinOpr getbinopr(int op) {
  switch (op) {
    case '+': return BINOP_ADD;
    case '-': return BINOP_SUB;
    case '*': return BINOP_MUL;
    case '/': return BINOP_DIV;
    case '%': return BINOP_MOD;
    case '^': return BINOP_POW;
    case TOK_CONCAT: return BINOP_CONCAT;
    case TOK_NE: return BINOP_NE;
    case TOK_EQ: return BINOP_EQ;
    case '<': return BINOP_LT;
    case TOK_LE: return BINOP_LE;
    case '>': return BINOP_GT;
    case TOK_GE: return BINOP_GE;
    case TOK_AND: return BINOP_AND;
    case TOK_OR: return BINOP_OR;
    default: return BINOP_NONE;
  }
}

// Indexed by BinOpr, so the rows must follow the order of that enumeration; the assertion below
// checks the number of rows, not their order. subexpr compares left with its limit and passes
// right on as the limit for the second operand.
static const struct {
  kiv_byte left;  /* priority of the operator on its left side */
  kiv_byte right; /* on its right side; lower means right associative */
} priority[] = {
    {6, 6}, {6, 6}, {7, 7}, {7, 7}, {7, 7}, /* + - * / % */
    {10, 9}, {5, 4},                        /* ^ .. (right associative) */
    {3, 3}, {3, 3}, {3, 3},                 /* == < <= */
    {3, 3}, {3, 3}, {3, 3},                 /* ~= > >= */
    {2, 2}, {1, 1}                          /* and or */
};
static_assert(sizeof(priority) / sizeof(priority[0]) == BINOP_NONE, "one entry per operator");

// Lies between the multiplicative operators at 7 and '^' at 10, so '-x ^ 2' means '-(x ^ 2)' while
// '-x * 2' means '(-x) * 2'.
constexpr int UNARY_PRIORITY = 8;

/* an expression whose binary operators all bind tighter than 'limit' */
static BinOpr subexpr(LexerState *ls, ExprDesc *v, int limit) {
  enterlevel(ls);
  UnOpr uop = getunopr(ls->token.kind);
  if (uop != UNOP_NONE) {
    int line = ls->line;
    kivX_next(ls);
    subexpr(ls, v, UNARY_PRIORITY);
    kivK_prefix(ls->func, uop, v, line);
  } else {
    simpleexp(ls, v);
  }
  BinOpr op = getbinopr(ls->token.kind);
  while (op != BINOP_NONE && priority[op].left > limit) {
    ExprDesc v2;
    int line = ls->line;
    kivX_next(ls);
    // The first operand has to be prepared before any code for the second is emitted; 'and' and
    // 'or' need their skipping jump at this point.
    kivK_infix(ls->func, op, v);
    BinOpr nextop = subexpr(ls, &v2, priority[op].right);
    kivK_posfix(ls->func, op, v, &v2, line);
    op = nextop;
  }
  leavelevel(ls);
  return op;
}

static void expr(LexerState *ls, ExprDesc *v) { subexpr(ls, v, 0); }

/* ------------------------------------------------------------- statements */

static bool block_follow(LexerState *ls, bool withuntil) {
  switch (ls->token.kind) {
    case TOK_ELSE:
    case TOK_ELSEIF:
    case TOK_END:
    case TOK_EOS:
      return true;
    case TOK_UNTIL:
      return withuntil;
    default:
      return false;
  }
}

static void statlist(LexerState *ls) {
  while (!block_follow(ls, true)) {
    if (ls->token.kind == TOK_RETURN) {
      statement(ls);
      return; /* return must be the last statement */
    }
    statement(ls);
  }
}

static void block(LexerState *ls) {
  FunctionState *fs = ls->func;
  BlockScope bl;
  enterblock(fs, &bl, 0);
  statlist(ls);
  leaveblock(fs);
}

/* An earlier target indexes with the local or upvalue now being assigned:
   make it use a copy of the old value, taken before any store. */
static void check_conflict(LexerState *ls, AssignTarget *lh, ExprDesc *v) {
  FunctionState *fs = ls->func;
  int extra = fs->free_reg;
  bool conflict = false;
  for (; lh; lh = lh->prev) {
    if (lh->var.kind != EXPR_INDEXED) continue;
    if (lh->var.ind.index_table_kind == v->kind && lh->var.ind.index_table == v->info) {
      conflict = true;
      lh->var.ind.index_table_kind = EXPR_LOCAL;
      lh->var.ind.index_table = static_cast<kiv_byte>(extra);
    }
    if (v->kind == EXPR_LOCAL && lh->var.ind.index_key == v->info) {
      conflict = true;
      lh->var.ind.index_key = static_cast<short>(extra);
    }
  }
  if (conflict) {
    OpCode op = (v->kind == EXPR_LOCAL) ? OP_MOVE : OP_GETUPVAL;
    kivK_codeABC(fs, op, extra, v->info, 0);
    kivK_reserveregs(fs, 1);
  }
}

/* values are computed left to right, then stored from the last target back */
static void assignment(LexerState *ls, AssignTarget *lh, int nvars) {
  ExprDesc e;
  check_condition(ls, vkisvar(lh->var.kind), "syntax error");
  if (testnext(ls, ',')) {
    AssignTarget nv;
    nv.prev = lh;
    suffixedexp(ls, &nv.var);
    if (nv.var.kind != EXPR_INDEXED) check_conflict(ls, lh, &nv.var);
    checklimit(ls->func, nvars + ls->state->c_calls, KIV_MAXCCALLS, "C levels");
    assignment(ls, &nv, nvars + 1);
  } else {
    checknext(ls, '=');
    int nexps = explist(ls, &e);
    if (nexps != nvars) {
      adjust_assign(ls, nvars, nexps, &e);
      // With two targets and three values, the third is dropped by lowering free_reg, so that the
      // topmost register holds the value of the last target.
      if (nexps > nvars) ls->func->free_reg -= static_cast<kiv_byte>(nexps - nvars);
    } else {
      // With equal counts the last value is still open and can be stored straight into the last
      // target without passing through a fresh register. The earlier values are already in
      // registers.
      kivK_setoneret(ls->func, &e);
      kivK_storevar(ls->func, &lh->var, &e);
      return;
    }
  }
  // The value for this target is the topmost one. Storing it releases its register, so the next
  // call out finds its own value on top.
  init_exp(&e, EXPR_NONRELOC, ls->func->free_reg - 1);
  kivK_storevar(ls->func, &lh->var, &e);
}

// Control falls through when the condition holds. The returned list collects the jumps taken when
// it fails, and the caller must patch it.
static int cond(LexerState *ls) {
  ExprDesc v;
  expr(ls, &v);
  if (v.kind == EXPR_NIL) v.kind = EXPR_FALSE; /* 'falses' are all equal here */
  kivK_goiftrue(ls->func, &v);
  return v.false_list;
}

// The jump at pc has been emitted by the caller: statement() makes a plain one, while
// test_then_block passes the true exits of a condition. If no label matches yet, the entry stays
// pending.
static void gotostat(LexerState *ls, int pc) {
  int line = ls->line;
  StringObj *label;
  if (testnext(ls, TOK_GOTO)) {
    label = str_checkname(ls);
  } else {
    kivX_next(ls); /* break */
    label = kivS_newliteral(ls->state, "break");
  }
  int g = newlabelentry(ls, &ls->lists->gotos, label, line, pc);
  findlabel(ls, g); /* a backward goto resolves at once */
}

static void checkrepeated(FunctionState *fs, LabelList *ll, StringObj *label) {
  // Starts at the current block's first label, so an inner block may reuse a name from an outer
  // one.
  for (int i = fs->block->first_label; i < ll->n; i++) {
    if (kivS_eqstr(label, ll->arr[i].name)) {
      const char *msg = kivO_pushfstring(fs->lexer->state, "label '%s' already defined on line %d",
                                         str_bytes(label), ll->arr[i].line);
      semerror(fs->lexer, msg);
    }
  }
}

static void skipnoopstat(LexerState *ls) {
  while (ls->token.kind == ';' || ls->token.kind == TOK_DBCOLON) statement(ls);
}

static void labelstat(LexerState *ls, StringObj *label, int line) {
  FunctionState *fs = ls->func;
  LabelList *ll = &ls->lists->labels;
  checkrepeated(fs, ll, label);
  checknext(ls, TOK_DBCOLON);
  int l = newlabelentry(ls, ll, label, line, kivK_getlabel(fs));
  skipnoopstat(ls);
  // Lets 'goto done; local x; ::done::' pass at the end of a block: the label's count drops from 1
  // to 0, so the jump no longer enters the scope of x. Empty statements and further labels were
  // skipped first so they do not hide the block's end. The entry is indexed afresh, since those
  // labels may have moved the array.
  if (block_follow(ls, false)) /* the block's locals are out of scope at its end */
    ll->arr[l].num_active = fs->block->num_active;
  findgotos(ls, &ll->arr[l]);
}

static void whilestat(LexerState *ls, int line) {
  FunctionState *fs = ls->func;
  BlockScope bl;
  kivX_next(ls);
  int whileinit = kivK_getlabel(fs);
  int condexit = cond(ls);
  enterblock(fs, &bl, 1);
  checknext(ls, TOK_DO);
  block(ls);
  // The jump back is emitted inside the loop block, so breaks, which are resolved in leaveblock,
  // land after it, in the same place as a failed condition.
  kivK_patchlist(fs, kivK_jump(fs), whileinit);
  check_match(ls, TOK_END, TOK_WHILE, line);
  leaveblock(fs);
  kivK_patchtohere(fs, condexit);
}

static void repeatstat(LexerState *ls, int line) {
  FunctionState *fs = ls->func;
  int repeat_init = kivK_getlabel(fs);
  BlockScope bl1, bl2;
  enterblock(fs, &bl1, 1); /* the loop */
  enterblock(fs, &bl2, 0); /* its scope, which the condition sees */
  kivX_next(ls);
  statlist(ls);
  check_match(ls, TOK_UNTIL, TOK_REPEAT, line);
  // Parsed before the inner block is left, so that the condition can use locals of the body.
  int condexit = cond(ls);
  // The jump back for another pass does not go through leaveblock's close, so it must close the
  // captured locals itself. Otherwise closures from different passes would share one variable.
  if (bl2.has_upvalue) kivK_patchclose(fs, condexit, bl2.num_active);
  leaveblock(fs);
  kivK_patchlist(fs, condexit, repeat_init);
  leaveblock(fs);
}

static void exp1(LexerState *ls) {
  ExprDesc e;
  expr(ls, &e);
  kivK_exp2nextreg(ls->func, &e);
}

// Compiles the part common to both loops, with the hidden variables in registers base to base + 2.
// The test sits at the bottom: the code enters by jumping to it and the test jumps back to the
// body.
static void forbody(LexerState *ls, int base, int line, int nvars, bool isnum) {
  BlockScope bl;
  FunctionState *fs = ls->func;
  adjustlocalvars(ls, 3); /* the hidden control variables */
  checknext(ls, TOK_DO);
  int prep = isnum ? kivK_codeAsBx(fs, OP_FORPREP, base, JUMP_NONE) : kivK_jump(fs);
  // The visible variables get a block of their own, apart from the control variables. If one is
  // captured, it is closed at the end of every pass, so closures made in different passes keep
  // separate values.
  enterblock(fs, &bl, 0);
  adjustlocalvars(ls, nvars);
  kivK_reserveregs(fs, nvars);
  block(ls);
  leaveblock(fs);
  kivK_patchtohere(fs, prep);
  int endfor;
  if (isnum) {
    endfor = kivK_codeAsBx(fs, OP_FORLOOP, base, JUMP_NONE);
  } else {
    kivK_codeABC(fs, OP_TFORCALL, base, 0, nvars);
    kivK_fixline(fs, line);
    endfor = kivK_codeAsBx(fs, OP_TFORLOOP, base + 2, JUMP_NONE);
  }
  // The body starts right after the entry jump: with prep at 10, the loop goes back to 11.
  kivK_patchlist(fs, endfor, prep + 1);
  kivK_fixline(fs, line);
}

// Declares all four names before reading the expressions but activates none, so 'for i = i, 10'
// reads an outer i. The hidden names contain parentheses and spaces and thus cannot be written as
// names in the source. The three values must land in consecutive registers from base.
static void fornum(LexerState *ls, StringObj *varname, int line) {
  FunctionState *fs = ls->func;
  int base = fs->free_reg;
  new_localvarliteral(ls, "(for index)");
  new_localvarliteral(ls, "(for limit)");
  new_localvarliteral(ls, "(for step)");
  new_localvar(ls, varname);
  checknext(ls, '=');
  exp1(ls); /* initial value */
  checknext(ls, ',');
  exp1(ls); /* limit */
  if (testnext(ls, ',')) {
    exp1(ls); /* step */
  } else {
    kivK_codek(fs, fs->free_reg, kivK_numberK(fs, 1));
    kivK_reserveregs(fs, 1);
  }
  forbody(ls, base, line, 1, true);
}

static void forlist(LexerState *ls, StringObj *indexname) {
  FunctionState *fs = ls->func;
  ExprDesc e;
  int nvars = 4; /* the hidden variables and the first name */
  int base = fs->free_reg;
  new_localvarliteral(ls, "(for generator)");
  new_localvarliteral(ls, "(for state)");
  new_localvarliteral(ls, "(for control)");
  new_localvar(ls, indexname);
  while (testnext(ls, ',')) {
    new_localvar(ls, str_checkname(ls));
    nvars++;
  }
  checknext(ls, TOK_IN);
  int line = ls->line;
  // The loop needs exactly three values, so a single call after 'in' is asked for three results,
  // and missing ones become nil.
  adjust_assign(ls, 3, explist(ls, &e), &e);
  kivK_checkstack(fs, 3); /* room to call the generator */
  forbody(ls, base, line, nvars - 3, false);
}

static void forstat(LexerState *ls, int line) {
  FunctionState *fs = ls->func;
  BlockScope bl;
  // This loop block holds the control variables and is where break ends up, after the loop
  // instructions. Leaving it releases those registers.
  enterblock(fs, &bl, 1);
  kivX_next(ls);
  StringObj *varname = str_checkname(ls);
  switch (ls->token.kind) {
    case '=':
      fornum(ls, varname, line);
      break;
    case ',':
    case TOK_IN:
      forlist(ls, varname);
      break;
    default:
      kivX_syntaxerror(ls, "'=' or 'in' expected");
  }
  check_match(ls, TOK_END, TOK_FOR, line);
  leaveblock(fs);
}

static void test_then_block(LexerState *ls, int *escapelist) {
  BlockScope bl;
  FunctionState *fs = ls->func;
  ExprDesc v;
  int jf; /* jump over the branch when the condition fails */
  kivX_next(ls); /* if or elseif */
  expr(ls, &v);
  checknext(ls, TOK_THEN);
  // A branch that starts with a jump needs no separate jump instruction: the exits taken when the
  // condition holds become the goto itself, and a false condition falls through.
  if (ls->token.kind == TOK_GOTO || ls->token.kind == TOK_BREAK) {
    kivK_goiffalse(ls->func, &v); /* the condition's jump is the goto */
    enterblock(fs, &bl, 0);
    gotostat(ls, v.true_list);
    skipnoopstat(ls);
    if (block_follow(ls, false)) {
      leaveblock(fs);
      return;
    }
    // More statements follow the goto, and a false condition would fall into them, so it needs a
    // jump over the branch.
    jf = kivK_jump(fs);
  } else {
    kivK_goiftrue(ls->func, &v);
    enterblock(fs, &bl, 0);
    jf = v.false_list;
  }
  statlist(ls);
  leaveblock(fs);
  // A branch that is followed by another must skip the rest of the statement. Its jump is added to
  // escapelist, which ifstat patches to the end, and must come before jf is patched so that a
  // false condition does not run into it.
  if (ls->token.kind == TOK_ELSE || ls->token.kind == TOK_ELSEIF)
    kivK_concat(fs, escapelist, kivK_jump(fs));
  kivK_patchtohere(fs, jf);
}

static void ifstat(LexerState *ls, int line) {
  FunctionState *fs = ls->func;
  int escapelist = JUMP_NONE;
  test_then_block(ls, &escapelist);
  while (ls->token.kind == TOK_ELSEIF) test_then_block(ls, &escapelist);
  if (testnext(ls, TOK_ELSE)) block(ls);
  check_match(ls, TOK_END, TOK_IF, line);
  kivK_patchtohere(fs, escapelist);
}

static void localfunc(LexerState *ls) {
  ExprDesc b;
  FunctionState *fs = ls->func;
  new_localvar(ls, str_checkname(ls));
  adjustlocalvars(ls, 1); /* the body may refer to itself */
  // The closure goes into the next free register, which is the one the new local has just been
  // given. No store is needed, and b.info can serve as the local's index below.
  body(ls, &b, false, ls->line);
  getlocvar(fs, b.info)->start_pc = fs->pc; /* listed from after the closure */
}

static void localstat(LexerState *ls) {
  int nvars = 0;
  int nexps;
  ExprDesc e;
  do {
    new_localvar(ls, str_checkname(ls));
    nvars++;
  } while (testnext(ls, ','));
  if (testnext(ls, '=')) {
    nexps = explist(ls, &e);
  } else {
    e.kind = EXPR_VOID;
    nexps = 0;
  }
  adjust_assign(ls, nvars, nexps, &e);
  // Comes after the values, so in 'local x = x' the right side still means an outer x. The values
  // already lie in the registers that the new locals take over, in order, so nothing has to be
  // moved.
  adjustlocalvars(ls, nvars);
}

// Walks 'a.b.c' as a chain of fields and accepts one ':' as the last step. The result tells body()
// to declare 'self'.
static bool funcname(LexerState *ls, ExprDesc *v) {
  bool is_method = false;
  singlevar(ls, v);
  while (ls->token.kind == '.') fieldsel(ls, v);
  if (ls->token.kind == ':') {
    is_method = true;
    fieldsel(ls, v);
  }
  return is_method;
}

static void funcstat(LexerState *ls, int line) {
  ExprDesc v, b;
  kivX_next(ls);
  bool is_method = funcname(ls, &v);
  body(ls, &b, is_method, line);
  kivK_storevar(ls->func, &v, &b);
  kivK_fixline(ls->func, line); /* the definition happens at 'function' */
}

static void exprstat(LexerState *ls) {
  FunctionState *fs = ls->func;
  AssignTarget v;
  suffixedexp(ls, &v.var);
  if (ls->token.kind == '=' || ls->token.kind == ',') {
    v.prev = nullptr;
    assignment(ls, &v, 1);
  } else {
    check_condition(ls, v.var.kind == EXPR_CALL, "syntax error");
    // C holds the number of results plus one, so 1 asks for none.
    SETARG_C(getcode(fs, &v.var), 1); /* the call keeps no results */
  }
}

static void retstat(LexerState *ls) {
  FunctionState *fs = ls->func;
  ExprDesc e;
  int first, nret;
  if (block_follow(ls, true) || ls->token.kind == ';') {
    first = nret = 0;
  } else {
    nret = explist(ls, &e);
    if (hasmultret(e.kind)) {
      kivK_setmultret(fs, &e);
      // Just a lone call qualifies: 'return 1, f()' has nret 2, and in 'return (f())' the
      // parentheses have already cut the call to one value.
      if (e.kind == EXPR_CALL && nret == 1) SET_OPCODE(getcode(fs, &e), OP_TAILCALL);
      first = fs->num_active;
      nret = KIV_MULTRET;
    } else if (nret == 1) {
      // A single value may be returned from wherever it is, so 'return x' for a local x needs no
      // copy.
      first = kivK_exp2anyreg(fs, &e);
    } else {
      kivK_exp2nextreg(fs, &e); /* the values must be consecutive */
      first = fs->num_active;
    }
  }
  kivK_ret(fs, first, nret);
  testnext(ls, ';');
}

// Between statements free_reg equals num_active, meaning that no temporaries are live. Local
// declarations and retstat depend on this, as they take the first register above the active locals
// to be their first value.
static void statement(LexerState *ls) {
  int line = ls->line;
  enterlevel(ls);
  switch (ls->token.kind) {
    case ';':
      kivX_next(ls);
      break;
    case TOK_IF:
      ifstat(ls, line);
      break;
    case TOK_WHILE:
      whilestat(ls, line);
      break;
    case TOK_DO:
      kivX_next(ls);
      block(ls);
      check_match(ls, TOK_END, TOK_DO, line);
      break;
    case TOK_FOR:
      forstat(ls, line);
      break;
    case TOK_REPEAT:
      repeatstat(ls, line);
      break;
    case TOK_FUNCTION:
      funcstat(ls, line);
      break;
    case TOK_LOCAL:
      kivX_next(ls);
      if (testnext(ls, TOK_FUNCTION))
        localfunc(ls);
      else
        localstat(ls);
      break;
    case TOK_DBCOLON:
      kivX_next(ls);
      labelstat(ls, str_checkname(ls), line);
      break;
    case TOK_RETURN:
      kivX_next(ls);
      retstat(ls);
      break;
    case TOK_BREAK:
    case TOK_GOTO:
      gotostat(ls, kivK_jump(ls->func));
      break;
    default:
      exprstat(ls);
      break;
  }
  ls->func->free_reg = ls->func->num_active; /* release all temporaries */
  leavelevel(ls);
}

/* ------------------------------------------------------------------ chunks */

/* the main function is vararg and has _ENV as its only upvalue */
static void mainfunc(LexerState *ls, FunctionState *fs) {
  BlockScope bl;
  ExprDesc v;
  open_func(ls, fs, &bl);
  fs->proto->is_vararg = 1;
  // There is no enclosing function here, so a descriptor for register 0 is made up to satisfy
  // newupvalue. As it is added first, it gets upvalue index 0.
  init_exp(&v, EXPR_LOCAL, 0);
  newupvalue(fs, ls->env_name, &v);
  kivX_next(ls);
  statlist(ls);
  // statlist also stops at a stray 'end', 'else' or 'until', which this turns into an error.
  check(ls, TOK_EOS);
  close_func(ls);
}

// Parses a whole chunk and returns its closure, which is also left on top of the stack so that it
// stays anchored for the caller. The buffer and the lists belong to the caller; the lists are
// emptied here but keep their storage.
KClosure *kivY_parser(kiv_State *L, InputStream *z, GrowBuffer *buff, ParseLists *lists,
                      const char *name, int firstchar) {
  LexerState lexstate;
  FunctionState funcstate;
  // The one upvalue slot matches the single upvalue that mainfunc creates.
  KClosure *cl = kivF_newKclosure(L, 1);
  set_kclosure(L->top, cl); /* anchors everything built below */
  incr_top(L);
  funcstate.proto = cl->proto = kivF_newproto(L);
  funcstate.proto->source = kivS_new(L, name);
  lexstate.buffer = buff;
  lexstate.lists = lists;
  lists->active_vars.n = lists->gotos.n = lists->labels.n = 0;
  kivX_setinput(L, &lexstate, z, funcstate.proto->source, firstchar);
  mainfunc(&lexstate, &funcstate);
  return cl;
}
