/*
** dblib.cpp - the debug library: introspection of active functions, locals
** and upvalues, raw metatables and user values, hooks written in Kiv,
** tracebacks and a small console.
**
** Most functions take an optional thread first (getthread); argument
** numbers then shift by one. Values exchanged with another thread travel
** by kiv_xmove, so that thread's stack is grown first (checkstack). Hooks
** set from scripts live in the registry table "_HKEY" (weak keys: a dead
** thread's hook goes with it) and run through the one dispatcher hookf.
*/
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "kivapi.h"
#include "kivaux.h"
#include "kivlibs.h"

static constexpr const char HOOKKEY[] = "_HKEY";

/* the letters kiv_getinfo understands */
static constexpr const char INFO_OPTIONS[] = "SlnutLf";

static void checkstack(kiv_State *L, kiv_State *L1, int n) {
  if (L != L1 && !kiv_checkstack(L1, n)) kivL_error(L, "stack overflow");
}

static int db_getregistry(kiv_State *L) {
  kiv_pushvalue(L, KIV_REGISTRY_INDEX);
  return 1;
}

static int db_getmetatable(kiv_State *L) {
  kivL_checkany(L, 1);
  if (!kiv_getmetatable(L, 1)) kiv_pushnil(L);
  return 1;
}

static int db_setmetatable(kiv_State *L) {
  int t = kiv_type(L, 2);
  kivL_argcheck(L, t == KIV_TYPE_NIL || t == KIV_TYPE_TABLE, 2, "nil or table expected");
  kiv_settop(L, 2);
  kiv_setmetatable(L, 1);
  return 1;
}

static int db_getuservalue(kiv_State *L) {
  if (kiv_type(L, 1) != KIV_TYPE_USERDATA)
    kiv_pushnil(L);
  else
    kiv_getuservalue(L, 1);
  return 1;
}

static int db_setuservalue(kiv_State *L) {
  if (kiv_type(L, 1) == KIV_TYPE_LIGHTUSERDATA)
    kivL_argerror(L, 1, "full userdata expected, got light userdata");
  kivL_checktype(L, 1, KIV_TYPE_USERDATA);
  if (!kiv_isnoneornil(L, 2)) kivL_checktype(L, 2, KIV_TYPE_TABLE);
  kiv_settop(L, 2);
  kiv_setuservalue(L, 1);
  return 1;
}

/* The target thread and the shift of the other arguments (1 when the
   thread was given explicitly). */
static kiv_State *getthread(kiv_State *L, int *arg) {
  if (kiv_isthread(L, 1)) {
    *arg = 1;
    return kiv_tothread(L, 1);
  }
  *arg = 0;
  return L;
}

static void settabss(kiv_State *L, const char *i, const char *v) {
  kiv_pushstring(L, v);
  kiv_setfield(L, -2, i);
}

static void settabsi(kiv_State *L, const char *i, int v) {
  kiv_pushinteger(L, v);
  kiv_setfield(L, -2, i);
}

static void settabsb(kiv_State *L, const char *i, int v) {
  kiv_pushboolean(L, v);
  kiv_setfield(L, -2, i);
}

/* Moves the value kiv_getinfo pushed into the result table: from the other
   thread, or from just below the table when the target is this thread. */
static void treatstackoption(kiv_State *L, kiv_State *L1, const char *fname) {
  if (L == L1) {
    kiv_pushvalue(L, -2);
    kiv_remove(L, -3);
  } else {
    kiv_xmove(L1, L, 1);
  }
  kiv_setfield(L, -2, fname);
}

/* a level that an int cannot hold exists nowhere */
static int getlevel(kiv_State *L, int arg, int *level) {
  kiv_Integer n = kivL_checkinteger(L, arg);
  if (n < INT_MIN || n > INT_MAX) return 0;
  *level = static_cast<int>(n);
  return 1;
}

