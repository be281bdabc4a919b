/*
** do.cpp - the stack, the call protocol, protected execution and coroutines.
**
** Errors and yields are non-local jumps (kiv_setjmp/kiv_longjmp) to the
** innermost RecoveryPoint of the thread; only a yield of a C function that
** the interpreter called at the resume's own host level returns instead
** (kivD_yield), and the interpreter's call path returns with it. Every
** frame such a jump can cross, here and in the units that call into the
** core, holds no object with a destructor and owns nothing that only it
** would release; state that must survive a jump lives in the thread or in
** the RecoveryPoint (whose status is volatile for that reason).
** Any call that may allocate may move the stack: positions that must survive
** it are kept as offsets (savestack/restorestack) and turned back afterwards.
*/

#include <setjmp.h>
#include <stdlib.h>
#include <string.h>

#include "api.h"
#include "debug.h"
#include "do.h"
#include "func.h"
#include "gc.h"
#include "mem.h"
#include "opcodes.h"
#include "parser.h"
#include "state.h"
#include "kstring.h"
#include "table.h"
#include "tm.h"
#include "undump.h"
#include "vm.h"
#include "zio.h"

/* size the stack takes while a stack overflow is being raised and handled */
constexpr int ERROR_STACK_SIZE = KIV_MAXSTACK + 200;

/* beyond this depth of host-level calls, errors in error handling give up */
constexpr int MAX_ERROR_CCALLS = KIV_MAXCCALLS + (KIV_MAXCCALLS >> 3);

/* keeps a helper out of its caller, so that the caller stays small */
#if defined(__GNUC__)
#define KIV_NOINLINE __attribute__((noinline))
#else
#define KIV_NOINLINE
#endif

/* status thrown by a refused resume; only kiv_resume sees it */
constexpr int RESUME_REFUSED = -1;

/* The jump itself. Where the compiler has its own non-local jump, use it:
   it restores only the frame, the stack pointer and the resume address (the
   function that sets the point keeps nothing else in registers across it),
   where the C library's longjmp also runs its unwinding of cleanup handlers.
   Every resume takes one point. */
#if defined(__GNUC__) && defined(__x86_64__) && !defined(KIV_LIBC_JUMPS)
#if defined(__SANITIZE_ADDRESS__)
#define KIV_ASAN_JUMPS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIV_ASAN_JUMPS 1
#endif
#endif
#ifdef KIV_ASAN_JUMPS
/* the frames jumped over must lose their poisoned red zones, as the
   sanitizer's own longjmp does */
extern "C" void __asan_handle_no_return(void);
#endif
typedef void *JumpBuffer[5]; /* frame, resume address, stack pointer */
#define kiv_setjmp(b) __builtin_setjmp(b)
/* the resume point needs a frame of its own: never inlined */
#define KIV_JUMP_FRAME KIV_NOINLINE
static inline void kiv_longjmp(JumpBuffer b) {
#ifdef KIV_ASAN_JUMPS
  __asan_handle_no_return();
#endif
  __builtin_longjmp(b, 1);
}
#else
typedef jmp_buf JumpBuffer;
#define kiv_setjmp(b) setjmp(b)
#define KIV_JUMP_FRAME
static inline void kiv_longjmp(jmp_buf b) { longjmp(b, 1); }
#endif

struct RecoveryPoint {
  RecoveryPoint *previous;
  JumpBuffer jump_buffer;
  volatile int status; /* written by kivD_throw, read after the jump */
};

static inline bool errorstatus(int s) { return s > KIV_YIELD; }

/* ------------------------------------------------------------ errors */

void kivD_seterrorobj(kiv_State *L, int errcode, StkId oldtop) {
  switch (errcode) {
    case KIV_ERR_MEM: /* preallocated: reporting it must not allocate */
      set_string(oldtop, G(L)->mem_err_msg);
      break;
    case KIV_ERR_ERR:
      set_string(oldtop, kivS_newliteral(L, "error in error handling"));
      break;
    default: /* the error object is on the top */
      set_obj(oldtop, L->top - 1);
      break;
  }
  L->top = oldtop + 1;
}

