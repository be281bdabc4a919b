/*
** code.cpp - the code generator: turns expression descriptors into
** instructions of the prototype being built.
**
** Two ideas to keep in mind when changing it:
** - Values stay where they are (constant, local, upvalue, open instruction,
**   pending jump) until a consumer forces them into a register; each
**   kivK_exp2* step only moves an ExprDesc further towards a register.
** - Jump lists are chained through the jumps' own offset fields. A position
**   that jumps may reach must be taken through kivK_getlabel, which stops
**   kivK_nil from merging a nil load across it.
*/
#include <math.h>

#include "code.h"
#include "do.h"
#include "gc.h"
#include "lex.h"
#include "mem.h"
#include "object.h"
#include "opcodes.h"
#include "parser.h"
#include "state.h"
#include "kstring.h"
#include "table.h"

// Both lists are JUMP_NONE when no jumps are waiting, so equal heads mean there is nothing to
// patch.
static inline bool hasjumps(const ExprDesc *e) { return e->true_list != e->false_list; }

// A numeral with jumps attached does not count, because another value may arrive through one of
// them and folding would lose it.
static inline bool isnumeral(const ExprDesc *e) {
  return e->kind == EXPR_NUMBER && e->true_list == JUMP_NONE && e->false_list == JUMP_NONE;
}

/* ------------------------------------------------------------- emitting */

void kivK_nil(FunctionState *fs, int from, int n) {
  int l = from + n - 1;
  // If a jump landed here it would skip the previous instruction, and nils merged into that one
  // would never be set on the jumping path.
  if (fs->pc > fs->last_target) { /* no jump reaches this position */
    Instruction *previous = &fs->proto->code[fs->pc - 1];
    if (GET_OPCODE(*previous) == OP_LOADNIL) {
      int pfrom = GETARG_A(*previous);
      int pl = pfrom + GETARG_B(*previous);
      // Merging is allowed when the two ranges overlap or touch. With an existing load of
      // registers 2 to 4 (A=2, B=2) and a request for 5 to 6, 5 <= 4 + 1 holds, so the instruction
      // becomes A=2, B=4.
      if ((pfrom <= from && from <= pl + 1) || (from <= pfrom && pfrom <= l + 1)) {
        if (pfrom < from) from = pfrom;
        if (pl > l) l = pl;
        SETARG_A(*previous, from);
        SETARG_B(*previous, l - from);
        return;
      }
    }
  }
  kivK_codeABC(fs, OP_LOADNIL, from, n - 1, 0);
}

// Follows one link of a jump list. Offsets count from the instruction after the jump, so a jump at
// 10 with offset 4 leads to 15; an offset equal to JUMP_NONE ends the list.
static int getjump(FunctionState *fs, int pc) {
  int offset = GETARG_sBx(fs->proto->code[pc]);
  return offset == JUMP_NONE ? JUMP_NONE : pc + 1 + offset;
}

// Writes the link or the final destination, which share the same field: for pc 10 and dest 15 it
// stores 4. The range is checked before storing because a truncated offset would silently lead
// elsewhere.
static void fixjump(FunctionState *fs, int pc, int dest) {
  Instruction *jmp = &fs->proto->code[pc];
  int offset = dest - (pc + 1);
  if (offset > MAXARG_sBx || offset < -MAXARG_sBx)
    kivX_syntaxerror(fs->lexer, "control structure too long");
  SETARG_sBx(*jmp, offset);
}

// Appends l2 by walking to the tail of l1 and linking it there. The head in l1 changes only if
// that list was empty, so callers can keep using it.
void kivK_concat(FunctionState *fs, int *l1, int l2) {
  if (l2 == JUMP_NONE) return;
  if (*l1 == JUMP_NONE) {
    *l1 = l2;
    return;
  }
  int list = *l1;
  int next;
  while ((next = getjump(fs, list)) != JUMP_NONE) list = next;
  fixjump(fs, list, l2);
}

// Jumps that were about to land on this instruction would only jump again, so they join the new
// jump's list and go straight to its final destination.
int kivK_jump(FunctionState *fs) {
  int pending = fs->pending_jumps; /* carried along by the new jump */
  // Must be cleared before the jump is emitted, or kivK_code would patch the pending jumps to this
  // position and destroy their links.
  fs->pending_jumps = JUMP_NONE;
  int j = kivK_codeAsBx(fs, OP_JMP, 0, JUMP_NONE);
  kivK_concat(fs, &j, pending);
  return j;
}

// B holds the count plus one, so returning two values encodes 3.
void kivK_ret(FunctionState *fs, int first, int nret) {
  kivK_codeABC(fs, OP_RETURN, first, nret + 1, 0);
}

