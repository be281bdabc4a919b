/*
** api.cpp - the embedding API: stack slots by index, values and conversions,
** tables, calls, loading and collector control.
**
** Hosts address slots by index (index2addr); "no value" is the address of the
** shared nil object, which must never be written. The API trusts its caller:
** the api_check assertions exist only in builds with KIV_DEBUG_CHECKS.
** Pointers into the stack die at any call that may allocate or run code, so
** an index is translated again after such a call when its slot is needed.
*/

#include <string.h>

#include "api.h"
#include "debug.h"
#include "do.h"
#include "func.h"
#include "gc.h"
#include "mem.h"
#include "object.h"
#include "state.h"
#include "kstring.h"
#include "table.h"
#include "tm.h"
#include "undump.h"
#include "vm.h"
#include "zio.h"

/* address that stands for "no value" */
static inline Value *nonvalid() { return const_cast<Value *>(kivO_nilobject); }
// Compares the address, not the contents: a slot that really holds nil passes this test, so
// callers can tell a nil argument from an absent one.
static inline bool isvalid(const Value *o) { return o != kivO_nilobject; }

/* pseudo-indices are at or below the registry index */
static inline bool ispseudo(int i) { return i <= KIV_REGISTRY_INDEX; }

// Turns an API index into a slot address. Index 1 is the slot just above the running function, and
// -1 is the one just below the top. The result may be a stack address, so it goes stale when the
// stack is reallocated. Without KIV_DEBUG_CHECKS, a positive index past the top still gives "no
// value", while a negative index that is too large is not caught.
static Value *index2addr(kiv_State *L, int idx) {
  CallInfo *ci = L->ci;
  if (idx > 0) {
    Value *o = ci->func + idx;
    api_check(L, idx <= ci->top - (ci->func + 1), "unacceptable index");
    // Slots between the top and ci->top are reserved but hold leftovers, so they count as absent
    // and are not read.
    return o >= L->top ? nonvalid() : o;
  }
  if (!ispseudo(idx)) { /* negative stack index */
    api_check(L, idx != 0 && -idx <= L->top - (ci->func + 1), "invalid index");
    return L->top + idx;
  }
  if (idx == KIV_REGISTRY_INDEX) return &G(L)->registry;
  /* upvalue of the running C function */
  int k = KIV_REGISTRY_INDEX - idx;
  // Upvalue pseudo-indices run downward from the registry index: KIV_REGISTRY_INDEX - 1 gives k ==
  // 1 and so upvalues[0]. The check lets k go one past MAXUPVAL, so a caller may probe the index
  // after the last upvalue and get "no value".
  api_check(L, k <= MAXUPVAL + 1, "upvalue index too large");
  if (!is_cclosure(ci->func)) return nonvalid(); /* light C functions have none */
  CClosure *func = cclosure_value(ci->func);
  return k <= func->num_upvalues ? &func->upvalues[k - 1] : nonvalid();
}

static inline void api_checkvalidindex(kiv_State *L, const Value *o) {
  api_check(L, isvalid(o), "invalid index");
  UNUSED(L);
  UNUSED(o);
}

// Stricter than api_checkvalidindex: for callers that walk the slots up to the top or save the
// address as a stack offset, neither of which makes sense for the registry or an upvalue.
static inline void api_checkstackindex(kiv_State *L, int idx, const Value *o) {
  api_check(L, isvalid(o) && !ispseudo(idx), "index not in the stack");
  UNUSED(L);
  UNUSED(idx);
  UNUSED(o);
}

// Fetches the table from the registry each time instead of caching it, so a globals table replaced
// there is seen by the next access.
static inline Table *globals_table(kiv_State *L) {
  return table_value(kivH_getint(table_value(&G(L)->registry), KIV_RIDX_GLOBALS));
}

/* ------------------------------------------------- stack manipulation */

kiv_CFunction kiv_atpanic(kiv_State *L, kiv_CFunction panicf) {
  kiv_CFunction old = G(L)->panic;
  G(L)->panic = panicf;
  return old;
}

const kiv_Number *kiv_version(kiv_State *L) {
  static const kiv_Number version = KIV_VERSION_NUM;
  // Accepts a null state and then answers with the version compiled into this library. With a
  // state, it gives the pointer recorded in that state.
  if (L == nullptr) return &version;
  return G(L)->version;
}

// Makes a negative index independent of later pushes and pops. With three values on the stack, top
// - func is 4, so -1 becomes 3 and -3 becomes 1. Positive indices and pseudo-indices come back
// unchanged.
int kiv_absindex(kiv_State *L, int idx) {
  return (idx > 0 || ispseudo(idx)) ? idx : static_cast<int>(L->top - L->ci->func) + idx;
}

int kiv_gettop(kiv_State *L) { return static_cast<int>(L->top - (L->ci->func + 1)); }

// Sets the height of the frame. A non-negative index is the new number of values, and slots gained
// are filled with nil so that no leftovers show. A negative index counts from the top: -1 changes
// nothing, -2 pops one value, and with three values -4 empties the frame.
void kiv_settop(kiv_State *L, int idx) {
  StkId func = L->ci->func;
  if (idx >= 0) {
    api_check(L, idx <= L->stack_last - (func + 1), "new top too large");
    while (L->top < (func + 1) + idx) set_nil(L->top++);
    L->top = (func + 1) + idx;
  } else {
    api_check(L, -(idx + 1) <= (L->top - (func + 1)), "invalid new top");
    L->top += idx + 1;
  }
}

