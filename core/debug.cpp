/*
** debug.cpp - the debug interface (stack levels, locals, function info,
** hooks) and the wording of every runtime error.
**
** Variable names in messages come from symbolic execution: the bytecode of
** the running function is scanned up to the failing instruction to find the
** instruction that last set the register in question, and that instruction
** says what the value was (a global, a field, an upvalue, a constant...).
** A setter inside code that a forward jump may skip gives no name.
** Error functions push the message and never return.
*/
#include "debug.h"

#include <stdarg.h>
#include <string.h>

#include "api.h"
#include "do.h"
#include "func.h"
#include "opcodes.h"
#include "state.h"
#include "kstring.h"
#include "table.h"
#include "tm.h"
#include "vm.h"

static const char *getfuncname(kiv_State *L, CallInfo *ci, const char **name);

static int currentpc(CallInfo *ci) { return pcRel(ci->u.k.saved_pc, ci_func_proto(ci)); }

static int currentline(CallInfo *ci) { return getfuncline(ci_func_proto(ci), currentpc(ci)); }

/* ------------------------------------------------------------------ hooks */

int kiv_sethook(kiv_State *L, kiv_Hook func, int mask, int count) {
  if (func == nullptr || mask == 0) { /* turn hooks off */
    mask = 0;
    func = nullptr;
  }
  if (is_kiv_call(L->ci)) L->old_pc = L->ci->u.k.saved_pc;
  L->hook = func;
  L->base_hook_count = count;
  resethookcount(L);
  L->hook_mask = static_cast<kiv_byte>(mask);
  return 1;
}

kiv_Hook kiv_gethook(kiv_State *L) { return L->hook; }

int kiv_gethookmask(kiv_State *L) { return L->hook_mask; }

int kiv_gethookcount(kiv_State *L) { return L->base_hook_count; }

/*
** Work a C function does in place of instructions (the pattern matcher's
** backtracking) counts towards the count hook, so that a hook bounding
** instructions also bounds it. The hook cannot yield here: the C function
** that called this would lose its place.
*/
void kiv_chargecount(kiv_State *L, int n) {
  if (!(L->hook_mask & KIV_MASK_COUNT) || n <= 0) return;
  if (L->hook_count > n) {
    L->hook_count -= n;
    return;
  }
  resethookcount(L);
  L->non_yieldable++;
  kivD_hook(L, KIV_HOOK_COUNT, -1);
  L->non_yieldable--;
}

/* ------------------------------------------------------- levels, locals */

int kiv_getstack(kiv_State *L, int level, kiv_Debug *ar) {
  if (level < 0) return 0;
  CallInfo *ci;
  for (ci = L->ci; level > 0 && ci != &L->base_ci; ci = ci->previous) level--;
  if (level == 0 && ci != &L->base_ci) {
    ar->active_call = ci;
    return 1;
  }
  return 0;
}

/* extra argument n (1-based) of a vararg Kiv frame */
static const char *findvararg(CallInfo *ci, int n, StkId *pos) {
  int nparams = ci_func_proto(ci)->num_params;
  if (n >= static_cast<int>(ci->u.k.base - ci->func) - nparams) return nullptr;
  *pos = ci->func + nparams + n;
  return "(*vararg)";
}

static const char *findlocal(kiv_State *L, CallInfo *ci, int n, StkId *pos) {
  const char *name = nullptr;
  StkId base;
  if (is_kiv_call(ci)) {
    if (n < 0) return findvararg(ci, -n, pos);
    base = ci->u.k.base;
    const Proto *p = ci_func_proto(ci);
    name = kivF_getlocalname(p, n, currentpc(ci));
    /* a forged chunk may declare more locals than the function has registers,
       or name the slot of the function it is calling */
    if (name != nullptr &&
        (n > p->max_stack_size || (ci != L->ci && n > ci->next->func - base)))
      name = nullptr;
  } else {
    base = ci->func + 1;
  }
  if (name == nullptr) { /* no declared name: a live slot of the frame? */
    StkId limit = (ci == L->ci) ? L->top : ci->next->func;
    if (n > 0 && limit - base >= n)
      name = "(*temporary)";
    else
      return nullptr;
  }
  *pos = base + (n - 1);
  return name;
}

