/*
** api.h - small helpers shared by the API functions and the core units
** that implement parts of the API (calls, coroutines, debug).
*/
#ifndef KIV_API_H
#define KIV_API_H

#include "state.h"

static inline void api_incr_top(kiv_State *L) {
  L->top++;
  api_check(L, L->top <= L->ci->top, "stack overflow");
}

/* after a call with KIV_ALL_RESULTS, the frame's top must cover the results */
static inline void adjustresults(kiv_State *L, int nres) {
  if (nres == KIV_ALL_RESULTS && L->ci->top < L->top) L->ci->top = L->top;
}

static inline void api_checknelems(kiv_State *L, int n) {
  api_check(L, (n) < (L->top - L->ci->func), "not enough elements in the stack");
  UNUSED(n);
}

#endif