void kiv_remove(kiv_State *L, int idx) {
  StkId p = index2addr(L, idx);
  api_checkstackindex(L, idx, p);
  while (++p < L->top) set_obj(p - 1, p);
  L->top--;
}

void kiv_insert(kiv_State *L, int idx) {
  StkId p = index2addr(L, idx);
  api_checkstackindex(L, idx, p);
  // Copies from the top downward so that no value is overwritten before it has moved. The old top
  // value lands in the scratch slot, from where it goes into the gap at p.
  for (StkId q = L->top; q > p; q--) set_obj(q, q - 1); /* the slot at top is scratch */
  set_obj(p, L->top);
}

// Shared by kiv_replace and kiv_copy. The target must exist, since writing through the "no value"
// address would change the shared nil object.
static void moveto(kiv_State *L, const Value *fr, int idx) {
  Value *to = index2addr(L, idx);
  api_checkvalidindex(L, to);
  set_obj(to, fr);
  // An upvalue lives inside a closure, a heap object the collector may have marked already, so
  // storing a new reference there must be reported. The strict comparison leaves the registry
  // index itself out.
  if (idx < KIV_REGISTRY_INDEX) /* an upvalue of the running C closure */
    kivC_barrier(L, gc_value(L->ci->func), fr);
}

void kiv_replace(kiv_State *L, int idx) {
  api_checknelems(L, 1);
  // The index is translated while the value is still on the stack, so -2 names the slot under it.
  // Popping first would shift the meaning of negative indices.
  moveto(L, L->top - 1, idx);
  L->top--;
}

void kiv_copy(kiv_State *L, int fromidx, int toidx) { moveto(L, index2addr(L, fromidx), toidx); }

void kiv_pushvalue(kiv_State *L, int idx) {
  set_obj(L->top, index2addr(L, idx));
  api_incr_top(L);
}

// Adapter with the signature kivD_rawrunprotected expects; the wanted size travels behind the
// untyped pointer.
static void growstack(kiv_State *L, void *ud) { kivD_growstack(L, *static_cast<int *>(ud)); }

// Makes sure that size more slots can be pushed and returns 0 if they cannot. Growth may move the
// stack, so slot addresses held by a caller are stale afterwards, while indices stay good.
int kiv_checkstack(kiv_State *L, int size) {
  int res;
  CallInfo *ci = L->ci;
  if (L->stack_last - L->top > size) {
    res = 1;
  } else {
    int inuse = static_cast<int>(L->top - L->stack) + EXTRA_STACK;
    if (inuse > KIV_MAXSTACK - size) /* cannot grow without overflowing */
      res = 0;
    else /* a memory error here makes the answer 0, not an error */
      res = (kivD_rawrunprotected(L, growstack, &size) == KIV_OK);
  }
  // The frame's own limit rises even when the stack was already large enough, because the API
  // checks measure pushes against ci->top and not against the real end of the stack. It is never
  // lowered here.
  if (res && ci->top < L->top + size) ci->top = L->top + size;
  return res;
}

// Moves the top n values between threads of one state and keeps their order: the lowest of them is
// pushed first. The receiving frame must already have room, for instance through kiv_checkstack on
// that thread, as nothing grows here.
void kiv_xmove(kiv_State *from, kiv_State *to, int n) {
  if (from == to) return;
  api_checknelems(from, n);
  api_check(from, G(from) == G(to), "moving among independent states");
  api_check(from, to->ci->top - to->top >= n, "not enough elements to move");
  from->top -= n;
  for (int i = 0; i < n; i++) set_obj(to->top++, from->top + i);
}

/* -------------------------------------------------------------- queries */

int kiv_type(kiv_State *L, int idx) {
  const Value *o = index2addr(L, idx);
  return isvalid(o) ? basic_type(o) : KIV_TYPE_NONE;
}

const char *kiv_typename(kiv_State *L, int t) {
  UNUSED(L);
  return ttypename(t);
}

int kiv_iscfunction(kiv_State *L, int idx) {
  const Value *o = index2addr(L, idx);
  return is_lcf(o) || is_cclosure(o);
}

int kiv_isnumber(kiv_State *L, int idx) {
  Value n;
  const Value *o = index2addr(L, idx);
  return tonumber_in_place(o, &n);
}

// Numbers count as strings here because kiv_tolstring can convert them.
int kiv_isstring(kiv_State *L, int idx) {
  int t = kiv_type(L, idx);
  return t == KIV_TYPE_STRING || t == KIV_TYPE_NUMBER;
}

int kiv_isuserdata(kiv_State *L, int idx) {
  const Value *o = index2addr(L, idx);
  return is_userdata(o) || is_lightuserdata(o);
}

int kiv_rawequal(kiv_State *L, int index1, int index2) {
  const Value *o1 = index2addr(L, index1);
  const Value *o2 = index2addr(L, index2);
  // An absent slot equals nothing, not even another absent slot, although both translate to the
  // same address.
  return (isvalid(o1) && isvalid(o2)) ? kivV_rawequalobj(o1, o2) : 0;
}

