/*
** init.cpp - the library sets: all standard libraries (kivL_openlibs) and
** those fit for untrusted scripts (kivL_opensafelibs).
**
** The order of the list matters: the base library fills the globals first,
** and every later library is stored both in the registry's "_LOADED" table
** and in a global of its own name. Libraries that should load only on first
** 'require' go in the preload list instead.
**
** kivL_opensafelibs opens the set for scripts a host does not trust, and
** kivL_setinstrlimit keeps their instruction budget (the memory limit lives
** with the allocator, in auxlib.cpp). The budget works through the count
** hook, and hooks are off in two places where script code can still run: a
** message handler called for an error raised inside a hook, and a
** finalizer. So the safe set runs no handler once the budget is spent and
** refuses metatables with a __gc field; everything else a script can reach
** runs under the hook.
*/
#include <stddef.h>
#include <string.h>

#include "kivapi.h"
#include "kivaux.h"
#include "kivlibs.h"

static const kivL_Reg loadedlibs[] = {
    {"_G", kivopen_base},
    {KIV_LOADLIBNAME, kivopen_package},
    {KIV_COLIBNAME, kivopen_coroutine},
    {KIV_TABLIBNAME, kivopen_table},
    {KIV_IOLIBNAME, kivopen_io},
    {KIV_OSLIBNAME, kivopen_os},
    {KIV_STRLIBNAME, kivopen_string},
    {KIV_BITLIBNAME, kivopen_bit32},
    {KIV_MATHLIBNAME, kivopen_math},
    {KIV_DBLIBNAME, kivopen_debug},
    {NULL, NULL},
};

/* opened on first 'require'; none in this build */
static const kivL_Reg preloadedlibs[] = {
    {NULL, NULL},
};

void kivL_openlibs(kiv_State *L) {
  for (const kivL_Reg *lib = loadedlibs; lib->func; lib++) {
    kivL_requiref(L, lib->name, lib->func, 1);
    kiv_pop(L, 1);
  }
  kivL_getsubtable(L, KIV_REGISTRY_INDEX, KIV_PRELOAD_TABLE);
  for (const kivL_Reg *lib = preloadedlibs; lib->func; lib++) {
    kiv_pushcfunction(L, lib->func);
    kiv_setfield(L, -2, lib->name);
  }
  kiv_pop(L, 1);
}

/* ------------------------------------------------ limits for untrusted scripts */

/*
** The budget is shared by all threads of the state, in a userdata of the
** registry. Each thread that carries the count hook draws
** from it every period (at most INSTR_PERIOD instructions); once it is
** spent, the hook runs at every instruction and raises the error each time.
*/
static constexpr int INSTR_PERIOD = 1000;
static const char instr_key = 0; /* its address is the budget's registry key */

struct InstrBudget {
  unsigned long left; /* instructions still allowed */
  int active;         /* 0: the limit was removed */
  int spent;          /* 1: every instruction raises the error */
};

static InstrBudget *getbudget(kiv_State *L) {
  kiv_rawgetp(L, KIV_REGISTRY_INDEX, &instr_key);
  InstrBudget *b = static_cast<InstrBudget *>(kiv_touserdata(L, -1));
  kiv_pop(L, 1);
  return b;
}

static int budgetspent(kiv_State *L) {
  InstrBudget *b = getbudget(L);
  return b != NULL && b->active && b->spent;
}

static kiv_State *mainthread(kiv_State *L) {
  kiv_rawgeti(L, KIV_REGISTRY_INDEX, KIV_RIDX_MAINTHREAD);
  kiv_State *M = kiv_tothread(L, -1);
  kiv_pop(L, 1);
  return M;
}