const char *kiv_getlocal(kiv_State *L, const kiv_Debug *ar, int n) {
  if (ar == nullptr) { /* parameter names of the function on the top */
    if (!is_kclosure(L->top - 1)) return nullptr;
    return kivF_getlocalname(kclosure_value(L->top - 1)->proto, n, 0);
  }
  StkId pos = nullptr;
  const char *name = findlocal(L, ar->active_call, n, &pos);
  if (name != nullptr) {
    set_obj(L->top, pos);
    api_incr_top(L);
  }
  return name;
}

const char *kiv_setlocal(kiv_State *L, const kiv_Debug *ar, int n) {
  StkId pos = nullptr;
  const char *name = findlocal(L, ar->active_call, n, &pos);
  if (name != nullptr) set_obj(pos, L->top - 1);
  L->top--; /* popped even when there is no such local */
  return name;
}

/* ---------------------------------------------------- function information */

static void funcinfo(kiv_Debug *ar, Closure *cl) {
  if (cl == nullptr || cl->c.tag == TAG_CCLOSURE) {
    ar->source = "=[C]";
    ar->linedefined = -1;
    ar->lastlinedefined = -1;
    ar->what = "C";
  } else {
    Proto *p = cl->k.proto;
    ar->source = p->source ? str_bytes(p->source) : "=?";
    ar->linedefined = p->line_defined;
    ar->lastlinedefined = p->last_line_defined;
    ar->what = (ar->linedefined == 0) ? "main" : "Kiv";
  }
  kivO_chunkid(ar->short_src, ar->source, KIV_IDSIZE);
}

/* pushes a table whose keys are the lines that have code, or nil */
static void collectvalidlines(kiv_State *L, Closure *f) {
  if (f == nullptr || f->c.tag == TAG_CCLOSURE) {
    set_nil(L->top);
    api_incr_top(L);
    return;
  }
  const Proto *p = f->k.proto;
  Value v;
  set_boolean(&v, 1);
  Table *t = kivH_new(L);
  set_table(L->top, t); /* anchored before it grows */
  api_incr_top(L);
  for (int i = 0; i < p->size_line_info; i++) kivH_setint(L, t, p->line_info[i], &v);
}

static int auxgetinfo(kiv_State *L, const char *what, kiv_Debug *ar, Closure *f, CallInfo *ci) {
  int status = 1;
  for (; *what; what++) {
    switch (*what) {
      case 'S':
        funcinfo(ar, f);
        break;
      case 'l':
        ar->currentline = (ci != nullptr && is_kiv_call(ci)) ? currentline(ci) : -1;
        break;
      case 'u':
        ar->nups = (f == nullptr) ? 0 : f->c.num_upvalues;
        if (f != nullptr && f->c.tag == TAG_KCLOSURE) {
          ar->isvararg = static_cast<char>(f->k.proto->is_vararg);
          ar->nparams = f->k.proto->num_params;
        } else {
          ar->isvararg = 1;
          ar->nparams = 0;
        }
        break;
      case 't':
        ar->istailcall =
            (ci != nullptr) ? static_cast<char>((ci->call_status & CALL_TAIL) != 0) : 0;
        break;
      case 'n':
        if (ci != nullptr && !(ci->call_status & CALL_TAIL) && is_kiv_call(ci->previous))
          ar->namewhat = getfuncname(L, ci->previous, &ar->name);
        else
          ar->namewhat = nullptr;
        if (ar->namewhat == nullptr) {
          ar->namewhat = "";
          ar->name = nullptr;
        }
        break;
      case 'L':
      case 'f': /* pushed after the loop */
        break;
      default:
        status = 0;
    }
  }
  return status;
}

int kiv_getinfo(kiv_State *L, const char *what, kiv_Debug *ar) {
  CallInfo *ci;
  StkId func;
  if (*what == '>') { /* the function on the top, no frame */
    ci = nullptr;
    func = L->top - 1;
    what++;
    L->top--;
  } else {
    ci = ar->active_call;
    func = ci->func;
  }
  Closure *cl = (is_kclosure(func) || is_cclosure(func)) ? closure_value(func) : nullptr;
  int status = auxgetinfo(L, what, ar, cl, ci);
  if (strchr(what, 'f')) {
    set_obj(L->top, func);
    api_incr_top(L);
  }
  if (strchr(what, 'L')) collectvalidlines(L, cl);
  return status;
}

/* --------------------------------------------------- symbolic execution */

static const char *getobjname(const Proto *p, int lastpc, int reg, const char **name);

static const char *upvalname(const Proto *p, int uv) {
  StringObj *s = p->upvalues[uv].name;
  return s == nullptr ? "?" : str_bytes(s);
}