// Replaces the operands on top with the result, which is written over the first operand. For
// negation the single operand is doubled, so with 5 on top both o1 and o2 are 5, and the final pop
// leaves one value as in the binary case.
void kiv_arith(kiv_State *L, int op) {
  if (op != KIV_OP_UNM) {
    api_checknelems(L, 2);
  } else { /* every operation gets two operands */
    api_checknelems(L, 1);
    set_obj(L->top, L->top - 1);
    L->top++;
  }
  StkId o1 = L->top - 2;
  StkId o2 = L->top - 1;
  // Two plain numbers are computed directly. Anything else goes through kivV_arith, whose event is
  // found by offset, so the KIV_OP_ codes and the TM_ events must keep the same order. Changing
  // one list means changing the other.
  if (is_number(o1) && is_number(o2))
    set_number(o1, kivO_arith(op, num_value(o1), num_value(o2)));
  else
    kivV_arith(L, o1, o1, o2, static_cast<TMS>(op - KIV_OP_ADD + TM_ADD));
  // Works from L->top and not from o1 or o2, since a metamethod may have moved the stack.
  L->top--;
}

// Unlike kiv_rawequal, this may run metamethods, so it can raise errors and move the stack. An
// absent operand makes each comparison false.
int kiv_compare(kiv_State *L, int index1, int index2, int op) {
  const Value *o1 = index2addr(L, index1);
  const Value *o2 = index2addr(L, index2);
  if (!isvalid(o1) || !isvalid(o2)) return 0;
  switch (op) {
    case KIV_OP_EQ:
      return kivV_equalobj(L, o1, o2);
    case KIV_OP_LT:
      return kivV_lessthan(L, o1, o2);
    case KIV_OP_LE:
      return kivV_lessequal(L, o1, o2);
    default: /* unknown operations compare as false */
      return 0;
  }
}

/* ---------------------------------------------------------- conversions */

kiv_Number kiv_tonumberx(kiv_State *L, int idx, int *isnum) {
  Value n;
  const Value *o = index2addr(L, idx);
  if (tonumber_in_place(o, &n)) {
    if (isnum) *isnum = 1;
    return num_value(o);
  }
  // The returned 0 is also a legitimate number, so a caller that must tell failure from zero has
  // to pass isnum.
  if (isnum) *isnum = 0;
  return 0;
}

kiv_Integer kiv_tointegerx(kiv_State *L, int idx, int *isnum) {
  Value n;
  const Value *o = index2addr(L, idx);
  if (tonumber_in_place(o, &n)) {
    if (isnum) *isnum = 1;
    return kiv_number2integer(num_value(o));
  }
  if (isnum) *isnum = 0;
  return 0;
}

kiv_Unsigned kiv_tounsignedx(kiv_State *L, int idx, int *isnum) {
  Value n;
  const Value *o = index2addr(L, idx);
  if (tonumber_in_place(o, &n)) {
    if (isnum) *isnum = 1;
    return kiv_number2unsigned(num_value(o));
  }
  if (isnum) *isnum = 0;
  return 0;
}

int kiv_toboolean(kiv_State *L, int idx) { return !is_false(index2addr(L, idx)); }

// Returns the bytes of the string at idx. A number is converted in the slot itself, which then
// holds a string: doing this to a key during a kiv_next traversal would confuse the next step. The
// pointer belongs to the string object, so it is good only while that string stays reachable.
const char *kiv_tolstring(kiv_State *L, int idx, size_t *len) {
  StkId o = index2addr(L, idx);
  if (!is_string(o)) {
    if (!kivV_tostring(L, o)) { /* not a number either */
      if (len) *len = 0;
      return nullptr;
    }
    kivC_checkGC(L);
    o = index2addr(L, idx); /* the step may have moved the stack */
  }
  if (len) *len = str_value(o)->len;
  return svalue(o);
}

// Length without metamethods: bytes for strings, block size for userdata, kivH_getn for tables. A
// number gives 0, as it is not converted to a string first.
size_t kiv_rawlen(kiv_State *L, int idx) {
  const Value *o = index2addr(L, idx);
  switch (variant_tag(o)) {
    case TAG_SHORT_STRING:
    case TAG_LONG_STRING:
      return str_value(o)->len;
    case TAG_USERDATA:
      return udata_value(o)->len;
    case TAG_TABLE:
      return static_cast<size_t>(kivH_getn(table_value(o)));
    default:
      return 0;
  }
}

kiv_CFunction kiv_tocfunction(kiv_State *L, int idx) {
  const Value *o = index2addr(L, idx);
  if (is_lcf(o)) return lcf_value(o);
  if (is_cclosure(o)) return cclosure_value(o)->fn;
  return nullptr;
}

void *kiv_touserdata(kiv_State *L, int idx) {
  const Value *o = index2addr(L, idx);
  switch (basic_type(o)) {
    case KIV_TYPE_USERDATA:
      return udata_block(udata_value(o));
    case KIV_TYPE_LIGHTUSERDATA:
      return lightud_value(o);
    default:
      return nullptr;
  }
}

kiv_State *kiv_tothread(kiv_State *L, int idx) {
  const Value *o = index2addr(L, idx);
  return is_thread(o) ? thread_value(o) : nullptr;
}

