// Limits for untrusted scripts, seen by a host through the public headers:
// the safe library set, the memory limit and the instruction limit. Every
// runaway script ends in an error the host can read, and the same state then
// runs an ordinary script.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "kivapi.h"
#include "kivaux.h"

namespace {

struct Outcome {
  int status;
  std::string result;  // the first result as text, or the error message
};

// Loads and runs a chunk of text in protected mode; leaves the stack empty.
Outcome run(kiv_State *L, const char *code) {
  Outcome r;
  r.status = kivL_loadbuffer(L, code, strlen(code), "=script");
  if (r.status == KIV_OK) r.status = kiv_pcall(L, 0, 1, 0);
  // nothing here may allocate: the memory limit may still be in force
  if (kiv_isboolean(L, -1))
    r.result = kiv_toboolean(L, -1) ? "true" : "false";
  else if (kiv_type(L, -1) == KIV_TYPE_STRING)
    r.result = kiv_tostring(L, -1);
  else if (kiv_type(L, -1) == KIV_TYPE_NUMBER) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.14g", kiv_tonumber(L, -1));
    r.result = buf;
  } else
    r.result = kivL_typename(L, -1);
  kiv_settop(L, 0);
  return r;
}

bool endswith(const std::string &s, const std::string &end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// an ordinary script that needs some memory and some instructions
const char *const normal = R"(
  local t = {}
  for i = 1, 2000 do t[i] = tostring(i) end
  return #table.concat(t, ",")
)";
const char *const normal_result = "8892";

struct Safe {
  kiv_State *L;
  Safe() {
    L = kivL_newstate();
    kivL_opensafelibs(L);
  }
  ~Safe() { kiv_close(L); }
  size_t used() {
    return static_cast<size_t>(kiv_gc(L, KIV_GC_COUNT, 0)) * 1024 + kiv_gc(L, KIV_GC_COUNTB, 0);
  }
};

// ------------------------------------------------------------ the safe set

TEST(SafeLibs, OnlyTheSafeFunctionsAreThere) {
  Safe s;
  struct Case {
    const char *expr, *type;
  } cases[] = {
      {"io", "nil"},
      {"debug", "nil"},
      {"package", "nil"},
      {"require", "nil"},
      {"dofile", "nil"},
      {"loadfile", "nil"},
      {"os.execute", "nil"},
      {"os.exit", "nil"},
      {"os.getenv", "nil"},
      {"os.remove", "nil"},
      {"os.rename", "nil"},
      {"os.tmpname", "nil"},
      {"os.setlocale", "nil"},
      {"os.clock", "function"},
      {"os.date", "function"},
      {"os.difftime", "function"},
      {"os.time", "function"},
      {"coroutine.wrap", "function"},
      {"string.format", "function"},
      {"table.concat", "function"},
      {"math.floor", "function"},
      {"bit32.band", "function"},
      {"load", "function"},
      {"pcall", "function"},
      {"collectgarbage", "function"},
  };
  for (const Case &c : cases) {
    std::string code = std::string("return type(") + c.expr + ")";
    EXPECT_EQ(c.type, run(s.L, code.c_str()).result) << c.expr;
  }
  // the registry's record of loaded libraries holds the same reduced os
  kiv_getfield(s.L, KIV_REGISTRY_INDEX, KIV_LOADED_TABLE);
  kiv_getfield(s.L, -1, "os");
  kiv_getglobal(s.L, "os");
  EXPECT_TRUE(kiv_rawequal(s.L, -1, -2));
  kiv_settop(s.L, 0);
  EXPECT_EQ("4", run(s.L, "local n = 0 for k in pairs(os) do n = n + 1 end return n").result);
  EXPECT_EQ("xxx", run(s.L, "return ('x'):rep(3)").result);
}

