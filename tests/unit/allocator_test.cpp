// The default allocator of kivL_newstate: small states are served by the C
// library; once a state grows large the process switches to mimalloc, and the
// blocks made before the switch are still reallocated and freed by their own
// allocator. The switch is seen by the whole process, so these tests are a
// program of their own (and CTest runs each in its own process).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kivapi.h"
#include "kivaux.h"
#include "kivlibs.h"

#if defined(KIV_TEST_MIMALLOC_SONAME)
#include <dlfcn.h>
#endif

namespace {

// whether the process has opened mimalloc; never, in a build without it
bool fast_loaded() {
#if defined(KIV_TEST_MIMALLOC_SONAME)
  void *lib = dlopen(KIV_TEST_MIMALLOC_SONAME, RTLD_NOW | RTLD_NOLOAD);
  if (lib != NULL) {
    dlclose(lib);  // drops only the reference this lookup took
    return true;
  }
#endif
  return false;
}

bool fast_built() {
#if defined(KIV_TEST_MIMALLOC_SONAME)
  return true;
#else
  return false;
#endif
}

// runs code and gives its first result as a string, or the error message
std::string run(kiv_State *L, const char *code) {
  int top = kiv_gettop(L);
  std::string r;
  if (kivL_loadstring(L, code) != KIV_OK || kiv_pcall(L, 0, 1, 0) != KIV_OK) {
    r = std::string("error: ") + kiv_tostring(L, -1);
  } else {
    const char *s = kiv_tostring(L, -1);
    r = s != NULL ? s : "nil";
  }
  kiv_settop(L, top);
  return r;
}

size_t used(kiv_State *L) {
  return static_cast<size_t>(kiv_gc(L, KIV_GC_COUNT, 0)) * 1024 + kiv_gc(L, KIV_GC_COUNTB, 0);
}

kiv_State *newstate() {
  kiv_State *L = kivL_newstate();
  if (L != NULL) kivL_openlibs(L);
  return L;
}

// tables with array and hash parts, and strings, that live on
const char *const make_old = R"(
  old = {}
  for i = 1, 300 do old[i] = {i, 'k' .. i, x = i, name = 'old' .. i} end
  keep = string.rep('ab', 500)
  return #old)";

// several megabytes of live tables
const char *const grow = R"(
  big = {}
  for i = 1, 60000 do big[i] = {i, tostring(i)} end
  return #big)";

// the old tables grow (their blocks are reallocated), half of them go
const char *const use_old = R"(
  local sum = 0
  for i = 1, 300 do
    local t = old[i]
    for j = 3, 60 do t[j] = j end
    for j = 1, 20 do t['f' .. j] = j end
    sum = sum + t[1] + #t + t.f20
  end
  for i = 1, 300, 2 do old[i] = nil end
  collectgarbage()
  for i = 2, 300, 2 do
    local t = old[i]
    assert(t.x == i and t.name == 'old' .. i and t[2] == 'k' .. i and t[60] == 60)
  end
  assert(keep == string.rep('ab', 500))
  return sum)";

// 300 * (60 + 20) + the sum of 1..300
const char *const use_old_result = "69150";

const char *const drop_big = R"(
  for i = 1, #big, 3 do big[i][3] = string.rep('z', 40) end
  big = nil
  collectgarbage()
  local t = {}
  for i = 1, 1000 do t[i] = {i} end
  return #t)";

// These test the allocator below the collector: under collector stress the
// growing scripts take many minutes, and the byte totals mean nothing.
bool stressed() { return getenv("KIV_GC_STRESS") != nullptr; }

}  // namespace

TEST(DefaultAllocator, SmallScriptsKeepTheCLibrary) {
  if (stressed()) GTEST_SKIP() << "not meaningful under collector stress";
  if (fast_loaded()) GTEST_SKIP() << "an earlier test of this process opened mimalloc";
  kiv_State *L = newstate();
  ASSERT_NE(nullptr, L);
  EXPECT_EQ("1000", run(L,
                        "local t = {} for i = 1, 1000 do t[i] = {i, tostring(i)} end "
                        "return #t"));
  EXPECT_EQ("300", run(L, make_old));
  EXPECT_LT(used(L), 1024u * 1024u);
  kiv_close(L);
  EXPECT_FALSE(fast_loaded());
}

TEST(DefaultAllocator, GrowingPastTheThresholdKeepsTheOldBlocksWorking) {
  if (stressed()) GTEST_SKIP() << "not meaningful under collector stress";
  kiv_State *L = newstate();
  ASSERT_NE(nullptr, L);
  EXPECT_EQ("300", run(L, make_old));
  EXPECT_EQ("60000", run(L, grow));
  EXPECT_EQ(fast_built(), fast_loaded());
  EXPECT_EQ(use_old_result, run(L, use_old));
  EXPECT_EQ("1000", run(L, drop_big));

  // the limit still counts every byte: growth past it fails, then the
  // state runs on
  kiv_gc(L, KIV_GC_COLLECT, 0);
  size_t before = used(L);
  EXPECT_EQ(0u, kivL_setmemlimit(L, before + 1024 * 1024));
  EXPECT_EQ("error: not enough memory", run(L, "return #string.rep('x', 2 * 1024 * 1024)"));
  EXPECT_EQ("262144", run(L, "return #string.rep('x', 256 * 1024)"));
  kivL_setmemlimit(L, 0);

  // a state made after the switch has no block from the C library
  kiv_State *L2 = newstate();
  ASSERT_NE(nullptr, L2);
  EXPECT_EQ("300", run(L2, make_old));
  EXPECT_EQ("60000", run(L2, grow));
  EXPECT_EQ(use_old_result, run(L2, use_old));
  EXPECT_EQ("1000", run(L2, drop_big));
  kiv_close(L2);
  kiv_close(L);
}

// Two threads each make several states before the switch, then grow them
// in turn: the first to pass the threshold opens the library while the
// other thread allocates.
TEST(DefaultAllocator, StatesInTwoThreads) {
  if (stressed()) GTEST_SKIP() << "not meaningful under collector stress";
  constexpr int STATES = 3;
  std::vector<std::string> results[2];
  auto work = [](std::vector<std::string> *out) {
    kiv_State *L[STATES];
    for (kiv_State *&s : L) {
      s = newstate();
      out->push_back(s != NULL ? run(s, make_old) : "no state");
    }
    for (int i = 0; i < STATES; i++) {
      if (L[i] == NULL) continue;
      out->push_back(run(L[i], grow));
      for (kiv_State *s : L)
        if (s != NULL) out->push_back(run(s, "old[#old + 1] = {#old} return old[#old][1]"));
    }
    for (kiv_State *s : L) {
      if (s == NULL) continue;
      out->push_back(run(s, "for i = #old, 301, -1 do old[i] = nil end return #old"));
      out->push_back(run(s, use_old));
      out->push_back(run(s, drop_big));
      kiv_close(s);
    }
  };
  std::thread t0(work, &results[0]);
  std::thread t1(work, &results[1]);
  t0.join();
  t1.join();

  std::vector<std::string> expected;
  for (int i = 0; i < STATES; i++) expected.push_back("300");
  for (int i = 0; i < STATES; i++) {
    expected.push_back("60000");
    for (int j = 0; j < STATES; j++) expected.push_back(std::to_string(300 + i));
  }
  for (int i = 0; i < STATES; i++) {
    expected.push_back("300");
    expected.push_back(use_old_result);
    expected.push_back("1000");
  }
  EXPECT_EQ(expected, results[0]);
  EXPECT_EQ(expected, results[1]);
  EXPECT_EQ(fast_built(), fast_loaded());
}
