/*
** vm.cpp - the instruction interpreter and the generic value operations.
**
** kivV_execute runs Kiv frames without host recursion: CALL sets up the
** callee's frame (marked CALL_REENTRY) and jumps to 'newframe'; RETURN pops
** it and resumes the caller in the same loop. The program counter lives in
** the local 'pc'; it is stored into ci->u.k.saved_pc (savepc) before
** anything that may raise an error, run a hook, yield, call out or run the
** collector, since those read the position from there. Anything that may
** call a metamethod, run the collector or grow the stack can move the
** stack: 'base' is re-read after it (Protect) and no register address is
** kept across such a call.
**
** The value operations below (indexing, arithmetic, comparison, concat,
** length) do the plain cases first and call at most one metamethod through
** callTM. Raw stores through the VM reset the target's absent-event cache.
*/
#include "vm.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "debug.h"
#include "do.h"
#include "func.h"
#include "gc.h"
#include "opcodes.h"
#include "state.h"
#include "kstring.h"
#include "table.h"
#include "tm.h"

/* lookups along __index / __newindex values before giving up */
constexpr int MAXTAGLOOP = 100;

/* ------------------------------------------------------ number coercion */

const Value *kivV_tonumber(const Value *obj, Value *n) {
  kiv_Number num;
  if (is_number(obj)) return obj;
  if (is_string(obj) && kivO_str2d(svalue(obj), str_value(obj)->len, &num)) {
    set_number(n, num); /* 'n' may be 'obj' itself: the text was read first */
    return n;
  }
  return nullptr;
}

int kivV_tostring(kiv_State *L, StkId obj) {
  if (!is_number(obj)) return 0;
  char s[KIV_MAXNUMBER2STR];
  int l = kivO_num2str(s, num_value(obj));
  set_string(obj, kivS_newlstr(L, s, static_cast<size_t>(l)));
  return 1;
}

/* --------------------------------------------------- metamethod calling */

/* Calls f(p1, p2) with one result stored in the stack slot p3, or
   f(p1, p2, p3) with no result. Yields are allowed only under a Kiv frame,
   whose interrupted instruction kivV_finishOp completes later. */
static void callTM(kiv_State *L, const Value *f, const Value *p1, const Value *p2, Value *p3,
                   int hasres) {
  ptrdiff_t result = hasres ? savestack(L, p3) : 0;
  set_obj(L->top++, f);
  set_obj(L->top++, p1);
  set_obj(L->top++, p2);
  if (!hasres) set_obj(L->top++, p3);
  kivD_call(L, L->top - (4 - hasres), hasres, is_kiv_call(L->ci));
  if (hasres) {
    p3 = restorestack(L, result);
    set_obj(p3, --L->top);
  }
}

static int call_binTM(kiv_State *L, const Value *p1, const Value *p2, StkId res, TMS event) {
  const Value *tm = kivT_gettmbyobj(L, p1, event);
  if (is_nil(tm)) tm = kivT_gettmbyobj(L, p2, event);
  if (is_nil(tm)) return 0;
  callTM(L, tm, p1, p2, res, 1);
  return 1;
}

/* -1: no metamethod; else the truth of its result (left at the top slot) */
static int call_orderTM(kiv_State *L, const Value *p1, const Value *p2, TMS event) {
  if (!call_binTM(L, p1, p2, L->top, event)) return -1;
  return !is_false(L->top);
}

/* ------------------------------------------------------------- indexing */

/* Raw lookup with the two common key kinds done in place: a short string
   (power-of-two main position, identity match) and an integer in the array
   part. Mirrors kivH_getstr / kivH_getint; everything else goes there. */
static inline const Value *getshortstrh(Table *h, GCObject *s, unsigned hash) {
  Node *n = gnode(h, static_cast<int>(hash & static_cast<unsigned>(size_node(h) - 1)));
  for (;;) {
    if (is_short_string(gkey(n)) && gc_value(gkey(n)) == s) return gval(n);
    if (n->nk.next == 0) return kivO_nilobject;
    n += n->nk.next;
  }
}
static inline const Value *getshortstr(Table *h, GCObject *s) {
  return getshortstrh(h, s, gco2str(s)->hash);
}

/* The integer part of n, or some integer when n has none that fits; only
   the caller's test that it converts back to n gives it meaning. */
static inline int truncint(kiv_Number n) {
#if defined(__SSE2__)
  return _mm_cvttsd_si32(_mm_set_sd(n)); /* INT_MIN when out of range or NaN */
#else
  return kiv_number2int(n);
#endif
}

static inline const Value *fastget(Table *h, const Value *key) {
  if (is_short_string(key)) return getshortstr(h, gc_value(key));
  if (is_number(key)) {
    kiv_Number nk = num_value(key);
    int ik = truncint(nk);
    if (static_cast<kiv_Number>(ik) == nk &&
        static_cast<unsigned>(ik) - 1u < static_cast<unsigned>(h->array_size))
      return &h->array[ik - 1];
    if (isdummy(h)) return kivO_nilobject; /* no hash part: e.g. the append to an array */
  }
  return kivH_get(h, key);
}

/* The cached event lookup of kivT_cachedtm with the lookup itself inline:
   a miss marks the event absent in the metatable's flags. */
static inline const Value *eventtm(kiv_State *L, Table *mt, TMS e) {
  if (mt == nullptr || (mt->flags & (1u << e))) return nullptr;
  const Value *tm = getshortstr(mt, obj2gco(G(L)->tm_names[e]));
  if (is_nil(tm)) {
    mt->flags = static_cast<kiv_byte>(mt->flags | (1u << e));
    return nullptr;
  }
  return tm;
}

static const Value *get_equalTM(kiv_State *L, Table *mt1, Table *mt2, TMS event) {
  const Value *tm1 = eventtm(L, mt1, event);
  if (tm1 == nullptr) return nullptr;
  if (mt1 == mt2) return tm1;
  const Value *tm2 = eventtm(L, mt2, event);
  if (tm2 == nullptr) return nullptr;
  if (kivV_rawequalobj(tm1, tm2)) return tm1;
  return nullptr;
}

#if defined(__GNUC__) || defined(__clang__)
#define KIV_NOINLINE __attribute__((noinline))
#else
#define KIV_NOINLINE
#endif

