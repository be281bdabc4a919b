// The auxiliary library: argument errors and their naming, positions,
// tracebacks and their elision, buffers across the inline boundary,
// references and the free list, chunk loading from files, conversions,
// registration and the panic function.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "kivapi.h"
#include "kivaux.h"

namespace {

// Owns one interpreter and closes it however the test ends. No libraries are opened here; tests
// whose Kiv code needs error or setmetatable call kivL_openlibs themselves.
struct AuxState {
  kiv_State *L;
  AuxState() : L(kivL_newstate()) {}
  ~AuxState() { kiv_close(L); }
};

// Copies by length, so zero bytes survive and the result outlives a later pop. A number in the
// slot is turned into a string. The marker text makes a comparison fail readably where null could
// not become a std::string.
std::string str_at(kiv_State *L, int idx) {
  size_t len = 0;
  const char *s = kiv_tolstring(L, idx, &len);
  return s ? std::string(s, len) : std::string("<not a string>");
}

// Loads 'code' under the chunk name "=t", calls it protected and returns
// the error message, or "" when it ran without error. The stack is restored.
std::string run(kiv_State *L, const char *code) {
  int top = kiv_gettop(L);
  int status = kivL_loadbuffer(L, code, strlen(code), "=t");
  // A failed load skips the call and keeps its status, so syntax and run errors are reported the
  // same way.
  if (status == KIV_OK) status = kiv_pcall(L, 0, 0, 0);
  // The message must be copied before kiv_settop removes it from the stack.
  std::string msg = status == KIV_OK ? "" : str_at(L, -1);
  kiv_settop(L, top);
  return msg;
}

// Like the other chk_ functions, wraps one argument check so that Kiv code can provoke its
// message. The number given to the check counts the C arguments, so in a method call self is 1.
int chk_int(kiv_State *L) {
  kiv_pushinteger(L, kivL_checkinteger(L, 1));
  return 1;
}
int chk_num2(kiv_State *L) {
  kivL_checknumber(L, 2);
  return 0;
}
// Tells nil from a missing argument: chk_any(nil) passes and chk_any() does not.
int chk_any(kiv_State *L) {
  kivL_checkany(L, 1);
  return 0;
}
// A nil argument selects the default "two". The null entry ends the list and has to stay last.
int chk_opt(kiv_State *L) {
  static const char *const opts[] = {"one", "two", nullptr};
  kiv_pushinteger(L, kivL_checkoption(L, 1, "two", opts));
  return 1;
}
int chk_udata(kiv_State *L) {
  kivL_checkudata(L, 1, "AuxType");
  return 0;
}
int chk_str(kiv_State *L) {
  kivL_checkstring(L, 1);
  return 0;
}

void register_checks(kiv_State *L) {
  kiv_register(L, "chk_int", chk_int);
  kiv_register(L, "chk_num2", chk_num2);
  kiv_register(L, "chk_any", chk_any);
  kiv_register(L, "chk_opt", chk_opt);
  kiv_register(L, "chk_udata", chk_udata);
  // chk_str is reachable only as mylib.f, so a message can name it only through that field.
  kiv_newtable(L);
  kiv_pushcfunction(L, chk_str);
  kiv_setfield(L, -2, "f");
  kiv_setglobal(L, "mylib");
}

TEST(AuxArgErrors, MessagesNameTheFunctionAndCountMethodSelf) {
  AuxState s;
  register_checks(s.L);
  // An empty msg means the call must succeed: '10' converts to a number and 12 to a string. In
  // o:m('a') the checked argument 2 is reported as #1, since self is not counted, and a failing
  // argument 1 becomes a bad self.
  struct Case {
    const char *code, *msg;
  } cases[] = {
      {"chk_int('x')", "t:1: bad argument #1 to 'chk_int' (number expected, got string)"},
      {"chk_int()", "t:1: bad argument #1 to 'chk_int' (number expected, got no value)"},
      {"chk_int('10')", ""},
      {"chk_num2(1, {})", "t:1: bad argument #2 to 'chk_num2' (number expected, got table)"},
      {"local o = {m = chk_num2}\no:m('a')",
       "t:2: bad argument #1 to 'm' (number expected, got string)"},
      {"local o = {m = chk_int}; o:m()",
       "t:1: calling 'm' on bad self (number expected, got table)"},
      {"chk_opt('zz')", "t:1: bad argument #1 to 'chk_opt' (invalid option 'zz')"},
      {"chk_opt(nil) chk_opt('one')", ""},
      {"chk_any()", "t:1: bad argument #1 to 'chk_any' (value expected)"},
      {"chk_any(nil)", ""},
      {"chk_udata(1)", "t:1: bad argument #1 to 'chk_udata' (AuxType expected, got number)"},
      {"mylib.f({})", "t:1: bad argument #1 to 'f' (string expected, got table)"},
      {"mylib.f(12)", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(run(s.L, c.code), c.msg) << c.code;
}

TEST(AuxArgErrors, FunctionsCalledFromTheHostAreNamedThroughTheGlobals) {
  AuxState s;
  register_checks(s.L);
  // With the host as caller there is no source line, so the messages have no "t:1:" in front, and
  // a function found in a library table gets the dotted name mylib.f.
  struct Case {
    const char *global, *field, *msg;
  } cases[] = {
      {"chk_int", nullptr, "bad argument #1 to 'chk_int' (number expected, got boolean)"},
      {"mylib", "f", "bad argument #1 to 'mylib.f' (string expected, got boolean)"},
  };
  for (const Case &c : cases) {
    kiv_getglobal(s.L, c.global);
    if (c.field) {
      kiv_getfield(s.L, -1, c.field);
      // Takes the library table out from under the function, so the pop at the end of the round
      // leaves the stack empty.
      kiv_remove(s.L, -2);
    }
    // A boolean passes neither the number nor the string check, so one argument makes both
    // functions fail.
    kiv_pushboolean(s.L, 1);
    ASSERT_EQ(kiv_pcall(s.L, 1, 0, 0), KIV_ERR_RUN);
    EXPECT_EQ(str_at(s.L, -1), c.msg);
    kiv_pop(s.L, 1);
  }
  // found nowhere: "?"
  kiv_pushcfunction(s.L, [](kiv_State *L) {
    kivL_checkstring(L, 1);
    return 0;
  });
  kiv_pushboolean(s.L, 0);
  ASSERT_EQ(kiv_pcall(s.L, 1, 0, 0), KIV_ERR_RUN);
  EXPECT_EQ(str_at(s.L, -1), "bad argument #1 to '?' (string expected, got boolean)");
}

// The globals hold themselves as _G; a global function is named by its
// global name in every state, whatever order the hash seed gives the fields.
TEST(AuxArgErrors, GlobalFunctionsAreNotNamedThroughG) {
  for (int i = 0; i < 40; i++) {
    kiv_State *L = kivL_newstate();
    kivL_openlibs(L);
    for (const char *name : {"ipairs", "load", "setmetatable", "rawlen"}) {
      kiv_getglobal(L, name);
      ASSERT_EQ(kiv_pcall(L, 0, 0, 0), KIV_ERR_RUN);
      // With position 0, rfind matches only at the start, so this is a prefix test; the text after
      // the bracket differs between functions. A name such as '_G.ipairs' would not match.
      EXPECT_EQ(str_at(L, -1).rfind(std::string("bad argument #1 to '") + name + "' (", 0), 0u)
          << str_at(L, -1);
      kiv_pop(L, 1);
    }
    kiv_close(L);
  }
}

// Runs without arguments, so each default is used. The values are read before anything is pushed,
// because pushed values would fill slots 1 and 2 and then be read as arguments.
int opt_probe(kiv_State *L) {
  size_t len1 = 99, len2 = 99;
  const char *p1 = kivL_optlstring(L, 1, nullptr, &len1);
  const char *p2 = kivL_optlstring(L, 1, "dflt", &len2);
  kiv_Integer i = kivL_optinteger(L, 2, -7);
  kiv_Number n = kivL_optnumber(L, 2, 2.5);
  kiv_Unsigned u = kivL_optunsigned(L, 2, 9);
  kiv_pushboolean(L, p1 == nullptr && len1 == 0);
  kiv_pushboolean(L, strcmp(p2, "dflt") == 0 && len2 == 4);
  kiv_pushinteger(L, i);
  kiv_pushnumber(L, n);
  kiv_pushunsigned(L, u);
  return 5;
}

int where_probe(kiv_State *L) {
  kivL_where(L, 0);  // a C function: no position
  kivL_where(L, 1);  // its caller
  return 2;
}

TEST(AuxChecks, OptionalArgumentsAndPositions) {
  AuxState s;
  kiv_pushcfunction(s.L, opt_probe);
  ASSERT_EQ(kiv_pcall(s.L, 0, 5, 0), KIV_OK) << str_at(s.L, -1);
  EXPECT_TRUE(kiv_toboolean(s.L, -5));
  EXPECT_TRUE(kiv_toboolean(s.L, -4));
  EXPECT_EQ(kiv_tonumber(s.L, -3), -7);
  EXPECT_EQ(kiv_tonumber(s.L, -2), 2.5);
  EXPECT_EQ(kiv_tonumber(s.L, -1), 9);
  kiv_settop(s.L, 0);

  kiv_register(s.L, "where_probe", where_probe);
  const char *code = "local a, b = where_probe()\n\nreturn a, b";
  ASSERT_EQ(kivL_loadbuffer(s.L, code, strlen(code), "=w"), KIV_OK);
  ASSERT_EQ(kiv_pcall(s.L, 0, 2, 0), KIV_OK);
  EXPECT_EQ(str_at(s.L, 1), "");
  EXPECT_EQ(str_at(s.L, 2), "w:1: ");
  kiv_settop(s.L, 0);

  // a string that converts is a number; a number is a string
  kiv_pushstring(s.L, "10");
  kiv_pushnumber(s.L, 3.5);
  // These checks work on the base stack of the host, where slots stand in for arguments. They run
  // unprotected, so they must succeed.
  EXPECT_EQ(kivL_checkinteger(s.L, 1), 10);
  EXPECT_STREQ(kivL_checkstring(s.L, 2), "3.5");
  EXPECT_EQ(kiv_type(s.L, 2), KIV_TYPE_STRING);
}

TEST(AuxBuffers, InlineUpTo1024BytesThenABoxOnTheStack) {
  AuxState s;
  kiv_State *L = s.L;
  kivL_Buffer b;
  kivL_buffinit(L, &b);
  int top = kiv_gettop(L);
  // Fills the inline storage exactly. The last letter is 'a' + 1023 % 26 = 'a' + 9 = 'j', which
  // the check of the finished text relies on.
  for (int i = 0; i < KIVL_BUFFER_SIZE; i++) kivL_addchar(&b, static_cast<char>('a' + i % 26));
  EXPECT_EQ(b.data, b.inline_storage);
  EXPECT_EQ(b.length, 1024u);
  EXPECT_EQ(kiv_gettop(L), top);
  // Byte 1025 does not fit, so the content moves into a userdata on the stack with twice the
  // capacity. From now on stack use between buffer calls has to be balanced.
  kivL_addchar(&b, '!');
  EXPECT_NE(b.data, b.inline_storage);
  EXPECT_EQ(b.capacity, 2048u);
  EXPECT_EQ(kiv_gettop(L), top + 1);
  EXPECT_EQ(kiv_type(L, -1), KIV_TYPE_USERDATA);

  // doubling not enough: exactly length + n
  kivL_prepbuffsize(&b, 5000);
  EXPECT_EQ(b.capacity, 1025u + 5000u);
  EXPECT_EQ(kiv_gettop(L), top + 1);  // the old box was replaced

  // a value added while boxed goes below the box and is consumed
  kiv_pushinteger(L, 42);
  kivL_addvalue(&b);
  EXPECT_EQ(kiv_gettop(L), top + 1);
  kivL_addstring(&b, "xyz");
  // The finished string takes the place of the box, so the height does not change.
  kivL_pushresult(&b);
  EXPECT_EQ(kiv_gettop(L), top + 1);
  std::string r = str_at(L, -1);
  // 1024 letters, the '!', the two digits of 42 and "xyz" make 1030. The 5000 prepared bytes add
  // nothing, since no length was added for them.
  ASSERT_EQ(r.size(), 1024u + 1 + 2 + 3);
  EXPECT_EQ(r.substr(0, 3), "abc");
  EXPECT_EQ(r.substr(1023), "j!42xyz");
  kiv_pop(L, 1);

  // unboxed: addvalue pops the value, pushresultsize counts prepared bytes
  kivL_Buffer c;
  char *p = kivL_buffinitsize(L, &c, 3);
  memcpy(p, "abc", 3);
  // An unboxed buffer keeps nothing on the stack, so this extra value may stay there and ends up
  // below the result.
  kiv_pushstring(L, "-");
  kivL_addlength(&c, 0);
  kivL_pushresultsize(&c, 3);
  EXPECT_EQ(str_at(L, -1), "abc");
  EXPECT_EQ(str_at(L, -2), "-");
  kiv_settop(L, top);
  kivL_buffinit(L, &c);
  kiv_pushstring(L, "v");
  kivL_addvalue(&c);
  EXPECT_EQ(kiv_gettop(L), top);
  kivL_pushresult(&c);
  EXPECT_EQ(str_at(L, -1), "v");
}

int too_large(kiv_State *L) {
  kivL_Buffer b;
  kivL_buffinit(L, &b);
  kivL_addstring(&b, "0123456789");
  // With ten bytes stored, 10 + (SIZE_MAX - 5) wraps around to 4, which would seem to fit. The
  // growth has to notice this and raise, so the return is not reached.
  kivL_prepbuffsize(&b, SIZE_MAX - 5);  // length + n wraps around
  return 0;
}

TEST(AuxBuffers, GrowthBeyondASizeIsAnError) {
  AuxState s;
  kiv_pushcfunction(s.L, too_large);
  ASSERT_EQ(kiv_pcall(s.L, 0, 0, 0), KIV_ERR_RUN);
  EXPECT_EQ(str_at(s.L, -1), "buffer too large");
}

TEST(AuxReferences, FreeListReusesTheLastReleasedSlotFirst) {
  AuxState s;
  kiv_State *L = s.L;
  kiv_newtable(L);
  int t = kiv_gettop(L);
  for (int i = 1; i <= 5; i++) {
    kiv_pushinteger(L, i * 10);
    EXPECT_EQ(kivL_ref(L, t), i);
  }
  // A table cannot store nil, so it gets the shared KIV_NIL_REF and uses up no slot, but it is
  // popped like any other value.
  kiv_pushnil(L);
  EXPECT_EQ(kivL_ref(L, t), KIV_NIL_REF);
  EXPECT_EQ(kiv_gettop(L), t);
  // Slots 3 and 5 are freed in this order, so the next references are 5, then 3, and only then the
  // new slot 6.
  kivL_unref(L, t, 3);
  kivL_unref(L, t, 5);
  kivL_unref(L, t, KIV_NIL_REF);  // ignored
  kivL_unref(L, t, KIV_NOREF);    // ignored
  kiv_pushstring(L, "five");
  EXPECT_EQ(kivL_ref(L, -2), 5);  // a relative table index works too
  kiv_pushstring(L, "three");
  EXPECT_EQ(kivL_ref(L, t), 3);
  kiv_pushstring(L, "six");
  EXPECT_EQ(kivL_ref(L, t), 6);
  // Entry 0 is a filler so that the reference is the array index; the loop starts at 1. The
  // numbers compare as text because str_at converts them.
  const char *want[] = {nullptr, "10", "20", "three", "40", "five", "six"};
  for (int i = 1; i <= 6; i++) {
    kiv_rawgeti(L, t, i);
    EXPECT_EQ(str_at(L, -1), want[i]) << i;
    kiv_pop(L, 1);
  }
  EXPECT_EQ(kiv_gettop(L), t);
}

// Lets Kiv code ask for a traceback of its own thread. Without arguments it starts at level 1, its
// caller, and has no message.
int tb(kiv_State *L) {
  int level = static_cast<int>(kivL_optinteger(L, 1, 1));
  const char *msg = kivL_optstring(L, 2, nullptr);
  kivL_traceback(L, L, msg, level);
  return 1;
}

std::string traceback_at_depth(kiv_State *L, int n, int level) {
  char code[200];
  // The parentheses around tb(...) and r(n - 1) keep these from being tail calls. A tail call
  // would give up its frame, and the level counts in the test would no longer hold.
  snprintf(code, sizeof code,
           "local function r(n) if n == 0 then return (tb(%d)) end return (r(n - 1)) end\n"
           "local v = r(%d) return v",
           level, n);
  EXPECT_EQ(kivL_loadbuffer(L, code, strlen(code), "=t"), KIV_OK);
  EXPECT_EQ(kiv_pcall(L, 0, 1, 0), KIV_OK);
  std::string r = str_at(L, -1);
  kiv_pop(L, 1);
  return r;
}

// Splits at newlines and drops them; the text after the last newline is an entry too, so n
// newlines give n + 1 lines.
std::vector<std::string> lines(const std::string &s) {
  std::vector<std::string> out;
  size_t start = 0, nl;
  while ((nl = s.find('\n', start)) != std::string::npos) {
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  out.push_back(s.substr(start));
  return out;
}

TEST(AuxTraceback, LevelsAreElidedOnlyBeyond22) {
  AuxState s;
  kiv_register(s.L, "tb", tb);
  // levels: 1 is r(0), n + 1 is r(n), n + 2 the main chunk
  std::vector<std::string> full = lines(traceback_at_depth(s.L, 20, 1));  // deepest 22
  // Depth 20 gives 21 frames of r and the main chunk, 22 levels, which with the heading make 23
  // lines.
  ASSERT_EQ(full.size(), 23u);
  EXPECT_EQ(full[0], "stack traceback:");
  EXPECT_EQ(full[1], "\tt:1: in function 'r'");
  EXPECT_EQ(full[22], "\tt:2: in main chunk");
  for (const std::string &l : full) EXPECT_NE(l, "\t...");

  std::vector<std::string> cut = lines(traceback_at_depth(s.L, 21, 1));  // deepest 23
  // One level more, and the first 10 and last 11 are kept while levels 11 and 12 give way to the
  // "..." line. The line count is again 23, so the entries must be checked as well.
  ASSERT_EQ(cut.size(), 1u + 10 + 1 + 11);
  EXPECT_EQ(cut[10], "\tt:1: in function 'r'");  // level 10
  EXPECT_EQ(cut[11], "\t...");
  EXPECT_EQ(cut[12], "\tt:1: in function 'r'");  // level 13
  EXPECT_EQ(cut[22], "\tt:2: in main chunk");     // level 23

  // started beyond the head: never an ellipsis
  std::vector<std::string> late = lines(traceback_at_depth(s.L, 40, 12));
  // Depth 40 has 42 levels. From level 12 on that is 31, more than 22, and still each one is
  // printed.
  ASSERT_EQ(late.size(), 1u + (42 - 12 + 1));
  for (const std::string &l : late) EXPECT_NE(l, "\t...");

  // level 0 is tb itself, named through the globals; a message comes first
  kiv_getglobal(s.L, "tb");
  kiv_pushinteger(s.L, 0);
  kiv_pushstring(s.L, "message");
  ASSERT_EQ(kiv_pcall(s.L, 2, 1, 0), KIV_OK);
  EXPECT_EQ(str_at(s.L, -1), "message\nstack traceback:\n\t[C]: in function 'tb'");
}

// Suspends its coroutine with no values, which leaves a live call stack to inspect from outside.
int yielder(kiv_State *L) {
  return kiv_yield(L, 0);
}

TEST(AuxTraceback, OfAnotherThread) {
  AuxState s;
  kiv_register(s.L, "y", yielder);
  kiv_State *co = kiv_newthread(s.L);
  const char *code = "local function inner() y() end\ninner()";
  ASSERT_EQ(kivL_loadbuffer(co, code, strlen(code), "=c"), KIV_OK);
  ASSERT_EQ(kiv_resume(co, s.L, 0), KIV_YIELD);
  // The first state receives the text and the second is the one examined. Level 0 is y, which is
  // still active because co is suspended, not finished.
  kivL_traceback(s.L, co, nullptr, 0);
  EXPECT_EQ(str_at(s.L, -1),
            "stack traceback:\n\t[C]: in function 'y'\n\tc:1: in function 'inner'\n"
            "\tc:2: in main chunk");
}

struct TempDir {
  char path[64];
  TempDir() {
    // mkdtemp replaces the six X in place, so the template has to be in a writable array.
    strcpy(path, "/tmp/kivauxXXXXXX");
    EXPECT_NE(mkdtemp(path), nullptr);
  }
  ~TempDir() {
    std::string cmd = std::string("rm -rf ") + path;
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  std::string write(const char *name, const std::string &bytes) {
    std::string full = std::string(path) + "/" + name;
    // Binary mode and the explicit size write the bytes as given, zeros included, which a dumped
    // chunk needs.
    FILE *f = fopen(full.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return full;
  }
};

// Appends to what the string already holds, so a '#' line put in first stays in front of the
// dumped chunk.
int collect_bytes(kiv_State *L, const void *p, size_t sz, void *ud) {
  (void)L;
  static_cast<std::string *>(ud)->append(static_cast<const char *>(p), sz);
  return 0;
}

TEST(AuxLoadFile, PrefixesAreSkippedAndLinesStayRight) {
  AuxState s;
  kiv_State *L = s.L;
  kivL_openlibs(L);
  TempDir dir;
  struct Case {
    const char *name;
    std::string bytes;
    int status;
    const char *msg_tail;  // the message after "<path>"
  } cases[] = {
      {"hash.kiv", "#!/usr/bin/kiv\nerror('two')", KIV_ERR_RUN, ":2: two"},
      {"bom.kiv", "\xEF\xBB\xBF# comment\n\nerror('three')", KIV_ERR_RUN, ":3: three"},
      {"bomonly.kiv", "\xEF\xBB\xBF" "error('one')", KIV_ERR_RUN, ":1: one"},
      {"partial.kiv", "\xEF\xBBx = 1", KIV_ERR_SYNTAX, nullptr},
      {"empty.kiv", "", KIV_OK, nullptr},
      {"hashonly.kiv", "#!kiv", KIV_OK, nullptr},
  };
  for (const Case &c : cases) {
    std::string path = dir.write(c.name, c.bytes);
    int status = kivL_loadfile(L, path.c_str());
    if (status == KIV_OK) status = kiv_pcall(L, 0, 0, 0);
    EXPECT_EQ(status, c.status) << c.name;
    if (c.msg_tail) {
      EXPECT_EQ(str_at(L, -1), path + c.msg_tail) << c.name;
    }
    kiv_settop(L, 0);
  }

  // a binary chunk behind a '#' line
  const char *src = "return 'from binary', ...";
  ASSERT_EQ(kivL_loadstring(L, src), KIV_OK);
  std::string bin = "#!/usr/bin/kiv\n";
  ASSERT_EQ(kiv_dump(L, collect_bytes, &bin), 0);
  kiv_settop(L, 0);
  std::string path = dir.write("bin.out", bin);
  ASSERT_EQ(kivL_loadfilex(L, path.c_str(), "b"), KIV_OK);
  kiv_pushstring(L, "arg");
  ASSERT_EQ(kiv_pcall(L, 1, 2, 0), KIV_OK);
  EXPECT_EQ(str_at(L, 1), "from binary");
  EXPECT_EQ(str_at(L, 2), "arg");
  kiv_settop(L, 0);
  // The same file is refused as text, so the mode is checked against what follows the '#' line.
  EXPECT_EQ(kivL_loadfilex(L, path.c_str(), "t"), KIV_ERR_SYNTAX);
  kiv_settop(L, 0);

  // errors are results: the chunk name slot is gone, the message remains
  std::string missing = std::string(dir.path) + "/nosuch.kiv";
  // The 1 is a sentinel: after the failed load the stack must hold just this value and the
  // message.
  kiv_pushinteger(L, 1);
  EXPECT_EQ(kivL_loadfile(L, missing.c_str()), KIV_ERR_FILE);
  EXPECT_EQ(kiv_gettop(L), 2);
  EXPECT_EQ(str_at(L, -1), "cannot open " + missing + ": " + strerror(ENOENT));
  EXPECT_EQ(kiv_tonumber(L, 1), 1);
  kiv_settop(L, 0);
  // Opening the directory has to succeed and the first read fail, hence "cannot read" where the
  // missing file gave "cannot open".
  EXPECT_EQ(kivL_loadfile(L, dir.path), KIV_ERR_FILE);  // a directory cannot be read
  EXPECT_EQ(str_at(L, -1).substr(0, 11), "cannot read");
}

TEST(AuxLoad, StringsAreNamedByTheirText) {
  AuxState s;
  kivL_openlibs(s.L);
  ASSERT_EQ(kivL_loadstring(s.L, "error('x')"), KIV_OK);
  ASSERT_EQ(kiv_pcall(s.L, 0, 0, 0), KIV_ERR_RUN);
  EXPECT_EQ(str_at(s.L, -1), "[string \"error('x')\"]:1: x");
  kiv_settop(s.L, 0);
  ASSERT_EQ(kivL_loadbufferx(s.L, "", 0, "=empty", "t"), KIV_OK);
  ASSERT_EQ(kiv_pcall(s.L, 0, 0, 0), KIV_OK);
  ASSERT_EQ(kivL_loadbufferx(s.L, "return 1", 8, "=m", "b"), KIV_ERR_SYNTAX);
  EXPECT_EQ(str_at(s.L, -1), "attempt to load a text chunk (mode is 'b')");
}

TEST(AuxConversions, TolstringOfEveryKind) {
  AuxState s;
  kiv_State *L = s.L;
  kivL_openlibs(L);
  kiv_pushnil(L);
  kiv_pushboolean(L, 0);
  kiv_pushnumber(L, 12.5);
  kiv_pushstring(L, "str");
  kiv_newtable(L);
  struct Case {
    int idx;
    const char *want;
  } cases[] = {{1, "nil"}, {2, "false"}, {3, "12.5"}, {4, "str"}};
  for (const Case &c : cases) {
    // Pushes a new string and leaves the slot of the value alone, unlike kiv_tolstring. The pop
    // keeps the table in slot 5.
    EXPECT_STREQ(kivL_tolstring(L, c.idx, nullptr), c.want);
    kiv_pop(L, 1);
  }
  size_t len;
  std::string t = kivL_tolstring(L, 5, &len);
  EXPECT_EQ(t.substr(0, 7), "table: ");
  EXPECT_EQ(len, t.size());
  EXPECT_EQ(kiv_type(L, 3), KIV_TYPE_NUMBER);  // the original is untouched
  kiv_settop(L, 5);

  // __tostring: its result unchanged; not a string gives NULL
  const char *code = "return setmetatable({}, {__tostring = function() return 'mine' end}),"
                     "setmetatable({}, {__tostring = function() return {} end}),"
                     "setmetatable({}, {__len = function() return 'x' end})";
  ASSERT_EQ(kivL_loadstring(L, code), KIV_OK);
  // The results land in slots 6 to 8: a __tostring giving a string, a __tostring giving a table,
  // and a __len giving a string.
  ASSERT_EQ(kiv_pcall(L, 0, 3, 0), KIV_OK);
  EXPECT_STREQ(kivL_tolstring(L, 6, nullptr), "mine");
  EXPECT_EQ(kivL_tolstring(L, 7, nullptr), nullptr);
  EXPECT_EQ(kiv_type(L, -1), KIV_TYPE_TABLE);
  kiv_settop(L, 8);
  // The nil in slot 1 has no metatable and that of slot 6 has no __index. Both calls return 0 and
  // push nothing, so the height stays 8.
  EXPECT_EQ(kivL_callmeta(L, 1, "__tostring"), 0);
  EXPECT_EQ(kivL_getmetafield(L, 6, "__index"), 0);
  EXPECT_EQ(kiv_gettop(L), 8);

  kiv_newtable(L);
  kiv_pushinteger(L, 1);
  kiv_rawseti(L, -2, 1);
  EXPECT_EQ(kivL_len(L, -1), 1);
  kiv_pushvalue(L, 8);
  // kivL_len raises for slot 8, whose __len returns 'x', so it runs inside a protected call. The
  // function is pushed after its argument and has to be moved below it.
  kiv_pushcfunction(L, [](kiv_State *L1) { return kivL_len(L1, 1); });
  kiv_insert(L, -2);
  ASSERT_EQ(kiv_pcall(L, 1, 0, 0), KIV_ERR_RUN);
  EXPECT_EQ(str_at(L, -1), "object length is not a number");

  // The pattern is plain text, so "." matches only a dot. Matching goes left to right without
  // overlap: in "aaa" the first two letters become "b" and the last is copied, giving "ba".
  EXPECT_STREQ(kivL_gsub(L, "a.b.c", ".", "::"), "a::b::c");
  EXPECT_STREQ(kivL_gsub(L, "aaa", "aa", "b"), "ba");
}

TEST(AuxUdata, OnlyFullUserdataWithTheNamedMetatablePass) {
  AuxState s;
  kiv_State *L = s.L;
  // The result 1 means created and 0 means found; the metatable is pushed in both cases, so the
  // two top values are the same table.
  EXPECT_EQ(kivL_newmetatable(L, "AuxType"), 1);
  EXPECT_EQ(kivL_newmetatable(L, "AuxType"), 0);
  EXPECT_TRUE(kiv_rawequal(L, -1, -2));
  kiv_settop(L, 0);
  void *block = kiv_newuserdata(L, 8);
  kivL_setmetatable(L, "AuxType");
  EXPECT_EQ(kivL_testudata(L, 1, "AuxType"), block);
  EXPECT_EQ(kivL_testudata(L, 1, "Other"), nullptr);
  kiv_newuserdata(L, 8);  // no metatable
  EXPECT_EQ(kivL_testudata(L, 2, "AuxType"), nullptr);
  // light userdata share one metatable; even the right one must not pass
  static int dummy;
  kiv_pushlightuserdata(L, &dummy);
  kivL_getmetatable(L, "AuxType");
  kiv_setmetatable(L, -2);
  EXPECT_EQ(kivL_testudata(L, 3, "AuxType"), nullptr);
  EXPECT_EQ(kiv_gettop(L), 3);
  kiv_pushnil(L);
  kiv_setmetatable(L, 3);

  kiv_register(L, "chk_udata", chk_udata);
  // run passes no arguments to the chunk, so ... is empty and the check sees no value.
  EXPECT_EQ(run(L, "chk_udata(...)"), "t:1: bad argument #1 to 'chk_udata' (AuxType expected, got no value)");
}

int upv(kiv_State *L) {
  kiv_pushvalue(L, kiv_upvalueindex(1));
  kiv_pushvalue(L, kiv_upvalueindex(2));
  return 2;
}

TEST(AuxRegistration, SetfuncsRequirefAndSubtables) {
  AuxState s;
  kiv_State *L = s.L;
  static const kivL_Reg funcs[] = {{"a", upv}, {"b", upv}, {nullptr, nullptr}};
  kiv_newtable(L);
  kiv_pushstring(L, "up1");
  kiv_pushinteger(L, 2);
  // The 2 counts the values above the table. Both functions get the two as upvalues, and the call
  // pops them, leaving only the table.
  kivL_setfuncs(L, funcs, 2);
  ASSERT_EQ(kiv_gettop(L), 1);
  ASSERT_EQ(kiv_type(L, 1), KIV_TYPE_TABLE);
  for (const char *name : {"a", "b"}) {
    kiv_getfield(L, 1, name);
    ASSERT_EQ(kiv_pcall(L, 0, 2, 0), KIV_OK);
    EXPECT_EQ(str_at(L, -2), "up1");
    EXPECT_EQ(kiv_tonumber(L, -1), 2);
    kiv_pop(L, 2);
  }
  kiv_setglobal(L, "lib");

  // Here 0 means created and 1 means found, the reverse of kivL_newmetatable.
  EXPECT_EQ(kivL_getsubtable(L, KIV_REGISTRY_INDEX, "AuxSub"), 0);
  EXPECT_EQ(kivL_getsubtable(L, KIV_REGISTRY_INDEX, "AuxSub"), 1);
  EXPECT_TRUE(kiv_rawequal(L, -1, -2));
  kiv_settop(L, 0);

  // The opener gets the module name as its argument, and its result, here a string, is the module.
  // The final 1 asks for a global as well, so the value is checked on the stack, in the loaded
  // table and as a global.
  kivL_requiref(L, "mod", [](kiv_State *L1) {
    kiv_pushstring(L1, "opened ");
    kiv_pushvalue(L1, 1);
    kiv_concat(L1, 2);
    return 1;
  }, 1);
  EXPECT_EQ(str_at(L, -1), "opened mod");
  kiv_getfield(L, KIV_REGISTRY_INDEX, KIV_LOADED_TABLE);
  kiv_getfield(L, -1, "mod");
  EXPECT_EQ(str_at(L, -1), "opened mod");
  kiv_getglobal(L, "mod");
  EXPECT_EQ(str_at(L, -1), "opened mod");
  kiv_settop(L, 0);

  kivL_checkversion(L);
  kiv_pushcfunction(L, [](kiv_State *L1) {
    // Passing 501 by hand stands in for a host built against another version.
    kivL_checkversion_(L1, 501);
    return 0;
  });
  ASSERT_EQ(kiv_pcall(L, 0, 0, 0), KIV_ERR_RUN);
  EXPECT_EQ(str_at(L, -1), "version mismatch: app. needs 501, Kiv core provides 502");
}

TEST(AuxResults, FileAndExecResults) {
  AuxState s;
  kiv_State *L = s.L;
  EXPECT_EQ(kivL_execresult(L, 0), 3);
  EXPECT_TRUE(kiv_toboolean(L, -3) && kiv_isboolean(L, -3));
  EXPECT_EQ(str_at(L, -2), "exit");
  EXPECT_EQ(kiv_tonumber(L, -1), 0);
  kiv_settop(L, 0);
  // Only status 0 counts as success, so 3 gives nil first; the code comes last, and the word
  // between them is not checked here.
  EXPECT_EQ(kivL_execresult(L, 3), 3);
  EXPECT_TRUE(kiv_isnil(L, -3));
  EXPECT_EQ(kiv_tonumber(L, -1), 3);
  kiv_settop(L, 0);
  // The message and number come from errno, so it is set directly before the call; a library call
  // in between could change it.
  errno = ENOENT;
  EXPECT_EQ(kivL_fileresult(L, 0, "f.txt"), 3);
  EXPECT_TRUE(kiv_isnil(L, 1));
  EXPECT_EQ(str_at(L, 2), std::string("f.txt: ") + strerror(ENOENT));
  EXPECT_EQ(kiv_tonumber(L, 3), ENOENT);
  kiv_settop(L, 0);
  errno = EACCES;
  // A status of -1 means the command could not be run, so the result is built from errno, with no
  // file name in front.
  EXPECT_EQ(kivL_execresult(L, -1), 3);
  EXPECT_EQ(str_at(L, 2), strerror(EACCES));
  kiv_settop(L, 0);
  EXPECT_EQ(kivL_fileresult(L, 1, nullptr), 1);
  EXPECT_TRUE(kiv_toboolean(L, 1));
}

// Room for 100 slots must be granted, so the null message is not used. KIV_MAXSTACK further slots
// cannot be, and the error puts the given text in parentheses.
int stack_probe(kiv_State *L) {
  kivL_checkstack(L, 100, nullptr);
  kivL_checkstack(L, KIV_MAXSTACK, "too big");
  return 0;
}

TEST(AuxChecks, StackOverflowMessage) {
  AuxState s;
  kiv_pushcfunction(s.L, stack_probe);
  ASSERT_EQ(kiv_pcall(s.L, 0, 0, 0), KIV_ERR_RUN);
  EXPECT_EQ(str_at(s.L, -1), "stack overflow (too big)");
}

TEST(AuxPanic, UnprotectedErrorsAreReportedThenAbort) {
  // Makes gtest start the test binary anew for the child process instead of only forking it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // No protected call surrounds kiv_error, so the panic function reports and the process ends. The
  // expected text is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(
      {
        kiv_State *L = kivL_newstate();
        kiv_pushstring(L, "boom");
        kiv_error(L);
      },
      "PANIC: unprotected error in call to Kiv API \\(boom\\)");
  // A table has no text to show, so the report gives its type instead.
  EXPECT_DEATH(
      {
        kiv_State *L = kivL_newstate();
        kiv_newtable(L);
        kiv_error(L);
      },
      "PANIC: unprotected error in call to Kiv API \\(error object is a table value\\)");
}

}  // namespace
