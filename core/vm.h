/*
** vm.h - the instruction interpreter and the value operations with their
** metamethod fallbacks. Plain cases (two numbers, raw table hits) are
** handled inline by the callers; everything else goes through here.
*/
#ifndef KIV_VM_H
#define KIV_VM_H

#include "do.h"
#include "object.h"
#include "tm.h"

int kivV_equalobj_(kiv_State *L, const Value *t1, const Value *t2);

/* equality with metamethods (L != NULL) or raw (L == NULL) */
static inline int kivV_equalobj(kiv_State *L, const Value *o1, const Value *o2) {
  return raw_tag(o1) == raw_tag(o2) && kivV_equalobj_(L, o1, o2);
}
static inline int kivV_rawequalobj(const Value *o1, const Value *o2) {
  return kivV_equalobj(nullptr, o1, o2);
}

int kivV_lessthan(kiv_State *L, const Value *l, const Value *r);
int kivV_lessequal(kiv_State *L, const Value *l, const Value *r);
const Value *kivV_tonumber(const Value *obj, Value *n);
int kivV_tostring(kiv_State *L, StkId obj);
void kivV_gettable(kiv_State *L, const Value *t, Value *key, StkId val);
void kivV_settable(kiv_State *L, const Value *t, Value *key, StkId val);
void kivV_finishOp(kiv_State *L);
void kivV_execute(kiv_State *L);
void kivV_concat(kiv_State *L, int total);
void kivV_arith(kiv_State *L, StkId ra, const Value *rb, const Value *rc, TMS op);
void kivV_objlen(kiv_State *L, StkId ra, const Value *rb);

/* number or string converted to number; 'n' is a spare slot */
static inline bool tonumber_in_place(const Value *&o, Value *n) {
  return is_number(o) || (o = kivV_tonumber(o, n)) != nullptr;
}
/* number made into a string in place (strings pass unchanged) */
static inline bool tostring_in_place(kiv_State *L, StkId o) {
  return is_string(o) || kivV_tostring(L, o);
}

#endif
