// The system libraries from the host's side: hooks installed by the host,
// the "KIV_NOENV" registry flag, and the standard handles of a state.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>

#include <cstdlib>
#include <string>
#include <vector>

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
  // Loading and calling both leave one error message on failure, so the single pop below balances
  // either path.
  if (kivL_loadstring(L, code) != KIV_OK || kiv_pcall(L, 0, 1, 0) != KIV_OK) {
    std::string e = "error: ";
    e += kiv_tostring(L, -1) ? kiv_tostring(L, -1) : "?";
    kiv_pop(L, 1);
    return e;
  }
  const char *s = kiv_tostring(L, -1);
  // The copy has to be made before the pop: the characters belong to the state and may be
  // collected once the value is off the stack.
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
  // Counting has no letter in the mask string, so the middle field is empty and only the period 9
  // shows it.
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
  // The ";;" stands for the default path, so the result is "env/?.kiv;", the defaults, then ";".
  // The C path has no such mark and replaces its default whole.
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
    // The flag must be in the registry before kivL_openlibs, because the package paths are set up
    // while the libraries open.
    kiv_pushboolean(s.L, 1);
    kiv_setfield(s.L, KIV_REGISTRY_INDEX, "KIV_NOENV");
    kivL_openlibs(s.L);
    without_env = run(s.L, code);
  }
  // Both results are already copied; variables left set would change the paths seen by later tests
  // in this process.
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
  // A refused write comes back from run() as error text, with the message possibly behind a
  // position, hence the search. If the write went through, "wrote" would come back and find()
  // would give npos.
  EXPECT_NE(run(s.L, "io.write('x') return 'wrote'").find("standard output file is closed"),
            std::string::npos);
}

// string.format writes some items itself; each must read exactly as the C
// library writes it, rounding of exact ties and values near powers of ten
// included.
std::string format_item(kiv_State *L, const char *form, double x, const std::string *str) {
  // The "string" table stays below the function through the call, so two values are popped at the
  // end: the result and that table.
  kiv_getglobal(L, "string");
  kiv_getfield(L, -1, "format");
  kiv_pushstring(L, form);
  if (str != nullptr)
    kiv_pushlstring(L, str->data(), str->size());
  else
    kiv_pushnumber(L, x);
  // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
  // function that returns a string.
  EXPECT_EQ(KIV_OK, kiv_pcall(L, 2, 1, 0)) << form << " " << x << ": " << kiv_tostring(L, -1);
  size_t l;
  const char *s = kiv_tolstring(L, -1, &l);
  std::string out(s, l);
  kiv_pop(L, 2);
  return out;
}