/* Table.flags bit 6, above the absent-event bits: the table's raw __index
   is the table itself (the usual class idiom), so a method lookup can go
   straight on in it. Every raw store into a table clears its flags, and the
   bit counts only while __index is not marked absent (a new table has every
   bit set). The collector never clears the field, even in a table with weak
   values: its value is the table itself, marked whenever the table is. */
constexpr unsigned FLAG_SELFINDEX = 1u << 6;
static_assert(TM_EQ < 6, "the absent-event bits stay below the self-index bit");
static inline bool selfindexed(const Table *mt) {
  return (mt->flags & (FLAG_SELFINDEX | (1u << TM_INDEX))) == FLAG_SELFINDEX;
}

/* Follows the __index chain. A non-null 'tm' means that 't' is a table
   whose raw lookup already missed and whose __index is 'tm'; 'loop' counts
   the lookups of the chain made before (that miss is the first). */
static KIV_NOINLINE void getchain_any(kiv_State *L, const Value *t, Value *key, StkId val,
                                      const Value *tm, int loop) {
  for (; loop < MAXTAGLOOP; loop++) {
    if (tm == nullptr) {
      if (is_table(t)) {
        Table *h = table_value(t);
        const Value *res = fastget(h, key);
        if (!is_nil(res) || (tm = eventtm(L, h->metatable, TM_INDEX)) == nullptr) {
          set_obj(val, res);
          return;
        }
      } else if (is_nil(tm = kivT_gettmbyobj(L, t, TM_INDEX))) {
        kivG_typeerror(L, t, "index");
      }
    }
    if (is_function(tm)) {
      callTM(L, tm, t, key, val, 1);
      return;
    }
    t = tm; /* repeat with the __index value */
    tm = nullptr;
  }
  kivG_runerror(L, "loop in gettable");
}

/* getchain_any with a short string key along class tables, the usual
   method and field lookup, done first in a loop that calls nothing (so it
   needs no frame of its own). */
static KIV_NOINLINE void getchain(kiv_State *L, const Value *t, Value *key, StkId val,
                                  const Value *tm, int loop = 0) {
  if (tm != nullptr && is_short_string(key)) {
    GCObject *s = gc_value(key);
    while (is_table(tm) && ++loop < MAXTAGLOOP) {
      t = tm;
      Table *h = table_value(t);
      const Value *res = getshortstr(h, s);
      if (!is_nil(res) || (tm = eventtm(L, h->metatable, TM_INDEX)) == nullptr) {
        set_obj(val, res);
        return;
      }
    }
  }
  getchain_any(L, t, key, val, tm, loop);
}

void kivV_gettable(kiv_State *L, const Value *t, Value *key, StkId val) {
  getchain(L, t, key, val, nullptr);
}

/* The raw store of an assignment; 'slot' is the raw lookup's result. */
static inline void rawstore(kiv_State *L, Table *h, Value *slot, const Value *key,
                            const Value *val) {
  if (slot == kivO_nilobject) slot = kivH_newkey(L, h, key);
  set_obj(slot, val);
  h->flags = 0; /* the key may name an event */
  kivC_barrierback(L, obj2gco(h), val);
}

/* Follows the __newindex chain; 'tm' as in getchain. */
static void setchain(kiv_State *L, const Value *t, Value *key, const Value *val, const Value *tm) {
  for (int loop = 0; loop < MAXTAGLOOP; loop++) {
    if (tm == nullptr) {
      if (is_table(t)) {
        Table *h = table_value(t);
        Value *slot = const_cast<Value *>(fastget(h, key));
        if (!is_nil(slot) || (tm = eventtm(L, h->metatable, TM_NEWINDEX)) == nullptr) {
          rawstore(L, h, slot, key, val);
          return;
        }
      } else if (is_nil(tm = kivT_gettmbyobj(L, t, TM_NEWINDEX))) {
        kivG_typeerror(L, t, "index");
      }
    }
    if (is_function(tm)) {
      callTM(L, tm, t, key, const_cast<Value *>(val), 0);
      return;
    }
    t = tm;
    tm = nullptr;
  }
  kivG_runerror(L, "loop in settable");
}

void kivV_settable(kiv_State *L, const Value *t, Value *key, StkId val) {
  setchain(L, t, key, val, nullptr);
}

/* ----------------------------------------------------------- comparison */

/* Locale-aware order of two strings that may hold zero bytes: compare the
   zero-terminated pieces one after another. */
static int l_strcmp(const StringObj *ls, const StringObj *rs) {
  if (ls == rs) return 0; /* a string equals itself in every collation */
  const char *l = str_bytes(ls);
  size_t ll = ls->len;
  const char *r = str_bytes(rs);
  size_t lr = rs->len;
  for (;;) {
    int temp = strcoll(l, r);
    if (temp != 0) return temp;
    size_t len = strlen(l); /* both agree up to here */
    if (len == lr) return (len == ll) ? 0 : 1;
    if (len == ll) return -1;
    len++; /* skip the piece and its zero byte */
    l += len;
    ll -= len;
    r += len;
    lr -= len;
  }
}

int kivV_lessthan(kiv_State *L, const Value *l, const Value *r) {
  if (is_number(l) && is_number(r)) return num_value(l) < num_value(r);
  if (is_string(l) && is_string(r)) return l_strcmp(str_value(l), str_value(r)) < 0;
  int res = call_orderTM(L, l, r, TM_LT);
  if (res < 0) kivG_ordererror(L, l, r);
  return res;
}

int kivV_lessequal(kiv_State *L, const Value *l, const Value *r) {
  if (is_number(l) && is_number(r)) return num_value(l) <= num_value(r);
  if (is_string(l) && is_string(r)) return l_strcmp(str_value(l), str_value(r)) <= 0;
  int res = call_orderTM(L, l, r, TM_LE);
  if (res >= 0) return res;
  res = call_orderTM(L, r, l, TM_LT); /* l <= r as not (r < l) */
  if (res < 0) kivG_ordererror(L, l, r);
  return !res;
}

