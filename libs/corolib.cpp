/*
** corolib.cpp - the coroutine library: create, resume, yield, status,
** running and wrap.
**
** All switching happens in the core: resume and yield go through
** kivD_coresume and kivD_yield (do.h), which do what kiv_resume and
** kiv_yield do, move the values between the two threads' stacks (checking
** room on the receiving stack first) and take the shorter ways where they
** can; this unit turns their outcomes into script results.
*/
#include <stddef.h>

#include "kivapi.h"
#include "kivaux.h"
#include "kivlibs.h"

#include "do.h" /* the switches themselves */

static kiv_State *getco(kiv_State *L) {
  kiv_State *co = kiv_tothread(L, 1);
  kivL_argcheck(L, co, 1, "coroutine expected");
  return co;
}

int kivB_coresume(kiv_State *L) {
  kiv_State *co = getco(L);
  int r = kivD_coresume(L, co, kiv_gettop(L) - 1);
  if (r < 0) {
    kiv_pushboolean(L, 0);
    kiv_insert(L, -2);
    return 2;
  }
  kiv_pushboolean(L, 1);
  kiv_insert(L, -(r + 1));
  return r + 1;
}

int kivB_auxwrap(kiv_State *L) {
  int r = kivD_wrapresume(L);
  if (r == -2) return kivL_error(L, "coroutine expected"); /* debug.setupvalue replaced it */
  if (r < 0) {
    if (kiv_isstring(L, -1)) { /* add the caller's position */
      kivL_where(L, 1);
      kiv_insert(L, -2);
      kiv_concat(L, 2);
    }
    return kiv_error(L);
  }
  return r;
}

int kivB_cocreate(kiv_State *L) {
  kivL_checktype(L, 1, KIV_TYPE_FUNCTION);
  kiv_State *NL = kiv_newthread(L);
  kiv_pushvalue(L, 1);
  kiv_xmove(L, NL, 1); /* the body is the only value of the new stack */
  return 1;
}

int kivB_cowrap(kiv_State *L) {
  kivB_cocreate(L);
  kiv_pushcclosure(L, kivB_auxwrap, 1);
  return 1;
}

int kivB_yield(kiv_State *L) { return kivD_yield(L); }

int kivB_costatus(kiv_State *L) {
  kiv_State *co = getco(L);
  if (L == co) {
    kiv_pushliteral(L, "running");
    return 1;
  }
  switch (kiv_status(co)) {
    case KIV_YIELD:
      kiv_pushliteral(L, "suspended");
      break;
    case KIV_OK: {
      kiv_Debug ar;
      if (kiv_getstack(co, 0, &ar) > 0) /* it is resuming another one */
        kiv_pushliteral(L, "normal");
      else if (kiv_gettop(co) == 0)
        kiv_pushliteral(L, "dead");
      else
        kiv_pushliteral(L, "suspended"); /* created, not started */
      break;
    }
    default: /* an error ended it */
      kiv_pushliteral(L, "dead");
      break;
  }
  return 1;
}

int kivB_corunning(kiv_State *L) {
  int ismain = kiv_pushthread(L);
  kiv_pushboolean(L, ismain);
  return 2;
}

static const kivL_Reg co_funcs[] = {
    {"create", kivB_cocreate},
    {"resume", kivB_coresume},
    {"running", kivB_corunning},
    {"status", kivB_costatus},
    {"wrap", kivB_cowrap},
    {"yield", kivB_yield},
    {NULL, NULL},
};

int kivopen_coroutine(kiv_State *L) {
  kivL_newlib(L, co_funcs);
  return 1;
}