// Emits the test and its jump as an adjacent pair, which getjumpcontrol depends on. The position
// returned is that of the jump, not of the test.
static int condjump(FunctionState *fs, OpCode op, int a, int b, int c) {
  kivK_codeABC(fs, op, a, b, c);
  return kivK_jump(fs);
}

int kivK_getlabel(FunctionState *fs) {
  fs->last_target = fs->pc;
  return fs->pc;
}

/* the test that controls a jump, or the jump itself */
static Instruction *getjumpcontrol(FunctionState *fs, int pc) {
  Instruction *pi = &fs->proto->code[pc];
  // The pc >= 1 check keeps the lookup from reading before the start of the code array.
  if (pc >= 1 && testTMode(GET_OPCODE(*(pi - 1)))) return pi - 1;
  return pi;
}

/* does some jump of the list need an explicit boolean value? */
static bool need_value(FunctionState *fs, int list) {
  // A TESTSET can copy its operand into the result register by itself. After a comparison, a plain
  // TEST or a bare jump no value is in a register, so a boolean has to be loaded.
  for (; list != JUMP_NONE; list = getjump(fs, list))
    if (GET_OPCODE(*getjumpcontrol(fs, list)) != OP_TESTSET) return true;
  return false;
}

/* Points the TESTSET controlling a jump at 'reg', or makes it a plain TEST
   when no copy is needed. False when the jump is not controlled by one. */
static bool patchtestreg(FunctionState *fs, int node, int reg) {
  Instruction *i = getjumpcontrol(fs, node);
  if (GET_OPCODE(*i) != OP_TESTSET) return false;
  // If the value already sits in the wanted register, copying is pointless, so that case also
  // becomes a TEST. The condition in C is kept either way.
  if (reg != REG_NONE && reg != GETARG_B(*i))
    SETARG_A(*i, reg);
  else
    *i = CREATE_ABC(OP_TEST, GETARG_B(*i), 0, GETARG_C(*i));
  return true;
}

static void removevalues(FunctionState *fs, int list) {
  for (; list != JUMP_NONE; list = getjump(fs, list)) patchtestreg(fs, list, REG_NONE);
}

// Jumps whose TESTSET delivers the value go to vtarget; the rest go to dtarget, where a boolean
// can be loaded first.
static void patchlistaux(FunctionState *fs, int list, int vtarget, int reg, int dtarget) {
  while (list != JUMP_NONE) {
    // Read the link before patching, since fixjump overwrites the field that holds it.
    int next = getjump(fs, list);
    if (patchtestreg(fs, list, reg))
      fixjump(fs, list, vtarget);
    else
      fixjump(fs, list, dtarget);
    list = next;
  }
}

// Nobody wants a value from these jumps, hence REG_NONE and the same target twice: their TESTSETs
// turn into plain TESTs.
static void dischargejpc(FunctionState *fs) {
  patchlistaux(fs, fs->pending_jumps, fs->pc, REG_NONE, fs->pc);
  fs->pending_jumps = JUMP_NONE;
}

void kivK_patchlist(FunctionState *fs, int list, int target) {
  // Jumps to the current position stay pending instead of being fixed, so that a jump emitted next
  // can still take them over.
  if (target == fs->pc)
    kivK_patchtohere(fs, list);
  else
    patchlistaux(fs, list, target, REG_NONE, target);
}

void kivK_patchclose(FunctionState *fs, int list, int level) {
  level++; /* A holds the level plus one; 0 means nothing to close */
  while (list != JUMP_NONE) {
    int next = getjump(fs, list);
    SETARG_A(fs->proto->code[list], level);
    list = next;
  }
}

// Nothing is patched yet: the list waits in pending_jumps until the next instruction is emitted or
// a new jump absorbs it. Marking the label right away already stops nil merging.
void kivK_patchtohere(FunctionState *fs, int list) {
  kivK_getlabel(fs);
  kivK_concat(fs, &fs->pending_jumps, list);
}

// Every instruction passes through here. Pending jumps are resolved while pc still names the slot
// about to be filled, and code and line_info grow in step so that one index serves both. Growth
// can replace the code array, so do not hold an Instruction pointer across a call that emits.
int kivK_code(FunctionState *fs, Instruction i) {
  Proto *f = fs->proto;
  kiv_State *L = fs->lexer->state;
  dischargejpc(fs); /* pending jumps land here */
  kivM_growvector(L, f->code, fs->pc, f->size_code, MAX_INT, "opcodes");
  f->code[fs->pc] = i;
  kivM_growvector(L, f->line_info, fs->pc, f->size_line_info, MAX_INT, "opcodes");
  f->line_info[fs->pc] = fs->lexer->last_line;
  return fs->pc++;
}

