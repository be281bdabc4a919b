/*
** loadlib.cpp - the package library: require, the searchers, the search
** paths and the loading of native libraries.
**
** require asks each function of package.searchers in turn for a loader;
** every miss contributes one "\n\t..." line to the final not-found
** message. The searchers and require are closures over the package table
** (upvalue 1), so scripts may swap package.path and friends at any time.
** Native loading is a fixed three-result protocol (ll_loadfunc: 0 done,
** ERRLIB, ERRFUNC) over three platform hooks: ll_load, ll_sym and
** ll_unloadlib. With dlopen they are the real thing; without it they always
** fail with DLMSG.
**
** Handles live in the registry table _CLIBS until the state closes. Its
** __gc unloads them, and it must be the last finalizer to run: objects
** whose metatables point into a library are registered for finalization
** after _CLIBS (which kivopen_package registers before any library can be
** loaded), and the collector finalizes newest registrations first.
*/
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(KIV_USE_DLOPEN)
#include <dlfcn.h>
#endif

#include "kivapi.h"
#include "kivaux.h"
#include "kivlibs.h"

/* A packager may replace the default paths when configuring the build
   (KIV_PATH_DEFAULT and KIV_CPATH_DEFAULT in CMake), which then defines
   KIV_CONF_PATH and KIV_CONF_CPATH. */
#if defined(KIV_CONF_PATH)
static constexpr const char KIV_PATH_DEFAULT[] = KIV_CONF_PATH;
#else
static constexpr const char KIV_PATH_DEFAULT[] =
    "/usr/local/share/kiv/5.2/?.kiv;/usr/local/share/kiv/5.2/?/init.kiv;"
    "/usr/local/lib/kiv/5.2/?.kiv;/usr/local/lib/kiv/5.2/?/init.kiv;./?.kiv";
#endif
#if defined(KIV_CONF_CPATH)
static constexpr const char KIV_CPATH_DEFAULT[] = KIV_CONF_CPATH;
#else
static constexpr const char KIV_CPATH_DEFAULT[] =
    "/usr/local/lib/kiv/5.2/?.so;/usr/local/lib/kiv/5.2/loadall.so;./?.so";
#endif

static constexpr const char CLIBS[] = "_CLIBS";

/* results of ll_loadfunc besides 0 (success) */
static constexpr int ERRLIB = 1;
static constexpr int ERRFUNC = 2;

#if defined(KIV_USE_DLOPEN)
/* ------------------------------------------------ native libraries: dlfcn */

static void pushdlerror(kiv_State *L) {
  const char *msg = dlerror();
  kiv_pushstring(L, msg != nullptr ? msg : "unknown dynamic-linking error");
}

static void ll_unloadlib(void *lib) { dlclose(lib); }

/* RTLD_NOW: a library missing a symbol fails here, with the linker's
   message, instead of aborting the process at its first call. */
static void *ll_load(kiv_State *L, const char *path, int seeglb) {
  void *lib = dlopen(path, RTLD_NOW | (seeglb ? RTLD_GLOBAL : RTLD_LOCAL));
  if (lib == nullptr) pushdlerror(L);
  return lib;
}

static kiv_CFunction ll_sym(kiv_State *L, void *lib, const char *sym) {
  dlerror(); /* drop any stale message */
  void *f = dlsym(lib, sym);
  if (f == nullptr) {
    pushdlerror(L);
    return nullptr;
  }
  return reinterpret_cast<kiv_CFunction>(f);
}

#else
/* ------------------------------------------------- native-library stubs */

static constexpr const char DLMSG[] = "dynamic libraries not enabled; check your Kiv installation";

static void ll_unloadlib(void *lib) { (void)lib; }

static void *ll_load(kiv_State *L, const char *path, int seeglb) {
  (void)path;
  (void)seeglb;
  kiv_pushlstring(L, DLMSG, sizeof(DLMSG) - 1);
  return nullptr;
}

static kiv_CFunction ll_sym(kiv_State *L, void *lib, const char *sym) {
  (void)lib;
  (void)sym;
  kiv_pushlstring(L, DLMSG, sizeof(DLMSG) - 1);
  return nullptr;
}
#endif

/* ----------------------------------------------------- native libraries */

static void *checkclib(kiv_State *L, const char *path) {
  kiv_getfield(L, KIV_REGISTRY_INDEX, CLIBS);
  kiv_getfield(L, -1, path);
  void *plib = kiv_touserdata(L, -1);
  kiv_pop(L, 2);
  return plib;
}

