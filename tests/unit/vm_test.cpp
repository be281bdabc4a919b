// The interpreter seen through the debug API: line, count and call hooks,
// stack levels, locals, function information, and instructions completed
// after a coroutine yields inside a metamethod or a hook.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kivapi.h"
#include "kivaux.h"
#include "kivlibs.h"
#include "state.h"  // prototypes, for the stripped-function case

namespace {

// Runs chunks while hooks and C functions look back into the running frames, and compares what
// they record with exact expected logs. The recorders append to the global g_log, which outlives a
// test, so it is cleared before each run that is checked against it. The yield tests suspend
// coroutines inside metamethods and hooks and check that the interrupted instruction still
// delivers its result. Two tests overwrite fields of a live prototype and must restore them before
// the state closes, because the state owns it. The struct opens the libraries at once and closes
// the state at the end of the scope.
struct State {
  kiv_State *L;
  State() : L(kivL_newstate()) { kivL_openlibs(L); }
  ~State() { kiv_close(L); }
};

// Loads 'src' under the chunk name 'name' and runs it; returns the status.
int run(kiv_State *L, const char *src, const char *name = "=test") {
  // Nothing is popped here: a load error leaves its message on the stack, and a finished call
  // leaves its whole result list for the caller to read.
  int st = kivL_loadbuffer(L, src, strlen(src), name);
  if (st != KIV_OK) return st;
  return kiv_pcall(L, 0, KIV_ALL_RESULTS, 0);
}

// Tests compare the whole vector, or its size for the count hook, so an extra or missing event
// fails as surely as a wrong one.
std::vector<std::string> g_log;

// ---------------------------------------------------------------- hooks

void line_hook(kiv_State *, kiv_Debug *ar) {
  // ASSERT only returns from the hook, not from the test. An unexpected event then adds no entry.
  ASSERT_EQ(KIV_HOOK_LINE, ar->event);
  g_log.push_back(std::to_string(ar->currentline));
}

void count_hook(kiv_State *, kiv_Debug *ar) {
  ASSERT_EQ(KIV_HOOK_COUNT, ar->event);
  g_log.push_back("c");
}

void call_hook(kiv_State *L, kiv_Debug *ar) {
  // Indexed by the event code, so the order here must follow the values of the KIV_HOOK_
  // constants.
  static const char *const names[] = {"call", "ret", "line", "count", "tail"};
  std::string e = names[ar->event];
  if (ar->event != KIV_HOOK_RET) {
    ASSERT_EQ(1, kiv_getinfo(L, "nSt", ar));
    // A function called without a name has an empty namewhat, which leaves two spaces in the
    // entry, and a null name, which is written as "-" because a null pointer cannot be appended.
    e += std::string(" ") + ar->what + " " + ar->namewhat + " " + (ar->name ? ar->name : "-") +
         " " + ar->short_src + " " + std::to_string(ar->istailcall);
  }
  g_log.push_back(e);
}

TEST(VmHooks, LineHookReportsEachNewLineAndEveryLoopPass) {
  State s;
  g_log.clear();
  kiv_sethook(s.L, line_hook, KIV_MASK_LINE, 0);
  ASSERT_EQ(KIV_OK, run(s.L,
                        "local a = 1\n"
                        "local b = 2\n"
                        "for i = 1, 3 do\n"
                        "  a = a + i\n"
                        "end\n"
                        "return a\n"));
  kiv_sethook(s.L, nullptr, 0, 0);
  std::vector<std::string> want = {"1", "2", "3", "4", "3", "4", "3", "4", "3", "6"};
  EXPECT_EQ(want, g_log);
  EXPECT_EQ(7, kiv_tonumber(s.L, -1));
}

TEST(VmHooks, CountHookFiresEveryPeriodInstructions) {
  State s;
  // 3 loads, FORPREP, 101 FORLOOPs and the final RETURN
  const char *src = "for i = 1, 100 do end";
  // The chunk runs 3 + 1 + 101 + 1 = 106 instructions. With period 7 the hook fires after 7, 14
  // and so on up to 105, which is 15 times, and the last instruction does not fill a period; 107
  // is not reached at all.
  struct Case {
    int period;
    size_t calls;
  } cases[] = {{1, 106}, {7, 106 / 7}, {106, 1}, {107, 0}};
  for (const Case &c : cases) {
    g_log.clear();
    kiv_sethook(s.L, count_hook, KIV_MASK_COUNT, c.period);
    ASSERT_EQ(KIV_OK, run(s.L, src));
    kiv_sethook(s.L, nullptr, 0, 0);
    EXPECT_EQ(c.calls, g_log.size()) << "period " << c.period;
  }
}

TEST(VmHooks, CallAndReturnEventsWithTailCalls) {
  State s;
  g_log.clear();
  kiv_sethook(s.L, call_hook, KIV_MASK_CALL | KIV_MASK_RET, 0);
  ASSERT_EQ(KIV_OK, run(s.L,
                        "local function f() return 1 end\n"
                        "local function g() return f() end\n"
                        "f()\n"
                        "g()\n",
                        "=hooks"));
  kiv_sethook(s.L, nullptr, 0, 0);
  // The main chunk is called from C and so has no name. In g, the call to f replaces g's frame: it
  // is logged as "tail" with flag 1 and without a name, and one "ret" ends both. That gives four
  // entries into functions but three returns, the last from the main chunk.
  std::vector<std::string> want = {
      "call main  - hooks 0",
      "call Kiv local f hooks 0",
      "ret",
      "call Kiv local g hooks 0",
      "tail Kiv  - hooks 1",
      "ret",
      "ret",
  };
  EXPECT_EQ(want, g_log);
}

TEST(VmHooks, SetAndGetHookState) {
  State s;
  // No chunk runs while this is set, so line_hook does not meet the count event that its assertion
  // rejects.
  kiv_sethook(s.L, line_hook, KIV_MASK_LINE | KIV_MASK_COUNT, 5);
  EXPECT_EQ(line_hook, kiv_gethook(s.L));
  EXPECT_EQ(KIV_MASK_LINE | KIV_MASK_COUNT, kiv_gethookmask(s.L));
  EXPECT_EQ(5, kiv_gethookcount(s.L));
  kiv_sethook(s.L, line_hook, 0, 3);  // mask 0 turns hooks off
  EXPECT_EQ(nullptr, kiv_gethook(s.L));
  EXPECT_EQ(0, kiv_gethookmask(s.L));
  kiv_sethook(s.L, nullptr, KIV_MASK_CALL, 0);  // so does a null hook
  EXPECT_EQ(0, kiv_gethookmask(s.L));
}

// ---------------------------------------------------- levels and locals

// inspect(mode, ...): looks at its caller and logs what it sees.
int inspect(kiv_State *L) {
  std::string mode = kiv_tostring(L, 1);
  kiv_Debug ar;
  if (mode == "levels") {
    // kiv_getstack answers 1 for a level that exists and 0 for a negative one or one past the
    // bottom of the stack.
    for (int level : {-1, 0, 1, 2, 3}) g_log.push_back(std::to_string(kiv_getstack(L, level, &ar)));
    // The probes above ended on missing levels, so ar has to be filled again before kiv_getinfo
    // can use it.
    kiv_getstack(L, 0, &ar);
    kiv_getinfo(L, "Sl", &ar);
    g_log.push_back(std::string(ar.what) + " " + std::to_string(ar.currentline));
    kiv_getstack(L, 1, &ar);
    kiv_getinfo(L, "Sl", &ar);
    g_log.push_back(std::string(ar.what) + " " + std::to_string(ar.currentline));
    return 0;
  }
  // Level 0 would be this C function; level 1 is the chunk or function that called it, whose
  // locals are wanted.
  kiv_getstack(L, 1, &ar);
  if (mode == "set") {
    kiv_pushnumber(L, 99);
    g_log.push_back(kiv_setlocal(L, &ar, 1));
    kiv_pushnumber(L, 1);
    // Index 50 names no local, so null comes back. The height logged below is 1, just the mode
    // argument, which shows that the value was removed all the same.
    const char *none = kiv_setlocal(L, &ar, 50);  // popped anyway
    g_log.push_back(none ? none : "null");
    g_log.push_back(std::to_string(kiv_gettop(L)));
    return 0;
  }
  // Negative indices count through the extra arguments, -1 being the first; positive ones count
  // locals and then unnamed temporaries.
  for (int n : {-4, -3, -2, -1, 1, 2, 3, 4}) {
    const char *name = kiv_getlocal(L, &ar, n);
    if (name == nullptr) {
      // Nothing was pushed for a missing local, so the pop at the end of the loop must be skipped.
      g_log.push_back(std::to_string(n) + " null");
      continue;
    }
    const char *v = kiv_type(L, -1) == KIV_TYPE_TABLE ? "table" : kiv_tostring(L, -1);
    g_log.push_back(std::to_string(n) + " " + name + " " + (v ? v : "?"));
    kiv_pop(L, 1);
  }
  return 0;
}

// The expected list needs eight entries, one for each index that inspect probes from -4 to 4.
struct LocalsCase {
  const char *src;
  std::vector<std::string> want;
};

TEST(VmDebug, LocalsVarargsAndTemporaries) {
  State s;
  kiv_register(s.L, "inspect", inspect);
  // In the last case t is not yet a local while its initial value is being built. Slot 2 holds the
  // unfinished table and slot 3 the copy of a waiting to be stored; slot 4 holds the function
  // being called, which is not counted as a temporary, so it reads null.
  const LocalsCase cases[] = {
      {"local a, b = 10, 'x'\ninspect('locals')",
       {"-4 null", "-3 null", "-2 null", "-1 null", "1 a 10", "2 b x", "3 null", "4 null"}},
      {"local function v(p, ...) inspect('varargs') end v(6, 7, 8, 9)",
       {"-4 null", "-3 (*vararg) 9", "-2 (*vararg) 8", "-1 (*vararg) 7", "1 p 6", "2 null",
        "3 null", "4 null"}},
      {"local a = 10 local t = {a, inspect('temps')}",
       {"-4 null", "-3 null", "-2 null", "-1 null", "1 a 10", "2 (*temporary) table",
        "3 (*temporary) 10", "4 null"}},
  };
  for (const LocalsCase &c : cases) {
    g_log.clear();
    ASSERT_EQ(KIV_OK, run(s.L, c.src)) << kiv_tostring(s.L, -1);
    EXPECT_EQ(c.want, g_log) << c.src;
  }
}

TEST(VmDebug, SetLocalAndStackLevels) {
  State s;
  kiv_register(s.L, "inspect", inspect);
  g_log.clear();
  // The new value is written into the frame of the running chunk, and the chunk's own assert then
  // reads it.
  ASSERT_EQ(KIV_OK, run(s.L, "local x = 1\ninspect('set')\nassert(x == 99)"))
      << kiv_tostring(s.L, -1);
  EXPECT_EQ((std::vector<std::string>{"x", "null", "1"}), g_log);

  g_log.clear();
  ASSERT_EQ(KIV_OK, run(s.L, "\ninspect('levels')"));
  // levels -1..3: the C function, the chunk, then nothing
  EXPECT_EQ((std::vector<std::string>{"0", "1", "1", "0", "0", "C -1", "main 2"}), g_log);
}

TEST(VmDebug, ParameterNamesOfAFunctionOnTheTop) {
  State s;
  ASSERT_EQ(KIV_OK, run(s.L, "return function(p, q) local z = 1 end"));
  // With a null record the names come from the function on the top of the stack, not from a
  // running frame. It stays there for the next calls. Only parameters count, so the local z does
  // not show up as number 3.
  EXPECT_STREQ("p", kiv_getlocal(s.L, nullptr, 1));
  EXPECT_STREQ("q", kiv_getlocal(s.L, nullptr, 2));
  EXPECT_EQ(nullptr, kiv_getlocal(s.L, nullptr, 3));
  kiv_pushcfunction(s.L, inspect);
  EXPECT_EQ(nullptr, kiv_getlocal(s.L, nullptr, 1));
}

// ------------------------------------------------------ function names

int record_name(kiv_State *L) {
  kiv_Debug ar;
  // Level 0 is this function itself; its name is derived from the instruction that called it, so
  // one function gets different names at different call sites.
  kiv_getstack(L, 0, &ar);
  kiv_getinfo(L, "n", &ar);
  g_log.push_back(std::string(ar.namewhat) + ":" + (ar.name ? ar.name : "-"));
  return 0;
}

TEST(VmDebug, NamesOfCalledFunctions) {
  State s;
  kiv_register(s.L, "rec", record_name);
  g_log.clear();
  ASSERT_EQ(KIV_OK, run(s.L,
                        "rec()\n"
                        "local t = {m = rec}\n"
                        "t.m()\n"
                        "t:m()\n"
                        "local loc = rec\n"
                        "loc()\n"
                        "local _ = setmetatable({}, {__index = rec}).x\n"
                        "local _ = setmetatable({}, {__add = rec}) + 1\n"
                        "for _ in rec do end\n"
                        "local function tail() return rec() end\n"  // a C function keeps its caller
                        "tail()\n"))
      << kiv_tostring(s.L, -1);
  // One entry per call. The iterator returns nothing, so the for loop ends after a single call. In
  // the last entry the tail call goes to a C function, so the frame of tail() is still there to
  // supply the name, unlike the Kiv tail call in the hook test.
  std::vector<std::string> want = {"global:rec",
                                   "field:m",
                                   "method:m",
                                   "local:loc",
                                   "metamethod:__index",
                                   "metamethod:__add",
                                   "for iterator:for iterator",
                                   "global:rec"};
  EXPECT_EQ(want, g_log);
}

TEST(VmDebug, InfoOfFunctionsOnTheTop) {
  State s;
  kiv_Debug ar;
  kiv_pushcfunction(s.L, inspect);
  // '>' takes the function from the top of the stack instead of a stack level.
  ASSERT_EQ(1, kiv_getinfo(s.L, ">Sul", &ar));
  EXPECT_STREQ("C", ar.what);
  EXPECT_STREQ("=[C]", ar.source);
  EXPECT_STREQ("[C]", ar.short_src);
  EXPECT_EQ(-1, ar.linedefined);
  EXPECT_EQ(-1, ar.currentline);
  EXPECT_EQ(0, ar.nups);
  EXPECT_EQ(1, ar.isvararg);
  EXPECT_EQ(0, ar.nparams);
  EXPECT_EQ(0, kiv_gettop(s.L));  // '>' popped it

  const char *src = "local x = 1\n\nreturn function(a, b, ...)\nreturn x\nend\n";
  ASSERT_EQ(KIV_OK, kivL_loadbuffer(s.L, src, strlen(src), "=info"));
  // kiv_getinfo will pop this copy; the original stays for the kiv_pcall below.
  kiv_pushvalue(s.L, -1);
  // 'L' leaves a table on the stack whose keys are the line numbers that have code.
  ASSERT_EQ(1, kiv_getinfo(s.L, ">SL", &ar));
  EXPECT_STREQ("main", ar.what);
  EXPECT_EQ(0, ar.linedefined);
  // lines with code: 1, and 5 where the closure is made and returned
  ASSERT_EQ(KIV_TYPE_TABLE, kiv_type(s.L, -1));
  for (int line = 0; line <= 6; line++) {
    kiv_rawgeti(s.L, -1, line);
    EXPECT_EQ(line == 1 || line == 5, kiv_toboolean(s.L, -1)) << line;
    kiv_pop(s.L, 1);
  }
  kiv_pop(s.L, 1);
  ASSERT_EQ(KIV_OK, kiv_pcall(s.L, 0, 1, 0));
  // 'f' pushes the function again after '>' has popped it, and the last check uses that value up.
  ASSERT_EQ(1, kiv_getinfo(s.L, ">Suf", &ar));
  EXPECT_STREQ("Kiv", ar.what);
  EXPECT_STREQ("info", ar.short_src);
  EXPECT_EQ(3, ar.linedefined);
  EXPECT_EQ(5, ar.lastlinedefined);
  EXPECT_EQ(2, ar.nparams);
  EXPECT_EQ(1, ar.isvararg);
  EXPECT_EQ(1, ar.nups);
  EXPECT_EQ(KIV_TYPE_FUNCTION, kiv_type(s.L, -1));  // 'f' pushed it back
  EXPECT_EQ(0, kiv_getinfo(s.L, ">x", &ar));        // unknown option
}

TEST(VmDebug, MessageHandlerThatIsNoFunction) {
  State s;
  // This number sits at index 1, which kiv_pcall is given as the position of its message handler.
  // When error('x') is raised, calling the number fails in turn, so the status is KIV_ERR_ERR and
  // the original message is replaced.
  kiv_pushnumber(s.L, 1);
  ASSERT_EQ(KIV_OK, kivL_loadbuffer(s.L, "error('x')", 10, "=h"));
  EXPECT_EQ(KIV_ERR_ERR, kiv_pcall(s.L, 0, 0, 1));
  EXPECT_STREQ("error in error handling", kiv_tostring(s.L, -1));
}

// ------------------------------------------------ yields and finishOp

int yield_all(kiv_State *L) { return kiv_yield(L, kiv_gettop(L)); }

TEST(VmYield, MetamethodsThatYieldFinishTheirInstruction) {
  State s;
  // The new thread stays on the stack of s.L, which keeps it from being collected while it is
  // used.
  kiv_State *co = kiv_newthread(s.L);
  kiv_register(s.L, "yield", yield_all);
  const char *src =
      "local mt = {\n"
      "  __index = function(_, k) return yield('index', k) end,\n"
      "  __add = function() return yield('add') end,\n"
      "  __lt = function() return yield('lt') end,\n"
      "  __concat = function() return yield('concat') end,\n"
      "  __eq = function() return yield('eq') end,\n"
      "}\n"
      "local t, u = setmetatable({}, mt), setmetatable({}, mt)\n"
      "local r1 = t.key\n"
      "local r2 = t + 1\n"
      "local r3 = t < u\n"
      "local r4 = t <= u\n"  // no __le: not (u < t), inverted after the resume
      "local r5 = 'a' .. 'b' .. t .. 'c'\n"
      "local r6 = t == u\n"
      "return r1, r2, r3, r4, r5, r6\n";
  ASSERT_EQ(KIV_OK, kivL_loadbuffer(co, src, strlen(src), "=co"));
  // The tag is the first value the metamethod yields. The answer pushes what that yield returns
  // inside the metamethod, and so the raw result of the suspended instruction.
  struct Step {
    const char *tag;
    void (*answer)(kiv_State *);
  } steps[] = {
      {"index", [](kiv_State *c) { kiv_pushstring(c, "IDX"); }},
      {"add", [](kiv_State *c) { kiv_pushnumber(c, 42); }},
      {"lt", [](kiv_State *c) { kiv_pushboolean(c, 1); }},
      {"lt", [](kiv_State *c) { kiv_pushboolean(c, 1); }},
      {"concat", [](kiv_State *c) { kiv_pushstring(c, "T"); }},
      {"eq", [](kiv_State *c) { kiv_pushnumber(c, 0); }},  // any true value
  };
  // The first resume starts the chunk, which takes no arguments; each later one hands over a
  // single answer.
  int nargs = 0;
  for (const Step &st : steps) {
    ASSERT_EQ(KIV_YIELD, kiv_resume(co, s.L, nargs)) << kiv_tostring(co, -1);
    ASSERT_GE(kiv_gettop(co), 1);
    EXPECT_STREQ(st.tag, kiv_tostring(co, 1));
    // The yielded values have to go first, so that the answer is the only value passed to the next
    // resume.
    kiv_settop(co, 0);
    st.answer(co);
    nargs = 1;
  }
  // This resume delivers the answer for __eq, after which the chunk runs to its end without
  // another yield.
  ASSERT_EQ(KIV_OK, kiv_resume(co, s.L, nargs)) << kiv_tostring(co, -1);
  ASSERT_EQ(6, kiv_gettop(co));
  EXPECT_STREQ("IDX", kiv_tostring(co, 1));
  EXPECT_EQ(42, kiv_tonumber(co, 2));
  EXPECT_EQ(1, kiv_toboolean(co, 3));
  // The answer to "lt" was true for u < t, so t <= u must come out as false, and as a real
  // boolean.
  ASSERT_TRUE(kiv_isboolean(co, 4));
  EXPECT_EQ(0, kiv_toboolean(co, 4));
  // Concatenation works from the right: t .. 'c' yields first and is answered with "T", and the
  // part still pending then joins 'a', 'b' and "T".
  EXPECT_STREQ("abT", kiv_tostring(co, 5));
  ASSERT_TRUE(kiv_isboolean(co, 6));
  // The answer was the number 0, which counts as true in Kiv; the comparison must turn it into the
  // boolean true.
  EXPECT_EQ(1, kiv_toboolean(co, 6));
}

void yielding_hook(kiv_State *L, kiv_Debug *ar) {
  // Logged before the yield, so if the same instruction called the hook again after the resume, a
  // second entry would show it.
  g_log.push_back(ar->event == KIV_HOOK_LINE ? std::to_string(ar->currentline) : "c");
  kiv_yield(L, 0);
}

TEST(VmYield, HooksThatYieldRunOncePerInstruction) {
  State s;
  // four instructions: LOADK, LOADK, ADD, RETURN
  const char *src = "local a = 1\nlocal b = 2\nreturn a + b\n";
  struct Case {
    int mask, count;
    std::vector<std::string> want;
  } cases[] = {
      {KIV_MASK_LINE, 0, {"1", "2", "3"}},
      {KIV_MASK_COUNT, 1, {"c", "c", "c", "c"}},
      {KIV_MASK_COUNT, 2, {"c", "c"}},  // counting restarts with the full period
  };
  for (const Case &c : cases) {
    kiv_State *co = kiv_newthread(s.L);
    ASSERT_EQ(KIV_OK, kivL_loadbuffer(co, src, strlen(src), "=hooked"));
    // The hook is set on the coroutine rather than on s.L, since the coroutine is what runs the
    // chunk.
    kiv_sethook(co, yielding_hook, c.mask, c.count);
    g_log.clear();
    // The loop gives up after 100 yields, so a hook that fires forever on one instruction fails
    // the status check instead of hanging the test.
    int st, yields = 0;
    while ((st = kiv_resume(co, s.L, 0)) == KIV_YIELD && yields < 100) yields++;
    ASSERT_EQ(KIV_OK, st) << kiv_tostring(co, -1);
    EXPECT_EQ(c.want.size(), static_cast<size_t>(yields));
    EXPECT_EQ(c.want, g_log);
    EXPECT_EQ(3, kiv_tonumber(co, -1));
    kiv_pop(s.L, 1);
  }
}

// A count hook that yields, in a coroutine that also yields through the
// library and is driven by coroutine.resume from Kiv code: the hook's
// suspensions come back into the interpreter, the library's into the
// yielding call, in any order, and every value arrives.
TEST(VmYield, HookYieldsMixWithLibraryYields) {
  State s;
  // The coroutine starts with 100 and adds 10 for each of its five own yields, giving 150. A
  // resume that brings no value came from the hook and is counted apart; its 10 must not reach the
  // sum.
  const char *src =
      "local co = coroutine.create(function(a)\n"
      "  local sum = a\n"
      "  for i = 1, 5 do sum = sum + coroutine.yield(i) end\n"
      "  return 'sum', sum\n"
      "end)\n"
      "sethook(co)\n"
      "local log, ok, v, w = {}, coroutine.resume(co, 100)\n"
      "local hooks = 0\n"
      "while coroutine.status(co) ~= 'dead' do\n"
      "  assert(ok, v)\n"
      "  if v == nil then hooks = hooks + 1 else log[#log + 1] = v end\n"
      "  ok, v, w = coroutine.resume(co, 10)\n"
      "end\n"
      "assert(ok and v == 'sum', v)\n"
      "return table.concat(log, ','), w, hooks\n";
  // A lambda without captures converts to a plain function pointer, which is what the C API takes.
  // The one inside it is the hook, installed on the coroutine passed as argument 1 with a period
  // of 7.
  kiv_register(s.L, "sethook", [](kiv_State *L) {
    kiv_sethook(
        kiv_tothread(L, 1), [](kiv_State *c, kiv_Debug *) { kiv_yield(c, 0); }, KIV_MASK_COUNT, 7);
    return 0;
  });
  ASSERT_EQ(KIV_OK, run(s.L, src)) << kiv_tostring(s.L, -1);
  EXPECT_STREQ("1,2,3,4,5", kiv_tostring(s.L, 1));
  EXPECT_EQ(150, kiv_tonumber(s.L, 2));  // the hook's resumes pass nothing to the yields
  // The exact number depends on how many instructions the loop compiles to, so only a lower bound
  // is checked.
  EXPECT_GT(kiv_tonumber(s.L, 3), 3);
}

// A function without source and line information reports "?" and line 0.
TEST(VmDebug, StrippedFunctionPosition) {
  State s;
  const char *src = "local t = nil\nreturn t.x";
  ASSERT_EQ(KIV_OK, kivL_loadbuffer(s.L, src, strlen(src), "=s"));
  kiv_pushvalue(s.L, -1);  // keeps the prototype alive until it is restored
  // top points one past the last value, so top - 1 is the copy just pushed. Both copies share one
  // prototype, and changes made through this pointer affect the call below.
  Proto *p = kclosure_value(s.L->top - 1)->proto;
  int *lines = p->line_info;
  StringObj *source = p->source;
  int nlocals = p->size_local_vars;
  p->line_info = nullptr;
  p->source = nullptr;
  // With no local names left, the message cannot mention 't' either, which is why the expected
  // text ends at "a nil value".
  p->size_local_vars = 0;
  // EXPECT keeps going on a mismatch, so the restoring lines below still run.
  EXPECT_EQ(KIV_ERR_RUN, kiv_pcall(s.L, 0, 0, 0));
  EXPECT_STREQ("?:0: attempt to index a nil value", kiv_tostring(s.L, -1));
  p->line_info = lines;
  p->source = source;
  p->size_local_vars = nlocals;
}


// Local records that claim more locals than the function has registers, or
// one in the slot of the function being called (a forged chunk), never give
// access beyond the frame's own registers.
int probe_forged(kiv_State *L) {
  kiv_Debug ar;
  kiv_getstack(L, 1, &ar);
  // 1 is the real local, 2 the slot of the function being called, and 3 and 200 lie past the two
  // registers of the frame.
  for (int n : {1, 2, 3, 200}) {
    const char *name = kiv_getlocal(L, &ar, n);
    g_log.push_back(name ? name : "null");
    if (name) kiv_pop(L, 1);
  }
  for (int n : {2, 200}) {
    // Pushed anew for each index, because kiv_setlocal takes the value off even when it returns
    // null; the final height of 0 confirms it.
    kiv_pushnumber(L, 1);
    const char *set = kiv_setlocal(L, &ar, n);
    g_log.push_back(set ? set : "null");
  }
  g_log.push_back(std::to_string(kiv_gettop(L)));
  return 0;
}

TEST(VmDebug, ForgedLocalRecordsStayInsideTheFrame) {
  State s;
  kiv_register(s.L, "probe", probe_forged);
  const char *src = "local a = 1 probe()";  // a in register 0, probe in 1
  ASSERT_EQ(KIV_OK, kivL_loadbuffer(s.L, src, strlen(src), "=forged"));
  Proto *p = kclosure_value(s.L->top - 1)->proto;
  // The probed indices rely on this layout, so the test stops here if the compiler uses another
  // number of registers.
  ASSERT_EQ(2, p->max_stack_size);
  // Each record spans the code from 0 to its end and so counts as active at the call. Its name
  // only has to be a string object that exists, and the source string serves for that.
  std::vector<LocalVarInfo> fake(250, LocalVarInfo{p->source, 0, p->size_code});
  LocalVarInfo *vars = p->local_vars;
  int nvars = p->size_local_vars;
  // The prototype now points into the vector's memory, which the state must not free, so the old
  // pointer has to be back before the state closes.
  p->local_vars = fake.data();
  p->size_local_vars = static_cast<int>(fake.size());
  g_log.clear();
  kiv_pushvalue(s.L, -1);  // keeps the prototype alive until it is restored
  EXPECT_EQ(KIV_OK, kiv_pcall(s.L, 0, 0, 0));
  p->local_vars = vars;
  p->size_local_vars = nvars;
  // Index 1 still gives a name, which reads "=forged" because the records borrow the source
  // string. The other three reads and both writes give null, and the stack ends up empty.
  EXPECT_EQ((std::vector<std::string>{"=forged", "null", "null", "null", "null", "null", "0"}),
            g_log);
}

}  // namespace
