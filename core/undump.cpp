/*
** undump.cpp - reads a binary chunk back into a prototype tree, then checks
** every prototype before anything can run it.
**
** Two ideas keep a hostile chunk harmless:
** - vectors grow as their bytes arrive, so a huge count in a short chunk
**   ends in "truncated" instead of a huge allocation, and every element is
**   initialised before anything else can allocate (an emergency collection
**   may traverse the half-built tree through the closure on the stack);
** - the verifier (one linear pass per prototype) proves that every register,
**   constant, upvalue, prototype index and jump target an instruction uses
**   lies inside the function, and that the instruction pairs the interpreter
**   relies on are in place.
*/
#include "debug.h"
#include "do.h"
#include "func.h"
#include "gc.h"
#include "mem.h"
#include "opcodes.h"
#include "object.h"
#include "state.h"
#include "kstring.h"
#include "undump.h"
#include "zio.h"

namespace {

struct LoadState {
  kiv_State *L;
  InputStream *Z;
  GrowBuffer *b;
  const char *name;
  int depth; /* nesting of function records */
};

[[noreturn]] void error(LoadState *S, const char *why) {
  kivO_pushfstring(S->L, "%s: %s precompiled chunk", S->name, why);
  kivD_throw(S->L, KIV_ERR_SYNTAX);
}

void load_block(LoadState *S, void *b, size_t size) {
  if (size > 0 && kivZ_read(S->Z, b, size) != 0) error(S, "truncated");
}

int load_byte(LoadState *S) {
  int c = zgetc(S->Z);
  if (c == EOZ) error(S, "truncated");
  return c;
}

int load_int(LoadState *S) {
  int x;
  load_block(S, &x, sizeof(x));
  if (x < 0) error(S, "corrupted");
  return x;
}

kiv_Number load_number(LoadState *S) {
  kiv_Number x;
  load_block(S, &x, sizeof(x));
  return x;
}

/* Reads a string; NULL for an absent one. Its bytes are read into the
   scratch buffer in growing pieces, so memory follows the real input. */
StringObj *load_string(LoadState *S) {
  size_t size;
  load_block(S, &size, sizeof(size));
  if (size == 0) return nullptr;
  size_t got = 0;
  char *s = nullptr;
  while (got < size) {
    size_t cap = got < 4096 ? 4096 : got * 2;
    if (cap > size || cap < got) cap = size;
    s = kivZ_openspace(S->L, S->b, cap);
    load_block(S, s + got, cap - got);
    got = cap;
  }
  return kivS_newlstr(S->L, s, size - 1); /* drop the trailing '\0' */
}

StringObj *load_present_string(LoadState *S) {
  StringObj *ts = load_string(S);
  if (ts == nullptr) error(S, "corrupted");
  return ts;
}

/* Makes room for element i of a vector that will hold n elements in all,
   growing geometrically; new elements are initialised at once. */
template <typename T, typename Init>
void reserve(LoadState *S, T *&v, int &size, int i, int n, Init init) {
  if (i < size) return;
  int newsize = size < 64 ? 64 : (size > n / 2 ? n : size * 2);
  if (newsize > n) newsize = n;
  v = kivM_reallocvector<T>(S->L, v, static_cast<size_t>(size), static_cast<size_t>(newsize));
  for (int k = size; k < newsize; k++) init(v[k]);
  size = newsize;
}

/* reads n plain elements (instructions, line numbers) block by block */
template <typename T>
void load_plain_vector(LoadState *S, T *&v, int &size, int n) {
  int done = 0;
  while (done < n) {
    reserve(S, v, size, done, n, [](T &x) { x = T(); });
    load_block(S, v + done, sizeof(T) * static_cast<size_t>(size - done));
    done = size;
  }
}

void load_function(LoadState *S, Proto *f);

void load_constants(LoadState *S, Proto *f) {
  kiv_State *L = S->L;
  int n = load_int(S);
  for (int i = 0; i < n; i++) {
    reserve(S, f->constants, f->size_constants, i, n, [](Value &v) { set_nil(&v); });
    Value *o = &f->constants[i];
    int t = load_byte(S);
    switch (t) {
      case KIV_TYPE_NIL:
        set_nil(o);
        break;
      case KIV_TYPE_BOOLEAN:
        set_boolean(o, load_byte(S) != 0);
        break;
      case KIV_TYPE_NUMBER:
        set_number(o, load_number(S));
        break;
      case KIV_TYPE_STRING: {
        StringObj *ts = load_present_string(S);
        set_string(o, ts);
        kivC_objbarrier(L, obj2gco(f), obj2gco(ts));
        break;
      }
      default: /* unknown type: the rest of the stream cannot be trusted */
        error(S, "corrupted");
    }
  }
  n = load_int(S);
  for (int i = 0; i < n; i++) {
    reserve(S, f->protos, f->size_protos, i, n, [](Proto *&p) { p = nullptr; });
    Proto *p = kivF_newproto(L);
    f->protos[i] = p;
    kivC_objbarrier(L, obj2gco(f), obj2gco(p));
    load_function(S, p);
  }
}

void load_upvalues(LoadState *S, Proto *f) {
  int n = load_int(S);
  for (int i = 0; i < n; i++) {
    reserve(S, f->upvalues, f->size_upvalues, i, n, [](UpvalueDesc &u) {
      u.name = nullptr;
      u.in_stack = 0;
      u.index = 0;
    });
    f->upvalues[i].in_stack = static_cast<kiv_byte>(load_byte(S));
    f->upvalues[i].index = static_cast<kiv_byte>(load_byte(S));
  }
}

void load_debug(LoadState *S, Proto *f) {
  kiv_State *L = S->L;
  f->source = load_string(S);
  if (f->source) kivC_objbarrier(L, obj2gco(f), obj2gco(f->source));
  int n = load_int(S);
  load_plain_vector(S, f->line_info, f->size_line_info, n);
  n = load_int(S);
  for (int i = 0; i < n; i++) {
    reserve(S, f->local_vars, f->size_local_vars, i, n, [](LocalVarInfo &v) {
      v.name = nullptr;
      v.start_pc = v.end_pc = 0;
    });
    StringObj *name = load_present_string(S);
    f->local_vars[i].name = name;
    kivC_objbarrier(L, obj2gco(f), obj2gco(name));
    f->local_vars[i].start_pc = load_int(S);
    f->local_vars[i].end_pc = load_int(S);
  }
  n = load_int(S);
  if (n > f->size_upvalues) error(S, "corrupted");
  for (int i = 0; i < n; i++) {
    StringObj *name = load_string(S);
    f->upvalues[i].name = name;
    if (name) kivC_objbarrier(L, obj2gco(f), obj2gco(name));
  }
}

void load_function(LoadState *S, Proto *f) {
  if (++S->depth > KIV_MAXCCALLS) error(S, "corrupted");
  f->line_defined = load_int(S);
  f->last_line_defined = load_int(S);
  f->num_params = static_cast<kiv_byte>(load_byte(S));
  f->is_vararg = static_cast<kiv_byte>(load_byte(S));
  f->max_stack_size = static_cast<kiv_byte>(load_byte(S));
  int n = load_int(S);
  load_plain_vector(S, f->code, f->size_code, n);
  load_constants(S, f);
  load_upvalues(S, f);
  load_debug(S, f);
  S->depth--;
}

void check_header(LoadState *S) {
  kiv_byte h[KIVC_HEADERSIZE];
  kiv_byte s[KIVC_HEADERSIZE];
  kivU_header(h);
  s[0] = h[0]; /* the escape byte was read by the caller */
  load_block(S, s + 1, KIVC_HEADERSIZE - 1);
  if (memcmp(h, s, KIVC_HEADERSIZE) == 0) return;
  if (memcmp(h, s, 4) != 0) error(S, "not a");
  if (memcmp(h + 4, s + 4, 2) != 0) error(S, "version mismatch in");
  if (memcmp(h + 6, s + 6, 6) != 0) error(S, "incompatible");
  error(S, "corrupted");
}

/* ------------------------------------------------------------ verifier */

constexpr int MAX_REGS = 250; /* the code generator never needs more */

/* instructions that leave the stack top after their results */
bool opens_top(Instruction i) {
  switch (GET_OPCODE(i)) {
    case OP_CALL:
      return GETARG_C(i) == 0;
    case OP_VARARG:
      return GETARG_B(i) == 0;
    case OP_TAILCALL:
      return true;
    default:
      return false;
  }
}

/* instructions that use the stack top left by the previous one; 'slack'
   is how far above their A the top must be */
bool uses_top(Instruction i, int *slack) {
  switch (GET_OPCODE(i)) {
    case OP_CALL:
    case OP_TAILCALL:
    case OP_SETLIST:
      *slack = 1;
      return GETARG_B(i) == 0;
    case OP_RETURN:
      *slack = 0;
      return GETARG_B(i) == 0;
    default:
      return false;
  }
}

/* the size a floating-byte hint decodes to, without overflow */
int64_t hint_size(int x) {
  int e = (x >> 3) & 31;
  if (e == 0) return x;
  return static_cast<int64_t>((x & 7) + 8) << (e - 1);
}

/* Checks one prototype (not its children). Returns NULL or the reason.
   'mark' has one byte per instruction: 1 jump target, 2 operand word. */
const char *verify_code(const Proto *f, kiv_byte *mark) {
  const int n = f->size_code;
  const int maxreg = f->max_stack_size;
  const int nk = f->size_constants;
  const int nup = f->size_upvalues;
  const Instruction *code = f->code;
  /* closures keep their upvalue count in a byte, frames their size in one */
  if (nup > MAXUPVAL) return "too many upvalues";
  if (maxreg > MAX_REGS) return "too many registers";
  if (f->num_params > maxreg) return "too many parameters";
  if (f->size_line_info != 0 && f->size_line_info != n) return "bad line information";
  if (n == 0 || GET_OPCODE(code[n - 1]) != OP_RETURN) return "missing final return";
  auto reg = [&](int r) { return r >= 0 && r < maxreg; };
  auto rk = [&](int x) { return ISK(x) ? INDEXK(x) < nk : x < maxreg; };
  auto jump_ok = [&](int pc, int offset) {
    int to = pc + 1 + offset;
    if (to < 0 || to >= n) return false;
    mark[to] |= 1;
    return true;
  };
  int setlists = 0;
  for (int pc = 0; pc < n; pc++) mark[pc] = 0;
  /* first pass: operands and targets */
  for (int pc = 0; pc < n; pc++) {
    Instruction i = code[pc];
    int op = GET_OPCODE(i);
    int a = GETARG_A(i), b = GETARG_B(i), c = GETARG_C(i);
    bool ok = true;
    if (op >= NUM_OPCODES) return "invalid opcode";
    if (mark[pc] & 2) continue; /* an operand word, checked by its owner */
    if (testTMode(op) && (pc + 1 >= n || GET_OPCODE(code[pc + 1]) != OP_JMP))
      return "test without jump";
    switch (op) {
      case OP_MOVE:
      case OP_UNM:
      case OP_NOT:
      case OP_LEN:
        ok = reg(a) && reg(b);
        break;
      case OP_LOADK:
        ok = reg(a) && GETARG_Bx(i) < nk;
        break;
      case OP_LOADKX:
        ok = reg(a) && pc + 1 < n && GET_OPCODE(code[pc + 1]) == OP_EXTRAARG &&
             GETARG_Ax(code[pc + 1]) < nk;
        if (ok) mark[pc + 1] |= 2;
        break;
      case OP_LOADBOOL:
        ok = reg(a) && (c == 0 || pc + 2 < n);
        if (ok && c != 0) mark[pc + 2] |= 1;
        break;
      case OP_LOADNIL:
        ok = a + b < maxreg;
        break;
      case OP_GETUPVAL:
        ok = reg(a) && b < nup;
        break;
      case OP_GETTABUP:
        ok = reg(a) && b < nup && rk(c);
        break;
      case OP_GETTABLE:
        ok = reg(a) && reg(b) && rk(c);
        break;
      case OP_SETTABUP:
        ok = a < nup && rk(b) && rk(c);
        break;
      case OP_SETUPVAL:
        ok = reg(a) && b < nup;
        break;
      case OP_SETTABLE:
        ok = reg(a) && rk(b) && rk(c);
        break;
      case OP_NEWTABLE: /* size hints no larger than the code could fill */
        ok = reg(a) && hint_size(b) <= 2 * static_cast<int64_t>(n) + 8 &&
             hint_size(c) <= 2 * static_cast<int64_t>(n) + 8;
        break;
      case OP_SELF:
        ok = reg(a + 1) && reg(b) && rk(c);
        break;
      case OP_ADD:
      case OP_SUB:
      case OP_MUL:
      case OP_DIV:
      case OP_MOD:
      case OP_POW:
        ok = reg(a) && rk(b) && rk(c);
        break;
      case OP_CONCAT:
        ok = reg(a) && b < c && reg(c);
        break;
      case OP_JMP:
        ok = jump_ok(pc, GETARG_sBx(i)) && (a == 0 || reg(a - 1));
        break;
      case OP_EQ:
      case OP_LT:
      case OP_LE:
        ok = rk(b) && rk(c);
        break;
      case OP_TEST:
        ok = reg(a);
        break;
      case OP_TESTSET:
        ok = reg(a) && reg(b);
        break;
      case OP_CALL:
        ok = reg(a) && (b == 0 || a + b - 1 < maxreg) && (c == 0 || a + c - 2 < maxreg);
        break;
      case OP_TAILCALL:
        ok = reg(a) && (b == 0 || a + b - 1 < maxreg) && pc + 1 < n &&
             GET_OPCODE(code[pc + 1]) == OP_RETURN && GETARG_B(code[pc + 1]) == 0;
        break;
      case OP_RETURN:
        ok = b == 1 || (reg(a) && (b == 0 || a + b - 2 < maxreg));
        break;
      case OP_FORLOOP:
        ok = a + 3 < maxreg && jump_ok(pc, GETARG_sBx(i));
        break;
      case OP_FORPREP:
        ok = a + 3 < maxreg && jump_ok(pc, GETARG_sBx(i));
        break;
      case OP_TFORCALL:
        ok = c >= 1 && a + 5 < maxreg && a + 2 + c < maxreg && pc + 1 < n &&
             GET_OPCODE(code[pc + 1]) == OP_TFORLOOP;
        break;
      case OP_TFORLOOP:
        ok = a + 1 < maxreg && jump_ok(pc, GETARG_sBx(i));
        break;
      case OP_SETLIST: /* block k needs k SETLIST instructions before it */
        ok = reg(a) && (b == 0 || a + b < maxreg);
        if (ok && c == 0) {
          ok = pc + 1 < n && GET_OPCODE(code[pc + 1]) == OP_EXTRAARG;
          if (ok) {
            mark[pc + 1] |= 2;
            c = GETARG_Ax(code[pc + 1]);
          }
        }
        if (ok) ok = c >= 1 && c <= ++setlists;
        break;
      case OP_CLOSURE:
        ok = reg(a) && GETARG_Bx(i) < f->size_protos;
        break;
      case OP_VARARG:
        ok = reg(a) && (b == 0 || a + b - 2 < maxreg);
        break;
      case OP_EXTRAARG:
        return "stray extra argument";
      default:
        return "invalid opcode";
    }
    if (!ok) return "operand out of range";
  }
  /* second pass: nothing jumps to an operand word; open tops pair up */
  for (int pc = 0; pc < n; pc++) {
    Instruction i = code[pc];
    int slack;
    if ((mark[pc] & 3) == 3) return "jump into an instruction";
    if (mark[pc] & 2) continue;
    if (uses_top(i, &slack)) {
      if (pc == 0 || (mark[pc] & 1) || !opens_top(code[pc - 1]) ||
          GETARG_A(code[pc - 1]) < GETARG_A(i) + slack)
        return "open stack top without producer";
    }
    if (opens_top(i)) {
      if (pc + 1 >= n || !uses_top(code[pc + 1], &slack)) return "open stack top without consumer";
    }
  }
  return nullptr;
}

int max_code_size(const Proto *f) {
  int m = f->size_code;
  for (int i = 0; i < f->size_protos; i++) {
    int c = max_code_size(f->protos[i]);
    if (c > m) m = c;
  }
  return m;
}

/* Checks a whole tree; the upvalue descriptions of each child must refer to
   registers or upvalues of its parent. Allocates nothing, so that the caller
   can free 'mark' before it raises. Returns NULL or the reason. */
const char *verify_tree(const Proto *f, kiv_byte *mark) {
  const char *why = verify_code(f, mark);
  if (why) return why;
  for (int i = 0; i < f->size_protos; i++) {
    const Proto *p = f->protos[i];
    for (int k = 0; k < p->size_upvalues; k++) {
      const UpvalueDesc &u = p->upvalues[k];
      if (u.in_stack ? u.index >= f->max_stack_size : u.index >= f->size_upvalues)
        return "upvalue out of range";
    }
    why = verify_tree(p, mark);
    if (why) return why;
  }
  return nullptr;
}

}  // namespace