const void *kiv_topointer(kiv_State *L, int idx) {
  const Value *o = index2addr(L, idx);
  switch (variant_tag(o)) {
    case TAG_TABLE:
      return table_value(o);
    case TAG_KCLOSURE:
      return kclosure_value(o);
    case TAG_CCLOSURE:
      return cclosure_value(o);
    case TAG_LIGHT_CFUNCTION:
      return reinterpret_cast<const void *>(lcf_value(o));
    case TAG_THREAD:
      return thread_value(o);
    case TAG_USERDATA:
    case TAG_LIGHTUSERDATA:
      // Gives the address of the user block and not of the object header, so the result agrees
      // with kiv_touserdata.
      return kiv_touserdata(L, idx);
    default:
      return nullptr;
  }
}

/* -------------------------------------------------------------- pushing */

void kiv_pushnil(kiv_State *L) {
  set_nil(L->top);
  api_incr_top(L);
}

void kiv_pushnumber(kiv_State *L, kiv_Number n) {
  set_number(L->top, n);
  api_incr_top(L);
}

void kiv_pushinteger(kiv_State *L, kiv_Integer n) {
  set_number(L->top, static_cast<kiv_Number>(n));
  api_incr_top(L);
}

void kiv_pushunsigned(kiv_State *L, kiv_Unsigned u) {
  set_number(L->top, kiv_unsigned2number(u));
  api_incr_top(L);
}

const char *kiv_pushlstring(kiv_State *L, const char *s, size_t len) {
  // The collector step comes before the string is created. Run between creation and push, it could
  // free the new string, which nothing refers to yet.
  kivC_checkGC(L);
  StringObj *ts = kivS_newlstr(L, s, len);
  set_string(L->top, ts);
  api_incr_top(L);
  return str_bytes(ts);
}

const char *kiv_pushstring(kiv_State *L, const char *s) {
  if (s == nullptr) {
    kiv_pushnil(L);
    return nullptr;
  }
  kivC_checkGC(L);
  StringObj *ts = kivS_new(L, s);
  set_string(L->top, ts);
  api_incr_top(L);
  return str_bytes(ts);
}

const char *kiv_pushvfstring(kiv_State *L, const char *fmt, va_list argp) {
  kivC_checkGC(L);
  return kivO_pushvfstring(L, fmt, argp);
}

const char *kiv_pushfstring(kiv_State *L, const char *fmt, ...) {
  kivC_checkGC(L);
  va_list argp;
  va_start(argp, fmt);
  const char *ret = kivO_pushvfstring(L, fmt, argp);
  va_end(argp);
  return ret;
}

// With n == 0 the function is stored as a bare pointer in the slot, without allocation. Otherwise
// the top n values become its upvalues and are popped.
void kiv_pushcclosure(kiv_State *L, kiv_CFunction fn, int n) {
  if (n == 0) {
    set_lcf(L->top, fn);
  } else {
    api_checknelems(L, n);
    api_check(L, n <= MAXUPVAL, "upvalue index too large");
    kivC_checkGC(L);
    CClosure *cl = kivF_newCclosure(L, n); /* the upvalues are still anchored */
    cl->fn = fn;
    // After this drop, the value pushed first sits at L->top and becomes upvalue 1. With n == 2
    // the copies run from upvalues[1] to upvalues[0], each taken from the matching stack slot.
    L->top -= n;
    while (n--) set_obj(&cl->upvalues[n], L->top + n);
    set_cclosure(L->top, cl);
  }
  api_incr_top(L);
}

void kiv_pushboolean(kiv_State *L, int b) {
  set_boolean(L->top, b != 0);
  api_incr_top(L);
}

void kiv_pushlightuserdata(kiv_State *L, void *p) {
  set_lightuserdata(L->top, p);
  api_incr_top(L);
}

int kiv_pushthread(kiv_State *L) {
  set_thread(L->top, L);
  api_incr_top(L);
  return G(L)->main_thread == L;
}

/* -------------------------------------------------------------- reading */

/* pushes the string 'k'; the caller's table pointer stays valid (only a
   collector step, which this is not, can move the stack) */
static inline void pushkey(kiv_State *L, const char *k) {
  StringObj *s = kivS_new(L, k);
  set_string(L->top, s);
  api_incr_top(L);
}

void kiv_getglobal(kiv_State *L, const char *var) {
  // A local Value holds the table, so the address given to kivV_gettable is not a stack slot and
  // stays good if a metamethod moves the stack.
  Value gt;
  set_table(&gt, globals_table(L));
  pushkey(L, var);
  kivV_gettable(L, &gt, L->top - 1, L->top - 1);
}

void kiv_gettable(kiv_State *L, int idx) {
  // The key on top is replaced by the result, so the height of the stack does not change.
  StkId t = index2addr(L, idx);
  api_checkvalidindex(L, t);
  kivV_gettable(L, t, L->top - 1, L->top - 1);
}

void kiv_getfield(kiv_State *L, int idx, const char *k) {
  // Translated before the key is pushed. Afterwards, a negative idx would be off by one and -1
  // would name the key itself.
  StkId t = index2addr(L, idx);
  api_checkvalidindex(L, t);
  pushkey(L, k);
  kivV_gettable(L, t, L->top - 1, L->top - 1);
}

void kiv_rawget(kiv_State *L, int idx) {
  StkId t = index2addr(L, idx);
  api_check(L, is_table(t), "table expected");
  set_obj(L->top - 1, kivH_get(table_value(t), L->top - 1));
}