void kivD_throw(kiv_State *L, int errcode) {
  if (L->error_jump != nullptr) {
    L->error_jump->status = errcode;
    kiv_longjmp(L->error_jump->jump_buffer);
  }
  /* no protected call in this thread: it dies */
  GlobalState *g = G(L);
  L->status = static_cast<kiv_byte>(errcode);
  kiv_State *mainth = g->main_thread;
  if (mainth->error_jump != nullptr) {
    set_obj(mainth->top, L->top - 1); /* hand the error value over */
    mainth->top++;
    kivD_throw(mainth, errcode);
  }
  if (g->panic != nullptr) g->panic(L);
  abort();
}

/* A raw protected run is: open a point, kiv_setjmp in the same frame, run,
   close the point. kiv_resume writes it out around its own body. */
static inline void openrecovery(kiv_State *L, RecoveryPoint *rp) {
  rp->status = KIV_OK;
  rp->previous = L->error_jump;
  L->error_jump = rp;
}
static inline int closerecovery(kiv_State *L, RecoveryPoint *rp, unsigned short c_calls) {
  L->error_jump = rp->previous;
  L->c_calls = c_calls;
  return rp->status;
}

KIV_JUMP_FRAME int kivD_rawrunprotected(kiv_State *L, Pfunc f, void *ud) {
  unsigned short old_c_calls = L->c_calls;
  RecoveryPoint rp;
  openrecovery(L, &rp);
  if (kiv_setjmp(rp.jump_buffer) == 0) f(L, ud);
  return closerecovery(L, &rp, old_c_calls);
}

/* ------------------------------------------------------------- stack */

static void correctstack(kiv_State *L, Value *oldstack) {
  L->top = (L->top - oldstack) + L->stack;
  for (GCObject *up = L->open_upvalues; up != nullptr; up = up->gch.next) {
    UpVal *uv = gco2upval(up);
    uv->v = (uv->v - oldstack) + L->stack;
  }
  for (CallInfo *ci = L->ci; ci != nullptr; ci = ci->previous) {
    ci->top = (ci->top - oldstack) + L->stack;
    ci->func = (ci->func - oldstack) + L->stack;
    if (is_kiv_call(ci)) ci->u.k.base = (ci->u.k.base - oldstack) + L->stack;
  }
}

void kivD_reallocstack(kiv_State *L, int newsize) {
  Value *oldstack = L->stack;
  int lim = L->stack_size;
  kiv_assert(newsize <= KIV_MAXSTACK || newsize == ERROR_STACK_SIZE);
  kiv_assert(L->stack_last - L->stack == L->stack_size - EXTRA_STACK);
  L->stack = kivM_reallocvector<Value>(L, L->stack, static_cast<size_t>(lim),
                                       static_cast<size_t>(newsize));
  for (; lim < newsize; lim++) set_nil(L->stack + lim);
  L->stack_size = newsize;
  L->stack_last = L->stack + newsize - EXTRA_STACK;
  correctstack(L, oldstack);
}

void kivD_growstack(kiv_State *L, int n) {
  int size = L->stack_size;
  if (size > KIV_MAXSTACK) /* already using the overflow extension? */
    kivD_throw(L, KIV_ERR_ERR);
  int needed = static_cast<int>(L->top - L->stack) + n + EXTRA_STACK;
  int newsize = 2 * size;
  if (newsize > KIV_MAXSTACK) newsize = KIV_MAXSTACK;
  if (newsize < needed) newsize = needed;
  if (newsize > KIV_MAXSTACK) {
    /* room for the handler to run, then the error */
    kivD_reallocstack(L, ERROR_STACK_SIZE);
    kivG_runerror(L, "stack overflow");
  }
  kivD_reallocstack(L, newsize);
}