TEST(StringFormat, ItemsReadAsTheCLibraryWritesThem) {
  State st;
  kiv_State *L = st.L;
  kivL_openlibs(L);
  // The fixed start makes the sequence the same on each run, so a failing value can be reproduced.
  // It must not be zero, which the shifts and xors would leave at zero.
  unsigned long long rng = 88172645463325252ULL;
  auto next = [&rng]() {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return rng;
  };
  std::vector<double> values;
  const char *special =
      "0 -0 1 -1 0.5 1.5 2.5 -2.5 0.125 0.375 1e-5 1e-4 9.5 99.5 999999.5 9999995 "
      "0.000099999995 1e15 1e16 9007199254740993 1e22 1e300 5e-324 2.2250738585072014e-308 "
      "inf -inf nan 0.1 0.7 1.005 2.675";
  // strtod skips leading blanks and sets end just past the number. The list must not end in a
  // blank: nothing would be converted there, end would not move and the loop would not stop.
  for (char *end; *special != '\0'; special = end) values.push_back(strtod(special, &end));
  for (int k = 0; k < 3000; k++) {
    // The shift leaves 53 bits, which a double holds exactly, so the quotient cannot round up to
    // 1.
    double m = (double)(next() >> 11) / 9007199254740992.0;  // [0, 1)
    int e10 = (int)(next() % 40) - 12;
    double x = m * pow(10.0, e10);
    // Multiples of 1/8 such as 2.125 lie exactly halfway for "%.2f". Values below 1/8 become 0,
    // and the negation below can then make them -0.
    if (k % 3 == 0) x = floor(x * 8) / 8;  // exact ties in the last places
    if (k % 5 == 0) x = -x;
    values.push_back(x);
  }
  const char *floats[] = {"%f", "%.0f",  "%.1f", "%5.2f", "%-9.3f", "%.17f",    "%.19f", "%20.2f",
                          "%g", "%.0g",  "%.1g", "%.3g",  "%10g",   "%-12.8g|", "%.17g", "%.14g",
                          "%G", "%+.2f", "% g",  "%#g",   "%05.1f", "%e"};
  // The longest item is "%.19f" of 1e300: 301 digits, the point and 19 decimals, 321 characters.
  char want[600];
  for (double x : values) {
    // table.concat writes numbers as the core does, "%.14g"
    snprintf(want, sizeof want, "%.14g", x);
    kiv_getglobal(L, "table");
    kiv_getfield(L, -1, "concat");
    kiv_createtable(L, 1, 0);
    kiv_pushnumber(L, x);
    kiv_rawseti(L, -2, 1);
    ASSERT_EQ(KIV_OK, kiv_pcall(L, 1, 1, 0));
    ASSERT_STREQ(want, kiv_tostring(L, -1)) << "concat of " << x;
    kiv_pop(L, 2);
    for (const char *f : floats) {
      snprintf(want, sizeof want, f, x);
      ASSERT_EQ(want, format_item(L, f, x, nullptr)) << f << " of " << x;
    }
    // NaN, infinities and values too large for long long stop here, because converting them to an
    // integer is undefined in C++.
    if (!(fabs(x) < 9.2e18) || x != x) continue;
    const char *ints[] = {"%d", "%5d", "%-5d|", "%.3d", "%i"};
    for (const char *f : ints) {
      std::string lf(f);
      // The length modifier goes right before the conversion letter, which is second to last when
      // a '|' follows: "%-5d|" becomes "%-5lld|".
      lf.insert(lf.size() - (lf.back() == '|' ? 2 : 1), "ll");
      snprintf(want, sizeof want, lf.c_str(), (long long)x);
      ASSERT_EQ(want, format_item(L, f, x, nullptr)) << f << " of " << x;
    }
    // Converting -1 or less to an unsigned type is undefined as well. Values between -1 and 0 stay
    // in, and are expected to print as 0.
    if (x <= -1) continue;
    const char *uns[] = {"%x", "%X", "%-6x|", "%8X", "%u", "%o", "%#x"};
    for (const char *f : uns) {
      std::string lf(f);
      lf.insert(lf.size() - (lf.back() == '|' ? 2 : 1), "ll");
      snprintf(want, sizeof want, lf.c_str(), x >= 0 ? (unsigned long long)x : 0ULL);
      ASSERT_EQ(want, format_item(L, f, x, nullptr)) << f << " of " << x;
    }
  }
  const std::string strs[] = {
      "", "a", "abc", "k42", std::string("a\0b", 3), "eight ch", "longer than eight"};
  const char *sforms[] = {"%s", "%-8s|", "%8s", "%.2s", "%5.1s", "%-3.0s|"};
  for (const std::string &str : strs) {
    for (const char *f : sforms) {
      // c_str() makes the C library stop at the zero byte, so "%s" of the three-byte item is
      // expected to give just "a".
      snprintf(want, sizeof want, f, str.c_str());
      ASSERT_EQ(want, format_item(L, f, 0, &str)) << f << " of " << str;
    }
  }
}

}  // namespace

// Numbers written without the C library must still follow a locale whose
// decimal point is not '.', as tostring does. The locale is built here
// (the machine may have none installed); without localedef the test skips.
TEST(StringFormat, DecimalPointOfTheLocale) {
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char dir[] = "/tmp/kivlocXXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  std::string cmd = std::string("localedef -i de_DE -f UTF-8 ") + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
  int built = std::system(cmd.c_str());
  const char *oldpath = getenv("LOCPATH");
  // Copied because setenv may invalidate the pointer; afterwards oldpath only tells whether the
  // variable was set.
  std::string saved = oldpath ? oldpath : "";
  setenv("LOCPATH", dir, 1);
  State s;
  kivL_openlibs(s.L);
  bool have = built == 0 && run(s.L, "return tostring(os.setlocale('de_DE.UTF-8', 'numeric'))") ==
                                "de_DE.UTF-8";
  if (have) {
    EXPECT_EQ("1,5", run(s.L, "return tostring(1.5)"));
    EXPECT_EQ("3,14 2,5 0,001 7", run(s.L, "return string.format('%.2f %g %g %d', 3.14159, 2.5, 0.001, 7)"));
    EXPECT_EQ("1,5;2", run(s.L, "return table.concat({1.5, 2}, ';')"));
    run(s.L, "os.setlocale('C', 'numeric')");
  }
  // Runs with or without the built locale; after a switch it also shows that the point comes back.
  EXPECT_EQ("3.14 1.5", run(s.L, "return string.format('%.2f %g', 3.14159, 1.5)"));
  if (oldpath) setenv("LOCPATH", saved.c_str(), 1); else unsetenv("LOCPATH");
  std::system((std::string("rm -rf ") + dir).c_str());
  // GTEST_SKIP returns from the test, so it has to follow the cleanup.
  if (!have) GTEST_SKIP() << "no locale with a decimal comma could be built";
}
