/*
** baselib.cpp - the base library: the basic global functions (print,
** conversions, errors and protected calls, metatables, raw access,
** iteration, loading chunks, collector control).
**
** Functions that call back into scripts and may see the callee yield
** (pcall, xpcall, dofile) pass a continuation to the core; the
** continuation must finish exactly as the straight-line path does.
*/
#include <stdio.h>
#include <string.h>

#include "kivapi.h"
#include "kivaux.h"
#include "kivlibs.h"

// Implements the global functions that scripts call without loading a module. Library functions
// find their arguments from stack slot 1 upward, leave results on top and return how many there
// are, so much of the code is about keeping the stack in an exact shape. Functions with a common
// ending share a helper: pairsmeta for the iterators, load_aux for loaded chunks, finishpcall for
// protected calls. kivopen_base registers the whole set in the global table.
int kivB_print(kiv_State *L) {
  int n = kiv_gettop(L);
  kiv_getglobal(L, "tostring"); /* fetched once, whatever it is now */
  for (int i = 1; i <= n; i++) {
    size_t l;
    // The fetched function stays at slot n + 1. Each turn pops its one result, so index -1 names
    // the function again on the next turn.
    kiv_pushvalue(L, -1);
    kiv_pushvalue(L, i);
    kiv_call(L, 1, 1);
    const char *s = kiv_tolstring(L, -1, &l);
    if (s == NULL) return kivL_error(L, "'tostring' must return a string to 'print'");
    if (i > 1) fputc('\t', stdout);
    // Written by length, so strings with embedded zeros come out whole.
    fwrite(s, 1, l, stdout);
    kiv_pop(L, 1);
  }
  fputc('\n', stdout);
  fflush(stdout);
  return 0;
}

static const char SPACECHARS[] = " \f\n\r\t\v";