static int stackinuse(kiv_State *L) {
  StkId lim = L->top;
  for (CallInfo *ci = L->ci; ci != nullptr; ci = ci->previous)
    if (lim < ci->top) lim = ci->top;
  return static_cast<int>(lim - L->stack) + 1;
}

void kivD_shrinkstack(kiv_State *L) {
  int inuse = stackinuse(L);
  if (inuse > KIV_MAXSTACK) return; /* still handling an overflow */
  int goodsize = inuse + inuse / 8 + 2 * EXTRA_STACK;
  if (goodsize > KIV_MAXSTACK) goodsize = KIV_MAXSTACK;
  if (goodsize < L->stack_size) kivD_reallocstack(L, goodsize);
}

/* ------------------------------------------------------------- hooks */

void kivD_hook(kiv_State *L, int event, int line) {
  kiv_Hook hook = L->hook;
  if (hook == nullptr || !L->allow_hook) return;
  CallInfo *ci = L->ci;
  ptrdiff_t top = savestack(L, L->top);
  ptrdiff_t ci_top = savestack(L, ci->top);
  kiv_Debug ar;
  ar.event = event;
  ar.currentline = line;
  ar.active_call = ci;
  kivD_checkstack(L, KIV_MINSTACK); /* a hook gets the room of a C function */
  ci->top = L->top + KIV_MINSTACK;
  kiv_assert(ci->top <= L->stack_last);
  L->allow_hook = 0; /* hooks do not nest */
  ci->call_status |= CALL_HOOKED;
  (*hook)(L, &ar);
  kiv_assert(!L->allow_hook);
  L->allow_hook = 1;
  ci->top = restorestack(L, ci_top);
  L->top = restorestack(L, top);
  ci->call_status &= static_cast<kiv_byte>(~CALL_HOOKED);
}

/* entering a Kiv function: the hook sees the position of the next instruction */
static void callhook(kiv_State *L, CallInfo *ci) {
  int event = KIV_HOOK_CALL;
  ci->u.k.saved_pc++;
  CallInfo *prev = ci->previous;
  if (is_kiv_call(prev) && GET_OPCODE(*(prev->u.k.saved_pc - 1)) == OP_TAILCALL) {
    ci->call_status |= CALL_TAIL;
    event = KIV_HOOK_TAILCALL;
  }
  kivD_hook(L, event, -1);
  ci->u.k.saved_pc--;
}

/* -------------------------------------------------------------- calls */

/* Moves the fixed parameters above the extra arguments; returns the new base. */
static StkId adjust_varargs(kiv_State *L, Proto *p, int actual) {
  int nfixargs = p->num_params;
  kivD_checkstack(L, p->max_stack_size);
  StkId fixed = L->top - actual; /* first fixed argument */
  StkId base = L->top;           /* final position of the first one */
  for (int i = 0; i < nfixargs; i++) {
    set_obj(L->top++, fixed + i);
    set_nil(fixed + i);
  }
  return base;
}

/* A non-function value: its "__call" metamethod becomes the function and the
   value its first argument. Only one level of "__call" is followed. */
static KIV_NOINLINE StkId tryfuncTM(kiv_State *L, StkId func) {
  const Value *tm = kivT_gettmbyobj(L, func, TM_CALL);
  ptrdiff_t funcr = savestack(L, func);
  if (!is_function(tm)) kivG_typeerror(L, func, "call");
  for (StkId p = L->top; p > func; p--) set_obj(p, p - 1);
  incr_top(L); /* may move the stack */
  func = restorestack(L, funcr);
  set_obj(func, tm);
  return func;
}

/* the return hook and the caller's line tracking; returns the first result,
   which the hook may have moved */
