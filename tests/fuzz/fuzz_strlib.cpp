// Feeds the pattern functions and string.format a fuzzed subject, pattern,
// replacement and format. The input is one selector byte, two length bytes,
// then the pattern (or format) and the replacement (or argument kinds) of
// those lengths; the rest is the subject. Errors are fine; crashes,
// reads out of bounds and hangs are not.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_host.h"

struct Input {
  int op;
  const char *pat, *rep, *subj;
  size_t plen, rlen, slen;
};

static Input split(const uint8_t *data, size_t size) {
  Input in{};
  const char *p = reinterpret_cast<const char *>(data);
  size_t head = size < 3 ? size : 3;
  in.op = head > 0 ? data[0] : 0;
  in.plen = head > 1 ? data[1] : 0;
  in.rlen = head > 2 ? data[2] : 0;
  size_t left = size - head;
  if (in.plen > left) in.plen = left;
  left -= in.plen;
  if (in.rlen > left) in.rlen = left;
  left -= in.rlen;
  in.pat = p + head;
  in.rep = in.pat + in.plen;
  in.subj = in.rep + in.rlen;
  in.slen = left;
  return in;
}

// replacement function for gsub: its result kind follows the first capture
static int replacer(kiv_State *L) {
  size_t len = 0;
  const char *s = kiv_tolstring(L, 1, &len);
  switch (len % 4) {
    case 0:
      kiv_pushnil(L);
      break;
    case 1:
      kiv_pushboolean(L, 0);
      break;
    case 2:
      kiv_pushnumber(L, static_cast<kiv_Number>(len));
      break;
    default:
      kiv_pushfstring(L, "<%s>", s ? s : "?");
      break;
  }
  return 1;
}

// one argument of string.format, of the kind the byte asks for
static void pushformatarg(kiv_State *L, uint8_t c, const Input &in) {
  static const kiv_Number numbers[] = {
      0.0,       -0.0,       1.0,          -1.0,          0.5,          1e308,
      -1e308,    1e-308,     2147483647.0, -2147483648.0, 4294967296.0, 9007199254740993.0,
      1.0 / 0.0, -1.0 / 0.0, 0.0 / 0.0};
  switch (c % 5) {
    case 0:
      kiv_pushnumber(L, numbers[(c / 5) % (sizeof numbers / sizeof numbers[0])]);
      break;
    case 1:
      kiv_pushinteger(L, static_cast<kiv_Integer>(c) * 1000003 - 100000000);
      break;
    case 2:
      kiv_pushlstring(L, in.subj, in.slen);
      break;
    case 3:
      kiv_pushlstring(L, in.pat, in.plen);
      break;
    default:
      if (c & 8)
        kiv_newtable(L);
      else
        kiv_pushboolean(L, c & 16);
      break;
  }
}

static int run(kiv_State *L) {
  const Input &in = *static_cast<const Input *>(kiv_touserdata(L, 1));
  kiv_settop(L, 0);
  kiv_getglobal(L, "string");
  static const char *const names[] = {"find", "match",  "gmatch", "gsub",
                                      "gsub", "format", "find",   "format"};
  int op = in.op % 8;
  kiv_getfield(L, 1, names[op]);
  int base = kiv_gettop(L);
  if (op == 5) {
    kiv_pushlstring(L, in.pat, in.plen);
    for (size_t i = 0; i < in.rlen && i < 16; i++)
      pushformatarg(L, static_cast<uint8_t>(in.rep[i]), in);
  } else if (op == 7) {
    kiv_pushliteral(L, "%q");
    kiv_pushlstring(L, in.subj, in.slen);
  } else {
    kiv_pushlstring(L, in.subj, in.slen);
    kiv_pushlstring(L, in.pat, in.plen);
    if (op == 3) kiv_pushlstring(L, in.rep, in.rlen);
    if (op == 4) {
      if (in.op & 8) {
        kiv_pushcfunction(L, replacer);
      } else { /* a table that answers some captures */
        kiv_newtable(L);
        kiv_pushlstring(L, in.rep, in.rlen);
        kiv_setfield(L, -2, "a");
        kiv_pushinteger(L, 7);
        kiv_setfield(L, -2, "b");
        kiv_pushboolean(L, 0);
        kiv_setfield(L, -2, "c");
      }
    }
    if (op == 0 || op == 1 || op == 6) /* the init, from the replacement's first byte */
      kiv_pushinteger(L, in.rlen > 0 ? static_cast<signed char>(in.rep[0]) : 1);
    if (op == 6) kiv_pushboolean(L, 1); /* plain */
    if (op == 3 || op == 4)             /* a bound on the replacements, sometimes */
      if (in.op & 16) kiv_pushinteger(L, (in.op >> 5) - 1);
  }
  kiv_call(L, kiv_gettop(L) - base, op == 2 ? 1 : KIV_ALL_RESULTS);
  if (op == 2) { /* gmatch: walk the matches */
    for (int i = 0; i < 1000; i++) {
      kiv_pushvalue(L, -1);
      kiv_call(L, 0, 1);
      bool end = kiv_isnil(L, -1);
      kiv_pop(L, 1);
      if (end) break;
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kiv_State *L = fuzz_newstate(64 * 1024 * 1024, 100000);
  if (L == nullptr) return 0;
  Input in = split(data, size);
  kiv_pushcfunction(L, run);
  kiv_pushlightuserdata(L, &in);
  kiv_pcall(L, 1, 0, 0);
  kiv_close(L);
  return 0;
}