int kivK_codeABC(FunctionState *fs, OpCode o, int a, int b, int c) {
  return kivK_code(fs, CREATE_ABC(o, a, b, c));
}

int kivK_codeABx(FunctionState *fs, OpCode o, int a, unsigned int bc) {
  return kivK_code(fs, CREATE_ABx(o, a, static_cast<int>(bc)));
}

// Carries an operand too wide for the instruction before it, so it must be emitted directly after
// that instruction.
static int codeextraarg(FunctionState *fs, int a) {
  return kivK_code(fs, CREATE_Ax(OP_EXTRAARG, a));
}

// Falls back to a two-instruction load when the index does not fit in Bx. The position returned is
// that of the load, not of the extra argument.
int kivK_codek(FunctionState *fs, int reg, int k) {
  if (k <= MAXARG_Bx) return kivK_codeABx(fs, OP_LOADK, reg, static_cast<unsigned int>(k));
  int p = kivK_codeABx(fs, OP_LOADKX, reg, 0);
  codeextraarg(fs, k);
  return p;
}

// kivK_code records the lexer's last line, which may already be past an operator whose operand
// spans lines; this corrects the most recent instruction.
void kivK_fixline(FunctionState *fs, int line) { fs->proto->line_info[fs->pc - 1] = line; }

/* ------------------------------------------------------------ registers */

void kivK_checkstack(FunctionState *fs, int n) {
  int newstack = fs->free_reg + n;
  if (newstack > fs->proto->max_stack_size) {
    // The limit is tested before the cast because the size is kept in a byte. max_stack_size only
    // ever grows here, recording the most registers needed at once.
    if (newstack >= MAX_REGS)
      kivX_syntaxerror(fs->lexer, "function or expression too complex");
    fs->proto->max_stack_size = static_cast<kiv_byte>(newstack);
  }
}

void kivK_reserveregs(FunctionState *fs, int n) {
  kivK_checkstack(fs, n);
  fs->free_reg = static_cast<kiv_byte>(fs->free_reg + n);
}

/* only temporaries are released, always the most recent one */
static void freereg(FunctionState *fs, int reg) {
  // Constants and registers of active locals are left alone. Only the counter drops and reg is not
  // compared with it, so callers holding two temporaries must free the higher one first.
  if (!ISK(reg) && reg >= fs->num_active) fs->free_reg--;
}

static void freeexp(FunctionState *fs, ExprDesc *e) {
  if (e->kind == EXPR_NONRELOC) freereg(fs, e->info);
}

/* ------------------------------------------------------------ constants */

/* Constants are deduplicated per type: numbers by bit pattern (so 0 and -0
   stay apart and a NaN is shared only with NaNs of the same bits), strings
   by content, booleans by value. */
static bool same_constant(const Value *a, const Value *b) {
  if (raw_tag(a) != raw_tag(b)) return false;
  switch (basic_type(a)) {
    case KIV_TYPE_NIL: return true;
    case KIV_TYPE_BOOLEAN: return bool_value(a) == bool_value(b);
    case KIV_TYPE_NUMBER: {
      kiv_Number x = num_value(a), y = num_value(b);
      return memcmp(&x, &y, sizeof(x)) == 0;
    }
    case KIV_TYPE_STRING: return kivS_eqstr(str_value(a), str_value(b)) != 0;
    default: return gc_value(a) == gc_value(b);
  }
}

// Looks the key up in fs->cache, which maps it to an index in the constant array, and appends v if
// no usable entry exists. Key and value differ only where the value cannot serve as its own key.
static int addk(FunctionState *fs, Value *key, Value *v) {
  kiv_State *L = fs->lexer->state;
  Proto *f = fs->proto;
  Value *idx = kivH_set(L, fs->cache, key);
  if (is_number(idx)) { /* anything else (an anchor mark) counts as absent */
    int k = static_cast<int>(num_value(idx));
    // The cached index is only a hint: it must be in range and the constant stored there must
    // really equal v, otherwise a new one is added.
    if (k >= 0 && k < fs->num_constants && same_constant(&f->constants[k], v)) return k;
  }
  // Kept so that just the slots added by growing are set to nil, leaving none uninitialized.
  int oldsize = f->size_constants;
  int k = fs->num_constants;
  set_number(idx, static_cast<kiv_Number>(k));
  kivM_growvector(L, f->constants, k, f->size_constants, MAXARG_Ax, "constants");
  while (oldsize < f->size_constants) set_nil(&f->constants[oldsize++]);
  set_obj(&f->constants[k], v);
  fs->num_constants++;
  // The collector may already have visited the prototype, so it has to be told about the new
  // reference.
  kivC_barrier(L, obj2gco(f), v);
  return k;
}