StkId kivD_rethook(kiv_State *L, CallInfo *ci, StkId firstResult) {
  if (L->hook_mask & KIV_MASK_RET) {
    ptrdiff_t fr = savestack(L, firstResult);
    kivD_hook(L, KIV_HOOK_RET, -1);
    firstResult = restorestack(L, fr);
  }
  if (is_kiv_call(ci->previous)) L->old_pc = ci->previous->u.k.saved_pc;
  return firstResult;
}

static inline int poscall(kiv_State *L, StkId firstResult) {
  CallInfo *ci = L->ci;
  if (L->hook_mask & (KIV_MASK_RET | KIV_MASK_LINE)) firstResult = kivD_rethook(L, ci, firstResult);
  return kivD_moveresults(L, ci, firstResult);
}

int kivD_poscall(kiv_State *L, StkId firstResult) { return poscall(L, firstResult); }

/* the out-of-line copy of kivD_precallC, for every call but the interpreter's */
static KIV_NOINLINE int precallC(kiv_State *L, StkId func, int nresults, kiv_CFunction f) {
  return kivD_precallC(L, func, nresults, f);
}

/* Prepares the frame of the Kiv closure in 'func'. */
static KIV_NOINLINE int precallK(kiv_State *L, StkId func, int nresults) {
  Proto *p = kclosure_value(func)->proto;
  if (L->stack_last - L->top <= p->max_stack_size) {
    ptrdiff_t funcr = savestack(L, func);
    kivD_growstack(L, p->max_stack_size);
    func = restorestack(L, funcr);
  }
  int n = static_cast<int>(L->top - func) - 1;      /* number of arguments */
  for (; n < p->num_params; n++) set_nil(L->top++); /* missing ones are nil */
  StkId base;
  if (!p->is_vararg) {
    base = func + 1;
  } else {
    ptrdiff_t funcr = savestack(L, func);
    base = adjust_varargs(L, p, n);
    func = restorestack(L, funcr); /* the adjustment may have moved the stack */
  }
  CallInfo *ci = next_ci(L);
  ci->nresults = static_cast<short>(nresults);
  ci->func = func;
  ci->u.k.base = base;
  ci->top = base + p->max_stack_size;
  kiv_assert(ci->top <= L->stack_last);
  ci->u.k.saved_pc = p->code;
  ci->call_status = CALL_KIV;
  L->top = ci->top;
  kivC_checkGC(L);
  if (L->hook_mask & KIV_MASK_CALL) callhook(L, ci);
  return 0;
}

int kivD_precall(kiv_State *L, StkId func, int nresults) {
  for (;;) {
    switch (variant_tag(func)) {
      case TAG_LIGHT_CFUNCTION:
        return precallC(L, func, nresults, lcf_value(func));
      case TAG_CCLOSURE:
        return precallC(L, func, nresults, cclosure_value(func)->fn);
      case TAG_KCLOSURE:
        return precallK(L, func, nresults);
      default:
        func = tryfuncTM(L, func); /* now a function: one more round */
        break;
    }
  }
}

void kivD_call(kiv_State *L, StkId func, int nresults, int allowyield) {
  if (++L->c_calls >= KIV_MAXCCALLS) {
    if (L->c_calls == KIV_MAXCCALLS)
      kivG_runerror(L, "C stack overflow");
    else if (L->c_calls >= MAX_ERROR_CCALLS)
      kivD_throw(L, KIV_ERR_ERR); /* errors while handling the overflow */
  }
  if (!allowyield) L->non_yieldable++;
  if (!kivD_precall(L, func, nresults)) kivV_execute(L);
  if (!allowyield) L->non_yieldable--;
  L->c_calls--;
}