static void instrhook(kiv_State *L, kiv_Debug *ar) {
  (void)ar;
  InstrBudget *b = getbudget(L);
  if (b == NULL || !b->active) { /* a thread that still carries a removed limit */
    kiv_sethook(L, NULL, 0, 0);
    return;
  }
  if (!b->spent) {
    unsigned long ran = static_cast<unsigned long>(kiv_gethookcount(L));
    if (ran < b->left) {
      b->left -= ran;
      if (b->left < ran) /* the next period ends where the budget does */
        kiv_sethook(L, instrhook, KIV_MASK_COUNT, static_cast<int>(b->left));
      return;
    }
    b->left = 0;
    b->spent = 1;
  }
  /* from now on every instruction of this thread and of the main thread,
     to which a failed coroutine returns, raises the error again */
  kiv_sethook(L, instrhook, KIV_MASK_COUNT, 1);
  kiv_State *M = mainthread(L);
  if (M != NULL && M != L) kiv_sethook(M, instrhook, KIV_MASK_COUNT, 1);
  kiv_pushliteral(L, "instruction limit reached");
  kiv_error(L);
}

/* period 0 takes the limit's hook off the thread, and only that hook */
static void limitthread(kiv_State *T, int period) {
  if (period > 0)
    kiv_sethook(T, instrhook, KIV_MASK_COUNT, period);
  else if (kiv_gethook(T) == instrhook)
    kiv_sethook(T, NULL, 0, 0);
}

static int budgetperiod(const InstrBudget *b) {
  if (b->spent) return 1;
  return b->left < static_cast<unsigned long>(INSTR_PERIOD) ? static_cast<int>(b->left)
                                                           : INSTR_PERIOD;
}

void kivL_setinstrlimit(kiv_State *L, unsigned long count) {
  InstrBudget *b = getbudget(L);
  if (b == NULL) {
    if (count == 0) return; /* no limit was ever set */
    b = static_cast<InstrBudget *>(kiv_newuserdata(L, sizeof(InstrBudget)));
    kiv_rawsetp(L, KIV_REGISTRY_INDEX, &instr_key);
  }
  b->left = count;
  b->active = (count > 0);
  b->spent = 0;
  int period = b->active ? budgetperiod(b) : 0;
  limitthread(L, period);
  kiv_State *M = mainthread(L);
  if (M != NULL && M != L) limitthread(M, period);
}

/* 'load' of the base library (upvalue 1) with the mode cut down to text:
   a mode without "t" allows nothing */
static int safe_load(kiv_State *L) {
  kiv_CFunction load = kiv_tocfunction(L, kiv_upvalueindex(1));
  if (!kiv_isnoneornil(L, 3) && !kiv_isstring(L, 3)) return load(L); /* its own error */
  const char *mode = kiv_tostring(L, 3);
  if (kiv_gettop(L) < 3) kiv_settop(L, 3); /* an absent env stays absent */
  kiv_pushstring(L, (mode == NULL || strchr(mode, 't') != NULL) ? "t" : "");
  kiv_replace(L, 3);
  return load(L);
}

/* a message handler for xpcall (upvalue 1: the script's handler) that
   does not run once the budget is spent: hooks are off while it would run */
static int safe_handler(kiv_State *L) {
  if (budgetspent(L)) return 1; /* the message as it is */
  kiv_pushvalue(L, kiv_upvalueindex(1));
  kiv_insert(L, 1);
  kiv_call(L, kiv_gettop(L) - 1, 1);
  return 1;
}

static int safe_xpcall(kiv_State *L) {
  if (kiv_isfunction(L, 2)) {
    kiv_pushvalue(L, 2);
    kiv_pushcclosure(L, safe_handler, 1);
    kiv_replace(L, 2);
  }
  return kiv_tocfunction(L, kiv_upvalueindex(1))(L);
}

/* setmetatable refusing finalizers: they would run without the hook, and an
   object is finalized only if its metatable had __gc when it was set */