static int db_getinfo(kiv_State *L) {
  kiv_Debug ar;
  int arg;
  kiv_State *L1 = getthread(L, &arg);
  const char *options = kivL_optstring(L, arg + 2, "flnStu");
  /* '>' belongs to the C interface; any unknown letter is refused before
     anything is pushed on the target thread, but a missing level still
     answers nil first */
  const bool validopts = strspn(options, INFO_OPTIONS) == strlen(options);
  checkstack(L, L1, 3);
  if (kiv_isnumber(L, arg + 1)) {
    int level;
    if (!getlevel(L, arg + 1, &level) || !kiv_getstack(L1, level, &ar)) {
      kiv_pushnil(L);
      return 1;
    }
    kivL_argcheck(L, validopts, arg + 2, "invalid option");
  } else if (kiv_isfunction(L, arg + 1)) {
    kivL_argcheck(L, validopts, arg + 2, "invalid option");
    kiv_pushfstring(L, ">%s", options);
    options = kiv_tostring(L, -1);
    kiv_pushvalue(L, arg + 1);
    kiv_xmove(L, L1, 1);
  } else {
    return kivL_argerror(L, arg + 1, "function or level expected");
  }
  if (!kiv_getinfo(L1, options, &ar)) return kivL_argerror(L, arg + 2, "invalid option");
  kiv_createtable(L, 0, 2);
  if (strchr(options, 'S')) {
    settabss(L, "source", ar.source);
    settabss(L, "short_src", ar.short_src);
    settabsi(L, "linedefined", ar.linedefined);
    settabsi(L, "lastlinedefined", ar.lastlinedefined);
    settabss(L, "what", ar.what);
  }
  if (strchr(options, 'l')) settabsi(L, "currentline", ar.currentline);
  if (strchr(options, 'u')) {
    settabsi(L, "nups", ar.nups);
    settabsi(L, "nparams", ar.nparams);
    settabsb(L, "isvararg", ar.isvararg);
  }
  if (strchr(options, 'n')) {
    settabss(L, "name", ar.name);
    settabss(L, "namewhat", ar.namewhat);
  }
  if (strchr(options, 't')) settabsb(L, "istailcall", ar.istailcall);
  /* 'L' was pushed after 'f', so it is on top */
  if (strchr(options, 'L')) treatstackoption(L, L1, "activelines");
  if (strchr(options, 'f')) treatstackoption(L, L1, "func");
  return 1;
}

static int db_getlocal(kiv_State *L) {
  int arg;
  kiv_State *L1 = getthread(L, &arg);
  kiv_Debug ar;
  int nvar = kivL_checkint(L, arg + 2);
  if (kiv_isfunction(L, arg + 1)) {
    /* only parameters of a function that is not running */
    kiv_pushvalue(L, arg + 1);
    kiv_pushstring(L, kiv_getlocal(L, nullptr, nvar));
    return 1;
  }
  int level;
  if (!getlevel(L, arg + 1, &level) || !kiv_getstack(L1, level, &ar))
    return kivL_argerror(L, arg + 1, "level out of range");
  checkstack(L, L1, 1);
  const char *name = kiv_getlocal(L1, &ar, nvar);
  if (name == nullptr) {
    kiv_pushnil(L);
    return 1;
  }
  kiv_xmove(L1, L, 1);
  kiv_pushstring(L, name);
  kiv_pushvalue(L, -2);
  return 2;
}

static int db_setlocal(kiv_State *L) {
  int arg;
  kiv_State *L1 = getthread(L, &arg);
  kiv_Debug ar;
  int level;
  if (!getlevel(L, arg + 1, &level) || !kiv_getstack(L1, level, &ar))
    return kivL_argerror(L, arg + 1, "level out of range");
  int nvar = kivL_checkint(L, arg + 2);
  kivL_checkany(L, arg + 3);
  kiv_settop(L, arg + 3);
  checkstack(L, L1, 1);
  /* only named locals and varargs: the interpreter relies on its temporaries
     (a constructor's table, the values of a call being prepared) */
  const char *name = kiv_getlocal(L1, &ar, nvar);
  if (name == nullptr || strcmp(name, "(*temporary)") == 0) {
    if (name != nullptr) kiv_pop(L1, 1);
    kiv_pushnil(L);
    return 1;
  }
  kiv_pop(L1, 1);
  kiv_xmove(L, L1, 1);
  kiv_pushstring(L, kiv_setlocal(L1, &ar, nvar));
  return 1;
}