int kivV_equalobj_(kiv_State *L, const Value *t1, const Value *t2) {
  const Value *tm;
  switch (variant_tag(t1)) {
    case TAG_NIL:
      return 1;
    case TAG_NUMBER:
      return num_value(t1) == num_value(t2);
    case TAG_BOOLEAN:
      return (bool_value(t1) != 0) == (bool_value(t2) != 0);
    case TAG_LIGHTUSERDATA:
      return lightud_value(t1) == lightud_value(t2);
    case TAG_LIGHT_CFUNCTION:
      return lcf_value(t1) == lcf_value(t2);
    case TAG_SHORT_STRING:
      return eqshrstr(str_value(t1), str_value(t2));
    case TAG_LONG_STRING:
      return kivS_eqlngstr(str_value(t1), str_value(t2));
    case TAG_USERDATA: {
      if (udata_value(t1) == udata_value(t2)) return 1;
      if (L == nullptr) return 0;
      tm = get_equalTM(L, udata_value(t1)->metatable, udata_value(t2)->metatable, TM_EQ);
      break;
    }
    case TAG_TABLE: {
      if (table_value(t1) == table_value(t2)) return 1;
      if (L == nullptr) return 0;
      tm = get_equalTM(L, table_value(t1)->metatable, table_value(t2)->metatable, TM_EQ);
      break;
    }
    default:
      return gc_value(t1) == gc_value(t2);
  }
  if (tm == nullptr) return 0;
  callTM(L, tm, t1, t2, L->top, 1);
  return !is_false(L->top);
}

/* -------------------------------------------------------- concatenation */

static inline bool tostr(const Value *o) { return is_string(o) || is_number(o); }

/* Joins the n strings and numbers just below 'top' into one interned string.
   Numbers are written straight into the buffer: no interned string is made
   for them, and each takes at most KIV_MAXNUMBER2STR bytes. */
static StringObj *join(kiv_State *L, StkId top, int n, size_t room) {
  char *buffer = kivZ_openspace(L, &G(L)->scratch_buffer, room);
  size_t tl = 0;
  for (int j = n; j > 0; j--) {
    const Value *o = top - j;
    if (is_string(o)) {
      size_t l = str_value(o)->len;
      memcpy(buffer + tl, svalue(o), l);
      tl += l;
    } else {
      tl += static_cast<size_t>(kivO_num2str(buffer + tl, num_value(o)));
    }
  }
  return kivS_newlstr(L, buffer, tl);
}

static inline size_t joinlen(const Value *o) {
  return is_string(o) ? str_value(o)->len : static_cast<size_t>(KIV_MAXNUMBER2STR);
}

void kivV_concat(kiv_State *L, int total) {
  do {
    StkId top = L->top;
    int n = 2; /* values consumed by this pass */
    if (!tostr(top - 2) || !tostr(top - 1)) {
      if (!call_binTM(L, top - 2, top - 1, top - 2, TM_CONCAT))
        kivG_concaterror(L, top - 2, top - 1);
    } else if (is_string(top - 1) && str_value(top - 1)->len == 0) {
      (void)tostring_in_place(L, top - 2); /* second is empty: result is the first */
    } else if (is_string(top - 2) && str_value(top - 2)->len == 0) {
      (void)tostring_in_place(L, top - 1);
      set_obj(top - 2, top - 1);
    } else {
      /* join as many strings and numbers as there are, in one allocation */
      size_t tl = joinlen(top - 1);
      for (n = 1; n < total && tostr(top - n - 1); n++) {
        size_t l = joinlen(top - n - 1);
        if (l >= MAX_SIZE - tl) kivG_runerror(L, "string length overflow");
        tl += l;
      }
      set_string(top - n, join(L, top, n, tl));
    }
    total -= n - 1;
    L->top -= n - 1;
  } while (total > 1);
}

/* ---------------------------------------------------- length, arithmetic */

void kivV_objlen(kiv_State *L, StkId ra, const Value *rb) {
  const Value *tm;
  switch (variant_tag(rb)) {
    case TAG_TABLE: {
      Table *h = table_value(rb);
      tm = eventtm(L, h->metatable, TM_LEN);
      if (tm != nullptr) break;
      set_number(ra, static_cast<kiv_Number>(kivH_getn(h)));
      return;
    }
    case TAG_SHORT_STRING:
    case TAG_LONG_STRING:
      set_number(ra, static_cast<kiv_Number>(str_value(rb)->len));
      return;
    default:
      tm = kivT_gettmbyobj(L, rb, TM_LEN);
      if (is_nil(tm)) kivG_typeerror(L, rb, "get length of");
      break;
  }
  callTM(L, tm, rb, rb, ra, 1);
}

void kivV_arith(kiv_State *L, StkId ra, const Value *rb, const Value *rc, TMS op) {
  Value tempb, tempc;
  const Value *b, *c;
  if ((b = kivV_tonumber(rb, &tempb)) != nullptr && (c = kivV_tonumber(rc, &tempc)) != nullptr) {
    set_number(ra, kivO_arith(op - TM_ADD, num_value(b), num_value(c)));
  } else if (!call_binTM(L, rb, rc, ra, op)) {
    kivG_aritherror(L, rb, rc);
  }
}

/* ------------------------------------------------- resuming after yield */

void kivV_finishOp(kiv_State *L) {
  CallInfo *ci = L->ci;
  StkId base = ci->u.k.base;
  Instruction inst = *(ci->u.k.saved_pc - 1); /* the interrupted instruction */
  OpCode op = GET_OPCODE(inst);
  switch (op) {
    case OP_ADD:
    case OP_SUB:
    case OP_MUL:
    case OP_DIV:
    case OP_MOD:
    case OP_POW:
    case OP_UNM:
    case OP_LEN:
    case OP_GETTABUP:
    case OP_GETTABLE:
    case OP_SELF:
      set_obj(base + GETARG_A(inst), --L->top);
      break;
    case OP_LE:
    case OP_LT:
    case OP_EQ: {
      int res = !is_false(L->top - 1);
      L->top--;
      if (op == OP_LE) {
        /* __le missing on both operands means __lt ran with them swapped */
        const Value *k = kclosure_value(ci->func)->proto->constants;
        int b = GETARG_B(inst), c = GETARG_C(inst);
        const Value *rb = ISK(b) ? k + INDEXK(b) : base + b;
        const Value *rc = ISK(c) ? k + INDEXK(c) : base + c;
        if (is_nil(kivT_gettmbyobj(L, rb, TM_LE)) && is_nil(kivT_gettmbyobj(L, rc, TM_LE)))
          res = !res;
      }
      if (res != GETARG_A(inst)) ci->u.k.saved_pc++; /* skip the jump */
      break;
    }
    case OP_CONCAT: {
      StkId top = L->top - 1; /* the top when __concat was called */
      int b = GETARG_B(inst);
      int total = static_cast<int>(top - 1 - (base + b)); /* values still to join */
      set_obj(top - 2, top);
      if (total > 1) {
        L->top = top - 1;
        kivV_concat(L, total); /* may yield again */
      }
      set_obj(ci->u.k.base + GETARG_A(inst), L->top - 1);
      L->top = ci->top;
      break;
    }
    case OP_TFORCALL:
      L->top = ci->top;
      break;
    case OP_CALL:
      if (GETARG_C(inst) - 1 >= 0) L->top = ci->top;
      break;
    default: /* TAILCALL, SETTABUP, SETTABLE: nothing left to do */
      break;
  }
}