static int gctm(kiv_State *L) {
  for (int n = static_cast<int>(kiv_rawlen(L, 1)); n >= 1; n--) {
    kiv_rawgeti(L, 1, n);
    void *lib = kiv_touserdata(L, -1);
    if (lib != nullptr) ll_unloadlib(lib);
    kiv_pop(L, 1);
  }
  return 0;
}

/* Loads a library and records its handle in _CLIBS, by path and at the end
   of the sequence (so that __gc unloads in reverse order). Both entries are
   made before the library is opened, holding false: once it is open,
   storing the handle over them allocates nothing, so a memory error cannot
   lose a loaded library. A failed load removes them again. Null, with the
   message pushed, when the library cannot be loaded. */
static void *loadandrecord(kiv_State *L, const char *path, int seeglb) {
  kiv_getfield(L, KIV_REGISTRY_INDEX, CLIBS);
  const int clibs = kiv_gettop(L);
  const int n = static_cast<int>(kiv_rawlen(L, clibs)) + 1;
  kiv_pushstring(L, path);
  const int key = clibs + 1;
  kiv_pushvalue(L, key);
  kiv_pushboolean(L, 0);
  kiv_rawset(L, clibs);
  kiv_pushboolean(L, 0);
  kiv_rawseti(L, clibs, n);
  void *lib = ll_load(L, path, seeglb); /* on failure the message is on top */
  kiv_pushvalue(L, key);
  if (lib != nullptr)
    kiv_pushlightuserdata(L, lib);
  else
    kiv_pushnil(L);
  kiv_pushvalue(L, -1);
  kiv_rawseti(L, clibs, n);
  kiv_rawset(L, clibs);
  kiv_remove(L, key);
  kiv_remove(L, clibs);
  return lib;
}

/* 0 with the function (or true, for a "*" symbol) pushed; otherwise
   ERRLIB or ERRFUNC with a message pushed. */
static int ll_loadfunc(kiv_State *L, const char *path, const char *sym) {
  void *reg = checkclib(L, path);
  if (reg == nullptr) {
    reg = loadandrecord(L, path, *sym == '*');
    if (reg == nullptr) return ERRLIB;
  }
  if (*sym == '*') {
    kiv_pushboolean(L, 1);
    return 0;
  }
  kiv_CFunction f = ll_sym(L, reg, sym);
  if (f == nullptr) return ERRFUNC;
  kiv_pushcfunction(L, f);
  return 0;
}

static int ll_loadlib(kiv_State *L) {
  const char *path = kivL_checkstring(L, 1);
  const char *init = kivL_checkstring(L, 2);
  int stat = ll_loadfunc(L, path, init);
  if (stat == 0) return 1;
  kiv_pushnil(L);
  kiv_insert(L, -2);
  kiv_pushstring(L, (stat == ERRLIB) ? "absent" : "init");
  return 3;
}

/* ---------------------------------------------------------- search paths */

static int readable(const char *filename) {
  FILE *f = fopen(filename, "r");
  if (f == nullptr) return 0;
  fclose(f);
  return 1;
}

/* Pushes the next template of path, skipping empty ones; returns where
   the scan goes on, or null at the end. */
static const char *pushnexttemplate(kiv_State *L, const char *path) {
  while (*path == ';') path++;
  if (*path == '\0') return nullptr;
  const char *l = strchr(path, ';');
  if (l == nullptr) l = path + strlen(path);
  kiv_pushlstring(L, path, static_cast<size_t>(l - path));
  return l;
}

/* Returns the first readable file (pushed), or null with the "no file"
   lines pushed. The message buffer may be boxed on the stack; everything
   pushed in the loop is gone again before the next buffer operation. */
static const char *searchpath(kiv_State *L, const char *name, const char *path,
                              const char *sep, const char *dirsep) {
  kivL_Buffer msg;
  kivL_buffinit(L, &msg);
  if (*sep != '\0') name = kivL_gsub(L, name, sep, dirsep);
  while ((path = pushnexttemplate(L, path)) != nullptr) {
    const char *filename = kivL_gsub(L, kiv_tostring(L, -1), "?", name);
    kiv_remove(L, -2);
    if (readable(filename)) return filename;
    kiv_pushfstring(L, "\n\tno file '%s'", filename);
    kiv_remove(L, -2);
    kivL_addvalue(&msg);
  }
  kivL_pushresult(&msg);
  return nullptr;
}