KClosure *kivU_undump(kiv_State *L, InputStream *Z, GrowBuffer *buff, const char *name) {
  LoadState S;
  if (*name == '@' || *name == '=')
    S.name = name + 1;
  else if (*name == KIV_SIGNATURE[0])
    S.name = "binary string";
  else
    S.name = name;
  S.L = L;
  S.Z = Z;
  S.b = buff;
  S.depth = 0;
  check_header(&S);
  KClosure *cl = kivF_newKclosure(L, 1);
  set_kclosure(L->top, cl);
  incr_top(L);
  cl->proto = kivF_newproto(L);
  load_function(&S, cl->proto);
  /* the tree is complete; prove it safe before anything can run it */
  size_t marksize = static_cast<size_t>(max_code_size(cl->proto));
  kiv_byte *mark = kivM_newvector<kiv_byte>(L, marksize);
  const char *why = verify_tree(cl->proto, mark);
  kivM_freearray(L, mark, marksize);
  if (why) {
    kivO_pushfstring(L, "%s: bad code in precompiled chunk (%s)", S.name, why);
    kivD_throw(L, KIV_ERR_SYNTAX);
  }
  if (cl->proto->size_upvalues != 1) {
    Proto *p = cl->proto;
    cl = kivF_newKclosure(L, p->size_upvalues);
    cl->proto = p;
    set_kclosure(L->top - 1, cl);
  }
  return cl;
}