/* ------------------------------------------------------ the interpreter */

/* Line and count hooks, run from the fetch step with pc already advanced. */
static void traceexec(kiv_State *L) {
  CallInfo *ci = L->ci;
  kiv_byte mask = L->hook_mask;
  int counthook = (mask & KIV_MASK_COUNT) && L->hook_count == 0;
  if (counthook) resethookcount(L);
  if (ci->call_status & CALL_HOOK_YIELD) { /* hook already ran before a yield */
    ci->call_status = static_cast<kiv_byte>(ci->call_status & ~CALL_HOOK_YIELD);
    return;
  }
  if (counthook) kivD_hook(L, KIV_HOOK_COUNT, -1);
  if (mask & KIV_MASK_LINE) {
    Proto *p = ci_func_proto(ci);
    const Instruction *pc = ci->u.k.saved_pc;
    int npc = pcRel(pc, p);
    int newline = getfuncline(p, npc);
    /* an old position outside this function's code counts as a new line */
    bool oldinside = L->old_pc > p->code && L->old_pc <= p->code + p->size_code;
    if (npc == 0 || !oldinside || pc <= L->old_pc || newline != getfuncline(p, pcRel(L->old_pc, p)))
      kivD_hook(L, KIV_HOOK_LINE, newline);
  }
  L->old_pc = ci->u.k.saved_pc;
  if (L->status == KIV_YIELD) { /* the hook yielded: suspend before this instruction */
    if (counthook) L->hook_count = 1;
    ci->u.k.saved_pc--;
    ci->call_status = static_cast<kiv_byte>(ci->call_status | CALL_HOOK_YIELD);
    ci->func = L->top - 1;
    kivD_throw(L, KIV_YIELD);
  }
}

/* the count and line hooks of one instruction, out of the dispatch path */
static KIV_NOINLINE void hookstep(kiv_State *L) {
  if (--L->hook_count == 0 || (L->hook_mask & KIV_MASK_LINE)) traceexec(L);
}

static inline kiv_Number arith_add(kiv_Number a, kiv_Number b) { return a + b; }
static inline kiv_Number arith_sub(kiv_Number a, kiv_Number b) { return a - b; }
static inline kiv_Number arith_mul(kiv_Number a, kiv_Number b) { return a * b; }
static inline kiv_Number arith_div(kiv_Number a, kiv_Number b) { return a / b; }
static inline kiv_Number arith_mod(kiv_Number a, kiv_Number b) { return a - floor(a / b) * b; }
static inline kiv_Number arith_pow(kiv_Number a, kiv_Number b) { return pow(a, b); }

/* A closure cached in the prototype is reused when every upvalue it holds
   is the one a new closure would capture here. */
static KClosure *getcached(Proto *p, UpVal **encup, StkId base) {
  KClosure *c = p->cache;
  if (c != nullptr) {
    const UpvalueDesc *uv = p->upvalues;
    for (int i = 0; i < p->size_upvalues; i++) {
      const Value *v = uv[i].in_stack ? base + uv[i].index : encup[uv[i].index]->v;
      if (c->upvals[i]->v != v) return nullptr;
    }
  }
  return c;
}

static void pushclosure(kiv_State *L, Proto *p, UpVal **encup, StkId base, StkId ra) {
  int nup = p->size_upvalues;
  const UpvalueDesc *uv = p->upvalues;
  KClosure *ncl = kivF_newKclosure(L, nup);
  ncl->proto = p;
  set_kclosure(ra, ncl); /* anchor it before allocating upvalues */
  for (int i = 0; i < nup; i++) {
    if (uv[i].in_stack)
      ncl->upvals[i] = kivF_findupval(L, base + uv[i].index);
    else
      ncl->upvals[i] = encup[uv[i].index];
  }
  kivC_barrierproto(L, p, ncl);
  p->cache = ncl;
}

static inline bool gcpending(kiv_State *L) {
#if defined(KIV_GC_STRESS)
  return G(L)->gc_running != 0;
#else
  return G(L)->gc_debt > 0;
#endif
}

/* more than 'n' free slots above 'from' (what kivD_precall tests as
   stack_last - top > n), compared as addresses: no pointer past the stack
   is formed */
static inline bool hasroom(const kiv_State *L, const Value *from, int n) {
  return reinterpret_cast<uintptr_t>(from) + static_cast<uintptr_t>(n) * sizeof(Value) <
         reinterpret_cast<uintptr_t>(L->stack_last);
}

/*
** Dispatch: computed goto where the compiler has it, a switch otherwise.
** The case bodies are the same; vmbreak either fetches and jumps to the
** next handler or leaves the switch for the fetch at the top of the loop.
*/
#if !defined(KIV_JUMPTABLE)
#if defined(__GNUC__) || defined(__clang__)
#define KIV_JUMPTABLE 1
#else
#define KIV_JUMPTABLE 0
#endif
#endif

/* Operand 'size' bits at 'pos' as a byte offset into an array of Values:
   one shift and one mask, where index times 16 takes a third step. */
static_assert(sizeof(Value) == 16, "operand offsets scale by 16");
static inline size_t argoffset(Instruction i, int pos, int size) {
  return (i >> (pos - 4)) & (mask1(size, 0) << 4);
}
static inline Value *slotat(Value *v, size_t off) {
  return reinterpret_cast<Value *>(reinterpret_cast<char *>(v) + off);
}
/* a register or a constant; bit BITRK of the operand chooses */
static inline Value *rkat(Value *base, Value *k, Instruction i, int pos) {
  return (i & (static_cast<Instruction>(BITRK) << pos)) ? slotat(k, argoffset(i, pos, SIZE_B - 1))
                                                        : slotat(base, argoffset(i, pos, SIZE_B));
}
static_assert(SIZE_B == SIZE_C, "B and C operands have the same size");

