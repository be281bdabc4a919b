// The system libraries from the host's side: hooks installed by the host,
// the "KIV_NOENV" registry flag, and the standard handles of a state.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kivapi.h"
#include "kivaux.h"
#include "kivlibs.h"

namespace {

struct State {
  kiv_State *L;
  State() : L(kivL_newstate()) {}
  ~State() { kiv_close(L); }
};

// Runs a chunk that returns one string; returns it, or the error text.
std::string run(kiv_State *L, const char *code) {
  if (kivL_loadstring(L, code) != KIV_OK || kiv_pcall(L, 0, 1, 0) != KIV_OK) {
    std::string e = "error: ";
    e += kiv_tostring(L, -1) ? kiv_tostring(L, -1) : "?";
    kiv_pop(L, 1);
    return e;
  }
  const char *s = kiv_tostring(L, -1);
  std::string out = s ? s : "(not a string)";
  kiv_pop(L, 1);
  return out;
}

void host_hook(kiv_State *, kiv_Debug *) {}

TEST(SysLibs, HostHookIsReportedAsExternal) {
  State s;
  kivL_openlibs(s.L);
  kiv_sethook(s.L, host_hook, KIV_MASK_CALL | KIV_MASK_LINE, 0);
  EXPECT_EQ(run(s.L, "local h, m, c = debug.gethook() return h .. '|' .. m .. '|' .. c"),
            "external hook|cl|0");
  kiv_sethook(s.L, host_hook, KIV_MASK_COUNT, 9);
  EXPECT_EQ(run(s.L, "local h, m, c = debug.gethook() return h .. '|' .. m .. '|' .. c"),
            "external hook||9");
  // a script hook replaces it, and clearing leaves no hook at all
  EXPECT_EQ(run(s.L, "local f = function() end debug.sethook(f, 'r') "
                     "local h, m = debug.gethook() debug.sethook() return tostring(h == f) .. m"),
            "truer");
  EXPECT_EQ(kiv_gethook(s.L), nullptr);
  EXPECT_EQ(kiv_gethookmask(s.L), 0);
}

TEST(SysLibs, NoEnvFlagSelectsDefaultPaths) {
  setenv("KIV_PATH", "env/?.kiv;;", 1);
  setenv("KIV_CPATH_5_2", "env/?.so", 1);
  const char *code = "return package.path .. '|' .. package.cpath";
  std::string with_env, without_env;
  {
    State s;
    kivL_openlibs(s.L);
    with_env = run(s.L, code);
  }
  {
    State s;
    kiv_pushboolean(s.L, 1);
    kiv_setfield(s.L, KIV_REGISTRY_INDEX, "KIV_NOENV");
    kivL_openlibs(s.L);
    without_env = run(s.L, code);
  }
  unsetenv("KIV_PATH");
  unsetenv("KIV_CPATH_5_2");
  const std::string def =
      "/usr/local/share/kiv/5.2/?.kiv;/usr/local/share/kiv/5.2/?/init.kiv;"
      "/usr/local/lib/kiv/5.2/?.kiv;/usr/local/lib/kiv/5.2/?/init.kiv;./?.kiv";
  const std::string cdef = "/usr/local/lib/kiv/5.2/?.so;/usr/local/lib/kiv/5.2/loadall.so;./?.so";
  EXPECT_EQ(with_env, "env/?.kiv;" + def + ";|env/?.so");
  EXPECT_EQ(without_env, def + "|" + cdef);
}

TEST(SysLibs, StandardHandlesAndDefaultFiles) {
  State s;
  kivL_openlibs(s.L);
  EXPECT_EQ(run(s.L, "return io.type(io.stdin) .. io.type(io.stdout) .. io.type(io.stderr)"),
            "filefilefile");
  kiv_getfield(s.L, KIV_REGISTRY_INDEX, "_IO_input");
  kivL_Stream *in = static_cast<kivL_Stream *>(kivL_checkudata(s.L, -1, KIV_FILEHANDLE));
  EXPECT_EQ(in->f, stdin);
  kiv_getfield(s.L, KIV_REGISTRY_INDEX, "_IO_output");
  kivL_Stream *out = static_cast<kivL_Stream *>(kivL_checkudata(s.L, -1, KIV_FILEHANDLE));
  EXPECT_EQ(out->f, stdout);
  kiv_pop(s.L, 2);
  // a default file replaced through the registry by something else is
  // reported as closed rather than used
  kiv_pushinteger(s.L, 1);
  kiv_setfield(s.L, KIV_REGISTRY_INDEX, "_IO_output");
  EXPECT_NE(run(s.L, "io.write('x') return 'wrote'").find("standard output file is closed"),
            std::string::npos);
}

}  // namespace