TEST(SafeLibs, LoadTakesTextOnly) {
  Safe s;
  struct Case {
    const char *code, *result;
  } cases[] = {
      {"return load('return 1 + 1')()", "2"},
      {"local p = 'return 7' return load(function() local r = p p = nil return r end)()", "7"},
      {"return load('return x', 'name', 't', {x = 5})()", "5"},
      {"return select(2, load(string.dump(function() end)))",
       "attempt to load a binary chunk (mode is 't')"},
      {"return select(2, load(string.dump(function() end), 'b', 'b'))",
       "attempt to load a binary chunk (mode is '')"},
      {"return select(2, load('return 1', 'text', 'b'))",
       "attempt to load a text chunk (mode is '')"},
      {"return load('return 3', 'text', 'bt')()", "3"},
      {"return select(2, pcall(function() return load('x', 'n', {}) end))",
       "script:1: bad argument #3 to 'load' (string expected, got table)"},
      // finalizers would run without the instruction limit's hook
      {"return select(2, pcall(setmetatable, {}, {__gc = function() end}))",
       "__gc metamethods are not available"},
      {"local mt = {} setmetatable({}, mt) mt.__gc = print return 'set later: no finalizer'",
       "set later: no finalizer"},
      {"return getmetatable(setmetatable({}, {__index = string})).__index == string", "true"},
      {"return select(2, xpcall(error, function(m) return 'handled ' .. m end, 'x', 0))",
       "handled x"},
      {"return select(2, xpcall(error, 42))", "error in error handling"},
  };
  for (const Case &c : cases) EXPECT_EQ(c.result, run(s.L, c.code).result) << c.code;
}

// ------------------------------------------------------------ memory limit

const size_t MB = 1024 * 1024;

TEST(MemLimit, BombsEndInAMemoryErrorAndTheStateRunsOn) {
  struct Case {
    const char *name, *code;
  } bombs[] = {
      {"string doubling", "local s = 'x' while true do s = s .. s end"},
      {"string.rep", "return string.rep('x', 1e9)"},
      {"growing table", "local t = {} local i = 0 while true do i = i + 1 t[i] = i end"},
      {"tables of tables", "local t = {} while true do t = {t, {}, 'x' .. #t} end"},
      {"many keys", "local t = {} local i = 0 while true do i = i + 1 t['k' .. i] = true end"},
      {"deep recursion", "local function f(n) return 1 + f(n + 1) end return f(1)"},
      {"coroutine pile",
       "local t = {} while true do t[#t + 1] = coroutine.create(function() end) end"},
      {"nesting coroutines", "local function nest(s) coroutine.wrap(nest)(s .. s) end nest('x')"},
      {"concat of many", "local t = {} for i = 1, 1e8 do t[i] = 'abc' end return table.concat(t)"},
  };
  Safe s;
  size_t before = s.used();
  EXPECT_EQ(0u, kivL_setmemlimit(s.L, before + 4 * MB));
  for (const Case &b : bombs) {
    Outcome r = run(s.L, b.code);
    EXPECT_NE(KIV_OK, r.status) << b.name;
    // the nesting of coroutines may meet the host-level call limit first
    if (r.result != "not enough memory") {
      EXPECT_STREQ("nesting coroutines", b.name) << r.result;
    }
    EXPECT_LE(s.used(), before + 4 * MB) << b.name;
    EXPECT_EQ(normal_result, run(s.L, normal).result) << "after " << b.name;
    // caught inside the script, the error is an ordinary value
    std::string caught = std::string("return select(2, pcall(function() ") + b.code + " end))";
    Outcome c = run(s.L, caught.c_str());
    EXPECT_EQ(KIV_OK, c.status) << b.name << ": " << c.result;
    EXPECT_EQ(normal_result, run(s.L, normal).result) << "after " << b.name << " in pcall";
  }
  EXPECT_EQ(before + 4 * MB, kivL_setmemlimit(s.L, 0));
  EXPECT_EQ("100000000", run(s.L, "return #string.rep('x', 1e8)").result);  // no limit now
}

TEST(MemLimit, BelowWhatTheStateHoldsGrowthFailsUntilUseFalls) {
  Safe s;
  EXPECT_EQ(KIV_OK, run(s.L, "big = string.rep('x', 2 * 1024 * 1024)").status);
  kiv_gc(s.L, KIV_GC_COLLECT, 0);  // what the state holds is then live
  size_t used = s.used();
  kivL_setmemlimit(s.L, used - MB);  // accepted though already passed
  Outcome r = run(s.L, "return #string.rep('y', 4096)");
  EXPECT_EQ(KIV_ERR_MEM, r.status);
  EXPECT_EQ("not enough memory", r.result);
  // letting go of the big string brings use under the limit again; the
  // assignment itself needs no new memory, the collection frees it
  kiv_pushnil(s.L);
  kiv_setglobal(s.L, "big");
  kiv_gc(s.L, KIV_GC_COLLECT, 0);
  EXPECT_LT(s.used(), used - MB);
  EXPECT_EQ(normal_result, run(s.L, normal).result);
}