#define RA(i) slotat(base, argoffset(i, POS_A, SIZE_A))
#define RB(i) (base + GETARG_B(i))
#define RC(i) slotat(base, argoffset(i, POS_C, SIZE_C))
#define RKB(i) rkat(base, k, i, POS_B)
#define RKC(i) rkat(base, k, i, POS_C)

/* the position, where errors, hooks and the debug interface look for it */
#define savepc() (ci->u.k.saved_pc = pc)

/* save the position, then re-read 'base' after anything that may move the
   stack */
#define Protect(x)       \
  {                      \
    savepc();            \
    x;                   \
    base = ci->u.k.base; \
  }

#define checkGC(L, c)    \
  {                      \
    if (gcpending(L)) {  \
      savepc();          \
      L->top = (c);      \
      kivC_condGC(L);    \
      L->top = ci->top;  \
    }                    \
    base = ci->u.k.base; \
  }

#define dojump(ci, i, e)                              \
  {                                                   \
    int a_ = GETARG_A(i);                             \
    if (a_ > 0) kivF_close(L, ci->u.k.base + a_ - 1); \
    pc += GETARG_sBx(i) + (e);                        \
  }

/* perform the JMP that follows a test without fetching it */
#define donextjump(ci) \
  {                    \
    i = *pc;           \
    dojump(ci, i, 1);  \
  }

/* fetch, then the hook step: one mask test when no line/count hook is set */
#define vmfetch()                                          \
  {                                                        \
    i = *pc;                                               \
    pc++;                                                  \
    if (L->hook_mask & (KIV_MASK_LINE | KIV_MASK_COUNT)) { \
      savepc();                                            \
      hookstep(L);                                         \
      pc = ci->u.k.saved_pc;                               \
      base = ci->u.k.base;                                 \
    }                                                      \
    ra = RA(i);                                            \
  }

#if KIV_JUMPTABLE
#define vmdispatch(o) goto *disptab[o];
#define vmcase(l) L_##l:
#define vmbreak                \
  {                            \
    vmfetch();                 \
    vmdispatch(GET_OPCODE(i)); \
  }
#else
#define vmdispatch(o) switch (o)
#define vmcase(l) case l:
#define vmbreak break
#endif

/* arithmetic on two numbers inline, everything else through kivV_arith */
#define arith_op(opf, tm)                                \
  {                                                      \
    const Value *rb = RKB(i);                            \
    const Value *rc = RKC(i);                            \
    if (is_number(rb) && is_number(rc)) {                \
      set_number(ra, opf(num_value(rb), num_value(rc))); \
    } else {                                             \
      Protect(kivV_arith(L, ra, rb, rc, tm));            \
    }                                                    \
  }

/* t[key] into dst: raw hits (or misses without __index) stay inline */
#define gettable_op(t, key, dst)                                                     \
  {                                                                                  \
    const Value *t_ = (t);                                                           \
    Value *key_ = const_cast<Value *>(key);                                          \
    const Value *tm_ = nullptr;                                                      \
    if (is_table(t_)) {                                                              \
      Table *h_ = table_value(t_);                                                   \
      const Value *res_ = fastget(h_, key_);                                         \
      if (!is_nil(res_) || (tm_ = eventtm(L, h_->metatable, TM_INDEX)) == nullptr) { \
        set_obj(dst, res_);                                                          \
        vmbreak;                                                                     \
      }                                                                              \
    }                                                                                \
    Protect(getchain(L, t_, key_, dst, tm_));                                        \
  }

/* t[key] = val: a raw store into an existing entry, or into any key of a
   table without __newindex, stays inline */
#define settable_op(t, key, val)                                                         \
  {                                                                                      \
    const Value *t_ = (t);                                                               \
    Value *key_ = const_cast<Value *>(key);                                              \
    const Value *val_ = (val);                                                           \
    const Value *tm_ = nullptr;                                                          \
    if (is_table(t_)) {                                                                  \
      Table *h_ = table_value(t_);                                                       \
      Value *slot_ = const_cast<Value *>(fastget(h_, key_));                             \
      if (!is_nil(slot_) || (tm_ = eventtm(L, h_->metatable, TM_NEWINDEX)) == nullptr) { \
        if (slot_ == kivO_nilobject) Protect(slot_ = kivH_newkey(L, h_, key_));          \
        set_obj(slot_, val_); /* as rawstore; only a new key can fail */                 \
        h_->flags = 0;                                                                   \
        kivC_barrierback(L, obj2gco(h_), val_);                                          \
        vmbreak;                                                                         \
      }                                                                                  \
    }                                                                                    \
    Protect(setchain(L, t_, key_, val_, tm_));                                           \
  }

/* Each handler ends in its own dispatch jump: without these two passes GCC
   merges all of them into one shared tail, two more jumps per instruction. */
#if defined(__GNUC__) && !defined(__clang__)
#define KIV_VMLOOP_OPTIONS __attribute__((optimize("no-crossjumping", "no-gcse")))
#else
#define KIV_VMLOOP_OPTIONS
#endif