static int safe_setmetatable(kiv_State *L) {
  if (kiv_istable(L, 1) && kiv_istable(L, 2)) {
    kiv_pushliteral(L, "__gc");
    kiv_rawget(L, 2);
    if (!kiv_isnil(L, -1)) return kivL_error(L, "__gc metamethods are not available");
    kiv_pop(L, 1);
  }
  return kiv_tocfunction(L, kiv_upvalueindex(1))(L);
}

/* A coroutine made before the limit was set, or one that dropped the hook
   while no limit was active, takes the limit up when it is resumed. */
static void resumelimited(kiv_State *L, kiv_State *co) {
  InstrBudget *b = getbudget(L);
  if (b != NULL && b->active && kiv_gethook(co) != instrhook)
    limitthread(co, budgetperiod(b));
}

static int safe_resume(kiv_State *L) {
  kiv_State *co = kiv_tothread(L, 1);
  if (co != NULL) resumelimited(L, co);
  return kiv_tocfunction(L, kiv_upvalueindex(1))(L); /* checks its arguments */
}

/* the function coroutine.wrap returns, with the coroutine as upvalue 1 (as
   the library's own has it) and that function as upvalue 2 */
static int safe_wrapped(kiv_State *L) {
  resumelimited(L, kiv_tothread(L, kiv_upvalueindex(1)));
  return kiv_tocfunction(L, kiv_upvalueindex(2))(L);
}

static int safe_wrap(kiv_State *L) {
  kiv_tocfunction(L, kiv_upvalueindex(1))(L);
  kiv_getupvalue(L, -1, 1); /* the coroutine */
  kiv_insert(L, -2);
  kiv_pushcclosure(L, safe_wrapped, 2);
  return 1;
}

/* replaces the function t[name] (t at the top) by f with it as upvalue */
static void wrapfield(kiv_State *L, const char *name, kiv_CFunction f) {
  kiv_getfield(L, -1, name);
  kiv_pushcclosure(L, f, 1);
  kiv_setfield(L, -2, name);
}

static const kivL_Reg safelibs[] = {
    {KIV_COLIBNAME, kivopen_coroutine}, {KIV_TABLIBNAME, kivopen_table},
    {KIV_STRLIBNAME, kivopen_string},   {KIV_BITLIBNAME, kivopen_bit32},
    {KIV_MATHLIBNAME, kivopen_math},    {NULL, NULL},
};

static const char *const safe_os[] = {"clock", "date", "difftime", "time", NULL};

void kivL_opensafelibs(kiv_State *L) {
  kivL_requiref(L, "_G", kivopen_base, 1);
  wrapfield(L, "load", safe_load);
  wrapfield(L, "xpcall", safe_xpcall);
  wrapfield(L, "setmetatable", safe_setmetatable);
  kiv_pushnil(L);
  kiv_setfield(L, -2, "dofile");
  kiv_pushnil(L);
  kiv_setfield(L, -2, "loadfile");
  kiv_pop(L, 1);
  for (const kivL_Reg *lib = safelibs; lib->func; lib++) {
    kivL_requiref(L, lib->name, lib->func, 1);
    if (lib->func == kivopen_coroutine) {
      wrapfield(L, "resume", safe_resume);
      wrapfield(L, "wrap", safe_wrap);
    }
    kiv_pop(L, 1);
  }
  /* os: a new table with the clock and calendar functions only */
  kivL_requiref(L, KIV_OSLIBNAME, kivopen_os, 0);
  kiv_createtable(L, 0, 4);
  for (const char *const *name = safe_os; *name; name++) {
    kiv_getfield(L, -2, *name);
    kiv_setfield(L, -2, *name);
  }
  kiv_pushvalue(L, -1);
  kiv_setglobal(L, KIV_OSLIBNAME);
  kivL_getsubtable(L, KIV_REGISTRY_INDEX, KIV_LOADED_TABLE);
  kiv_insert(L, -2);
  kiv_setfield(L, -2, KIV_OSLIBNAME);
  kiv_pop(L, 2); /* _LOADED and the full os table */
}