int kivD_pcall(kiv_State *L, Pfunc func, void *u, ptrdiff_t old_top, ptrdiff_t ef) {
  CallInfo *old_ci = L->ci;
  kiv_byte old_allow_hook = L->allow_hook;
  unsigned short old_non_yieldable = L->non_yieldable;
  ptrdiff_t old_err_func = L->err_func;
  L->err_func = ef;
  int status = kivD_rawrunprotected(L, func, u);
  if (status != KIV_OK) {
    StkId oldtop = restorestack(L, old_top);
    kivF_close(L, oldtop);
    kivD_seterrorobj(L, status, oldtop);
    L->ci = old_ci;
    L->allow_hook = old_allow_hook;
    L->non_yieldable = old_non_yieldable;
    kivD_shrinkstack(L);
  }
  L->err_func = old_err_func;
  return status;
}

/* --------------------------------------------------------- coroutines */

/* Completes the frame of a C function interrupted inside a call it made
   with a continuation: the continuation runs in its place. */
static void finishCcall(kiv_State *L) {
  CallInfo *ci = L->ci;
  kiv_assert(ci->u.c.cont != nullptr);
  kiv_assert(L->non_yieldable == 0);
  if (ci->call_status & CALL_YIELDABLE_PCALL) { /* the protected call is over */
    ci->call_status &= static_cast<kiv_byte>(~CALL_YIELDABLE_PCALL);
    L->err_func = ci->u.c.old_err_func;
  }
  adjustresults(L, ci->nresults); /* what kiv_callk/kiv_pcallk would have done */
  if (!(ci->call_status & CALL_ERROR_STATUS)) ci->u.c.status = KIV_YIELD;
  ci->call_status &= static_cast<kiv_byte>(~(CALL_YIELDABLE_PCALL | CALL_ERROR_STATUS));
  ci->call_status |= CALL_YIELDED;
  int n = (*ci->u.c.cont)(L);
  api_checknelems(L, n);
  kivD_poscall(L, L->top - n);
}

/* Completes the instruction of the Kiv frame 'ci' that a yield interrupted.
   A call, what nearly every yield interrupts, only needs the top reset the
   way the interpreter resets it after a call (keep the two in step). */
static inline void finishop(kiv_State *L, CallInfo *ci) {
  Instruction inst = *(ci->u.k.saved_pc - 1);
  if (GET_OPCODE(inst) == OP_CALL) {
    if (GETARG_C(inst) != 0) L->top = ci->top; /* a fixed number of results */
  } else {
    kivV_finishOp(L);
  }
}

/* Runs every interrupted frame down to the base level, or up to a yield
   that returned. */
static inline void unrollframes(kiv_State *L) {
  CallInfo *ci;
  while ((ci = L->ci) != &L->base_ci) {
    if (!is_kiv_call(ci)) {
      finishCcall(L);
    } else {
      finishop(L, ci);
      kivV_execute(L);
      if (L->status == KIV_YIELD) return;
    }
  }
}

static void unroll(kiv_State *L, void *ud) {
  UNUSED(ud);
  unrollframes(L);
}

static CallInfo *findpcall(kiv_State *L) {
  for (CallInfo *ci = L->ci; ci != nullptr; ci = ci->previous)
    if (ci->call_status & CALL_YIELDABLE_PCALL) return ci;
  return nullptr;
}

/* Continues after an error in the innermost yieldable protected call, if any. */
static int recover(kiv_State *L, int status) {
  CallInfo *ci = findpcall(L);
  if (ci == nullptr) return 0;
  StkId oldtop = restorestack(L, ci->extra);
  kivF_close(L, oldtop);
  kivD_seterrorobj(L, status, oldtop);
  L->ci = ci;
  L->allow_hook = ci->u.c.old_allow_hook;
  L->non_yieldable = 0; /* only a yieldable call can be recovered */
  kivD_shrinkstack(L);
  L->err_func = ci->u.c.old_err_func;
  ci->call_status |= CALL_ERROR_STATUS;
  ci->u.c.status = static_cast<kiv_byte>(status);
  return 1;
}