void kiv_rawgeti(kiv_State *L, int idx, int n) {
  StkId t = index2addr(L, idx);
  api_check(L, is_table(t), "table expected");
  Table *h = table_value(t);
  set_obj(L->top, kivH_getint(h, n));
  api_incr_top(L);
}

void kiv_rawgetp(kiv_State *L, int idx, const void *p) {
  StkId t = index2addr(L, idx);
  api_check(L, is_table(t), "table expected");
  Value k;
  set_lightuserdata(&k, const_cast<void *>(p));
  set_obj(L->top, kivH_get(table_value(t), &k));
  api_incr_top(L);
}

void kiv_createtable(kiv_State *L, int narray, int nrec) {
  kivC_checkGC(L);
  Table *t = kivH_new(L);
  set_table(L->top, t);
  // The table is on the stack before it is resized, because the resize allocates and the table
  // must be reachable by then.
  api_incr_top(L);
  if (narray > 0 || nrec > 0) kivH_resize(L, t, narray, nrec);
}

// Pushes the metatable and returns 1, or returns 0 and pushes nothing, so a caller must pop only
// after a 1. Tables and userdata have their own metatable; other types share one per type.
int kiv_getmetatable(kiv_State *L, int objindex) {
  const Value *obj = index2addr(L, objindex);
  Table *mt;
  switch (basic_type(obj)) {
    case KIV_TYPE_TABLE:
      mt = table_value(obj)->metatable;
      break;
    case KIV_TYPE_USERDATA:
      mt = udata_value(obj)->metatable;
      break;
    default:
      mt = G(L)->base_metatables[basic_type(obj)];
      break;
  }
  if (mt == nullptr) return 0;
  set_table(L->top, mt);
  api_incr_top(L);
  return 1;
}

void kiv_getuservalue(kiv_State *L, int idx) {
  StkId o = index2addr(L, idx);
  api_check(L, is_userdata(o), "userdata expected");
  Table *uv = udata_value(o)->user_value;
  if (uv == nullptr)
    set_nil(L->top);
  else
    set_table(L->top, uv);
  api_incr_top(L);
}

/* -------------------------------------------------------------- writing */

void kiv_setglobal(kiv_State *L, const char *var) {
  api_checknelems(L, 1);
  Value gt;
  set_table(&gt, globals_table(L));
  StringObj *s = kivS_new(L, var);
  set_string(L->top, s); /* the core's own push, inside EXTRA_STACK */
  L->top++;
  // The pushed key now lies above the value: key at top - 1, value at top - 2. That is the reverse
  // of kiv_settable, where the caller pushes the value last.
  kivV_settable(L, &gt, L->top - 1, L->top - 2);
  L->top -= 2; /* key and value */
}

void kiv_settable(kiv_State *L, int idx) {
  api_checknelems(L, 2);
  StkId t = index2addr(L, idx);
  api_checkvalidindex(L, t);
  kivV_settable(L, t, L->top - 2, L->top - 1);
  L->top -= 2;
}

void kiv_setfield(kiv_State *L, int idx, const char *k) {
  api_checknelems(L, 1);
  StkId t = index2addr(L, idx);
  api_checkvalidindex(L, t);
  StringObj *s = kivS_new(L, k);
  set_string(L->top, s);
  L->top++;
  kivV_settable(L, t, L->top - 1, L->top - 2);
  L->top -= 2;
}

void kiv_rawset(kiv_State *L, int idx) {
  api_checknelems(L, 2);
  StkId t = index2addr(L, idx);
  api_check(L, is_table(t), "table expected");
  Table *h = table_value(t);
  Value *slot = kivH_set(L, h, L->top - 2);
  set_obj(slot, L->top - 1);
  h->flags = 0; /* the absent-metamethod cache may be wrong now */
  // The barrier reads the value from its stack slot, so it has to run before the pop.
  kivC_barrierback(L, obj2gco(h), L->top - 1);
  L->top -= 2;
}

void kiv_rawseti(kiv_State *L, int idx, int n) {
  api_checknelems(L, 1);
  StkId t = index2addr(L, idx);
  api_check(L, is_table(t), "table expected");
  Table *h = table_value(t);
  kivH_rawsetint(L, h, n, L->top - 1);
  L->top--;
}

void kiv_rawsetp(kiv_State *L, int idx, const void *p) {
  api_checknelems(L, 1);
  StkId t = index2addr(L, idx);
  api_check(L, is_table(t), "table expected");
  Table *h = table_value(t);
  Value k;
  set_lightuserdata(&k, const_cast<void *>(p));
  // The key is a light userdata and so can never be the name of a metamethod. This is why h->flags
  // is left alone here, unlike in kiv_rawset.
  Value *slot = kivH_set(L, h, &k);
  set_obj(slot, L->top - 1);
  kivC_barrierback(L, obj2gco(h), L->top - 1);
  L->top--;
}