int kivK_stringK(FunctionState *fs, StringObj *s) {
  Value o;
  set_string(&o, s);
  return addk(fs, &o, &o);
}

int kivK_numberK(FunctionState *fs, kiv_Number r) {
  kiv_State *L = fs->lexer->state;
  Value o;
  set_number(&o, r);
  if (r != 0 && !kiv_numisnan(r)) return addk(fs, &o, &o);
  /* 0 equals -0 as a key and NaN is no key at all: the cache key is an
     8-byte string holding the number's raw IEEE bits in native byte order */
  char bits[sizeof(kiv_Number)];
  memcpy(bits, &r, sizeof(r));
  Value key;
  set_string(&key, kivS_newlstr(L, bits, sizeof(bits)));
  set_obj(L->top, &key); /* anchor the key while it is used */
  incr_top(L);
  // A source string with the same eight bytes shares this cache slot. same_constant then sees
  // different tags and addk appends a new constant, so a number never resolves to a string's
  // index.
  int n = addk(fs, &key, &o);
  L->top--;
  return n;
}

static int boolK(FunctionState *fs, int b) {
  Value o;
  set_boolean(&o, b);
  return addk(fs, &o, &o);
}

static int nilK(FunctionState *fs) {
  Value k, v;
  set_nil(&v);
  set_table(&k, fs->cache); /* nil cannot be a key: use the cache itself */
  return addk(fs, &k, &v);
}

/* ----------------------------------------------------------- discharging */

void kivK_setreturns(FunctionState *fs, ExprDesc *e, int nresults) {
  if (e->kind == EXPR_CALL) {
    // The field holds the wanted count plus one: three results are encoded as 4.
    SETARG_C(getcode(fs, e), nresults + 1);
  } else if (e->kind == EXPR_VARARG) {
    SETARG_B(getcode(fs, e), nresults + 1);
    // A call's result register is already fixed in its A field, but a vararg's is still open, so
    // it is assigned and reserved here.
    SETARG_A(getcode(fs, e), fs->free_reg);
    kivK_reserveregs(fs, 1);
  }
}

void kivK_setoneret(FunctionState *fs, ExprDesc *e) {
  if (e->kind == EXPR_CALL) { /* one result is already the default */
    e->kind = EXPR_NONRELOC;
    e->info = GETARG_A(getcode(fs, e));
  } else if (e->kind == EXPR_VARARG) {
    // 2 means one value. The target register is still open, so the expression stays relocatable,
    // unlike a call.
    SETARG_B(getcode(fs, e), 2);
    e->kind = EXPR_RELOC;
  }
}

// Turns a variable or multi-result expression into a single value. A local only changes its label,
// as info already names its register; the loads emitted here leave A at 0 for discharge2reg to
// fill in.
void kivK_dischargevars(FunctionState *fs, ExprDesc *e) {
  switch (e->kind) {
    case EXPR_LOCAL:
      e->kind = EXPR_NONRELOC;
      break;
    case EXPR_UPVAL:
      e->info = kivK_codeABC(fs, OP_GETUPVAL, 0, e->info, 0);
      e->kind = EXPR_RELOC;
      break;
    case EXPR_INDEXED: {
      IndexedRef ind = e->ind;
      OpCode op = OP_GETTABUP;
      // The key was put in its register after the table, so it is released first. A table that is
      // an upvalue occupies no register.
      freereg(fs, ind.index_key);
      if (ind.index_table_kind == EXPR_LOCAL) {
        freereg(fs, ind.index_table);
        op = OP_GETTABLE;
      }
      e->info = kivK_codeABC(fs, op, 0, ind.index_table, ind.index_key);
      e->kind = EXPR_RELOC;
      break;
    }
    case EXPR_VARARG:
    case EXPR_CALL:
      kivK_setoneret(fs, e);
      break;
    default:
      break;
  }
}

// Jumps will land on this load, so its position must be marked as a label before it is emitted.
static int code_label(FunctionState *fs, int a, int b, int jump) {
  kivK_getlabel(fs);
  return kivK_codeABC(fs, OP_LOADBOOL, a, b, jump);
}