KIV_VMLOOP_OPTIONS void kivV_execute(kiv_State *L) {
  CallInfo *ci;
  KClosure *cl;
  Value *k;
  StkId base;
  StkId ra;
  const Instruction *pc;
  Instruction i;
#if KIV_JUMPTABLE
  /* opcodes above the last one do nothing, like EXTRAARG */
#define KIV_OP_LABEL(name, t, a, b, c, m) &&L_OP_##name,
#define KIV_NOP4 &&L_OP_EXTRAARG, &&L_OP_EXTRAARG, &&L_OP_EXTRAARG, &&L_OP_EXTRAARG,
  static const void *const disptab[1 << SIZE_OP] = {
      KIV_OPCODE_LIST(KIV_OP_LABEL) KIV_NOP4 KIV_NOP4 KIV_NOP4 KIV_NOP4 KIV_NOP4 KIV_NOP4};
#undef KIV_OP_LABEL
#undef KIV_NOP4
  static_assert(NUM_OPCODES + 24 == (1 << SIZE_OP), "dispatch table covers every opcode field");
#endif

newframe: /* (re)entry of a Kiv frame */
  ci = L->ci;
  cl = kclosure_value(ci->func);
  k = cl->proto->constants;
  base = ci->u.k.base;
  pc = ci->u.k.saved_pc;
  for (;;) {
    vmfetch();
    vmdispatch(GET_OPCODE(i)) {
      vmcase(OP_MOVE) {
        set_obj(ra, RB(i));
        vmbreak;
      }
      vmcase(OP_LOADK) {
        set_obj(ra, k + GETARG_Bx(i));
        vmbreak;
      }
      vmcase(OP_LOADKX) {
        const Value *rb = k + GETARG_Ax(*pc++);
        set_obj(ra, rb);
        vmbreak;
      }
      vmcase(OP_LOADBOOL) {
        set_boolean(ra, GETARG_B(i) != 0);
        if (GETARG_C(i)) pc++;
        vmbreak;
      }
      vmcase(OP_LOADNIL) {
        int b = GETARG_B(i);
        do {
          set_nil(ra++);
        } while (b--);
        vmbreak;
      }
      vmcase(OP_GETUPVAL) {
        set_obj(ra, cl->upvals[GETARG_B(i)]->v);
        vmbreak;
      }
      vmcase(OP_GETTABUP) {
        gettable_op(cl->upvals[GETARG_B(i)]->v, RKC(i), ra);
        vmbreak;
      }
      vmcase(OP_GETTABLE) {
        gettable_op(RB(i), RKC(i), ra);
        vmbreak;
      }
      vmcase(OP_SETTABUP) {
        settable_op(cl->upvals[GETARG_A(i)]->v, RKB(i), RKC(i));
        vmbreak;
      }
      vmcase(OP_SETUPVAL) {
        UpVal *uv = cl->upvals[GETARG_B(i)];
        set_obj(uv->v, ra);
        kivC_barrier(L, obj2gco(uv), ra);
        vmbreak;
      }
      vmcase(OP_SETTABLE) {
        settable_op(ra, RKB(i), RKC(i));
        vmbreak;
      }
      vmcase(OP_NEWTABLE) {
        int b = GETARG_B(i);
        int c = GETARG_C(i);
        savepc(); /* allocation may fail */
        kivH_newsized(L, ra, kivO_fb2int(b), kivO_fb2int(c));
        checkGC(L, ra + 1);
        vmbreak;
      }
      vmcase(OP_SELF) {
        StkId rb = RB(i);
        Value *key = const_cast<Value *>(RKC(i));
        const Value *t = rb;
        const Value *tm = nullptr;
        const Value *res;
        Table *mt;
        int loop = 0;
        /* A method of a class that is its own __index: the object goes to
           A+1 only once the method is found (measured faster than storing
           it first; a key in A+1 takes the general path, which overwrites
           it first) */
        if (is_table(rb) && is_short_string(key) && key != ra + 1) {
          GCObject *s = gc_value(key);
          unsigned hash = gco2str(s)->hash;
          res = getshortstrh(table_value(rb), s, hash);
          mt = table_value(rb)->metatable;
          if (is_nil(res) && mt != nullptr) {
            if (!selfindexed(mt)) {
              set_obj(ra + 1, rb);
              goto self_missed;
            }
            res = getshortstrh(mt, s, hash);
            if (is_nil(res) && (tm = eventtm(L, mt->metatable, TM_INDEX)) != nullptr) {
              set_obj(ra + 1, rb);
              t = getshortstr(mt, obj2gco(G(L)->tm_names[TM_INDEX])); /* holds mt itself */
              Protect(getchain(L, t, key, ra, tm, 1)); /* on from the class's own __index */
              vmbreak;
            }
          }
          set_obj(ra + 1, rb);
          set_obj(ra, res);
          vmbreak;
        }
        set_obj(ra + 1, rb);
        if (is_table(rb)) {
          res = fastget(table_value(rb), key);
          mt = table_value(rb)->metatable;
          if (!is_nil(res)) {
            set_obj(ra, res);
            vmbreak;
          }
        self_missed:
          if ((tm = eventtm(L, mt, TM_INDEX)) == nullptr) {
            set_obj(ra, res);
            vmbreak;
          }
          if (is_table(tm)) { /* the usual method lookup: one class table */
            Table *c = table_value(tm);
            if (c == mt) mt->flags = static_cast<kiv_byte>(mt->flags | FLAG_SELFINDEX);
            res = fastget(c, key);
            t = tm;
            if (!is_nil(res) || (tm = eventtm(L, c->metatable, TM_INDEX)) == nullptr) {
              set_obj(ra, res);
              vmbreak;
            }
            loop = 1; /* on from the class's own __index */
          }
        }
        Protect(getchain(L, t, key, ra, tm, loop));
        vmbreak;
      }
      vmcase(OP_ADD) {
        arith_op(arith_add, TM_ADD);
        vmbreak;
      }
      vmcase(OP_SUB) {
        arith_op(arith_sub, TM_SUB);
        vmbreak;
      }
      vmcase(OP_MUL) {
        arith_op(arith_mul, TM_MUL);
        vmbreak;
      }
      vmcase(OP_DIV) {
        arith_op(arith_div, TM_DIV);
        vmbreak;
      }
      vmcase(OP_MOD) {
        arith_op(arith_mod, TM_MOD);
        vmbreak;
      }
      vmcase(OP_POW) {
        arith_op(arith_pow, TM_POW);
        vmbreak;
      }
      vmcase(OP_UNM) {
        StkId rb = RB(i);
        if (is_number(rb)) {
          set_number(ra, -num_value(rb));
        } else {
          Protect(kivV_arith(L, ra, rb, rb, TM_UNM));
        }
        vmbreak;
      }
      vmcase(OP_NOT) {
        int res = is_false(RB(i));
        set_boolean(ra, res);
        vmbreak;
      }
      vmcase(OP_LEN) {
        Protect(kivV_objlen(L, ra, RB(i)));
        vmbreak;
      }
      vmcase(OP_CONCAT) {
        int b = GETARG_B(i);
        int c = GETARG_C(i);
        L->top = base + c + 1; /* the values to join end here */
        Protect(kivV_concat(L, c - b + 1));
        ra = RA(i);
        StkId rb = base + b;
        set_obj(ra, rb);
        checkGC(L, (ra >= rb ? ra + 1 : rb));
        L->top = ci->top;
        vmbreak;
      }
      vmcase(OP_JMP) {
        dojump(ci, i, 0);
        vmbreak;
      }
      vmcase(OP_EQ) {
        const Value *rb = RKB(i);
        const Value *rc = RKC(i);
        int res;
        int tag = raw_tag(rb);
        if (tag != raw_tag(rc)) {
          res = 0; /* values of two kinds are never equal, metamethods or not */
        } else if (tag == TAG_NUMBER) {
          res = num_value(rb) == num_value(rc);
        } else if (tag == TAG_NIL) {
          res = 1;
        } else if (tag == (TAG_SHORT_STRING | TAG_COLLECTABLE)) {
          res = eqshrstr(str_value(rb), str_value(rc));
        } else {
          Protect(res = kivV_equalobj_(L, rb, rc));
        }
        if (res != GETARG_A(i))
          pc++;
        else
          donextjump(ci);
        vmbreak;
      }
      vmcase(OP_LT) {
        const Value *rb = RKB(i);
        const Value *rc = RKC(i);
        int res;
        if (is_number(rb) && is_number(rc)) {
          res = num_value(rb) < num_value(rc);
        } else {
          Protect(res = kivV_lessthan(L, rb, rc));
        }
        if (res != GETARG_A(i))
          pc++;
        else
          donextjump(ci);
        vmbreak;
      }
      vmcase(OP_LE) {
        const Value *rb = RKB(i);
        const Value *rc = RKC(i);
        int res;
        if (is_number(rb) && is_number(rc)) {
          res = num_value(rb) <= num_value(rc);
        } else {
          Protect(res = kivV_lessequal(L, rb, rc));
        }
        if (res != GETARG_A(i))
          pc++;
        else
          donextjump(ci);
        vmbreak;
      }
      vmcase(OP_TEST) {
        if (GETARG_C(i) ? is_false(ra) : !is_false(ra))
          pc++;
        else
          donextjump(ci);
        vmbreak;
      }
      vmcase(OP_TESTSET) {
        StkId rb = RB(i);
        if (GETARG_C(i) ? is_false(rb) : !is_false(rb)) {
          pc++;
        } else {
          set_obj(ra, rb);
          donextjump(ci);
        }
        vmbreak;
      }
      vmcase(OP_CALL) {
        int b = GETARG_B(i);
        int nresults = GETARG_C(i) - 1;
        if (b != 0) L->top = ra + b; /* else the arguments end at the top */
        savepc(); /* the caller's position, for the callee's errors and hooks */
        if (is_kclosure(ra) && !(L->hook_mask & KIV_MASK_CALL)) {
          /* the common case of kivD_precall done here (keep the two in step):
             a fixed-argument Kiv function with room on the stack, no call hook */
          Proto *p = kclosure_value(ra)->proto;
          if (!p->is_vararg && hasroom(L, L->top, p->max_stack_size)) {
            StkId lim = ra + 1 + p->num_params;
            for (StkId top = L->top; top < lim; top++) set_nil(top); /* missing arguments */
            ci = next_ci(L);
            ci->nresults = static_cast<short>(nresults);
            ci->func = ra;
            ci->u.k.base = ra + 1;
            ci->top = L->top = ra + 1 + p->max_stack_size;
            ci->u.k.saved_pc = p->code;
            ci->call_status = static_cast<kiv_byte>(CALL_KIV | CALL_REENTRY);
            cl = kclosure_value(ra); /* what newframe would read back */
            k = p->constants;
            pc = p->code;
            kivC_checkGC(L);
            base = ci->u.k.base; /* after the collector, which may shrink the stack */
            vmbreak;
          }
        }
        /* a C function ran, or yielded (then the interpreter returns to the resume) */
        int r;
        if (is_cclosure(ra))
          r = kivD_precallC(L, ra, nresults, cclosure_value(ra)->fn);
        else if (is_lcf(ra))
          r = kivD_precallC(L, ra, nresults, lcf_value(ra));
        else
          r = kivD_precall(L, ra, nresults);
        if (r) {
          if (r == KIV_YIELD_RETURNED) return;
          if (nresults >= 0) L->top = ci->top;
          base = ci->u.k.base;
          vmbreak;
        }
        /* a Kiv function: run it in this loop */
        ci = L->ci;
        ci->call_status = static_cast<kiv_byte>(ci->call_status | CALL_REENTRY);
        goto newframe;
      }
      vmcase(OP_TAILCALL) {
        int b = GETARG_B(i);
        if (b != 0) L->top = ra + b;
        savepc();
        if (is_kclosure(ra) && !(L->hook_mask & KIV_MASK_CALL)) {
          /* a fixed-argument Kiv function with room on the stack takes this
             frame over in place, as the general path below ends up doing */
          Proto *p = kclosure_value(ra)->proto;
          StkId func = ci->func;
          if (!p->is_vararg && hasroom(L, func + 1, p->max_stack_size)) {
            if (cl->proto->size_protos > 0) kivF_close(L, base);
            int n = static_cast<int>(L->top - ra); /* the function and its arguments */
            for (int j = 0; j < n; j++) set_obj(func + j, ra + j);
            for (; n <= p->num_params; n++) set_nil(func + n); /* missing arguments are nil */
            ci->u.k.base = func + 1;
            ci->top = L->top = func + 1 + p->max_stack_size;
            ci->u.k.saved_pc = p->code;
            ci->call_status = static_cast<kiv_byte>(ci->call_status | CALL_TAIL);
            cl = kclosure_value(func);
            k = p->constants;
            pc = p->code;
            kivC_checkGC(L);
            base = ci->u.k.base;
            vmbreak;
          }
        }
        if (int r = kivD_precall(L, ra, KIV_ALL_RESULTS)) { /* C function: RETURN follows */
          if (r == KIV_YIELD_RETURNED) return;
          base = ci->u.k.base;
          vmbreak;
        }
        /* the callee's frame replaces the caller's: move it down */
        CallInfo *nci = L->ci;
        CallInfo *oci = nci->previous;
        StkId nfunc = nci->func;
        StkId ofunc = oci->func;
        StkId lim = nci->u.k.base + kclosure_value(nfunc)->proto->num_params;
        if (cl->proto->size_protos > 0) kivF_close(L, oci->u.k.base);
        for (int aux = 0; nfunc + aux < lim; aux++) set_obj(ofunc + aux, nfunc + aux);
        oci->u.k.base = ofunc + (nci->u.k.base - nfunc);
        oci->top = L->top = ofunc + (L->top - nfunc);
        oci->u.k.saved_pc = nci->u.k.saved_pc;
        oci->call_status = static_cast<kiv_byte>(oci->call_status | CALL_TAIL);
        ci = L->ci = oci;
        goto newframe;
      }
      vmcase(OP_RETURN) {
        int b = GETARG_B(i);
        if (b != 0) L->top = ra + b - 1;
        if (cl->proto->size_protos > 0) kivF_close(L, base);
        if (L->hook_mask & (KIV_MASK_RET | KIV_MASK_LINE)) {
          savepc(); /* the return hook, and calls made from it, look at it */
          b = kivD_poscall(L, ra);
        } else if (b == 2 && ci->nresults == 1) { /* one value for one result */
          set_obj(ci->func, ra);
          L->top = ci->func + 1;
          L->ci = ci->previous;
          b = 1; /* a fixed count */
        } else if (ci->nresults == 0) { /* a call as a statement: the values are dropped */
          L->top = ci->func;
          L->ci = ci->previous;
          b = 1;
        } else { /* kivD_poscall without hooks (keep the two in step) */
          StkId res = ci->func;
          int wanted = ci->nresults;
          L->ci = ci->previous;
          int n = wanted;
          for (; n != 0 && ra < L->top; n--) set_obj(res++, ra++);
          while (n-- > 0) set_nil(res++);
          L->top = res;
          b = wanted - KIV_ALL_RESULTS;
        }
        if (!(ci->call_status & CALL_REENTRY)) return; /* the entry frame ended */
        ci = L->ci;
        if (b) L->top = ci->top; /* the caller wanted a fixed count */
        goto newframe;
      }
      vmcase(OP_FORLOOP) {
        kiv_Number step = num_value(ra + 2);
        kiv_Number idx = num_value(ra) + step;
        kiv_Number limit = num_value(ra + 1);
        if (0 < step ? idx <= limit : limit <= idx) {
          pc += GETARG_sBx(i);
          set_number(ra, idx);
          set_number(ra + 3, idx); /* the visible control variable */
        }
        vmbreak;
      }
      vmcase(OP_FORPREP) {
        const Value *init = ra;
        const Value *plimit = ra + 1;
        const Value *pstep = ra + 2;
        savepc(); /* for the errors */
        if (!tonumber_in_place(init, ra)) kivG_runerror(L, "'for' initial value must be a number");
        if (!tonumber_in_place(plimit, ra + 1)) kivG_runerror(L, "'for' limit must be a number");
        if (!tonumber_in_place(pstep, ra + 2)) kivG_runerror(L, "'for' step must be a number");
        set_number(ra, num_value(ra) - num_value(ra + 2));
        pc += GETARG_sBx(i);
        vmbreak;
      }
      vmcase(OP_TFORCALL) {
        StkId cb = ra + 3; /* call base */
        set_obj(cb + 2, ra + 2);
        set_obj(cb + 1, ra + 1);
        set_obj(cb, ra);
        L->top = cb + 3;
        savepc();
        if (is_cclosure(cb) || is_lcf(cb)) {
          /* a C iterator runs here, as OP_CALL runs C functions; when it
             yields by returning, the interpreter returns to the resume, which
             finishes this instruction (kivV_finishOp) */
          kiv_CFunction f = is_cclosure(cb) ? cclosure_value(cb)->fn : lcf_value(cb);
          if (kivD_precallC(L, cb, GETARG_C(i), f) == KIV_YIELD_RETURNED) return;
        } else {
          kivD_call(L, cb, GETARG_C(i), 1);
        }
        base = ci->u.k.base;
        L->top = ci->top;
        i = *(pc++); /* the TFORLOOP, run at once without a hook */
        ra = RA(i);
        goto l_tforloop;
      }
      vmcase(OP_TFORLOOP) {
      l_tforloop:
        if (!is_nil(ra + 1)) {
          set_obj(ra, ra + 1);
          pc += GETARG_sBx(i);
        }
        vmbreak;
      }
      vmcase(OP_SETLIST) {
        int n = GETARG_B(i);
        int c = GETARG_C(i);
        if (n == 0) n = static_cast<int>(L->top - ra) - 1;
        if (c == 0) c = GETARG_Ax(*pc++);
        savepc(); /* for the errors and the resize */
        if (!is_table(ra)) kivG_typeerror(L, ra, "index"); /* only in a forged chunk */
        Table *h = table_value(ra);
        int last = (c - 1) * LFIELDS_PER_FLUSH + n;
        if (last > h->array_size) kivH_resizearray(L, h, last);
        if (last - n >= 0 && last <= h->array_size) { /* the usual case: a block copy */
          Value *dst = h->array + (last - n);
          for (int j = 1; j <= n; j++) set_obj(dst + j - 1, ra + j);
          if (isblack(obj2gco(h)))
            for (int j = 1; j <= n; j++) kivC_barrierback(L, obj2gco(h), ra + j);
        } else {
          for (; n > 0; n--) {
            const Value *val = ra + n;
            kivH_setint(L, h, last--, val);
            kivC_barrierback(L, obj2gco(h), val);
          }
        }
        L->top = ci->top;
        vmbreak;
      }
      vmcase(OP_CLOSURE) {
        Proto *p = cl->proto->protos[GETARG_Bx(i)];
        KClosure *ncl = getcached(p, cl->upvals, base);
        if (ncl == nullptr) {
          savepc(); /* allocation may fail */
          pushclosure(L, p, cl->upvals, base, ra);
        } else {
          set_kclosure(ra, ncl);
        }
        checkGC(L, ra + 1);
        vmbreak;
      }
      vmcase(OP_VARARG) {
        int b = GETARG_B(i) - 1;
        int n = static_cast<int>(base - ci->func) - cl->proto->num_params - 1;
        if (n < 0) n = 0; /* a forged chunk may use '...' in a fixed-argument function */
        if (b < 0) {      /* all of them */
          b = n;
          Protect(kivD_checkstack(L, n));
          ra = RA(i);
          L->top = ra + n;
        }
        for (int j = 0; j < b; j++) {
          if (j < n)
            set_obj(ra + j, base - n + j);
          else
            set_nil(ra + j);
        }
        vmbreak;
      }
      vmcase(OP_EXTRAARG) { vmbreak; }
#if !KIV_JUMPTABLE
      default: /* undefined opcode numbers do nothing */
        vmbreak;
#endif
    }
  }
}