static int ll_searchpath(kiv_State *L) {
  const char *name = kivL_checkstring(L, 1);
  const char *path = kivL_checkstring(L, 2);
  const char *sep = kivL_optstring(L, 3, ".");
  const char *rep = kivL_optstring(L, 4, "/");
  const char *f = searchpath(L, name, path, sep, rep);
  if (f != nullptr) return 1;
  kiv_pushnil(L);
  kiv_insert(L, -2);
  return 2;
}

static const char *findfile(kiv_State *L, const char *name, const char *pname,
                            const char *dirsep) {
  kiv_getfield(L, kiv_upvalueindex(1), pname);
  const char *path = kiv_tostring(L, -1);
  if (path == nullptr) kivL_error(L, "'package.%s' must be a string", pname);
  return searchpath(L, name, path, ".", dirsep);
}

static int checkload(kiv_State *L, int stat, const char *filename) {
  if (stat) {
    kiv_pushstring(L, filename);
    return 2;
  }
  return kivL_error(L, "error loading module '%s' from file '%s':\n\t%s", kiv_tostring(L, 1),
                    filename, kiv_tostring(L, -1));
}

/* ------------------------------------------------------------- searchers */

static int searcher_Kiv(kiv_State *L) {
  const char *name = kivL_checkstring(L, 1);
  const char *filename = findfile(L, name, "path", "/");
  if (filename == nullptr) return 1;
  return checkload(L, kivL_loadfilex(L, filename, nullptr) == KIV_OK, filename);
}

/* The entry function is "kivopen_" plus the module name with "." made "_".
   A name "a-b" tries "kivopen_a" first; only a missing entry function
   there moves on to "kivopen_b". */
static int loadfunc(kiv_State *L, const char *filename, const char *modname) {
  modname = kivL_gsub(L, modname, ".", "_");
  const char *mark = strchr(modname, '-');
  if (mark != nullptr) {
    const char *openfunc = kiv_pushlstring(L, modname, static_cast<size_t>(mark - modname));
    openfunc = kiv_pushfstring(L, "kivopen_%s", openfunc);
    int stat = ll_loadfunc(L, filename, openfunc);
    if (stat != ERRFUNC) return stat;
    modname = mark + 1;
  }
  const char *openfunc = kiv_pushfstring(L, "kivopen_%s", modname);
  return ll_loadfunc(L, filename, openfunc);
}

static int searcher_C(kiv_State *L) {
  const char *name = kivL_checkstring(L, 1);
  const char *filename = findfile(L, name, "cpath", "/");
  if (filename == nullptr) return 1;
  return checkload(L, loadfunc(L, filename, name) == 0, filename);
}

static int searcher_Croot(kiv_State *L) {
  const char *name = kivL_checkstring(L, 1);
  const char *p = strchr(name, '.');
  if (p == nullptr) return 0;
  kiv_pushlstring(L, name, static_cast<size_t>(p - name));
  const char *filename = findfile(L, kiv_tostring(L, -1), "cpath", "/");
  if (filename == nullptr) return 1;
  int stat = loadfunc(L, filename, name);
  if (stat != 0) {
    if (stat != ERRFUNC) return checkload(L, 0, filename);
    kiv_pushfstring(L, "\n\tno module '%s' in file '%s'", name, filename);
    return 1;
  }
  kiv_pushstring(L, filename);
  return 2;
}

static int searcher_preload(kiv_State *L) {
  const char *name = kivL_checkstring(L, 1);
  kiv_getfield(L, KIV_REGISTRY_INDEX, KIV_PRELOAD_TABLE);
  kiv_getfield(L, -1, name);
  if (kiv_isnil(L, -1)) kiv_pushfstring(L, "\n\tno field package.preload['%s']", name);
  return 1;
}

/* ---------------------------------------------------------------- require */

/* Leaves the loader and its extra value on top; stack slot 3 holds the
   searcher list. */