static void discharge2reg(FunctionState *fs, ExprDesc *e, int reg) {
  kivK_dischargevars(fs, e);
  switch (e->kind) {
    case EXPR_NIL:
      kivK_nil(fs, reg, 1);
      break;
    case EXPR_FALSE:
    case EXPR_TRUE:
      kivK_codeABC(fs, OP_LOADBOOL, reg, e->kind == EXPR_TRUE, 0);
      break;
    case EXPR_CONST:
      kivK_codek(fs, reg, e->info);
      break;
    case EXPR_NUMBER:
      kivK_codek(fs, reg, kivK_numberK(fs, e->number));
      break;
    case EXPR_RELOC:
      // The instruction already exists and only lacked a destination, so no MOVE is needed.
      SETARG_A(getcode(fs, e), reg);
      break;
    case EXPR_NONRELOC:
      if (reg != e->info) kivK_codeABC(fs, OP_MOVE, reg, e->info, 0);
      break;
    default: /* EXPR_VOID, EXPR_JUMP: nothing to load */
      return;
  }
  e->info = reg;
  e->kind = EXPR_NONRELOC;
}

static void discharge2anyreg(FunctionState *fs, ExprDesc *e) {
  if (e->kind != EXPR_NONRELOC) {
    kivK_reserveregs(fs, 1);
    discharge2reg(fs, e, fs->free_reg - 1);
  }
}

static void exp2reg(FunctionState *fs, ExprDesc *e, int reg) {
  discharge2reg(fs, e, reg);
  // The comparison's own jump is taken when it holds, so it joins the true exits; falling through
  // means false.
  if (e->kind == EXPR_JUMP) kivK_concat(fs, &e->true_list, e->info);
  if (hasjumps(e)) {
    int p_f = JUMP_NONE; /* position of an eventual false load */
    int p_t = JUMP_NONE; /* position of an eventual true load */
    if (need_value(fs, e->true_list) || need_value(fs, e->false_list)) {
      // A value already in reg must skip both boolean loads, while a comparison falls through into
      // the false load. For x = a < b with the LT at 10 and its jump at 11, the false load is at
      // 12, the true load at 13 and the end at 14; the jump is patched to 13.
      int fj = (e->kind == EXPR_JUMP) ? JUMP_NONE : kivK_jump(fs);
      p_f = code_label(fs, reg, 0, 1);
      p_t = code_label(fs, reg, 1, 0);
      kivK_patchtohere(fs, fj);
    }
    // TESTSET exits copy their operand into reg and go straight to the end, while others pass
    // through the matching load. If no load was emitted, every exit is a TESTSET and JUMP_NONE is
    // never used as a target.
    int final = kivK_getlabel(fs);
    patchlistaux(fs, e->false_list, final, reg, p_f);
    patchlistaux(fs, e->true_list, final, reg, p_t);
  }
  e->false_list = e->true_list = JUMP_NONE;
  e->info = reg;
  e->kind = EXPR_NONRELOC;
}

void kivK_exp2nextreg(FunctionState *fs, ExprDesc *e) {
  kivK_dischargevars(fs, e);
  // Freeing first lets a temporary on top be reused: with the value in 5 and free_reg 6, the
  // reservation returns 5 again and no MOVE is emitted.
  freeexp(fs, e);
  kivK_reserveregs(fs, 1);
  exp2reg(fs, e, fs->free_reg - 1);
}

int kivK_exp2anyreg(FunctionState *fs, ExprDesc *e) {
  kivK_dischargevars(fs, e);
  if (e->kind == EXPR_NONRELOC) {
    if (!hasjumps(e)) return e->info;
    if (e->info >= fs->num_active) { /* a temporary: use it for the result */
      exp2reg(fs, e, e->info);
      return e->info;
    }
  }
  // A local with jumps attached also ends up here, because loading the result into its own
  // register would overwrite the variable.
  kivK_exp2nextreg(fs, e);
  return e->info;
}

// An upvalue without jumps is left alone, since table accesses have forms that index an upvalue
// directly.
void kivK_exp2anyregup(FunctionState *fs, ExprDesc *e) {
  if (e->kind != EXPR_UPVAL || hasjumps(e)) kivK_exp2anyreg(fs, e);
}

void kivK_exp2val(FunctionState *fs, ExprDesc *e) {
  if (hasjumps(e))
    kivK_exp2anyreg(fs, e);
  else
    kivK_dischargevars(fs, e);
}

// Returns an operand that is either a register or a constant index marked by RKASK. Constants
// whose index exceeds MAX_RK_INDEX are loaded into a register instead.
int kivK_exp2RK(FunctionState *fs, ExprDesc *e) {
  kivK_exp2val(fs, e);
  switch (e->kind) {
    case EXPR_TRUE:
    case EXPR_FALSE:
    case EXPR_NIL:
      // A new constant would get index num_constants, so this test guarantees that it fits before
      // anything is added.
      if (fs->num_constants <= MAX_RK_INDEX) {
        e->info = (e->kind == EXPR_NIL) ? nilK(fs) : boolK(fs, e->kind == EXPR_TRUE);
        e->kind = EXPR_CONST;
        return RKASK(e->info);
      }
      break;
    case EXPR_NUMBER: {
      kiv_Number r = e->number;
      e->info = kivK_numberK(fs, r);
      e->kind = EXPR_CONST;
    }
      [[fallthrough]];
    case EXPR_CONST:
      if (e->info <= MAX_RK_INDEX) return RKASK(e->info);
      break;
    default:
      break;
  }
  return kivK_exp2anyreg(fs, e);
}