// Pops a table or nil and makes it the metatable of the value at objindex. The pop comes last, so
// the metatable stays anchored on the stack until it is attached.
int kiv_setmetatable(kiv_State *L, int objindex) {
  api_checknelems(L, 1);
  StkId obj = index2addr(L, objindex);
  api_checkvalidindex(L, obj);
  Table *mt;
  if (is_nil(L->top - 1)) {
    mt = nullptr;
  } else {
    api_check(L, is_table(L->top - 1), "table expected");
    mt = table_value(L->top - 1);
  }
  switch (basic_type(obj)) {
    case KIV_TYPE_TABLE:
      table_value(obj)->metatable = mt;
      if (mt != nullptr) {
        kivC_objbarrierback(L, gc_value(obj), obj2gco(mt));
        // The finalizer check happens at this moment. Fields added to mt later do not pass through
        // here, so a __gc field should be in place before the call.
        kivC_checkfinalizer(L, gc_value(obj), mt);
      }
      break;
    case KIV_TYPE_USERDATA:
      udata_value(obj)->metatable = mt;
      if (mt != nullptr) {
        kivC_objbarrier(L, gc_value(obj), obj2gco(mt));
        kivC_checkfinalizer(L, gc_value(obj), mt);
      }
      break;
    default: /* shared by every value of the type */
      // Setting a metatable on one number, for example, changes it for every number in the state,
      // across all its threads.
      G(L)->base_metatables[basic_type(obj)] = mt;
      break;
  }
  L->top--;
  return 1;
}

void kiv_setuservalue(kiv_State *L, int idx) {
  api_checknelems(L, 1);
  StkId o = index2addr(L, idx);
  api_check(L, is_userdata(o), "userdata expected");
  if (is_nil(L->top - 1)) {
    udata_value(o)->user_value = nullptr;
  } else {
    api_check(L, is_table(L->top - 1), "table expected");
    udata_value(o)->user_value = table_value(L->top - 1);
    kivC_objbarrier(L, gc_value(o), gc_value(L->top - 1));
  }
  L->top--;
}

/* --------------------------------------------------------------- calls */

static inline void checkresults(kiv_State *L, int na, int nr) {
  api_check(L, nr == KIV_ALL_RESULTS || (L->ci->top - L->top >= nr - na),
            "results from function overflow current stack size");
  UNUSED(L);
  UNUSED(na);
  UNUSED(nr);
}

// Lets a continuation find out how it was entered. Outside a resumed call it returns KIV_OK and
// leaves *ctx untouched, so the caller should initialise it.
int kiv_getctx(kiv_State *L, int *ctx) {
  CallInfo *ci = L->ci;
  if (ci->call_status & CALL_YIELDED) {
    if (ctx) *ctx = ci->u.c.ctx;
    return ci->u.c.status;
  }
  return KIV_OK;
}

void kiv_callk(kiv_State *L, int nargs, int nresults, int ctx, kiv_CFunction k) {
  api_check(L, k == nullptr || !is_kiv_call(L->ci), "cannot use continuations inside hooks");
  api_checknelems(L, nargs + 1);
  api_check(L, L->status == KIV_OK, "cannot do calls on non-normal thread");
  checkresults(L, nargs, nresults);
  // The function lies below its arguments: with nargs == 2 it is at top - 3. Function and
  // arguments are consumed by the call.
  StkId func = L->top - (nargs + 1);
  // The continuation is recorded only if this thread can yield now. Otherwise the call runs as a
  // plain one and k is never used, so the code after kiv_callk must do the same work itself.
  if (k != nullptr && L->non_yieldable == 0) { /* a yield below continues in k */
    L->ci->u.c.cont = k;
    L->ci->u.c.ctx = ctx;
    kivD_call(L, func, nresults, 1);
  } else {
    kivD_call(L, func, nresults, 0);
  }
  adjustresults(L, nresults);
}

// Packs what f_call needs into the single pointer kivD_pcall passes on. func is a raw stack
// address, which is fine because f_call uses it before anything can move the stack.
struct CallRequest {
  StkId func;
  int nresults;
};

static void f_call(kiv_State *L, void *ud) {
  CallRequest *c = static_cast<CallRequest *>(ud);
  kivD_call(L, c->func, c->nresults, 0);
}

int kiv_pcallk(kiv_State *L, int nargs, int nresults, int errfunc, int ctx, kiv_CFunction k) {
  api_check(L, k == nullptr || !is_kiv_call(L->ci), "cannot use continuations inside hooks");
  api_checknelems(L, nargs + 1);
  api_check(L, L->status == KIV_OK, "cannot do calls on non-normal thread");
  checkresults(L, nargs, nresults);
  // The handler is kept as an offset from the stack base, since the stack may move before an error
  // occurs. 0 means no handler.
  ptrdiff_t func = 0;
  if (errfunc != 0) {
    StkId o = index2addr(L, errfunc);
    api_checkstackindex(L, errfunc, o);
    func = savestack(L, o);
  }
  CallRequest c;
  c.func = L->top - (nargs + 1);
  int status;
  // Without a continuation, or where yielding is impossible, the call runs under kivD_pcall, which
  // returns the error status. In the other branch this C frame may be abandoned by a yield, so all
  // that recovery needs is stored in the CallInfo.
  if (k == nullptr || L->non_yieldable > 0) {
    c.nresults = nresults;
    status = kivD_pcall(L, f_call, &c, savestack(L, c.func), func);
  } else { /* errors below are recovered by the coroutine machinery */
    CallInfo *ci = L->ci;
    ci->u.c.cont = k;
    ci->u.c.ctx = ctx;
    ci->extra = savestack(L, c.func);
    ci->u.c.old_allow_hook = L->allow_hook;
    ci->u.c.old_err_func = L->err_func;
    L->err_func = func;
    ci->call_status |= CALL_YIELDABLE_PCALL;
    kivD_call(L, c.func, nresults, 1);
    // Reached only when the call finished without error or yield, hence the fixed KIV_OK. The flag
    // and the previous handler must be restored, or later errors in this frame would be treated as
    // belonging to the finished call.
    ci->call_status &= static_cast<kiv_byte>(~CALL_YIELDABLE_PCALL);
    L->err_func = ci->u.c.old_err_func;
    status = KIV_OK;
  }
  adjustresults(L, nresults);
  return status;
}

