// The collector: weak tables and ephemerons, finalizers (order, resurrection,
// errors, at close), open upvalues of threads, the string table sweep,
// generational mode, allocation failures everywhere and bounded memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kivapi.h"
#include "kivaux.h"
#include "kivlibs.h"

#include "gc.h"
#include "state.h"
#include "kstring.h"
#include "table.h"

namespace {

// Counts what the allocator hands out; can fail requests for more memory
// from the n-th one on, either once or for good. Shrinks always succeed: the
// memory unit keeps a block that cannot shrink, and the caller then records
// the smaller size, which this count would see as a leak.
struct Heap {
  size_t outstanding = 0;
  size_t peak = 0;
  long blocks = 0;
  long requests = 0;
  long fail_at = 0;  // 0: never fail
  bool fail_once = false;
};

void *heap_alloc(void *ud, void *p, size_t osize, size_t nsize) {
  Heap *h = static_cast<Heap *>(ud);
  size_t real = p ? osize : 0;
  if (nsize == 0) {
    if (p) h->blocks--;
    h->outstanding -= real;
    free(p);
    return nullptr;
  }
  h->requests++;
  if (h->fail_at > 0 && nsize > real &&
      (h->fail_once ? h->requests == h->fail_at : h->requests >= h->fail_at))
    return nullptr;
  void *q = realloc(p, nsize);
  if (q == nullptr) return nullptr;
  if (!p) h->blocks++;
  h->outstanding += nsize - real;
  if (h->outstanding > h->peak) h->peak = h->outstanding;
  return q;
}

int panic_abort(kiv_State *L) {
  fprintf(stderr, "unprotected error: %s\n", kiv_tostring(L, -1));
  abort();
}

// A state with every library over a counting heap; closing it must give
// every byte back.
struct State {
  Heap heap;
  kiv_State *L;
  State() {
    L = kiv_newstate(heap_alloc, &heap);
    kiv_atpanic(L, panic_abort);
    kivL_openlibs(L);
  }
  ~State() {
    kiv_close(L);
    EXPECT_EQ(0u, heap.outstanding);
    EXPECT_EQ(0, heap.blocks);
  }
};

// Runs a chunk; returns the status and leaves the first result (or the
// error message) as text in 'out'.
int run(kiv_State *L, const char *src, std::string *out = nullptr) {
  int st = kivL_loadbufferx(L, src, strlen(src), "=t", nullptr);
  if (st == KIV_OK) st = kiv_pcall(L, 0, 1, 0);
  if (out) {
    const char *s = kiv_tostring(L, -1);
    *out = s ? s : "(not a string)";
  }
  kiv_pop(L, 1);
  return st;
}

std::string result(kiv_State *L, const char *src) {
  std::string out;
  EXPECT_EQ(KIV_OK, run(L, src, &out)) << out;
  return out;
}

const char *kPrelude =
    "function count(t) local n = 0 for _ in pairs(t) do n = n + 1 end return n end";

GlobalState *gs(kiv_State *L) { return G(L); }

// ---------------------------------------------------------------- weak tables

struct WeakCase {
  const char *name;
  const char *src;
  const char *expected;
};

// Garbage is always made inside a function, so that no dead register of the
// main chunk keeps it alive.
const WeakCase kWeakCases[] = {
    {"kv loses entries whose key or value is collectable and unreferenced", R"(
      local keep = {}
      local t = setmetatable({}, {__mode = "kv"})
      local function fill()
        t[1] = {}; t[2] = keep; t[{}] = 1; t[keep] = keep
        t.s = "str"; t[3] = 3; t[true] = false
      end
      fill(); collectgarbage()
      return string.format("%s %s %d", tostring(t[1]), tostring(t[2] == keep), count(t)))",
     "nil true 5"},
    {"k: a value that refers to its own key does not keep the entry", R"(
      local e = setmetatable({}, {__mode = "k"})
      local keep = {}
      local function fill()
        local k = {}; e[k] = {k}
        e[keep] = {keep}
        e[1] = {}
      end
      fill(); collectgarbage()
      return count(e) .. " " .. tostring(e[keep][1] == keep) .. " " .. type(e[1]))",
     "2 true table"},
    {"k: a chain of keys reached through values is kept whole, then cleared whole", R"(
      local e = setmetatable({}, {__mode = "k"})
      local head
      local function fill(n)
        local ks = {}
        for i = 1, n do ks[i] = {} end
        for i = n - 1, 1, -1 do e[ks[i]] = ks[i + 1] end
        e[ks[n]] = "end"
        head = ks[1]
      end
      fill(60); collectgarbage()
      local a = count(e)
      head = nil; collectgarbage()
      return a .. " " .. count(e))",
     "60 0"},
    {"v: keys are strong, so an entry stays while its value lives", R"(
      local w = setmetatable({}, {__mode = "v"})
      local val = {}
      local function fill() w[{}] = val; w[1] = {}; w[2] = val; w.x = {} end
      fill(); collectgarbage()
      return count(w) .. " " .. tostring(w[1]) .. " " .. tostring(w[2] == val))",
     "2 nil true"},
    {"strings, numbers and booleans are never removed", R"(
      local t = setmetatable({}, {__mode = "kv"})
      local function fill()
        t["a" .. "b"] = "c" .. "d"; t[1] = 2; t[true] = false
        t[string.rep("x", 100)] = string.rep("y", 100)
      end
      fill(); collectgarbage()
      return count(t) .. " " .. t.ab .. " " .. #t[string.rep("x", 100)])",
     "4 cd 100"},
    {"only a string mode with k or v makes a table weak", R"(
      local function probe(mode)
        local t = setmetatable({}, {__mode = mode})
        local function fill() t[{}] = 1 end
        fill(); collectgarbage()
        return count(t)
      end
      return probe(1) .. probe("x") .. probe("KV") .. probe("xkx") .. probe("zv") .. probe(nil))",
     "111011"},
    {"next goes on after a collection removed the entries behind it", R"(
      t, hold = {}, {}
      w = setmetatable({}, {__mode = "k"})
      local function fill()
        for i = 1, 60 do t[{}] = i; local k = {}; hold[i] = k; w[k] = i end
      end
      fill()
      local n = 0
      for k in pairs(t) do t[k] = nil; n = n + 1; collectgarbage() end
      local m = 0
      for k in pairs(w) do w[k] = nil; m = m + 1; collectgarbage() end
      return n .. " " .. tostring(next(t)) .. " " .. m .. " " .. tostring(next(w)))",
     "60 nil 60 nil"},
    {"a resurrected object leaves weak values before and weak keys after", R"(
      local wk = setmetatable({}, {__mode = "k"})
      local wv = setmetatable({}, {__mode = "v"})
      local seen
      local function fill()
        local o = setmetatable({}, {__gc = function(o)
          seen = tostring(wk[o]) .. " " .. tostring(wv[1]) end})
        wk[o] = true; wv[1] = o
      end
      fill(); collectgarbage()
      return seen)",
     "true nil"},
    {"a prototype's cached closure does not keep the closure alive", R"(
      local function mk() return function() end end
      local same = mk() == mk()
      local w = setmetatable({}, {__mode = "k"})
      local function fill() w[mk()] = true end
      fill(); collectgarbage()
      return tostring(same) .. " " .. count(w))",
     "true 0"},
};