/* ---------------------------------------------------- variables, indexing */

void kivK_storevar(FunctionState *fs, ExprDesc *var, ExprDesc *ex) {
  switch (var->kind) {
    case EXPR_LOCAL:
      // The value is then built directly in the variable's register; releasing its temporary first
      // leaves free_reg balanced.
      freeexp(fs, ex);
      exp2reg(fs, ex, var->info);
      return;
    case EXPR_UPVAL: {
      int e = kivK_exp2anyreg(fs, ex);
      kivK_codeABC(fs, OP_SETUPVAL, e, var->info, 0);
      break;
    }
    case EXPR_INDEXED: {
      OpCode op = (var->ind.index_table_kind == EXPR_LOCAL) ? OP_SETTABLE : OP_SETTABUP;
      int e = kivK_exp2RK(fs, ex);
      kivK_codeABC(fs, op, var->ind.index_table, var->ind.index_key, e);
      break;
    }
    default:
      break;
  }
  // Only the value's register is released; the table and key registers of an indexed target stay
  // reserved.
  freeexp(fs, ex);
}

void kivK_self(FunctionState *fs, ExprDesc *e, ExprDesc *key) {
  kivK_exp2anyreg(fs, e);
  int ereg = e->info;
  // Released before reserving so that the pair can overlay the object: a temporary in 4 yields the
  // method in 4 and self in 5. The key is converted afterwards, so any register it needs lies
  // above the pair.
  freeexp(fs, e);
  e->info = fs->free_reg; /* the method, then self */
  e->kind = EXPR_NONRELOC;
  kivK_reserveregs(fs, 2);
  kivK_codeABC(fs, OP_SELF, e->info, ereg, kivK_exp2RK(fs, key));
  freeexp(fs, key);
}

void kivK_indexed(FunctionState *fs, ExprDesc *t, ExprDesc *k) {
  int table = t->info; /* info and ind overlap */
  // EXPR_LOCAL here means any register, temporaries included, not only a declared local.
  int table_kind = (t->kind == EXPR_UPVAL) ? EXPR_UPVAL : EXPR_LOCAL;
  int key = kivK_exp2RK(fs, k);
  t->ind.index_table = static_cast<kiv_byte>(table);
  t->ind.index_key = static_cast<short>(key);
  t->ind.index_table_kind = static_cast<kiv_byte>(table_kind);
  t->kind = EXPR_INDEXED;
}

/* ------------------------------------------------------------ conditions */

static void invertjump(FunctionState *fs, ExprDesc *e) {
  Instruction *pc = getjumpcontrol(fs, e->info);
  // Comparisons keep their expected outcome in A, as codecomp emits them, so flipping it makes the
  // jump fire in the opposite case.
  SETARG_A(*pc, !GETARG_A(*pc));
}

static int jumponcond(FunctionState *fs, ExprDesc *e, int cond) {
  if (e->kind == EXPR_RELOC) {
    // Copied by value because the step back in pc lets the new test overwrite this slot. Dropping
    // the NOT relies on it being the last instruction emitted.
    Instruction ie = getcode(fs, e);
    if (GET_OPCODE(ie) == OP_NOT) { /* test the operand of 'not' instead */
      fs->pc--;
      return condjump(fs, OP_TEST, GETARG_B(ie), 0, !cond);
    }
  }
  discharge2anyreg(fs, e);
  freeexp(fs, e);
  // The destination stays REG_NONE until patchtestreg learns whether the operand's value is wanted
  // and where.
  return condjump(fs, OP_TESTSET, REG_NONE, e->info, cond);
}

// Arranges that execution continues here only when e is true; false exits collect in false_list
// for the caller. Earlier true exits land on the next instruction.
void kivK_goiftrue(FunctionState *fs, ExprDesc *e) {
  int pc;
  kivK_dischargevars(fs, e);
  switch (e->kind) {
    case EXPR_JUMP:
      // A comparison jumps when it holds, but here the jump must be the false exit.
      invertjump(fs, e);
      pc = e->info;
      break;
    case EXPR_CONST:
    case EXPR_NUMBER:
    case EXPR_TRUE:
      pc = JUMP_NONE; /* always true */
      break;
    default:
      pc = jumponcond(fs, e, 0);
      break;
  }
  kivK_concat(fs, &e->false_list, pc);
  kivK_patchtohere(fs, e->true_list);
  e->true_list = JUMP_NONE;
}