/* ------------------------------------------------------ loading, dumping */

int kiv_load(kiv_State *L, kiv_Reader reader, void *data, const char *chunkname,
             const char *mode) {
  InputStream z;
  if (chunkname == nullptr) chunkname = "?";
  kivZ_init(L, &z, reader, data);
  int status = kivD_protectedparser(L, &z, chunkname, mode);
  if (status == KIV_OK) {
    KClosure *f = kclosure_value(L->top - 1);
    // Only a function with exactly one upvalue gets the globals table. One with none or several,
    // such as a function dumped from inside another, keeps its upvalues as loaded, and the host
    // has to set them with kiv_setupvalue.
    if (f->num_upvalues == 1) { /* its _ENV: the globals table */
      Value gt;
      set_table(&gt, globals_table(L));
      UpVal *uv = f->upvals[0];
      set_obj(uv->v, &gt);
      kivC_barrier(L, obj2gco(uv), &gt);
    }
  }
  return status;
}

int kiv_dump(kiv_State *L, kiv_Writer writer, void *data) {
  api_checknelems(L, 1);
  const Value *o = L->top - 1;
  // Returns 1 when the value on top is not a Kiv function, as C functions have no code to dump.
  // The function stays on the stack in either case.
  if (!is_kclosure(o)) return 1;
  return kivU_dump(L, kclosure_value(o)->proto, writer, data, 0);
}

int kiv_status(kiv_State *L) { return L->status; }

/* --------------------------------------------------------- collector */

/* an explicit step of 'data' kilobytes is charged this much less */
constexpr kiv_mem GC_STEP_ALLOWANCE = 2400;

// One entry for all collector requests; data matters only to the step and the setters. The setters
// return the previous value so that a host can restore it, and an unknown request gives -1.
int kiv_gc(kiv_State *L, int what, int data) {
  int res = 0;
  GlobalState *g = G(L);
  switch (what) {
    case KIV_GC_STOP:
      g->gc_running = 0;
      break;
    case KIV_GC_RESTART:
      // Clears the debt built up while stopped, so that restarting does not set off a large burst
      // of work.
      kivE_setdebt(g, 0);
      g->gc_running = 1;
      break;
    case KIV_GC_COLLECT:
      kivC_fullgc(L, 0);
      break;
    case KIV_GC_COUNT:
      // KIV_GC_COUNT and KIV_GC_COUNTB split one total into whole kilobytes and the rest: 5000
      // bytes give 4 and 904.
      res = static_cast<int>(gettotalbytes(g) >> 10);
      break;
    case KIV_GC_COUNTB:
      res = static_cast<int>(gettotalbytes(g) & 0x3ff);
      break;
    case KIV_GC_STEP:
      if (isgenerational(g)) {
        // Read before the step, which may change the estimate.
        res = (g->gc_estimate == 0); /* a major collection was due */
        kivC_forcestep(L);
      } else {
        // With data == 10 the debt is 10240 - 2400 = 7840 bytes, plus the current debt if the
        // collector is running. A stopped collector's debt is left out, so the step depends on
        // data alone.
        kiv_mem debt = static_cast<kiv_mem>(data) * 1024 - GC_STEP_ALLOWANCE;
        if (g->gc_running) debt += g->gc_debt;
        kivE_setdebt(g, debt);
        kivC_forcestep(L);
        if (g->gc_state == GC_PAUSE) res = 1; /* a cycle just ended */
      }
      break;
    case KIV_GC_SETPAUSE:
      res = g->gc_pause;
      g->gc_pause = data;
      break;
    case KIV_GC_SETSTEPMUL:
      res = g->gc_step_mul;
      g->gc_step_mul = data;
      break;
    case KIV_GC_SETMAJORINC:
      res = g->gc_major_inc;
      g->gc_major_inc = data;
      break;
    case KIV_GC_ISRUNNING:
      res = g->gc_running;
      break;
    case KIV_GC_GEN:
      kivC_changemode(L, GC_KIND_GENERATIONAL);
      break;
    case KIV_GC_INC:
      kivC_changemode(L, GC_KIND_NORMAL);
      break;
    default:
      res = -1;
      break;
  }
  return res;
}

/* ------------------------------------------------------- miscellaneous */

int kiv_error(kiv_State *L) {
  api_checknelems(L, 1);
  // Does not return: control leaves through the error mechanism, so no value is returned despite
  // the int result.
  kivG_errormsg(L);
}

// Replaces the key on top with the next key and pushes its value. Start with nil, and after each
// round pop the value but keep the key. At the end the key is popped too and 0 is returned, so the
// stack is as it was before the nil.
int kiv_next(kiv_State *L, int idx) {
  StkId t = index2addr(L, idx);
  api_check(L, is_table(t), "table expected");
  int more = kivH_next(L, table_value(t), L->top - 1);
  if (more)
    api_incr_top(L);
  else
    L->top -= 1; /* no more entries: pop the key */
  return more;
}