int setmemlimit(kiv_State *L) {
  kivL_setmemlimit(L, static_cast<size_t>(kivL_checknumber(L, 1)));
  return 0;
}
int setinstrlimit(kiv_State *L) {
  kivL_setinstrlimit(L, static_cast<unsigned long>(kivL_checknumber(L, 1)));
  return 0;
}

TEST(MemLimit, SetByAHostFunctionTheScriptCallsAndSharedByCoroutines) {
  Safe s;
  kiv_register(s.L, "setmemlimit", setmemlimit);
  const char *code = R"(
    setmemlimit(collectgarbage('count') * 1024 + 2 * 1024 * 1024)
    local ok, e = pcall(string.rep, 'x', 1e7)
    local co = coroutine.wrap(function() return pcall(string.rep, 'x', 1e7) end)
    local ok2, e2 = co()
    return tostring(ok) .. ' ' .. e .. ', ' .. tostring(ok2) .. ' ' .. e2
  )";
  EXPECT_EQ("false not enough memory, false not enough memory", run(s.L, code).result);
}

TEST(MemLimit, OtherAllocatorsAreLeftAlone) {
  kiv_State *L = kiv_newstate(
      [](void *, void *p, size_t, size_t n) -> void * {
        if (n == 0) {
          free(p);
          return nullptr;
        }
        return realloc(p, n);
      },
      nullptr);
  EXPECT_EQ(0u, kivL_setmemlimit(L, 1000));
  EXPECT_EQ(0u, kivL_setmemlimit(L, 0));  // nothing was stored
  kiv_close(L);
}

// ------------------------------------------------------- instruction limit

TEST(InstrLimit, EndlessLoopsEndWithAndWithoutPcall) {
  struct Case {
    const char *name, *code;
  } loops[] = {
      {"plain loop", "while true do end"},
      {"loop of calls", "local function f() end while true do f() end"},
      {"recursion in tail", "local function f() return f() end return f()"},
      {"caught once", "local ok, e = pcall(function() while true do end end) while true do end"},
      {"caught forever", "while true do pcall(function() while true do end end) end"},
      {"caught by xpcall",
       "while true do xpcall(function() while true do end end, "
       "function(m) while true do end end) end"},
      {"error in a loop", "while true do pcall(error, 'x') end"},
      {"in a coroutine", "coroutine.wrap(function() while true do end end)()"},
      {"caught in a coroutine",
       "coroutine.wrap(function() while true do pcall(function() while true do end end) end "
       "end)()"},
      {"many short coroutines",
       "while true do coroutine.wrap(function() for i = 1, 500 do end end)() end"},
      {"metamethods",
       "local t = setmetatable({}, {__index = function(t, k) return k end}) while true do local x "
       "= t.y end"},
      {"load in a loop", "while true do load('local a = 1')() end"},
  };
  Safe s;
  for (const Case &c : loops) {
    kivL_setinstrlimit(s.L, 100000);
    Outcome r = run(s.L, c.code);
    EXPECT_EQ(KIV_ERR_RUN, r.status) << c.name;
    // a coroutine's error reaches its resumer with a position in front
    EXPECT_TRUE(endswith(r.result, "instruction limit reached")) << c.name << ": " << r.result;
    // spent: even a trivial script fails, until the limit is set again
    EXPECT_EQ("instruction limit reached", run(s.L, "local a = 1 return a").result) << c.name;
    kivL_setinstrlimit(s.L, 0);
    EXPECT_EQ(normal_result, run(s.L, normal).result) << "after " << c.name;
  }
}

TEST(InstrLimit, CountsAboutTheGivenNumberOfInstructions) {
  Safe s;
  for (unsigned long limit : {50ul, 999ul, 1000ul, 1001ul, 100000ul}) {
    kivL_setinstrlimit(s.L, limit);
    // four instructions per round: get the global, add, set it, jump back
    Outcome r = run(s.L, "n = 0 while true do n = n + 1 end");
    EXPECT_EQ("instruction limit reached", r.result);
    kivL_setinstrlimit(s.L, 0);
    double n = 0;
    kiv_getglobal(s.L, "n");
    n = kiv_tonumber(s.L, -1);
    kiv_pop(s.L, 1);
    EXPECT_GE(n, limit / 4.0 - 2) << limit;
    EXPECT_LE(n, limit / 4.0 + 1) << limit;
  }
  // a fresh limit is a fresh budget: ten runs of a small script fit
  kivL_setinstrlimit(s.L, 1000000);
  for (int i = 0; i < 10; i++) EXPECT_EQ(normal_result, run(s.L, normal).result);
  kivL_setinstrlimit(s.L, 0);
}