static int auxupvalue(kiv_State *L, int get) {
  kivL_checktype(L, 1, KIV_TYPE_FUNCTION);
  int n = kivL_checkint(L, 2);
  const char *name = get ? kiv_getupvalue(L, 1, n) : kiv_setupvalue(L, 1, n);
  if (name == nullptr) return 0;
  kiv_pushstring(L, name);
  kiv_insert(L, -(get + 1));
  return get + 1;
}

static int db_getupvalue(kiv_State *L) { return auxupvalue(L, 1); }

static int db_setupvalue(kiv_State *L) {
  kivL_checkany(L, 3);
  kiv_settop(L, 3);
  return auxupvalue(L, 0);
}

static int checkupval(kiv_State *L, int argf, int argnup) {
  kiv_Debug ar;
  int nup = kivL_checkint(L, argnup);
  kivL_checktype(L, argf, KIV_TYPE_FUNCTION);
  kiv_pushvalue(L, argf);
  kiv_getinfo(L, ">u", &ar);
  kivL_argcheck(L, nup >= 1 && nup <= ar.nups, argnup, "invalid upvalue index");
  return nup;
}

static int db_upvalueid(kiv_State *L) {
  int n = checkupval(L, 1, 2);
  kiv_pushlightuserdata(L, kiv_upvalueid(L, 1, n));
  return 1;
}

static int db_upvaluejoin(kiv_State *L) {
  /* a C function has no upvalue slots to share, so say so first */
  kivL_argcheck(L, !kiv_iscfunction(L, 1), 1, "Kiv function expected");
  kivL_argcheck(L, !kiv_iscfunction(L, 3), 3, "Kiv function expected");
  int n1 = checkupval(L, 1, 2);
  int n2 = checkupval(L, 3, 4);
  kiv_upvaluejoin(L, 1, n1, 3, n2);
  return 0;
}

/* ------------------------------------------------------------------ hooks */

static int gethooktable(kiv_State *L) {
  return kivL_getsubtable(L, KIV_REGISTRY_INDEX, HOOKKEY);
}

static void hookf(kiv_State *L, kiv_Debug *ar) {
  static const char *const hooknames[] = {"call", "return", "line", "count", "tail call"};
  kiv_getfield(L, KIV_REGISTRY_INDEX, HOOKKEY);
  if (!kiv_istable(L, -1)) return; /* the script dropped the table */
  kiv_pushthread(L);
  kiv_rawget(L, -2);
  if (kiv_isfunction(L, -1) && ar->event >= 0 && ar->event <= KIV_HOOK_TAILCALL) {
    kiv_pushstring(L, hooknames[ar->event]);
    if (ar->currentline >= 0)
      kiv_pushinteger(L, ar->currentline);
    else
      kiv_pushnil(L);
    kiv_call(L, 2, 0);
  }
}

static int makemask(const char *smask, int count) {
  int mask = 0;
  if (strchr(smask, 'c')) mask |= KIV_MASK_CALL;
  if (strchr(smask, 'r')) mask |= KIV_MASK_RET;
  if (strchr(smask, 'l')) mask |= KIV_MASK_LINE;
  if (count > 0) mask |= KIV_MASK_COUNT;
  return mask;
}

static char *unmakemask(int mask, char *smask) {
  int i = 0;
  if (mask & KIV_MASK_CALL) smask[i++] = 'c';
  if (mask & KIV_MASK_RET) smask[i++] = 'r';
  if (mask & KIV_MASK_LINE) smask[i++] = 'l';
  smask[i] = '\0';
  return smask;
}

static int db_sethook(kiv_State *L) {
  int arg, mask, count;
  kiv_Hook func;
  kiv_State *L1 = getthread(L, &arg);
  if (kiv_isnoneornil(L, arg + 1)) {
    kiv_settop(L, arg + 1);
    func = nullptr;
    mask = 0;
    count = 0;
  } else {
    const char *smask = kivL_checkstring(L, arg + 2);
    kivL_checktype(L, arg + 1, KIV_TYPE_FUNCTION);
    count = kivL_optint(L, arg + 3, 0);
    func = hookf;
    mask = makemask(smask, count);
  }
  if (gethooktable(L) == 0) {
    /* new table: weak keys, and its own metatable */
    kiv_pushliteral(L, "k");
    kiv_setfield(L, -2, "__mode");
    kiv_pushvalue(L, -1);
    kiv_setmetatable(L, -2);
  }
  checkstack(L, L1, 1);
  kiv_pushthread(L1);
  kiv_xmove(L1, L, 1);
  kiv_pushvalue(L, arg + 1);
  kiv_rawset(L, -3);
  kiv_sethook(L1, func, mask, count);
  return 0;
}