void kiv_concat(kiv_State *L, int n) {
  api_checknelems(L, n);
  // One operand is left untouched, so a single number stays a number, while none gives an empty
  // string.
  if (n >= 2) {
    kivC_checkGC(L);
    kivV_concat(L, n);
  } else if (n == 0) {
    StringObj *s = kivS_newlstr(L, "", 0);
    set_string(L->top, s);
    api_incr_top(L);
  }
  /* n == 1: the value stays as it is */
}

void kiv_len(kiv_State *L, int idx) {
  StkId t = index2addr(L, idx);
  kivV_objlen(L, L->top, t);
  api_incr_top(L);
}

kiv_Alloc kiv_getallocf(kiv_State *L, void **ud) {
  if (ud) *ud = G(L)->alloc_ud;
  return G(L)->alloc_fn;
}

// Blocks already allocated are not moved, so the new function must be able to resize and free what
// the old one handed out.
void kiv_setallocf(kiv_State *L, kiv_Alloc f, void *ud) {
  G(L)->alloc_ud = ud;
  G(L)->alloc_fn = f;
}

void *kiv_newuserdata(kiv_State *L, size_t size) {
  kivC_checkGC(L);
  // The returned block belongs to the collector; it lives only while the userdata stays reachable,
  // first through the stack slot pushed here.
  Udata *u = kivS_newudata(L, size, nullptr);
  set_udata(L->top, u);
  api_incr_top(L);
  return udata_block(u);
}

/* ------------------------------------------------------------- upvalues */

/* Finds upvalue n of the function at 'fi': its value, the object that owns
   it (for the barrier) and its name; NULL when there is no such upvalue. */
static const char *aux_upvalue(const Value *fi, int n, Value **val, GCObject **owner) {
  switch (variant_tag(fi)) {
    case TAG_CCLOSURE: {
      CClosure *f = cclosure_value(fi);
      if (!(1 <= n && n <= f->num_upvalues)) return nullptr;
      *val = &f->upvalues[n - 1];
      if (owner) *owner = obj2gco(f);
      return "";
    }
    case TAG_KCLOSURE: {
      KClosure *f = kclosure_value(fi);
      Proto *p = f->proto;
      if (!(1 <= n && n <= p->size_upvalues)) return nullptr;
      *val = f->upvals[n - 1]->v;
      if (owner) *owner = obj2gco(f->upvals[n - 1]);
      StringObj *name = p->upvalues[n - 1].name;
      return name == nullptr ? "" : str_bytes(name); /* no name when stripped */
    }
    default:
      return nullptr;
  }
}

const char *kiv_getupvalue(kiv_State *L, int funcindex, int n) {
  Value *val = nullptr;
  const char *name = aux_upvalue(index2addr(L, funcindex), n, &val, nullptr);
  if (name != nullptr) {
    set_obj(L->top, val);
    api_incr_top(L);
  }
  return name;
}

const char *kiv_setupvalue(kiv_State *L, int funcindex, int n) {
  Value *val = nullptr;
  GCObject *owner = nullptr;
  StkId fi = index2addr(L, funcindex);
  api_checknelems(L, 1);
  const char *name = aux_upvalue(fi, n, &val, &owner);
  if (name != nullptr) {
    // The value is popped only if the upvalue exists; on NULL it stays and the caller must remove
    // it. The slot just above the new top still holds the value for the copy and the barrier.
    L->top--;
    set_obj(val, L->top);
    kivC_barrier(L, owner, L->top);
  }
  return name;
}

// Returns the address of the closure's pointer to the upvalue, not the upvalue itself, so that
// kiv_upvaluejoin can redirect it.
static UpVal **getupvalref(kiv_State *L, int fidx, int n, KClosure **pf) {
  StkId fi = index2addr(L, fidx);
  api_check(L, is_kclosure(fi), "Kiv function expected");
  KClosure *f = kclosure_value(fi);
  api_check(L, 1 <= n && n <= f->proto->size_upvalues, "invalid upvalue index");
  if (pf) *pf = f;
  return &f->upvals[n - 1];
}

// Gives an identity to compare: two Kiv closures sharing a variable yield the same pointer. C
// closures hold their own copies, so their slots always differ.
void *kiv_upvalueid(kiv_State *L, int fidx, int n) {
  StkId fi = index2addr(L, fidx);
  switch (variant_tag(fi)) {
    case TAG_KCLOSURE:
      return *getupvalref(L, fidx, n, nullptr);
    case TAG_CCLOSURE: {
      CClosure *f = cclosure_value(fi);
      api_check(L, 1 <= n && n <= f->num_upvalues, "invalid upvalue index");
      return &f->upvalues[n - 1];
    }
    default:
      return nullptr;
  }
}

void kiv_upvaluejoin(kiv_State *L, int fidx1, int n1, int fidx2, int n2) {
  KClosure *f1;
  UpVal **up1 = getupvalref(L, fidx1, n1, &f1);
  UpVal **up2 = getupvalref(L, fidx2, n2, nullptr);
  *up1 = *up2;
  // After the join, both closures see each other's assignments to the variable. The changed
  // reference is in f1 itself, so f1 is the owner named to the barrier, not the upvalue as in
  // kiv_setupvalue.
  kivC_objbarrier(L, obj2gco(f1), obj2gco(*up2));
}