/* Refuses a resume: the arguments give way to the message. */
[[noreturn]] static void resume_error(kiv_State *L, const char *msg, StkId firstArg) {
  L->top = firstArg;
  StringObj *s = kivS_new(L, msg);
  set_string(L->top, s);
  incr_top(L);
  kivD_throw(L, RESUME_REFUSED);
}

static void resume(kiv_State *L, void *ud) {
  StkId firstArg = static_cast<StkId>(ud);
  CallInfo *ci = L->ci;
  if (L->c_calls >= KIV_MAXCCALLS) resume_error(L, "C stack overflow", firstArg);
  if (L->status == KIV_OK) { /* start a coroutine */
    if (ci != &L->base_ci) resume_error(L, "cannot resume non-suspended coroutine", firstArg);
    if (!kivD_precall(L, firstArg - 1, KIV_ALL_RESULTS)) kivV_execute(L);
    return;
  }
  if (L->status != KIV_YIELD) resume_error(L, "cannot resume dead coroutine", firstArg);
  /* continue after the yield */
  L->status = KIV_OK;
  ci->func = restorestack(L, ci->extra);
  if (is_kiv_call(ci)) { /* yielded inside a hook */
    kivV_execute(L);
    if (L->status == KIV_YIELD) return;
  } else {
    if (ci->u.c.cont != nullptr) {
      ci->u.c.status = KIV_YIELD;
      ci->call_status |= CALL_YIELDED;
      int n = (*ci->u.c.cont)(L);
      api_checknelems(L, n);
      firstArg = L->top - n;
    }
    poscall(L, firstArg); /* without continuation: the resume's values */
  }
  unrollframes(L);
}

/* An error ended a resumed run: continue in yieldable protected calls while
   there are any, else the thread dies. Returns the final status. */
static KIV_NOINLINE int resumefailed(kiv_State *L, int status) {
  while (errorstatus(status) && recover(L, status))
    status = kivD_rawrunprotected(L, unroll, nullptr);
  if (errorstatus(status)) { /* the thread is dead */
    L->status = static_cast<kiv_byte>(status);
    kivD_seterrorobj(L, status, L->top);
    L->ci->top = L->top;
  }
  return status;
}

/* The protected run of a resume: resume, or only the unrolling when the
   frame that yielded has been finished already ('firstArg' null). Kept
   apart so that nothing else lives across the resume point. */
static KIV_JUMP_FRAME int runresume(kiv_State *L, StkId firstArg) {
  RecoveryPoint rp;
  openrecovery(L, &rp);
  if (kiv_setjmp(rp.jump_buffer) == 0) {
    if (firstArg != nullptr)
      resume(L, firstArg);
    else
      unrollframes(L);
  }
  L->error_jump = rp.previous;
  return rp.status;
}

/* A whole resume of L by 'from' around runresume: the thread's limits set
   and put back, the final status worked out. */
static inline int doresume(kiv_State *L, kiv_State *from, StkId firstArg) {
  unsigned short old_non_yieldable = L->non_yieldable;
  unsigned short old_resume_c_calls = L->resume_c_calls; /* L may be running (a refusal) */
  unsigned short c_calls = static_cast<unsigned short>(from != nullptr ? from->c_calls + 1 : 1);
  L->c_calls = c_calls;
  L->resume_c_calls = c_calls;
  L->non_yieldable = 0;
  int status = runresume(L, firstArg);
  if (status == KIV_OK) {
    status = L->status; /* KIV_YIELD when a yield returned */
  } else if (status == RESUME_REFUSED) {
    status = KIV_ERR_RUN;
  } else {
    L->c_calls = c_calls; /* an error may have left it higher */
    if (errorstatus(status)) status = resumefailed(L, status);
    if (!errorstatus(status)) status = L->status;
  }
  L->non_yieldable = old_non_yieldable;
  L->resume_c_calls = old_resume_c_calls;
  L->c_calls = static_cast<unsigned short>(c_calls - 1);
  return status;
}