/* name of a key operand: a string constant, or a register holding one */
static void kname(const Proto *p, int pc, int c, const char **name) {
  if (ISK(c)) {
    const Value *kv = &p->constants[INDEXK(c)];
    if (is_string(kv)) {
      *name = svalue(kv);
      return;
    }
  } else {
    const char *what = getobjname(p, pc, c, name);
    if (what != nullptr && strcmp(what, "constant") == 0) return;
  }
  *name = "?";
}

/* a setter inside code that a forward jump may skip tells nothing */
static int filterpc(int pc, int jmptarget) { return pc < jmptarget ? -1 : pc; }

/* index of the instruction that last set 'reg' before 'lastpc', or -1 */
static int findsetreg(const Proto *p, int lastpc, int reg) {
  int setreg = -1;
  int jmptarget = 0;
  for (int pc = 0; pc < lastpc; pc++) {
    Instruction i = p->code[pc];
    OpCode op = GET_OPCODE(i);
    int a = GETARG_A(i);
    switch (op) {
      case OP_LOADNIL: {
        int b = GETARG_B(i);
        if (a <= reg && reg <= a + b) setreg = filterpc(pc, jmptarget);
        break;
      }
      case OP_TFORCALL:
        if (reg >= a + 2) setreg = filterpc(pc, jmptarget);
        break;
      case OP_CALL:
      case OP_TAILCALL:
        if (reg >= a) setreg = filterpc(pc, jmptarget);
        break;
      case OP_JMP: {
        int dest = pc + 1 + GETARG_sBx(i);
        if (pc < dest && dest <= lastpc && dest > jmptarget) jmptarget = dest;
        break;
      }
      case OP_TEST:
        if (reg == a) setreg = filterpc(pc, jmptarget);
        break;
      default:
        if (op < NUM_OPCODES && testAMode(op) && reg == a) setreg = filterpc(pc, jmptarget);
        break;
    }
  }
  return setreg;
}

static const char *getobjname(const Proto *p, int lastpc, int reg, const char **name) {
  *name = kivF_getlocalname(p, reg + 1, lastpc);
  if (*name != nullptr) return "local";
  int pc = findsetreg(p, lastpc, reg);
  if (pc == -1) return nullptr;
  Instruction i = p->code[pc];
  OpCode op = GET_OPCODE(i);
  switch (op) {
    case OP_MOVE: {
      int b = GETARG_B(i);
      if (b < GETARG_A(i)) return getobjname(p, pc, b, name); /* the value came from b */
      break;
    }
    case OP_GETTABUP:
    case OP_GETTABLE: {
      int t = GETARG_B(i);
      const char *vn = (op == OP_GETTABLE) ? kivF_getlocalname(p, t + 1, pc) : upvalname(p, t);
      kname(p, pc, GETARG_C(i), name);
      return (vn != nullptr && strcmp(vn, "_ENV") == 0) ? "global" : "field";
    }
    case OP_GETUPVAL:
      *name = upvalname(p, GETARG_B(i));
      return "upvalue";
    case OP_LOADK:
    case OP_LOADKX: {
      int b = (op == OP_LOADK) ? GETARG_Bx(i) : GETARG_Ax(p->code[pc + 1]);
      if (is_string(&p->constants[b])) {
        *name = svalue(&p->constants[b]);
        return "constant";
      }
      break;
    }
    case OP_SELF:
      kname(p, pc, GETARG_C(i), name);
      return "method";
    default:
      break;
  }
  return nullptr;
}

/* how the caller frame 'ci' named the function it is calling */
static const char *getfuncname(kiv_State *L, CallInfo *ci, const char **name) {
  const Proto *p = ci_func_proto(ci);
  int pc = currentpc(ci);
  Instruction i = p->code[pc];
  TMS tm;
  switch (GET_OPCODE(i)) {
    case OP_CALL:
    case OP_TAILCALL:
      return getobjname(p, pc, GETARG_A(i), name);
    case OP_TFORCALL:
      *name = "for iterator";
      return "for iterator";
    /* otherwise the function was called as a metamethod */
    case OP_SELF:
    case OP_GETTABUP:
    case OP_GETTABLE:
      tm = TM_INDEX;
      break;
    case OP_SETTABUP:
    case OP_SETTABLE:
      tm = TM_NEWINDEX;
      break;
    case OP_EQ:
      tm = TM_EQ;
      break;
    case OP_ADD:
      tm = TM_ADD;
      break;
    case OP_SUB:
      tm = TM_SUB;
      break;
    case OP_MUL:
      tm = TM_MUL;
      break;
    case OP_DIV:
      tm = TM_DIV;
      break;
    case OP_MOD:
      tm = TM_MOD;
      break;
    case OP_POW:
      tm = TM_POW;
      break;
    case OP_UNM:
      tm = TM_UNM;
      break;
    case OP_LEN:
      tm = TM_LEN;
      break;
    case OP_LT:
      tm = TM_LT;
      break;
    case OP_LE:
      tm = TM_LE;
      break;
    case OP_CONCAT:
      tm = TM_CONCAT;
      break;
    default:
      return nullptr;
  }
  *name = str_bytes(G(L)->tm_names[tm]);
  return "metamethod";
}