TEST(InstrLimit, SetByAHostFunctionTheScriptCalls) {
  Safe s;
  kiv_register(s.L, "setinstrlimit", setinstrlimit);
  // at once, for the running thread and for coroutines made afterwards
  Outcome r = run(s.L, "setinstrlimit(1000) while true do end");
  EXPECT_EQ("instruction limit reached", r.result);
  r = run(s.L, R"(
    setinstrlimit(0)
    local co = coroutine.wrap(function() setinstrlimit(2000) while true do end end)
    co()
  )");
  EXPECT_EQ("instruction limit reached", r.result);
  kivL_setinstrlimit(s.L, 0);
  EXPECT_EQ(normal_result, run(s.L, normal).result);
}

// Work that library functions do in place of instructions counts too: a
// pattern that backtracks exponentially and moves of table elements
// (quadratic in a loop inserting at the front) run only a few instructions.
TEST(InstrLimit, CountsWorkInsideTheLibrary) {
  struct Case {
    const char *name, *code;
  } work[] = {
      {"backtracking", "return string.find(('-'):rep(24), ('--'):rep(12) .. 'x')"},
      {"backtracking caught", "while true do pcall(string.match, ('a'):rep(30), ('a-'):rep(15) .. 'b') end"},
      {"gsub", "return string.gsub(('-'):rep(24), ('-?'):rep(24) .. 'x', '')"},
      {"gmatch", "for m in string.gmatch(('-'):rep(24), ('-?-?'):rep(12) .. 'x') do end"},
      {"insert at the front", "for i = 1, 200 do table.insert(big, 1, i) end"},
      {"remove from the front", "for i = 1, 200 do table.remove(big, 1) end"},
  };
  Safe s;
  run(s.L, "big = {} for i = 1, 100000 do big[i] = i end");
  for (const Case &c : work) {
    kivL_setinstrlimit(s.L, 100000);
    Outcome r = run(s.L, c.code);
    EXPECT_EQ("instruction limit reached", r.result) << c.name;
    kivL_setinstrlimit(s.L, 0);
  }
  // a table left whole: each move is counted before it is made
  EXPECT_EQ("100000", run(s.L, "return #big").result);
  // under the limit, the same functions work as ever
  kivL_setinstrlimit(s.L, 100000);
  EXPECT_EQ("3", run(s.L, "return string.find('ab--x', '%-+x')").result);
  EXPECT_EQ("100000", run(s.L, "table.insert(big, 1, 0) table.remove(big, 1) return #big").result);
  kivL_setinstrlimit(s.L, 0);
}

// A coroutine the script made before the limit was set, or while it was
// removed, carries no hook of its own: it takes the limit up when resumed.
TEST(InstrLimit, ReachesCoroutinesMadeBeforeIt) {
  Safe s;
  run(s.L, R"(
    spin = function() while true do coroutine.yield() for i = 1, 1e9 do end end end
    co = coroutine.create(spin)
    wrapped = coroutine.wrap(spin)
    coroutine.resume(co) wrapped()
  )");
  // the coroutine fails, and then its resumer at its next instruction
  kivL_setinstrlimit(s.L, 100000);
  EXPECT_EQ("instruction limit reached", run(s.L, "coroutine.resume(co)").result);
  kivL_setinstrlimit(s.L, 100000);
  EXPECT_TRUE(endswith(run(s.L, "wrapped()").result, "instruction limit reached"));
  kivL_setinstrlimit(s.L, 0);
  EXPECT_EQ("dead", run(s.L, "return coroutine.status(co)").result);
  // removed, a coroutine runs once without the hook; set again, the limit is back
  kivL_setinstrlimit(s.L, 0);
  run(s.L, "co = coroutine.create(function() coroutine.yield() while true do end end)");
  kivL_setinstrlimit(s.L, 100000);
  EXPECT_EQ("true", run(s.L, "return (coroutine.resume(co))").result);
  kivL_setinstrlimit(s.L, 0);
  EXPECT_EQ("true", run(s.L, "return coroutine.status(co) == 'suspended'").result);
  kivL_setinstrlimit(s.L, 100000);
  EXPECT_EQ("instruction limit reached", run(s.L, "coroutine.resume(co)").result);
  kivL_setinstrlimit(s.L, 0);
  EXPECT_EQ("dead", run(s.L, "return coroutine.status(co)").result);
}