class WeakTables : public ::testing::TestWithParam<const char *> {};

TEST_P(WeakTables, SameResultsInEitherMode) {
  for (const WeakCase &c : kWeakCases) {
    State s;
    ASSERT_EQ(KIV_OK, run(s.L, kPrelude));
    kiv_gc(s.L, strcmp(GetParam(), "generational") == 0 ? KIV_GC_GEN : KIV_GC_INC, 0);
    EXPECT_EQ(c.expected, result(s.L, c.src)) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, WeakTables, ::testing::Values("incremental", "generational"));

// A gray ephemeron table with a white key sits on all_weak, where stores get
// no barrier: a strong value stored there later must still be marked.
TEST(Ephemerons, ValueStoredAfterTraversalSurvives) {
  for (int gen = 0; gen <= 1; gen++) {
    State s;
    kiv_State *L = s.L;
    ASSERT_EQ(KIV_OK, run(L, R"(
      e = setmetatable({}, {__mode = "k"})
      local function fill() e[{}] = 1 end
      fill()
      k = {})"));
    kiv_getglobal(L, "e");
    GCObject *e = static_cast<GCObject *>(const_cast<void *>(kiv_topointer(L, -1)));
    kiv_pop(L, 1);
    if (gen) {
      kiv_gc(L, KIV_GC_GEN, 0);
      kiv_gc(L, KIV_GC_STEP, 0);  // the major collection that starts the mode
      kiv_gc(L, KIV_GC_STEP, 0);  // a minor one: 'e' stays gray on all_weak
    } else {
      kiv_gc(L, KIV_GC_COLLECT, 0);
      kiv_gc(L, KIV_GC_STOP, 0);
      int guard = 0;
      while (!(gs(L)->gc_state == GC_PROPAGATE && isgray(e)) && guard++ < 100000)
        kiv_gc(L, KIV_GC_STEP, 0);
    }
    ASSERT_TRUE(isgray(e));
    ASSERT_EQ(KIV_OK, run(L, "local function put() e[k] = {'v'} end put()"));
    if (gen) {
      kiv_gc(L, KIV_GC_STEP, 0);
      kiv_gc(L, KIV_GC_STEP, 0);
    } else {
      while (!kiv_gc(L, KIV_GC_STEP, 0)) {}  // finish the cycle
    }
    EXPECT_EQ("v", result(L, "return e[k][1]")) << (gen ? "generational" : "incremental");
  }
}

// ---------------------------------------------------------------- finalizers

std::string g_record;

int record(kiv_State *L) {
  g_record += kiv_tostring(L, 1);
  g_record += ' ';
  return 0;
}

TEST(Finalizers, RunAtCloseInReverseOrderOfRegistration) {
  g_record.clear();
  {
    State s;
    kiv_register(s.L, "record", record);
    ASSERT_EQ(KIV_OK, run(s.L, R"(
      keep = {}
      for i = 1, 4 do
        keep[i] = setmetatable({}, {__gc = function() record(i)
          -- made while closing: freed without a finalizer call
          setmetatable({}, {__gc = function() record("late") end})
        end})
      end
      local mt = {}
      keep[5] = setmetatable({}, mt)
      mt.__gc = function() record("never") end  -- added after setmetatable)"));
  }
  EXPECT_EQ("4 3 2 1 ", g_record);
}

// Each error is provoked and collected within one protected run, so that it
// surfaces there whatever the collector's timing (also under stress).
TEST(Finalizers, ErrorsAreReportedWithTheirStatus) {
  State s;
  kiv_State *L = s.L;
  std::string msg;
  EXPECT_EQ(KIV_ERR_GCMM, run(L, R"(
    done = {}
    local function fill()
      setmetatable({}, {__gc = function() done[#done + 1] = "quiet" end})
      setmetatable({}, {__gc = function() error("boom") end})
    end
    fill()
    collectgarbage())", &msg));
  EXPECT_EQ("error in __gc metamethod (t:5: boom)", msg);
  // the other finalizer stayed queued and runs at the next collection
  EXPECT_EQ("quiet", result(L, "collectgarbage() return table.concat(done, ',')"));
  EXPECT_EQ("false error in __gc metamethod (no message)", result(L, R"(
    local ok, m = pcall(function()
      local function fill() setmetatable({}, {__gc = function() error({}) end}) end
      fill()
      collectgarbage()
    end)
    return tostring(ok) .. " " .. m)"));
}

// Weak tables with finalizers wait on to_be_finalized while the collector
// goes on (generational steps run four finalizers each); re-marking them must
// not link them twice into the weak lists.
TEST(Finalizers, PendingWeakTablesSurviveFurtherCycles) {
  State s;
  EXPECT_EQ("40 40", result(s.L, R"(
    collectgarbage("generational")
    local n, seen = 0, 0
    local function fill()
      for i = 1, 40 do
        local mode = i % 3 == 0 and "k" or i % 3 == 1 and "v" or "kv"
        local t = setmetatable({}, {__mode = mode, __gc = function(t)
          n = n + 1
          -- weak values went before the resurrection; ephemeron values stay
          if t[1] == i and (t.me ~= nil) == (mode == "k") then seen = seen + 1 end
        end})
        t[1] = i; t.me = {i}; t[{}] = {}
      end
    end
    fill()
    for i = 1, 30 do collectgarbage("step") end
    collectgarbage()
    return n .. " " .. seen)"));
}

// ------------------------------------------------------------ threads, strings

TEST(Threads, OpenUpvaluesAreMarkedAndDeadStacksFreed) {
  State s;
  EXPECT_EQ("x true", result(s.L, R"(
    local w = setmetatable({}, {__mode = "v"})
    local get
    local function start()
      local co = coroutine.create(function()
        local x = {"x"}              -- reached only through get's open upvalue
        local y = {}; w[1] = y       -- reached only from the thread's stack
        get = function() return x end
        coroutine.yield()
        return y
      end)
      coroutine.resume(co)
      w[2] = co
    end
    start()
    collectgarbage(); collectgarbage()
    return get()[1] .. " " .. tostring(w[1] == nil and w[2] == nil))"));
}

TEST(Strings, UnreachableStringsLeaveTheTable) {
  State s;
  kiv_State *L = s.L;
  int basesize;
  do {  // each finished sweep may halve the table: wait until it settles
    basesize = gs(L)->string_table.size;
    kiv_gc(L, KIV_GC_COLLECT, 0);
  } while (gs(L)->string_table.size != basesize);
  uint32_t base = gs(L)->string_table.count;
  ASSERT_EQ(KIV_OK, run(L, R"(
    local function fill() local t = {} for i = 1, 5000 do t[i] = "s" .. i end end
    fill())"));
  EXPECT_GE(gs(L)->string_table.count, base + 5000);
  EXPECT_GE(gs(L)->string_table.size, 4096);
  for (int i = 0; i < 20 && gs(L)->string_table.size > basesize; i++)
    kiv_gc(L, KIV_GC_COLLECT, 0);
  EXPECT_LE(gs(L)->string_table.count, base + 50);
  EXPECT_LE(gs(L)->string_table.size, basesize);
}

// ------------------------------------------------------------ modes and pacing

TEST(Modes, SwitchingBackAndForthKeepsEverythingAliveAndWhite) {
  State s;
  kiv_State *L = s.L;
  ASSERT_EQ(KIV_OK, run(L, "t = {} for i = 1, 200 do t[i] = {i} end"));
  kiv_gc(L, KIV_GC_GEN, 0);
  EXPECT_EQ(GC_KIND_GENERATIONAL, gs(L)->gc_kind);
  ASSERT_EQ(KIV_OK, run(L, "for i = 1, 2000 do local x = {i} end collectgarbage('step')"));
  kiv_gc(L, KIV_GC_INC, 0);
  EXPECT_EQ(GC_KIND_NORMAL, gs(L)->gc_kind);
  EXPECT_FALSE(issweepphase(gs(L)));
  for (GCObject *o = gs(L)->all_gc; o != nullptr; o = o->gch.next) {
    ASSERT_TRUE(iswhite(o) && !isdead(gs(L), o));
    ASSERT_FALSE(isold(o));
  }
  EXPECT_EQ("200", result(L, "for i = 1, #t do assert(t[i][1] == i) end return #t"));
}

bool stressed() {
#if defined(KIV_GC_STRESS)
  return true;
#else
  return getenv("KIV_GC_STRESS") != nullptr;
#endif
}

TEST(Pacing, StoppedCollectorNeverCollectsAndHugePauseNeverStarts) {
  if (stressed()) GTEST_SKIP() << "pacing is overridden under stress";
  State s;
  kiv_State *L = s.L;
  kiv_gc(L, KIV_GC_COLLECT, 0);
  kiv_gc(L, KIV_GC_STOP, 0);
  int before = kiv_gc(L, KIV_GC_COUNT, 0);
  ASSERT_EQ(KIV_OK, run(L, "for i = 1, 20000 do local t = {i} end"));
  EXPECT_GT(kiv_gc(L, KIV_GC_COUNT, 0), before + 500);  // nothing was freed
  EXPECT_EQ(GC_PAUSE, gs(L)->gc_state);
  kiv_gc(L, KIV_GC_RESTART, 0);
  EXPECT_EQ(0, gs(L)->gc_debt);
  kiv_gc(L, KIV_GC_COLLECT, 0);
  kiv_gc(L, KIV_GC_SETPAUSE, 1 << 30);  // threshold saturates
  kiv_gc(L, KIV_GC_COLLECT, 0);
  ASSERT_EQ(KIV_OK, run(L, "for i = 1, 20000 do local t = {i} end"));
  EXPECT_EQ(GC_PAUSE, gs(L)->gc_state);
  // the next cycle starts when memory in use reaches pause percent of the
  // live estimate: at once with 100, not after two small tables with 200
  for (int pause : {100, 200}) {
    kiv_gc(L, KIV_GC_SETPAUSE, pause);
    kiv_gc(L, KIV_GC_COLLECT, 0);
    kiv_newtable(L);
    kiv_newtable(L);
    EXPECT_EQ(pause == 100, gs(L)->gc_state != GC_PAUSE) << pause;
    kiv_pop(L, 2);
  }
  kiv_gc(L, KIV_GC_SETSTEPMUL, 0);  // used as 40: steps still make progress
  int steps = 0;
  while (!kiv_gc(L, KIV_GC_STEP, 0) && steps < 1000000) steps++;
  EXPECT_EQ(GC_PAUSE, gs(L)->gc_state);
}

// A workload with barriers of every kind, run in small steps; debug builds
// also verify the colour invariants at every phase end and here.
int checkgc(kiv_State *L) {
#if defined(KIV_DEBUG_CHECKS)
  kivC_checkinvariants(L);
#else
  UNUSED(L);
#endif
  return 0;
}

// Runs the script in a fresh state in each mode, with checkgc() at hand;
// it must return "ok".
void expectOkInEitherMode(const char *script) {
  for (int gen = 0; gen <= 1; gen++) {
    State s;
    kiv_register(s.L, "checkgc", checkgc);
    if (gen) kiv_gc(s.L, KIV_GC_GEN, 0);
    EXPECT_EQ("ok", result(s.L, script)) << (gen ? "generational" : "incremental");
  }
}

TEST(Modes, SteppedWorkloadKeepsInvariants) {
  expectOkInEitherMode(R"(
      local keep, wk, wv = {}, setmetatable({}, {__mode = "k"}), setmetatable({}, {__mode = "v"})
      local fs, cos, fins = {}, {}, 0
      local function setup(i)
        local u = {i}                      -- closed when setup returns
        return function(v) if v then u = v end return u end
      end
      for i = 0, 10 do fs[i] = setup(i) end
      for i = 1, 3000 do
        local t = {i, tostring(i)}
        keep[i % 97] = t                   -- table stores (backward barrier)
        wk[t] = {t}; wv[i % 13] = t        -- weak tables
        fs[i % 11] = setup(i)
        fs[(i * 7) % 11]({i, tostring(i)}) -- closed upvalue stores (forward barrier)
        if i % 50 == 0 then
          setmetatable({}, {__gc = function() fins = fins + 1 end})
          local co = coroutine.wrap(function(a) local b = {a} coroutine.yield(b) return b end)
          cos[(i / 50) % 5] = co(t)
        end
        if i % 7 == 0 then collectgarbage("step", 0); checkgc() end
      end
      collectgarbage(); checkgc()
      for i = 0, 96 do if keep[i] then assert(keep[i][2] == tostring(keep[i][1])) end end
      for i = 0, 10 do local u = fs[i](); assert(u[2] == nil or u[2] == tostring(u[1])) end
      for i = 0, 4 do assert(cos[i][1][2] == tostring(cos[i][1][1])) end
      return fins > 0 and "ok" or "no finalizer ran")");
}

// Long arrays are marked in a pipeline that traverses small array-only
// tables on the spot: every kind of slot (leaves holding fresh strings and
// tables, leaves stored into after they turned black, tables too large or
// with a hash part or a metatable to be leaves) must survive cycles run in
// small steps, in either mode.
TEST(Marking, LongArraysOfSmallTablesSurviveSteppedCycles) {
  expectOkInEitherMode(R"(
      local mt = {}
      local function make(i)
        local k = i % 5
        if k == 0 then return {i, tostring(i)} end
        if k == 1 then return {i, {tostring(i)}} end
        if k == 2 then return {i, tostring(i), 0, 0, 0} end
        if k == 3 then return setmetatable({i, tostring(i)}, mt) end
        return {i, tostring(i), x = tostring(i)}
      end
      local function check(t, i)
        assert(t[1] == i)
        local v = t[2]
        if type(v) == "table" then v = v[1] end
        assert(v == tostring(i), "slot " .. i)
      end
      local a = {}
      for i = 1, 3000 do a[i] = make(i) end
      for r = 1, 20000 do
        local k = r % 3000 + 1
        if r % 3 == 0 then
          a[k] = make(k)
        else
          local t = a[k]
          if type(t[2]) == "table" then t[2] = {tostring(k)} else t[2] = tostring(k) end
        end
        if r % 10 == 0 then collectgarbage("step", 0) end
        if r % 1000 == 0 then checkgc() end
      end
      collectgarbage(); checkgc()
      for i = 1, 3000 do check(a[i], i) end
      return "ok")");
}

// ---------------------------------------------------------- memory failures

// Opens the base and coroutine libraries and runs the script, all protected.
const char *kFailScript = R"(
  local w = setmetatable({}, {__mode = "k"})
  local t = {}
  for i = 1, 40 do t[i] = {i, "s" .. i}; w[t[i]] = i end
  local co = coroutine.create(function(a) local x = {a} coroutine.yield(x) return #x end)
  coroutine.resume(co, 1); coroutine.resume(co)
  setmetatable({}, {__gc = function(o) t.f = "fin" .. #t end})
  local s = ""
  for i = 1, 30 do s = s .. i end
  collectgarbage()
  return s)";

int openbase(kiv_State *L) {
  kivL_requiref(L, "_G", kivopen_base, 1);
  kivL_requiref(L, "coroutine", kivopen_coroutine, 1);
  return 0;
}

// Opens the libraries, loads and runs the script, each step protected.
int failrun(kiv_State *L) {
  kiv_pushcfunction(L, openbase);
  int st = kiv_pcall(L, 0, 0, 0);
  if (st == KIV_OK) st = kivL_loadbufferx(L, kFailScript, strlen(kFailScript), "=f", nullptr);
  if (st == KIV_OK) st = kiv_pcall(L, 0, 1, 0);
  return st;
}

// Fails the n-th request once (an emergency collection then retries), or
// every request from the n-th on; each run must end well or with the memory
// error, and give back every byte.
TEST(Memory, EveryAllocationMayFail) {
  for (int once = 1; once >= 0; once--) {
    bool completed = false;
    for (long n = 1; !completed && n < 200000; n++) {
      Heap heap;
      heap.fail_at = n;
      heap.fail_once = once;
      kiv_State *L = kiv_newstate(heap_alloc, &heap);
      if (L != nullptr) {
        kiv_atpanic(L, panic_abort);
        int st = failrun(L);
        if (st == KIV_OK) {
          EXPECT_EQ(std::string("123456789101112131415161718192021222324252627282930"),
                    kiv_tostring(L, -1));
          completed = heap.requests < n;  // the run no longer reaches the failure
        } else {
          ASSERT_EQ(KIV_ERR_MEM, st) << "n=" << n << ": " << kiv_tostring(L, -1);
          ASSERT_STREQ("not enough memory", kiv_tostring(L, -1)) << "n=" << n;
        }
        kiv_close(L);
      }
      ASSERT_EQ(0u, heap.outstanding) << "n=" << n << (once ? " once" : " from then on");
      ASSERT_EQ(0, heap.blocks) << "n=" << n;
    }
    EXPECT_TRUE(completed);
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(KIV_DEBUG_CHECKS)
constexpr long kManyTables = 1000000;
#else
constexpr long kManyTables = 10000000;
#endif

TEST(Memory, ShortLivedTablesKeepThePeakBounded) {
  if (stressed()) GTEST_SKIP() << "too slow under stress";
  for (int gen = 0; gen <= 1; gen++) {
    State s;
    if (gen) kiv_gc(s.L, KIV_GC_GEN, 0);
    kiv_gc(s.L, KIV_GC_COLLECT, 0);
    size_t base = s.heap.outstanding;
    s.heap.peak = 0;
    char src[128];
    snprintf(src, sizeof src, "local n = 0 for i = 1, %ld do local t = {i} n = n + t[1] end return n",
             gen ? kManyTables / 4 : kManyTables);
    result(s.L, src);
    EXPECT_LT(s.heap.peak, base + 4 * 1024 * 1024) << (gen ? "generational" : "incremental");
  }
}

}  // namespace