static int db_gethook(kiv_State *L) {
  int arg;
  kiv_State *L1 = getthread(L, &arg);
  char buff[5];
  int mask = kiv_gethookmask(L1);
  kiv_Hook hook = kiv_gethook(L1);
  if (hook != nullptr && hook != hookf) {
    kiv_pushliteral(L, "external hook");
  } else {
    /* only sethook creates the table, so that it is always weak */
    kiv_getfield(L, KIV_REGISTRY_INDEX, HOOKKEY);
    if (kiv_istable(L, -1)) {
      checkstack(L, L1, 1);
      kiv_pushthread(L1);
      kiv_xmove(L1, L, 1);
      kiv_rawget(L, -2);
    } else {
      kiv_pushnil(L);
    }
    kiv_remove(L, -2);
  }
  kiv_pushstring(L, unmakemask(mask, buff));
  kiv_pushinteger(L, kiv_gethookcount(L1));
  return 3;
}

/* ---------------------------------------------------------------- console */

static int msgtostring(kiv_State *L) {
  kivL_tolstring(L, 1, nullptr);
  return 1;
}

/* The error value is on top. Its __tostring may itself fail or return a
   non-string, so the conversion runs protected, with a fallback text. */
static void printerror(kiv_State *L) {
  kiv_pushcfunction(L, msgtostring);
  kiv_pushvalue(L, -2);
  const char *msg = nullptr;
  if (kiv_pcall(L, 1, 1, 0) == KIV_OK) msg = kiv_tostring(L, -1);
  if (msg == nullptr)
    msg = kiv_pushfstring(L, "(error object is a %s value)", kivL_typename(L, -2));
  fprintf(stderr, "%s\n", msg);
  fflush(stderr);
}

static int db_debug(kiv_State *L) {
  for (;;) {
    char buffer[250];
    fprintf(stderr, "%s", "kiv_debug> ");
    fflush(stderr);
    if (fgets(buffer, sizeof(buffer), stdin) == nullptr || strcmp(buffer, "cont\n") == 0)
      return 0;
    if (kivL_loadbuffer(L, buffer, strlen(buffer), "=(debug command)") != KIV_OK ||
        kiv_pcall(L, 0, 0, 0) != KIV_OK)
      printerror(L);
    kiv_settop(L, 0);
  }
}

static int db_traceback(kiv_State *L) {
  int arg;
  kiv_State *L1 = getthread(L, &arg);
  const char *msg = kiv_tostring(L, arg + 1);
  if (msg == nullptr && !kiv_isnoneornil(L, arg + 1)) {
    kiv_pushvalue(L, arg + 1); /* not a message: return it untouched */
  } else {
    int level = kivL_optint(L, arg + 2, (L == L1) ? 1 : 0);
    kivL_traceback(L, L1, msg, level);
  }
  return 1;
}

static const kivL_Reg dblib[] = {{"debug", db_debug},
                                 {"getuservalue", db_getuservalue},
                                 {"gethook", db_gethook},
                                 {"getinfo", db_getinfo},
                                 {"getlocal", db_getlocal},
                                 {"getregistry", db_getregistry},
                                 {"getmetatable", db_getmetatable},
                                 {"getupvalue", db_getupvalue},
                                 {"upvaluejoin", db_upvaluejoin},
                                 {"upvalueid", db_upvalueid},
                                 {"setuservalue", db_setuservalue},
                                 {"sethook", db_sethook},
                                 {"setlocal", db_setlocal},
                                 {"setmetatable", db_setmetatable},
                                 {"setupvalue", db_setupvalue},
                                 {"traceback", db_traceback},
                                 {nullptr, nullptr}};

extern "C" int kivopen_debug(kiv_State *L) {
  kivL_newlib(L, dblib);
  return 1;
}
