/*
** do.h - the stack, the call protocol and protected execution.
**
** Errors are non-local jumps (setjmp/longjmp) to the innermost RecoveryPoint
** of the thread. No frame that such a jump can cross may hold an object with
** a destructor, and none may own a resource that only it would release.
** Any call that can allocate may move the stack: positions that must survive
** are kept as offsets (savestack/restorestack in state.h).
*/
#ifndef KIV_DO_H
#define KIV_DO_H

#include "api.h"
#include "gc.h"
#include "object.h"
#include "state.h"
#include "zio.h"

typedef void (*Pfunc)(kiv_State *L, void *ud);

void kivD_growstack(kiv_State *L, int n);
void kivD_reallocstack(kiv_State *L, int newsize);
void kivD_shrinkstack(kiv_State *L);

/* makes sure 'n' more slots are free, growing the stack when needed */
static inline void kivD_checkstack(kiv_State *L, int n) {
  if (L->stack_last - L->top <= n) kivD_growstack(L, n);
}
static inline void incr_top(kiv_State *L) {
  L->top++;
  kivD_checkstack(L, 0);
}

int kivD_protectedparser(kiv_State *L, InputStream *z, const char *name, const char *mode);
void kivD_hook(kiv_State *L, int event, int line);
/* 0: a Kiv frame is ready to run; 1: a C function ran; KIV_YIELD_RETURNED:
   a C function yielded by returning (kivD_yield), and its caller must return
   too, up to the resume */
constexpr int KIV_YIELD_RETURNED = -1;
int kivD_precall(kiv_State *L, StkId func, int nresults);
StkId kivD_rethook(kiv_State *L, CallInfo *ci, StkId firstResult);

/* Moves the results of the call of 'ci', from 'firstResult' up to the top, to
   its function slot, as many as it wants, and pops the record. */
static inline int kivD_moveresults(kiv_State *L, CallInfo *ci, StkId firstResult) {
  StkId res = ci->func;
  int wanted = ci->nresults;
  L->ci = ci->previous;
  switch (wanted) {
    case 0:
      break;
    case 1:
      if (firstResult < L->top)
        set_obj(res, firstResult);
      else
        set_nil(res);
      res++;
      break;
    default: {
      int i = wanted;
      for (; i != 0 && firstResult < L->top; i--) set_obj(res++, firstResult++);
      while (i-- > 0) set_nil(res++);
      break;
    }
  }
  L->top = res;
  return wanted - KIV_ALL_RESULTS;
}

/* Calls the C function 'f' in 'func' and finishes its frame (kivD_precall's
   C case, inline in the interpreter). */
static inline int kivD_precallC(kiv_State *L, StkId func, int nresults, kiv_CFunction f) {
  if (L->stack_last - L->top <= KIV_MINSTACK) {
    ptrdiff_t funcr = savestack(L, func);
    kivD_growstack(L, KIV_MINSTACK);
    func = restorestack(L, funcr);
  }
  CallInfo *ci = next_ci(L);
  ci->nresults = static_cast<short>(nresults);
  ci->func = func;
  ci->top = L->top + KIV_MINSTACK;
  kiv_assert(ci->top <= L->stack_last);
  ci->call_status = 0;
  kivC_checkGC(L);
  if (L->hook_mask & KIV_MASK_CALL) kivD_hook(L, KIV_HOOK_CALL, -1);
  int n = (*f)(L);
  if (n == KIV_YIELD_RETURNED && L->status == KIV_YIELD) return n; /* the frame stays */
  api_checknelems(L, n);
  kiv_assert(L->ci == ci);
  StkId firstResult = L->top - n;
  if (L->hook_mask & (KIV_MASK_RET | KIV_MASK_LINE)) firstResult = kivD_rethook(L, ci, firstResult);
  kivD_moveresults(L, ci, firstResult);
  return 1;
}
void kivD_call(kiv_State *L, StkId func, int nresults, int allowyield);
int kivD_pcall(kiv_State *L, Pfunc func, void *u, ptrdiff_t oldtop, ptrdiff_t ef);
int kivD_poscall(kiv_State *L, StkId firstResult);
[[noreturn]] void kivD_throw(kiv_State *L, int errcode);
int kivD_rawrunprotected(kiv_State *L, Pfunc f, void *ud);

/* coroutine support used by the API (kiv_resume/kiv_yieldk live in do.cpp) */
void kivD_seterrorobj(kiv_State *L, int errcode, StkId oldtop);
/* coroutine.yield: kiv_yield of all the function's arguments, but where the
   interpreter called the function at the level of the resume, it returns
   KIV_YIELD_RETURNED (the function must return it) instead of jumping */
int kivD_yield(kiv_State *L);
/* the coroutine library's resume: the top 'narg' values of L go to 'co', its
   results come back onto L; returns their number, or -1 with the error value
   (or the reason of a refusal) on L's top */
int kivD_coresume(kiv_State *L, kiv_State *co, int narg);
/* the same for the running wrapped coroutine (its C closure's upvalue) with
   all the arguments; -2 when that upvalue is no longer a thread */
int kivD_wrapresume(kiv_State *L);

#endif