static void findloader(kiv_State *L, const char *name) {
  kivL_Buffer msg;
  kiv_getfield(L, kiv_upvalueindex(1), "searchers");
  if (!kiv_istable(L, 3)) kivL_error(L, "'package.searchers' must be a table");
  kivL_buffinit(L, &msg);
  for (int i = 1;; i++) {
    kiv_rawgeti(L, 3, i);
    if (kiv_isnil(L, -1)) {
      kiv_pop(L, 1);
      kivL_pushresult(&msg);
      kivL_error(L, "module '%s' not found:%s", name, kiv_tostring(L, -1));
    }
    kiv_pushstring(L, name);
    kiv_call(L, 1, 2);
    if (kiv_isfunction(L, -2)) return;
    if (kiv_isstring(L, -2)) {
      kiv_pop(L, 1);
      kivL_addvalue(&msg);
    } else {
      kiv_pop(L, 2);
    }
  }
}

static int ll_require(kiv_State *L) {
  const char *name = kivL_checkstring(L, 1);
  kiv_settop(L, 1);
  kiv_getfield(L, KIV_REGISTRY_INDEX, KIV_LOADED_TABLE);
  kiv_getfield(L, 2, name);
  if (kiv_toboolean(L, -1)) return 1;
  kiv_pop(L, 1);
  findloader(L, name);
  kiv_pushstring(L, name);
  kiv_insert(L, -2);
  kiv_call(L, 2, 1);
  if (!kiv_isnil(L, -1)) kiv_setfield(L, 2, name);
  kiv_getfield(L, 2, name);
  if (kiv_isnil(L, -1)) {
    kiv_pushboolean(L, 1);
    kiv_pushvalue(L, -1);
    kiv_setfield(L, 2, name);
  }
  return 1;
}

/* ---------------------------------------------------------------- opening */

static int noenv(kiv_State *L) {
  kiv_getfield(L, KIV_REGISTRY_INDEX, "KIV_NOENV");
  int b = kiv_toboolean(L, -1);
  kiv_pop(L, 1);
  return b;
}

/* ";;" in the variable splices the default path in at that place. */
static void setpath(kiv_State *L, const char *fieldname, const char *envname1,
                    const char *envname2, const char *def) {
  const char *path = getenv(envname1);
  if (path == nullptr) path = getenv(envname2);
  if (path == nullptr || noenv(L)) {
    kiv_pushstring(L, def);
  } else {
    path = kivL_gsub(L, path, ";;", ";\1;");
    kivL_gsub(L, path, "\1", def);
    kiv_remove(L, -2);
  }
  kiv_setfield(L, -2, fieldname);
}

static const kivL_Reg pk_funcs[] = {
    {"loadlib", ll_loadlib}, {"searchpath", ll_searchpath}, {nullptr, nullptr}};

static const kivL_Reg ll_funcs[] = {{"require", ll_require}, {nullptr, nullptr}};

static void createsearcherstable(kiv_State *L) {
  static const kiv_CFunction searchers[] = {searcher_preload, searcher_Kiv, searcher_C,
                                            searcher_Croot};
  const int n = static_cast<int>(sizeof(searchers) / sizeof(searchers[0]));
  kiv_createtable(L, n, 0);
  for (int i = 0; i < n; i++) {
    kiv_pushvalue(L, -2);
    kiv_pushcclosure(L, searchers[i], 1);
    kiv_rawseti(L, -2, i + 1);
  }
  kiv_setfield(L, -2, "searchers");
}

extern "C" int kivopen_package(kiv_State *L) {
  kivL_getsubtable(L, KIV_REGISTRY_INDEX, CLIBS);
  kiv_createtable(L, 0, 1);
  kiv_pushcfunction(L, gctm);
  kiv_setfield(L, -2, "__gc");
  kiv_setmetatable(L, -2);
  kivL_newlib(L, pk_funcs);
  createsearcherstable(L);
  setpath(L, "path", "KIV_PATH_5_2", "KIV_PATH", KIV_PATH_DEFAULT);
  setpath(L, "cpath", "KIV_CPATH_5_2", "KIV_CPATH", KIV_CPATH_DEFAULT);
  kiv_pushliteral(L, "/\n;\n?\n!\n-\n");
  kiv_setfield(L, -2, "config");
  kivL_getsubtable(L, KIV_REGISTRY_INDEX, KIV_LOADED_TABLE);
  kiv_setfield(L, -2, "loaded");
  kivL_getsubtable(L, KIV_REGISTRY_INDEX, KIV_PRELOAD_TABLE);
  kiv_setfield(L, -2, "preload");
  kiv_pushglobaltable(L);
  kiv_pushvalue(L, -2);
  kivL_setfuncs(L, ll_funcs, 1);
  kiv_pop(L, 1);
  return 1;
}