// Mirror of kivK_goiftrue: execution continues on false and true exits are collected. A comparison
// needs no inversion because it already jumps when it holds.
void kivK_goiffalse(FunctionState *fs, ExprDesc *e) {
  int pc;
  kivK_dischargevars(fs, e);
  switch (e->kind) {
    case EXPR_JUMP:
      pc = e->info;
      break;
    case EXPR_NIL:
    case EXPR_FALSE:
      pc = JUMP_NONE; /* always false */
      break;
    default:
      pc = jumponcond(fs, e, 1);
      break;
  }
  kivK_concat(fs, &e->true_list, pc);
  kivK_patchtohere(fs, e->false_list);
  e->false_list = JUMP_NONE;
}

static void codenot(FunctionState *fs, ExprDesc *e) {
  kivK_dischargevars(fs, e);
  switch (e->kind) {
    case EXPR_NIL:
    case EXPR_FALSE:
      e->kind = EXPR_TRUE;
      break;
    case EXPR_CONST:
    case EXPR_NUMBER:
    case EXPR_TRUE:
      e->kind = EXPR_FALSE;
      break;
    case EXPR_JUMP:
      invertjump(fs, e);
      break;
    case EXPR_RELOC:
    case EXPR_NONRELOC:
      discharge2anyreg(fs, e);
      freeexp(fs, e);
      e->info = kivK_codeABC(fs, OP_NOT, 0, e->info, 0);
      e->kind = EXPR_RELOC;
      break;
    default:
      break;
  }
  // Exits taken for a true operand are now false results and the reverse. The operand values
  // themselves are not the result of 'not', so the TESTSETs on both lists lose their copies.
  int temp = e->false_list;
  e->false_list = e->true_list;
  e->true_list = temp;
  removevalues(fs, e->false_list);
  removevalues(fs, e->true_list);
}

/* ------------------------------------------------------------- operators */

/* Folds arithmetic on two numerals. Division and modulo by zero stay in
   the code (their results are left to run time); so do length,
   concatenation and comparisons. */
static bool constfolding(OpCode op, ExprDesc *e1, const ExprDesc *e2) {
  if (op < OP_ADD || op > OP_POW) return false;
  if (!isnumeral(e1) || !isnumeral(e2)) return false;
  if ((op == OP_DIV || op == OP_MOD) && e2->number == 0) return false;
  e1->number = kivO_arith(op - OP_ADD, e1->number, e2->number);
  return true;
}

static void codearith(FunctionState *fs, OpCode op, ExprDesc *e1, ExprDesc *e2, int line) {
  if (constfolding(op, e1, e2)) return;
  // e1 was normally settled by kivK_infix, but a numeral held back for folding may only now need a
  // register, which then lies above e2's. That is why the release order is decided by comparing.
  int o2 = (op != OP_UNM && op != OP_LEN) ? kivK_exp2RK(fs, e2) : 0;
  int o1 = kivK_exp2RK(fs, e1);
  if (o1 > o2) { /* release the higher register first */
    freeexp(fs, e1);
    freeexp(fs, e2);
  } else {
    freeexp(fs, e2);
    freeexp(fs, e1);
  }
  e1->info = kivK_codeABC(fs, op, 0, o1, o2);
  e1->kind = EXPR_RELOC;
  kivK_fixline(fs, line);
}

static void codecomp(FunctionState *fs, OpCode op, int cond, ExprDesc *e1, ExprDesc *e2) {
  int o1 = kivK_exp2RK(fs, e1);
  int o2 = kivK_exp2RK(fs, e2);
  freeexp(fs, e2);
  freeexp(fs, e1);
  // With a in register 3 and b in 4, a > b becomes LT with operands 4 and 3 and condition 1.
  // Inequality is not swapped; it stays EQ with condition 0.
  if (cond == 0 && op != OP_EQ) { /* a > b is b < a, a >= b is b <= a */
    int temp = o1;
    o1 = o2;
    o2 = temp;
    cond = 1;
  }
  e1->info = condjump(fs, op, cond, o1, o2);
  e1->kind = EXPR_JUMP;
}