int kiv_resume(kiv_State *L, kiv_State *from, int nargs) {
  api_checknelems(L, L->status == KIV_OK ? nargs + 1 : nargs);
  return doresume(L, from, L->top - nargs);
}

/* kivD_coresume's checks and moves where kiv_resume does the switch; true
   when the arguments have been moved to 'co' */
static KIV_NOINLINE bool moveargs(kiv_State *L, kiv_State *co, int narg) {
  if (!kiv_checkstack(co, narg)) {
    kiv_pushliteral(L, "too many arguments to resume");
    return false;
  }
  if (co->status == KIV_OK && co->top == co->ci->func + 1) {
    kiv_pushliteral(L, "cannot resume dead coroutine");
    return false;
  }
  L->top -= narg;
  for (int i = 0; i < narg; i++) set_obj(co->top + i, L->top + i);
  co->top += narg;
  return true;
}

/* Moves the results (or the error value) of a resume of 'co' to L. */
static inline int moveback(kiv_State *L, kiv_State *co, int status) {
  if (errorstatus(status)) {
    set_obj(L->top, co->top - 1);
    co->top--;
    api_incr_top(L);
    return -1;
  }
  StkId first = co->ci->func + 1;
  int nres = static_cast<int>(co->top - first);
  if (L->stack_last - L->top <= nres + 1 && !kiv_checkstack(L, nres + 1)) {
    co->top = first;
    kiv_pushliteral(L, "too many results to resume");
    return -1;
  }
  StkId to = L->top;
  for (StkId from = first; from < co->top; from++) set_obj(to++, from);
  co->top = first;
  L->top = to;
  if (L->ci->top <= to) L->ci->top = to + 1; /* room for one push, as kiv_checkstack gives */
  return nres;
}

static inline int coresume(kiv_State *L, kiv_State *co, int narg) {
  CallInfo *ci = co->ci;
  StkId firstArg = nullptr; /* null: the yielding frame is finished here */
  if (co->status == KIV_YIELD && !is_kiv_call(ci) && ci->u.c.cont == nullptr &&
      !(co->hook_mask & (KIV_MASK_RET | KIV_MASK_LINE)) && co->stack_last - co->top > narg &&
      L->c_calls + 1 < KIV_MAXCCALLS) {
    /* what resume does for a C function that yielded without continuation,
       with the arguments moved once: they are its results */
    StkId args = L->top - narg;
    StkId res = restorestack(co, ci->extra);
    StkId lim = res + (ci->nresults < 0 ? narg : ci->nresults);
    for (StkId from = args; res < lim && from < L->top;) set_obj(res++, from++);
    while (res < lim) set_nil(res++);
    co->top = res;
    co->ci = ci->previous;
    co->status = KIV_OK;
    L->top = args;
  } else {
    if (!moveargs(L, co, narg)) return -1;
    firstArg = co->top - narg;
  }
  int status = doresume(co, L, firstArg);
  return moveback(L, co, status);
}

int kivD_coresume(kiv_State *L, kiv_State *co, int narg) { return coresume(L, co, narg); }

int kivD_wrapresume(kiv_State *L) {
  CallInfo *ci = L->ci;
  const Value *up = &cclosure_value(ci->func)->upvalues[0];
  if (!is_thread(up)) return -2;
  return coresume(L, thread_value(up), static_cast<int>(L->top - (ci->func + 1)));
}

int kiv_yieldk(kiv_State *L, int nresults, int ctx, kiv_CFunction k) {
  CallInfo *ci = L->ci;
  api_checknelems(L, nresults);
  if (L->non_yieldable > 0) {
    if (L != G(L)->main_thread)
      kivG_runerror(L, "attempt to yield across a C-call boundary");
    kivG_runerror(L, "attempt to yield from outside a coroutine");
  }
  L->status = KIV_YIELD;
  ci->extra = savestack(L, ci->func);
  if (is_kiv_call(ci)) { /* inside a hook: the interpreter completes the yield */
    api_check(L, k == nullptr, "hooks cannot continue after yielding");
    return 0;
  }
  ci->u.c.cont = k;
  if (k != nullptr) ci->u.c.ctx = ctx;
  ci->func = L->top - nresults - 1; /* protect the stack below the results */
  kivD_throw(L, KIV_YIELD);
}