/* ASCII only: the digits of a numeral do not depend on the locale */
static inline bool isdigit_a(char c) {
  return c >= '0' && c <= '9';
}
static inline bool isalpha_a(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
static inline bool isalnum_a(char c) {
  return isdigit_a(c) || isalpha_a(c);
}

int kivB_tonumber(kiv_State *L) {
  if (kiv_isnoneornil(L, 2)) { /* standard conversion */
    int isnum;
    kiv_Number n = kiv_tonumberx(L, 1, &isnum);
    if (isnum) {
      kiv_pushnumber(L, n);
      return 1;
    }
    // Reached only when conversion failed: a missing argument raises an error, while an
    // unconvertible value falls through to nil.
    kivL_checkany(L, 1);
  } else {
    size_t l;
    const char *s = kivL_checklstring(L, 1, &l);
    const char *e = s + l;
    int base = kivL_checkint(L, 2);
    bool neg = false;
    kivL_argcheck(L, 2 <= base && base <= 36, 2, "base out of range");
    s += strspn(s, SPACECHARS);
    if (*s == '-') {
      s++;
      neg = true;
    } else if (*s == '+') {
      s++;
    }
    // At least one digit or letter must follow the sign; an empty string or a lone "-" gives nil.
    if (isalnum_a(*s)) {
      kiv_Number n = 0;
      do {
        // Clearing bit 0x20 folds lower case to upper: 'f' (0x66) becomes 'F' (0x46), and 'F' -
        // 'A' + 10 is 15.
        int digit = isdigit_a(*s) ? *s - '0' : ((*s & ~0x20) - 'A') + 10;
        // A digit outside the base stops the scan short of e, so "19" in base 8 gives nil, not 1.
        if (digit >= base) break;
        n = n * base + digit;
        s++;
      } while (isalnum_a(*s));
      s += strspn(s, SPACECHARS);
      if (s == e) { /* the whole string was consumed */
        kiv_pushnumber(L, neg ? -n : n);
        return 1;
      }
    }
  }
  kiv_pushnil(L);
  return 1;
}

int kivB_error(kiv_State *L) {
  int level = kivL_optint(L, 2, 1);
  // Drops the level and leaves the error value on top for kiv_error; with no arguments that value
  // is nil.
  kiv_settop(L, 1);
  // Position is added only to string messages. Level 0 leaves the message as given, and other
  // values, such as tables, are raised untouched.
  if (kiv_isstring(L, 1) && level > 0) {
    kivL_where(L, level);
    kiv_pushvalue(L, 1);
    kiv_concat(L, 2);
  }
  return kiv_error(L);
}

int kivB_getmetatable(kiv_State *L) {
  kivL_checkany(L, 1);
  if (!kiv_getmetatable(L, 1)) {
    kiv_pushnil(L);
    return 1;
  }
  // When the field is absent nothing is pushed, so the metatable itself is still on top and
  // becomes the result.
  kivL_getmetafield(L, 1, "__metatable"); /* a protected one shows its field */
  return 1;
}

int kivB_setmetatable(kiv_State *L) {
  // An absent second argument has a type of its own, neither nil nor table, so removing a
  // metatable takes an explicit nil.
  int t = kiv_type(L, 2);
  kivL_checktype(L, 1, KIV_TYPE_TABLE);
  kivL_argcheck(L, t == KIV_TYPE_NIL || t == KIV_TYPE_TABLE, 2, "nil or table expected");
  if (kivL_getmetafield(L, 1, "__metatable"))
    return kivL_error(L, "cannot change a protected metatable");
  kiv_settop(L, 2);
  // Pops the metatable, which leaves the table on top as the result.
  kiv_setmetatable(L, 1);
  return 1;
}

int kivB_rawequal(kiv_State *L) {
  kivL_checkany(L, 1);
  kivL_checkany(L, 2);
  kiv_pushboolean(L, kiv_rawequal(L, 1, 2));
  return 1;
}

int kivB_rawlen(kiv_State *L) {
  int t = kiv_type(L, 1);
  kivL_argcheck(L, t == KIV_TYPE_TABLE || t == KIV_TYPE_STRING, 1, "table or string expected");
  kiv_pushinteger(L, static_cast<kiv_Integer>(kiv_rawlen(L, 1)));
  return 1;
}

int kivB_rawget(kiv_State *L) {
  kivL_checktype(L, 1, KIV_TYPE_TABLE);
  kivL_checkany(L, 2);
  kiv_settop(L, 2);
  kiv_rawget(L, 1);
  return 1;
}

int kivB_rawset(kiv_State *L) {
  kivL_checktype(L, 1, KIV_TYPE_TABLE);
  kivL_checkany(L, 2);
  kivL_checkany(L, 3);
  kiv_settop(L, 3);
  kiv_rawset(L, 1);
  return 1;
}

int kivB_collectgarbage(kiv_State *L) {
  // Parallel to optsnum: the position of the name found here selects the code there, so both lists
  // must change together and in the same order.
  static const char *const opts[] = {"stop",     "restart",    "collect",     "count",
                                     "step",     "setpause",   "setstepmul",  "setmajorinc",
                                     "isrunning", "generational", "incremental", NULL};
  static const int optsnum[] = {KIV_GC_STOP,       KIV_GC_RESTART,    KIV_GC_COLLECT,
                                KIV_GC_COUNT,      KIV_GC_STEP,       KIV_GC_SETPAUSE,
                                KIV_GC_SETSTEPMUL, KIV_GC_SETMAJORINC, KIV_GC_ISRUNNING,
                                KIV_GC_GEN,        KIV_GC_INC};
  int o = optsnum[kivL_checkoption(L, 1, "collect", opts)];
  int ex = kivL_optint(L, 2, 0);
  int res = kiv_gc(L, o, ex);
  switch (o) {
    case KIV_GC_COUNT: {
      int b = kiv_gc(L, KIV_GC_COUNTB, 0);
      // The two calls give whole kilobytes and the remaining bytes: 20 and 512 make 20.5, with 512
      // as the second result.
      kiv_pushnumber(L, res + (static_cast<kiv_Number>(b) / 1024));
      kiv_pushinteger(L, b);
      return 2;
    }
    case KIV_GC_STEP:
    case KIV_GC_ISRUNNING:
      kiv_pushboolean(L, res);
      return 1;
    default:
      kiv_pushinteger(L, res);
      return 1;
  }
}

int kivB_type(kiv_State *L) {
  kivL_checkany(L, 1);
  kiv_pushstring(L, kivL_typename(L, 1));
  return 1;
}

int kivB_next(kiv_State *L) {
  kivL_checktype(L, 1, KIV_TYPE_TABLE);
  kiv_settop(L, 2); /* a missing key is nil */
  if (kiv_next(L, 1)) return 2;
  kiv_pushnil(L);
  return 1;
}

// Pushes the triple a generic for loop expects: iterator, table, initial control value. A
// metamethod replaces all three, and then the argument need not be a table.
static int pairsmeta(kiv_State *L, const char *method, bool iszero, kiv_CFunction iter) {
  if (!kivL_getmetafield(L, 1, method)) {
    kivL_checktype(L, 1, KIV_TYPE_TABLE);
    kiv_pushcfunction(L, iter);
    kiv_pushvalue(L, 1);
    if (iszero)
      kiv_pushinteger(L, 0);
    else
      kiv_pushnil(L);
  } else {
    kiv_pushvalue(L, 1);
    // Asking for exactly 3 results pads or cuts what the metamethod returns, so the count returned
    // below holds.
    kiv_call(L, 1, 3);
  }
  return 3;
}

int kivB_pairs(kiv_State *L) {
  return pairsmeta(L, "__pairs", false, kivB_next);
}

static int ipairsaux(kiv_State *L) {
  int i = kivL_checkint(L, 2);
  kivL_checktype(L, 1, KIV_TYPE_TABLE);
  // Incrementing first is why ipairs starts from 0. For {10, 20}, control 2 becomes 3, slot 3 is
  // nil, and returning that nil alone ends the loop.
  i++;
  kiv_pushinteger(L, i);
  kiv_rawgeti(L, 1, i);
  return kiv_isnil(L, -1) ? 1 : 2;
}

int kivB_ipairs(kiv_State *L) {
  return pairsmeta(L, "__ipairs", true, ipairsaux);
}

/* Results of load and loadfile; 'envidx' is 0 when no env was given. */
static int load_aux(kiv_State *L, int status, int envidx) {
  if (status == KIV_OK) {
    if (envidx != 0) {
      kiv_pushvalue(L, envidx);
      // A successful set pops the value; on failure it must be popped here, or env would be
      // returned in place of the function.
      if (!kiv_setupvalue(L, -2, 1)) kiv_pop(L, 1); /* no upvalue to set */
    }
    return 1;
  }
  kiv_pushnil(L);
  kiv_insert(L, -2); /* nil before the message */
  return 2;
}

int kivB_loadfile(kiv_State *L) {
  const char *fname = kivL_optstring(L, 1, NULL);
  const char *mode = kivL_optstring(L, 2, NULL);
  // Tests for an absent argument, not for nil: an explicit nil is still installed as the
  // environment.
  int env = !kiv_isnone(L, 3) ? 3 : 0;
  int status = kivL_loadfilex(L, fname, mode);
  return load_aux(L, status, env);
}

/* keeps the last piece returned by a reader function alive */
static constexpr int RESERVEDSLOT = 5;

static const char *generic_reader(kiv_State *L, void *ud, size_t *size) {
  (void)ud;
  kivL_checkstack(L, 2, "too many nested functions");
  kiv_pushvalue(L, 1);
  kiv_call(L, 0, 1);
  if (kiv_isnil(L, -1)) {
    kiv_pop(L, 1);
    *size = 0;
    return NULL;
  }
  if (!kiv_isstring(L, -1)) kivL_error(L, "reader function must return a string");
  // Overwriting one fixed slot keeps the stack level between pieces and the string reachable while
  // the loader reads through the returned pointer.
  kiv_replace(L, RESERVEDSLOT);
  return kiv_tolstring(L, RESERVEDSLOT, size);
}

int kivB_load(kiv_State *L) {
  int status;
  size_t l;
  const char *s = kiv_tolstring(L, 1, &l);
  if (s == NULL) kivL_checktype(L, 1, KIV_TYPE_FUNCTION);
  const char *chunkname = kivL_optstring(L, 2, s != NULL ? s : "=(load)");
  const char *mode = kivL_optstring(L, 3, "bt");
  // Must be decided before the kiv_settop below, which fills missing slots with nil and would make
  // an absent env look given.
  int env = !kiv_isnone(L, 4) ? 4 : 0;
  if (s != NULL) {
    status = kivL_loadbufferx(L, s, l, chunkname, mode);
  } else {
    // Makes slot 5 exist before generic_reader replaces it; the reader function stays in slot 1
    // and env in slot 4.
    kiv_settop(L, RESERVEDSLOT);
    status = kiv_load(L, generic_reader, NULL, chunkname, mode);
  }
  return load_aux(L, status, env);
}

static int dofilecont(kiv_State *L) {
  // Slot 1 still holds the file name, so everything above it is a result of the chunk.
  return kiv_gettop(L) - 1;
}

int kivB_dofile(kiv_State *L) {
  const char *fname = kivL_optstring(L, 1, NULL);
  kiv_settop(L, 1);
  if (kivL_loadfile(L, fname) != KIV_OK) return kiv_error(L);
  kiv_callk(L, 0, KIV_ALL_RESULTS, 0, dofilecont);
  return dofilecont(L);
}

int kivB_assert(kiv_State *L) {
  if (!kiv_toboolean(L, 1))
    return kivL_error(L, "%s", kivL_optstring(L, 2, "assertion failed!"));
  return kiv_gettop(L);
}

int kivB_select(kiv_State *L) {
  int n = kiv_gettop(L);
  // Only the first character is tested. n counts the selector itself, hence n - 1.
  if (kiv_type(L, 1) == KIV_TYPE_STRING && *kiv_tostring(L, 1) == '#') {
    kiv_pushinteger(L, n - 1);
    return 1;
  }
  int i = kivL_checkint(L, 1);
  // With select(-1, a, b), n is 3 and i becomes 2, so one value, b, is returned. An index past the
  // end is cut to n and returns nothing; -3 here becomes 0 and is refused.
  if (i < 0)
    i = n + i;
  else if (i > n)
    i = n;
  kivL_argcheck(L, 1 <= i, 1, "index out of range");
  return n - i;
}

static int finishpcall(kiv_State *L, int status) {
  if (!kiv_checkstack(L, 1)) { /* no room for the status */
    // Discarding the results makes room for the two values pushed next.
    kiv_settop(L, 0);
    kiv_pushboolean(L, 0);
    kiv_pushstring(L, "stack overflow");
    return 2;
  }
  kiv_pushboolean(L, status);
  // Slot 1 was set aside by the caller, so the status lands before the results without shifting
  // them.
  kiv_replace(L, 1);
  return kiv_gettop(L);
}

/* resumed after a yield inside the protected call */
static int pcallcont(kiv_State *L) {
  int status = kiv_getctx(L, NULL);
  // After a yield, success is reported as KIV_YIELD instead of KIV_OK.
  return finishpcall(L, status == KIV_YIELD);
}

int kivB_pcall(kiv_State *L) {
  kivL_checkany(L, 1);
  kiv_pushnil(L);
  kiv_insert(L, 1); /* slot for the status */
  // The status slot and the function are not arguments: pcall(f, a) has 3 slots here and passes 1.
  int status = kiv_pcallk(L, kiv_gettop(L) - 2, KIV_ALL_RESULTS, 0, 0, pcallcont);
  return finishpcall(L, status == KIV_OK);
}

int kivB_xpcall(kiv_State *L) {
  int n = kiv_gettop(L);
  kivL_argcheck(L, n >= 2, 2, "value expected");
  kiv_pushvalue(L, 1); /* function */
  kiv_copy(L, 2, 1);   /* handler to slot 1 */
  kiv_replace(L, 2);   /* function to slot 2 */
  // xpcall(f, h, a) is now h, f, a: handler at index 1, one argument. finishpcall later overwrites
  // the handler with the status.
  int status = kiv_pcallk(L, n - 2, KIV_ALL_RESULTS, 1, 0, pcallcont);
  return finishpcall(L, status == KIV_OK);
}

int kivB_tostring(kiv_State *L) {
  kivL_checkany(L, 1);
  kivL_tolstring(L, 1, NULL);
  return 1;
}

static const kivL_Reg base_funcs[] = {
    {"assert", kivB_assert},
    {"collectgarbage", kivB_collectgarbage},
    {"dofile", kivB_dofile},
    {"error", kivB_error},
    {"getmetatable", kivB_getmetatable},
    {"ipairs", kivB_ipairs},
    {"loadfile", kivB_loadfile},
    {"load", kivB_load},
    {"next", kivB_next},
    {"pairs", kivB_pairs},
    {"pcall", kivB_pcall},
    {"print", kivB_print},
    {"rawequal", kivB_rawequal},
    {"rawlen", kivB_rawlen},
    {"rawget", kivB_rawget},
    {"rawset", kivB_rawset},
    {"select", kivB_select},
    {"setmetatable", kivB_setmetatable},
    {"tonumber", kivB_tonumber},
    {"tostring", kivB_tostring},
    {"type", kivB_type},
    {"xpcall", kivB_xpcall},
    {NULL, NULL},
};

int kivopen_base(kiv_State *L) {
  kiv_pushglobaltable(L);
  // The copy is consumed by kiv_setfield, making _G refer to the table that holds it, while the
  // original stays as the target for the functions and as the result.
  kiv_pushvalue(L, -1);
  kiv_setfield(L, -2, "_G");
  kivL_setfuncs(L, base_funcs, 0);
  kiv_pushliteral(L, KIV_VERSION);
  kiv_setfield(L, -2, "_VERSION");
  return 1;
}