void kivK_prefix(FunctionState *fs, UnOpr op, ExprDesc *e, int line) {
  ExprDesc e2; /* dummy second operand */
  e2.kind = EXPR_NUMBER;
  e2.number = 0;
  e2.true_list = e2.false_list = JUMP_NONE;
  switch (op) {
    case UNOP_MINUS:
      if (isnumeral(e)) {
        e->number = -e->number; /* -0 is negative zero */
      } else {
        // Puts even a constant operand in a register, so that codearith finds a register here.
        kivK_exp2anyreg(fs, e);
        codearith(fs, OP_UNM, e, &e2, line);
      }
      break;
    case UNOP_NOT:
      codenot(fs, e);
      break;
    case UNOP_LEN:
      kivK_exp2anyreg(fs, e);
      codearith(fs, OP_LEN, e, &e2, line);
      break;
    default:
      break;
  }
}

// Must run after the left operand is read and before the right one is, so that the left value or
// its conditional jump is in place before the right operand's code.
void kivK_infix(FunctionState *fs, BinOpr op, ExprDesc *v) {
  switch (op) {
    case BINOP_AND:
      kivK_goiftrue(fs, v);
      break;
    case BINOP_OR:
      kivK_goiffalse(fs, v);
      break;
    case BINOP_CONCAT:
      kivK_exp2nextreg(fs, v); /* operands must be consecutive registers */
      break;
    case BINOP_ADD:
    case BINOP_SUB:
    case BINOP_MUL:
    case BINOP_DIV:
    case BINOP_MOD:
    case BINOP_POW:
      if (!isnumeral(v)) kivK_exp2RK(fs, v); /* numerals wait for folding */
      break;
    default:
      kivK_exp2RK(fs, v);
      break;
  }
}

void kivK_posfix(FunctionState *fs, BinOpr op, ExprDesc *e1, ExprDesc *e2, int line) {
  switch (op) {
    case BINOP_AND:
      kivK_dischargevars(fs, e2);
      // kivK_goiftrue already resolved e1's true exits, so only its false exits remain; they join
      // those of e2, whose descriptor becomes the whole result.
      kivK_concat(fs, &e2->false_list, e1->false_list);
      *e1 = *e2;
      break;
    case BINOP_OR:
      kivK_dischargevars(fs, e2);
      kivK_concat(fs, &e2->true_list, e1->true_list);
      *e1 = *e2;
      break;
    case BINOP_CONCAT:
      kivK_exp2val(fs, e2);
      if (e2->kind == EXPR_RELOC && GET_OPCODE(getcode(fs, e2)) == OP_CONCAT) {
        /* a .. (b .. c): widen the existing CONCAT down to e1 */
        freeexp(fs, e1);
        // With a in register 3 and an existing CONCAT over 4 to 5, B becomes 3 and a single
        // instruction joins all three values.
        SETARG_B(getcode(fs, e2), e1->info);
        e1->kind = EXPR_RELOC;
        e1->info = e2->info;
      } else {
        kivK_exp2nextreg(fs, e2);
        codearith(fs, OP_CONCAT, e1, e2, line);
      }
      break;
    case BINOP_ADD:
    case BINOP_SUB:
    case BINOP_MUL:
    case BINOP_DIV:
    case BINOP_MOD:
    case BINOP_POW:
      // The opcode is found by offset, so the operators from BINOP_ADD to BINOP_POW must be
      // declared in the same order as their opcodes. The comparison cases below depend on the same
      // kind of match.
      codearith(fs, static_cast<OpCode>(op - BINOP_ADD + OP_ADD), e1, e2, line);
      break;
    case BINOP_EQ:
    case BINOP_LT:
    case BINOP_LE:
      codecomp(fs, static_cast<OpCode>(op - BINOP_EQ + OP_EQ), 1, e1, e2);
      break;
    case BINOP_NE:
    case BINOP_GT:
    case BINOP_GE:
      codecomp(fs, static_cast<OpCode>(op - BINOP_NE + OP_EQ), 0, e1, e2);
      break;
    default:
      break;
  }
}

/* --------------------------------------------------------- constructors */

void kivK_setlist(FunctionState *fs, int base, int nelems, int tostore) {
  // Batches are numbered from 1 and nelems includes the values being stored now: FIELDS_PER_FLUSH
  // elements give batch 1, one more gives batch 2.
  int c = (nelems - 1) / FIELDS_PER_FLUSH + 1;
  int b = (tostore == KIV_MULTRET) ? 0 : tostore;
  if (c <= MAXARG_C) {
    kivK_codeABC(fs, OP_SETLIST, base, b, c);
  } else if (c <= MAXARG_Ax) {
    // C is 0 here, a number no real batch has, and the batch number follows in the extra argument.
    kivK_codeABC(fs, OP_SETLIST, base, b, 0);
    codeextraarg(fs, c);
  } else {
    kivX_syntaxerror(fs->lexer, "constructor too long");
  }
  fs->free_reg = static_cast<kiv_byte>(base + 1); /* the values are stored */
}