int kivD_yield(kiv_State *L) {
  CallInfo *ci = L->ci;
  int nresults = static_cast<int>(L->top - (ci->func + 1));
  /* only the interpreter and precallC lie between here and the resume when
     no host-level call was made since it (a hook calls through kiv_call):
     they all return on this status */
  kiv_assert(!is_kiv_call(ci) && !(ci->call_status & CALL_HOOKED));
  if (L->non_yieldable == 0 && L->c_calls == L->resume_c_calls) {
    api_checknelems(L, nresults);
    L->status = KIV_YIELD;
    ci->extra = savestack(L, ci->func);
    ci->u.c.cont = nullptr;
    ci->func = L->top - nresults - 1; /* as kiv_yieldk leaves it */
    return KIV_YIELD_RETURNED;
  }
  return kiv_yieldk(L, nresults, 0, nullptr);
}

/* ------------------------------------------------------------ loading */

struct ParserRequest {
  InputStream *z;
  GrowBuffer buff; /* token buffer */
  ParseLists lists;
  const char *mode;
  const char *name;
};

static void checkmode(kiv_State *L, const char *mode, const char *kind) {
  if (mode != nullptr && strchr(mode, kind[0]) == nullptr) {
    kivO_pushfstring(L, "attempt to load a %s chunk (mode is '%s')", kind, mode);
    kivD_throw(L, KIV_ERR_SYNTAX);
  }
}

static void f_parser(kiv_State *L, void *ud) {
  ParserRequest *p = static_cast<ParserRequest *>(ud);
  int c = zgetc(p->z);
  KClosure *cl;
  if (c == KIV_SIGNATURE[0]) {
    checkmode(L, p->mode, "binary");
    cl = kivU_undump(L, p->z, &p->buff, p->name);
  } else {
    checkmode(L, p->mode, "text");
    cl = kivY_parser(L, p->z, &p->buff, &p->lists, p->name, c);
  }
  /* the closure is anchored on the stack while its upvalues are made */
  for (int i = 0; i < cl->num_upvalues; i++) {
    UpVal *up = kivF_newupval(L);
    cl->upvals[i] = up;
    kivC_objbarrier(L, obj2gco(cl), obj2gco(up));
  }
}

int kivD_protectedparser(kiv_State *L, InputStream *z, const char *name, const char *mode) {
  ParserRequest p;
  L->non_yieldable++; /* a load cannot yield */
  p.z = z;
  p.name = name;
  p.mode = mode;
  p.lists.active_vars.arr = nullptr;
  p.lists.active_vars.n = 0;
  p.lists.active_vars.size = 0;
  p.lists.gotos.arr = nullptr;
  p.lists.gotos.n = 0;
  p.lists.gotos.size = 0;
  p.lists.labels.arr = nullptr;
  p.lists.labels.n = 0;
  p.lists.labels.size = 0;
  kivZ_initbuffer(&p.buff);
  int status = kivD_pcall(L, f_parser, &p, savestack(L, L->top), L->err_func);
  kivZ_freebuffer(L, &p.buff);
  kivM_freearray(L, p.lists.active_vars.arr, static_cast<size_t>(p.lists.active_vars.size));
  kivM_freearray(L, p.lists.gotos.arr, static_cast<size_t>(p.lists.gotos.size));
  kivM_freearray(L, p.lists.labels.arr, static_cast<size_t>(p.lists.labels.size));
  L->non_yieldable--;
  return status;
}