/* ------------------------------------------------------------ errors */

static bool isinstack(CallInfo *ci, const Value *o) {
  for (StkId p = ci->u.k.base; p < ci->top; p++)
    if (o == p) return true;
  return false;
}

static const char *getupvalname(CallInfo *ci, const Value *o, const char **name) {
  KClosure *c = kclosure_value(ci->func);
  for (int i = 0; i < c->num_upvalues; i++) {
    if (c->upvals[i]->v == o) {
      *name = upvalname(c->proto, i);
      return "upvalue";
    }
  }
  return nullptr;
}

static const char *objtypename(const Value *o) { return ttypename(basic_type(o)); }

void kivG_typeerror(kiv_State *L, const Value *o, const char *op) {
  CallInfo *ci = L->ci;
  const char *name = nullptr;
  const char *kind = nullptr;
  const char *t = objtypename(o);
  if (is_kiv_call(ci)) {
    kind = getupvalname(ci, o, &name);
    if (kind == nullptr && isinstack(ci, o))
      kind =
          getobjname(ci_func_proto(ci), currentpc(ci), static_cast<int>(o - ci->u.k.base), &name);
  }
  if (kind != nullptr) kivG_runerror(L, "attempt to %s %s '%s' (a %s value)", op, kind, name, t);
  kivG_runerror(L, "attempt to %s a %s value", op, t);
}

void kivG_concaterror(kiv_State *L, StkId p1, StkId p2) {
  if (is_string(p1) || is_number(p1)) p1 = p2; /* the first one was fine */
  kivG_typeerror(L, p1, "concatenate");
}

void kivG_aritherror(kiv_State *L, const Value *p1, const Value *p2) {
  Value temp;
  if (kivV_tonumber(p1, &temp) == nullptr) p2 = p1; /* the first operand is wrong */
  kivG_typeerror(L, p2, "perform arithmetic on");
}

void kivG_ordererror(kiv_State *L, const Value *p1, const Value *p2) {
  const char *t1 = objtypename(p1);
  const char *t2 = objtypename(p2);
  if (strcmp(t1, t2) == 0) kivG_runerror(L, "attempt to compare two %s values", t1);
  kivG_runerror(L, "attempt to compare %s with %s", t1, t2);
}

/* prefixes 'msg' with the position of the running Kiv function */
static void addinfo(kiv_State *L, const char *msg) {
  CallInfo *ci = L->ci;
  char buff[KIV_IDSIZE];
  StringObj *src = ci_func_proto(ci)->source;
  if (src != nullptr) {
    kivO_chunkid(buff, str_bytes(src), KIV_IDSIZE);
  } else {
    buff[0] = '?';
    buff[1] = '\0';
  }
  kivO_pushfstring(L, "%s:%d: %s", buff, currentline(ci), msg);
}

void kivG_errormsg(kiv_State *L) {
  if (L->err_func != 0) { /* a message handler: it gets the error value */
    StkId errfunc = restorestack(L, L->err_func);
    if (!is_function(errfunc)) kivD_throw(L, KIV_ERR_ERR);
    set_obj(L->top, L->top - 1);
    set_obj(L->top - 1, errfunc);
    incr_top(L);
    kivD_call(L, L->top - 2, 1, 0);
  }
  kivD_throw(L, KIV_ERR_RUN);
}

void kivG_runerror(kiv_State *L, const char *fmt, ...) {
  va_list argp;
  va_start(argp, fmt);
  const char *msg = kivO_pushvfstring(L, fmt, argp);
  va_end(argp);
  if (is_kiv_call(L->ci)) addinfo(L, msg);
  kivG_errormsg(L);
}