int charges_seen = 0;
void countinghook(kiv_State *, kiv_Debug *ar) {
  if (ar->event == KIV_HOOK_COUNT) charges_seen++;
}
void yieldinghook(kiv_State *L, kiv_Debug *) { kiv_yield(L, 0); }

int charge(kiv_State *L) {
  kiv_chargecount(L, static_cast<int>(kivL_checkint(L, 1)));
  return 0;
}

TEST(ChargeCount, FiresTheCountHookAsInstructionsWould) {
  kiv_State *L = kivL_newstate();
  kivL_openlibs(L);
  kiv_register(L, "charge", charge);
  kiv_pushcfunction(L, charge);  // without a hook: nothing happens
  kiv_pushinteger(L, 1000000);
  EXPECT_EQ(KIV_OK, kiv_pcall(L, 1, 0, 0));
  kiv_sethook(L, countinghook, KIV_MASK_COUNT, 1000000);
  charges_seen = 0;
  kiv_pushcfunction(L, charge);
  kiv_pushinteger(L, 600000);
  kiv_call(L, 1, 0);
  EXPECT_EQ(0, charges_seen);
  kiv_pushcfunction(L, charge);
  kiv_pushinteger(L, 400000);  // the count is reached: the hook runs once
  kiv_call(L, 1, 0);
  EXPECT_EQ(1, charges_seen);
  kiv_pushcfunction(L, charge);
  kiv_pushinteger(L, 0);
  kiv_call(L, 1, 0);
  EXPECT_EQ(1, charges_seen);
  // a hook run from a C function cannot yield: that function would lose its place
  kiv_sethook(L, yieldinghook, KIV_MASK_COUNT, 1000000);
  EXPECT_EQ("attempt to yield across a C-call boundary",
            run(L, "return select(2, coroutine.resume(coroutine.create(function() "
                   "charge(2000000) end)))")
                .result);
  kiv_sethook(L, nullptr, 0, 0);
  kiv_close(L);
}

void hosthook(kiv_State *, kiv_Debug *) {}

TEST(InstrLimit, SharesTheCountHookWithTheHost) {
  Safe s;
  kivL_setinstrlimit(s.L, 0);  // never set: nothing happens
  EXPECT_EQ(nullptr, kiv_gethook(s.L));
  kivL_setinstrlimit(s.L, 5000);
  EXPECT_EQ(KIV_MASK_COUNT, kiv_gethookmask(s.L));
  EXPECT_EQ(1000, kiv_gethookcount(s.L));
  kiv_sethook(s.L, hosthook, KIV_MASK_LINE, 0);  // the host's hook replaces the limit
  EXPECT_EQ(KIV_OK, run(s.L, "for i = 1, 10000 do end").status);
  kivL_setinstrlimit(s.L, 0);  // removing the limit leaves the host's hook
  EXPECT_EQ(hosthook, kiv_gethook(s.L));
  kivL_setinstrlimit(s.L, 5000);  // and setting one replaces it
  EXPECT_EQ(KIV_MASK_COUNT, kiv_gethookmask(s.L));
  kivL_setinstrlimit(s.L, 0);
  EXPECT_EQ(nullptr, kiv_gethook(s.L));
}

// With the debug library a script can take the hook, and the limit, away:
// why the safe set leaves it out (a long fuzzing run of binary chunks found
// such a chunk looping for ever under a count hook).
TEST(InstrLimit, DebugSethookReplacesTheLimit) {
  kiv_State *L = kivL_newstate();
  kivL_openlibs(L);
  kivL_setinstrlimit(L, 10000);
  EXPECT_EQ("1000000",
            run(L, "debug.sethook() local n = 0 for i = 1, 1e6 do n = n + 1 end return n").result);
  kiv_close(L);
}

TEST(Limits, BothAtOnceAndTheStateRunsOn) {
  Safe s;
  kivL_setmemlimit(s.L, s.used() + 2 * MB);
  kivL_setinstrlimit(s.L, 200000);
  EXPECT_EQ("not enough memory", run(s.L, "local s = 'x' while true do s = s .. s end").result);
  EXPECT_EQ("instruction limit reached", run(s.L, "while true do end").result);
  kivL_setinstrlimit(s.L, 200000);
  EXPECT_EQ(normal_result, run(s.L, normal).result);
}

}  // namespace
