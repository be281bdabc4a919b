/*
** debug.h - positions and wording of runtime errors, and hook bookkeeping.
** kivG_runerror adds the "chunk:line: " prefix of the running Kiv function.
*/
#ifndef KIV_DEBUG_H
#define KIV_DEBUG_H

#include "state.h"

static inline int pcRel(const Instruction *pc, const Proto *p) {
  return static_cast<int>(pc - p->code) - 1;
}
static inline int getfuncline(const Proto *f, int pc) {
  return f->line_info ? f->line_info[pc] : 0;
}
static inline void resethookcount(kiv_State *L) { L->hook_count = L->base_hook_count; }

/* Kiv function of a Kiv frame */
static inline Proto *ci_func_proto(const CallInfo *ci) {
  return kclosure_value(ci->func)->proto;
}

[[noreturn]] void kivG_typeerror(kiv_State *L, const Value *o, const char *opname);
[[noreturn]] void kivG_concaterror(kiv_State *L, StkId p1, StkId p2);
[[noreturn]] void kivG_aritherror(kiv_State *L, const Value *p1, const Value *p2);
[[noreturn]] void kivG_ordererror(kiv_State *L, const Value *p1, const Value *p2);
[[noreturn]] void kivG_runerror(kiv_State *L, const char *fmt, ...);
[[noreturn]] void kivG_errormsg(kiv_State *L);

#endif
