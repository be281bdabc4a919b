// A host that embeds Kiv through the public headers and loads native
// modules: states share a library's handle, kiv_close unloads a library
// only after the objects whose finalizers live in it, and errors of a
// module surface as status codes.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <kivapi.h>
#include <kivaux.h>

#include <cstdlib>
#include <cstdlib>
#include <string>

namespace {

const std::string dir = KIV_NATIVE_DIR;

kiv_State *newstate() {
  kiv_State *L = kivL_newstate();
  kivL_openlibs(L);
  std::string set = "package.cpath = '" + dir + "/?.so'";
  EXPECT_EQ(kivL_loadstring(L, set.c_str()), KIV_OK);
  EXPECT_EQ(kiv_pcall(L, 0, 0, 0), KIV_OK);
  return L;
}

int dostring(kiv_State *L, const char *code) {
  int status = kivL_loadstring(L, code);
  return status != KIV_OK ? status : kiv_pcall(L, 0, KIV_ALL_RESULTS, 0);
}

std::string run(kiv_State *L, const char *code) {
  if (dostring(L, code) != KIV_OK) return std::string("error: ") + kiv_tostring(L, -1);
  std::string r = kiv_gettop(L) > 0 && kiv_tostring(L, -1) ? kiv_tostring(L, -1) : "";
  kiv_settop(L, 0);
  return r;
}

// Whether the library is mapped in the process now.
bool loaded(const char *name) {
  std::string path = dir + "/" + name;
  void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  dlclose(h);
  return true;
}

TEST(NativeHost, StatesShareALibraryUntilTheLastCloses) {
  ASSERT_FALSE(loaded("gc_a.so"));
  kiv_State *A = newstate();
  kiv_State *B = newstate();
  const char *make =
      "vec = require 'vec' gc = require 'gc_a' "
      "keep = {gc.new(7), vec.new(1, 2)} return tostring(keep[2] + keep[2])";
  EXPECT_EQ(run(A, make), "vec(2, 4)");
  EXPECT_EQ(run(B, make), "vec(2, 4)");
  EXPECT_TRUE(loaded("gc_a.so"));
  testing::internal::CaptureStdout();
  kiv_close(A);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "finalize a 7\n");
  // B still holds its handle: its objects and functions keep working
  EXPECT_TRUE(loaded("gc_a.so"));
  EXPECT_EQ(run(B, "collectgarbage() return tostring(vec.new(3) + vec.new(4))"), "vec(7)");
  testing::internal::CaptureStdout();
  kiv_close(B);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "finalize a 7\nunload a\n");
  EXPECT_FALSE(loaded("gc_a.so"));
}

TEST(NativeHost, ModuleErrorsAreStatusCodes) {
  kiv_State *L = newstate();
  EXPECT_EQ(dostring(L, "require 'raises'"), KIV_ERR_RUN);
  EXPECT_STREQ(kiv_tostring(L, -1), "raises: refused to open");
  kiv_settop(L, 0);
  EXPECT_EQ(dostring(L, "require 'root'"), KIV_ERR_RUN);
  std::string e = kiv_tostring(L, -1);
  EXPECT_EQ(e.rfind("error loading module 'root' from file '" + dir + "/root.so':\n\t", 0), 0u)
      << e;
  kiv_settop(L, 0);
  // a failed load leaves nothing behind: the state goes on and closes cleanly
  EXPECT_EQ(run(L, "return require('root.one')"), "one");
  kiv_close(L);
  EXPECT_FALSE(loaded("root.so"));
  EXPECT_FALSE(loaded("raises.so"));
}

// The collector may be stopped when the state closes, or a cycle may be
// half done: the order of finalizers and unloading holds either way.
TEST(NativeHost, CloseInTheMiddleOfACycle) {
  for (int mode : {KIV_GC_STOP, KIV_GC_STEP, KIV_GC_GEN}) {
    kiv_State *L = newstate();
    EXPECT_EQ(run(L,
                  "gc = require 'gc_b' keep = {} for i = 1, 3 do keep[i] = gc.new(i) end "
                  "for i = 1, 100 do gc.new(0) end"),
              "");
    testing::internal::CaptureStdout();
    kiv_gc(L, mode, 0);
    kiv_close(L);
    std::string out = testing::internal::GetCapturedStdout();
    std::string tail = "finalize b 3\nfinalize b 2\nfinalize b 1\nunload b\n";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << "mode " << mode;
    EXPECT_FALSE(loaded("gc_b.so"));
  }
}

// An allocator that, once armed, fails its allocation number 'failat' and
// every one after it.
struct Limit {
  long count = 0;
  long failat = -1;
  bool failed = false;
};

void *limited(void *ud, void *p, size_t, size_t nsize) {
  Limit *lim = static_cast<Limit *>(ud);
  if (nsize == 0) {
    free(p);
    return nullptr;
  }
  if (lim->failat >= 0 && ++lim->count >= lim->failat) {
    lim->failed = true;
    return nullptr;
  }
  return realloc(p, nsize);
}

// Memory runs out at each allocation of loading and using native modules in
// turn: the error is a status, and closing the state still unloads every
// library that was loaded.
TEST(NativeHost, MemoryErrorsWhileLoading) {
  const std::string code = "package.cpath = '" + dir + "/?.so' " +
                           "local vec, ring = require 'vec', require 'ring' "
                           "keep = {vec.new(1, 2, 3) + vec.new(1, 1, 1), "
                           "        ring.new(4):push(1):push(2)} "
                           "assert(package.loadlib(package.cpath:gsub('%?', 'root'), "
                           "                       'kivopen_root_one'))";
  for (long at = 1;; at++) {
    Limit lim;
    kiv_State *L = kiv_newstate(limited, &lim);
    ASSERT_NE(L, nullptr);
    kivL_openlibs(L);
    lim.failat = at;
    int status = kivL_loadstring(L, code.c_str());
    if (status == KIV_OK) status = kiv_pcall(L, 0, 0, 0);
    bool failed = lim.failed;
    lim.failat = -1;
    if (failed)
      EXPECT_EQ(status, KIV_ERR_MEM) << "allocation " << at << ": " << kiv_tostring(L, -1);
    else
      EXPECT_EQ(status, KIV_OK) << kiv_tostring(L, -1);
    kiv_close(L);
    for (const char *lib : {"vec.so", "ring.so", "root.so"})
      EXPECT_FALSE(loaded(lib)) << lib << " after failing allocation " << at;
    if (!failed) break;
  }
}

}  // namespace
