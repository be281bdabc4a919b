// kiv.hpp, the C++ binding layer: conversions both ways with their errors,
// bound functions and classes, calls into Kiv, references, and the rule that
// a Kiv error never jumps over a C++ object: objects that count their
// constructions and destructions stay balanced whatever fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "kiv.hpp"

namespace {

// A value with a destructor that counts how many are alive; it converts
// from and to a Kiv number through a conversion of its own.
struct Counted {
  // Raised by the three constructors and lowered by the destructor. It must be back at 0 once the
  // values of a test are gone: above 0 means one was leaked, below 0 that one was destroyed twice.
  static int live;
  int v;
  explicit Counted(int x = 0) : v(x) { live++; }
  Counted(const Counted &o) : v(o.v) { live++; }
  // A moved-from object is still destroyed later, so a move has to count as a construction too.
  Counted(Counted &&o) noexcept : v(o.v) { live++; }
  // Assignment neither creates nor ends an object, so the count stays as it is.
  Counted &operator=(const Counted &) = default;
  ~Counted() { live--; }
};
int Counted::live = 0;

// A result whose conversion to Kiv throws.
struct Unpushable {};

// A bound class that counts constructions and destructions.
struct Shape {
  // made also hands out the ids, so copies show up both in the count and in the id of the next
  // object.
  static int made, destroyed;
  double w, h;
  // Being const, it is bound as a property that can be read but not written. It also rules out the
  // implicit assignment operator of Shape.
  const int id;
  // A member with a counted lifetime: Counted::live follows the number of living Shapes, which
  // shows that the destructor ran with its members and not just that destroyed went up.
  Counted tag{7};
  // The first Shape after SetUp gets id 1, since made is raised before it is read.
  Shape(double w_, double h_) : w(w_), h(h_), id(++made) {}
  // A copy takes an id of its own, and its tag comes from the member initializer rather than from
  // o. Declaring this constructor also suppresses the implicit move, so an rvalue is copied and
  // counted as well.
  Shape(const Shape &o) : w(o.w), h(o.h), id(++made) {}
  ~Shape() { destroyed++; }
  double area() const { return w * h; }
  void resize(double a, double b) {
    w = a;
    h = b;
  }
  // Returns the object itself, so a script can check that s:scale(2) == s, which would not hold if
  // the result were a new Shape.
  Shape &scale(double f) {
    w *= f;
    h *= f;
    return *this;
  }
  // Bound together with set_height as a property, to cover the getter and setter pair beside the
  // plain data member w.
  double height() const { return h; }
  void set_height(double v) { h = v; }
};
int Shape::made = 0;
int Shape::destroyed = 0;

struct Vec {
  double x, y;
  bool operator==(const Vec &o) const { return x == o.x && y == o.y; }
};

}  // namespace

namespace kiv {
// The specialization has to come before the first binding that takes or returns a Counted, or the
// primary template would be instantiated for it instead.
template <>
struct convert<Counted> {
  static constexpr int push_kind = 0;
  static constexpr int results = 1;
  static void push(kiv_State *L, const Counted &c) { kiv_pushnumber(L, c.v); }
  // Leans on the conversion of int, so range and type checks and their messages are those of a
  // plain number argument. out is filled only on success; on failure f already holds the reason
  // from the inner call.
  static bool get(kiv_State *L, int idx, std::optional<Counted> &out, detail::failure &f) {
    std::optional<int> n;
    if (!convert<int>::get(L, idx, n, f)) return false;
    out.emplace(*n);
    return true;
  }
};
template <>
struct convert<Unpushable> {
  static constexpr int push_kind = 2;
  // Throws before it pushes anything. ObjectsStayBalancedWhenResultConversionFails uses this to
  // fail after the bound function has returned.
  static void push(kiv_State *, const Unpushable &) { throw std::runtime_error("cannot push"); }
};
}  // namespace kiv

namespace {

// Each test starts and ends with nothing alive.
class Binding : public ::testing::Test {
 protected:
  // The counters are static and shared by the tests of the process, so they are reset here. L was
  // already built with the fixture object; this step just adds the libraries.
  void SetUp() override {
    Counted::live = 0;
    Shape::made = Shape::destroyed = 0;
    L.open_libs();
  }
  // Runs while L is still open, so it can look at the stack. Objects still reachable from L are
  // finalized later, when the fixture is destroyed.
  void TearDown() override { EXPECT_EQ(0, kiv_gettop(L)) << "the layer left values on the stack"; }
  // Runs Kiv text named "t" and returns its error message ("" for none).
  std::string fails(const char *code) {
    // Only kiv::error is turned into text. Another exception type leaves this helper and fails the
    // test, so a wrong exception cannot pass for a wrong message.
    try {
      // The chunk name is what makes the expected messages start with "t:1:", the number being the
      // line inside the given code.
      L.run(code, "=t");
    } catch (const kiv::error &e) {
      return e.what();
    }
    return "";
  }
  // Called by the tests that need Shape, so the others run without it. It mixes the ways to bind a
  // property: data member, const data member, getter with setter, and getter alone.
  void shape_class() {
    L.new_class<Shape>("Shape")
        .constructor<double, double>()
        .method("area", &Shape::area)
        .method("resize", &Shape::resize)
        .method("scale", &Shape::scale)
        .property("w", &Shape::w)
        .property("id", &Shape::id)
        .property("height", &Shape::height, &Shape::set_height)
        .property("perimeter", [](const Shape &s) { return 2 * (s.w + s.h); });
  }
  // Outlives the local variables of a test body. What a test binds by reference or pointer must
  // therefore not be used by Kiv after the body returns.
  kiv::state L;
};

// ------------------------------------------------------------ conversions

struct ConversionCase {
  const char *call;   // Kiv text calling the bound function f
  const char *error;  // expected message, or "" for success
};

template <class T>
void bind_identity(kiv::view L) {
  // The value crosses the layer twice, as argument and as result, so one call checks both
  // directions for T.
  L["f"] = [](T v) { return v; };
}

TEST_F(Binding, IntegersAreCheckedForFractionAndRange) {
  // 127 and -128 are the limits of int8_t, 128 and -129 the first values past them. NaN (0/0) is
  // reported as having no integer value, while infinity (1/0) counts as out of range.
  const ConversionCase int8_cases[] = {
      {"assert(f(127) == 127)", ""},
      {"assert(f(-128) == -128)", ""},
      {"assert(f('12') == 12)", ""},
      {"f(128)", "t:1: bad argument #1 to 'f' (number out of range)"},
      {"f(-129)", "t:1: bad argument #1 to 'f' (number out of range)"},
      {"f(2.5)", "t:1: bad argument #1 to 'f' (number has no integer value)"},
      {"f(0/0)", "t:1: bad argument #1 to 'f' (number has no integer value)"},
      {"f(1/0)", "t:1: bad argument #1 to 'f' (number out of range)"},
      {"f('x')", "t:1: bad argument #1 to 'f' (number expected, got string)"},
      {"f()", "t:1: bad argument #1 to 'f' (number expected, got no value)"},
  };
  bind_identity<int8_t>(L);
  // Printing c.call tells which row of the table failed.
  for (const auto &c : int8_cases) EXPECT_EQ(c.error, fails(c.call)) << c.call;

  // Kiv numbers here behave as doubles, where 2^63 - 1 is not representable and rounds to 2^63. An
  // upper check written as "not above the maximum" would thus let 2^63 into int64_t, so that exact
  // value is tested; 2^64 does the same for uint64_t.
  const ConversionCase wide_cases[] = {
      {"assert(g(4294967295) == 4294967295)", ""},
      {"g(4294967296)", "t:1: bad argument #1 to 'g' (number out of range)"},
      {"g(-1)", "t:1: bad argument #1 to 'g' (number out of range)"},
      {"assert(h(-2^63) == -2^63)", ""},
      {"h(2^63)", "t:1: bad argument #1 to 'h' (number out of range)"},
      {"u(2^64)", "t:1: bad argument #1 to 'u' (number out of range)"},
      {"assert(u(2^63) == 2^63)", ""},
  };
  L["g"] = [](uint32_t v) { return v; };
  L["h"] = [](int64_t v) { return v; };
  L["u"] = [](uint64_t v) { return v; };
  for (const auto &c : wide_cases) EXPECT_EQ(c.error, fails(c.call)) << c.call;
}

TEST_F(Binding, ScalarConversions) {
  // The result differs from the argument, so a binding that merely hands its argument back cannot
  // pass.
  L["b"] = [](bool v) { return !v; };
  L["d"] = [](double v) { return v * 2; };
  L["fl"] = [](float v) { return v; };
  L["s"] = [](std::string v) { return v + "!"; };
  // Numbers are accepted where a string is asked for: 100 arrives as "100", whose length is 3.
  L["cs"] = [](const char *v) { return std::strlen(v); };
  // The length comes with the view and does not stop at a zero byte: 'a\0b\0' counts 4, where
  // strlen would give 1.
  L["sv"] = [](std::string_view v) { return v.size(); };
  // Both nil and a missing argument give an empty optional, here -1. A value of the wrong type is
  // still an error and is not taken for a missing one.
  L["opt"] = [](std::optional<int> v) { return v ? *v : -1; };
  L["none"] = [](std::optional<int> v) { return v; };
  // Returns one nil, not an empty result list: select('#', nothing()) sees 1 value.
  L["nothing"] = [] { return kiv::nil; };
  // 1e300 fits a double but lies beyond the largest float, about 3.4e38, so fl refuses it instead
  // of yielding infinity.
  const ConversionCase cases[] = {
      {"assert(b(false) == true and b(true) == false)", ""},
      {"b(1)", "t:1: bad argument #1 to 'b' (boolean expected, got number)"},
      {"b()", "t:1: bad argument #1 to 'b' (boolean expected, got no value)"},
      {"assert(d(1.25) == 2.5 and d('3') == 6)", ""},
      {"d({})", "t:1: bad argument #1 to 'd' (number expected, got table)"},
      {"assert(fl(0.5) == 0.5)", ""},
      {"fl(1e300)", "t:1: bad argument #1 to 'fl' (number out of range)"},
      {"assert(s('a') == 'a!' and s(12) == '12!' and s(0.5) == '0.5!')", ""},
      {"s(nil)", "t:1: bad argument #1 to 's' (string expected, got nil)"},
      {"assert(cs('abc') == 3 and cs(100) == 3)", ""},
      {"assert(sv('a\\0b\\0') == 4)", ""},
      {"sv(true)", "t:1: bad argument #1 to 'sv' (string expected, got boolean)"},
      {"assert(opt(5) == 5 and opt(nil) == -1 and opt() == -1)", ""},
      {"opt('x')", "t:1: bad argument #1 to 'opt' (number expected, got string)"},
      {"assert(none(nil) == nil and none(3) == 3)", ""},
      {"assert(select('#', nothing()) == 1 and nothing() == nil)", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(c.error, fails(c.call)) << c.call;
}

TEST_F(Binding, StringsKeepEmbeddedZeros) {
  // The length is given explicitly; without it the constructor would stop at the first zero byte
  // and keep just "a".
  std::string bytes("a\0b\0c", 5);
  L["bytes"] = bytes;
  EXPECT_EQ(5, L.run<int>("return #bytes"));
  EXPECT_EQ(bytes, L.get<std::string>("bytes"));
  L["echo"] = [](std::string_view v) { return std::string(v); };
  EXPECT_EQ(bytes, L.run<std::string>("return echo(bytes)"));
}

TEST_F(Binding, ContainerConversions) {
  // A failing element is reported with its position: in {1, 'x'} the second one cannot convert,
  // hence "in element [2]".
  L["sum"] = [](const std::vector<int> &v) {
    int s = 0;
    for (int x : v) s += x;
    return s;
  };
  // Positions add up through the levels: in {{1}, {2, {}}} the failure is in the second item of
  // the second table, so the message ends in [2][2].
  L["nested"] = [](std::vector<std::vector<int>> v) { return v.size(); };
  // std::map iterates in key order, so {b = 1, a = 2} gives "ab" whatever order the table was
  // walked in.
  L["keys"] = [](const std::map<std::string, double> &m) {
    std::string k;
    for (const auto &kv : m) k += kv.first;
    return k;
  };
  // An entry whose value is false still counts; leaving out false values would make this 1 instead
  // of 2.
  L["count"] = [](std::unordered_map<int, bool> m) { return m.size(); };
  // Element 0 of the vector becomes index 1 in Kiv: range(3) yields r[1] == '1' and r[3] == '3'.
  L["range"] = [](int n) {
    std::vector<std::string> v;
    for (int i = 1; i <= n; i++) v.push_back(std::to_string(i));
    return v;
  };
  L["dict"] = [] { return std::map<std::string, int>{{"a", 1}, {"b", 2}}; };
  const ConversionCase cases[] = {
      {"assert(sum({1, 2, 3}) == 6 and sum({}) == 0)", ""},
      {"sum({1, 'x'})",
       "t:1: bad argument #1 to 'sum' (number expected, got string in element [2])"},
      {"sum({1, 2.5})",
       "t:1: bad argument #1 to 'sum' (number has no integer value in element [2])"},
      {"sum(3)", "t:1: bad argument #1 to 'sum' (table expected, got number)"},
      {"assert(nested({{1}, {2, 3}}) == 2)", ""},
      {"nested({{1}, {2, {}}})",
       "t:1: bad argument #1 to 'nested' (number expected, got table in element [2][2])"},
      {"assert(keys({b = 1, a = 2}) == 'ab')", ""},
      {"keys({a = 'x'})",
       "t:1: bad argument #1 to 'keys' (number expected, got string in element [\"a\"])"},
      {"keys({[true] = 1})",
       "t:1: bad argument #1 to 'keys' (string expected, got boolean in table key)"},
      {"assert(count({[1] = true, [5] = false}) == 2)", ""},
      {"local r = range(3) assert(#r == 3 and r[1] == '1' and r[3] == '3')", ""},
      {"local d = dict() assert(d.a == 1 and d.b == 2)", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(c.error, fails(c.call)) << c.call;
}

TEST_F(Binding, HostReadsAreChecked) {
  L.run("n, s, t, frac = 42, 'str', {1, 2}, 1.5");
  EXPECT_EQ(42, L.get<int>("n"));
  // The same leniency as for arguments: a number may be read as a string.
  EXPECT_EQ("42", L.get<std::string>("n"));
  EXPECT_EQ((std::vector<int>{1, 2}), L.get<std::vector<int>>("t"));
  // A global that was never set reads as nil, which fills an empty optional instead of raising an
  // error.
  EXPECT_FALSE(L.get<std::optional<int>>("missing").has_value());
  try {
    L.get<int>("s");
    // Reached only when nothing was thrown. FAIL records the failure and returns from the test
    // without throwing, so the handler below cannot swallow it.
    FAIL();
  } catch (const kiv::conversion_error &e) {
    EXPECT_STREQ("bad value for global 's' (number expected, got string)", e.what());
  }
  // 1.5 is refused, not cut to 1.
  EXPECT_THROW(L.get<int>("frac"), kiv::conversion_error);
  // A number is not taken for a truth value, although Kiv would treat it as true in a condition.
  EXPECT_THROW(L.get<bool>("n"), kiv::conversion_error);
  EXPECT_TRUE(L["n"].is<int>());
  // is<int>() applies the rules of the conversion, not just the type tag: 1.5 is a number but no
  // int.
  EXPECT_FALSE(L["frac"].is<int>());
  EXPECT_EQ(KIV_TYPE_TABLE, L["t"].type());
  EXPECT_TRUE(L["missing"].is_nil());
}

// ------------------------------------------------------- calls into Kiv

TEST_F(Binding, CallsWithTypedArgumentsAndResults) {
  L.run(
      "function add(a, b) return a + b end\n"
      "function pair(s) return s .. '!', #s end\n"
      "function len(t) return #t end\n"
      "function none() end",
      "=t");
  kiv::function add = L["add"];
  EXPECT_EQ(5, add.call<int>(2, 3));
  EXPECT_DOUBLE_EQ(2.5, L["add"].call<double>(1, 1.5));
  // Results are matched to the tuple by position: pair('abc') returns "abc!" and the length 3.
  auto [s, n] = L["pair"].call<std::tuple<std::string, int>>("abc");
  EXPECT_EQ("abc!", s);
  EXPECT_EQ(3, n);
  EXPECT_EQ(4, L["len"].call<int>(std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(L["none"]().is_nil());
  L["none"].call<void>();
  // A call that returns nothing fills an optional as nil would.
  EXPECT_FALSE(L["none"].call<std::optional<int>>().has_value());
  try {
    L["pair"].call<int>("x");
    FAIL();
  } catch (const kiv::conversion_error &e) {
    EXPECT_STREQ("bad result #1 (number expected, got string)", e.what());
  }
  try {
    // pair('x') returns "x!" and 1. The second would convert, since numbers may be read as
    // strings, so the error names result #1.
    L["pair"].call<std::tuple<int, std::string>>("x");
    FAIL();
  } catch (const kiv::conversion_error &e) {
    EXPECT_STREQ("bad result #1 (number expected, got string)", e.what());
  }
}

TEST_F(Binding, KivErrorsBecomeExceptionsWithTraceback) {
  L.run(
      "local function inner() error('oops') end\n"
      "function outer() inner() end\n"
      "function raise_table() error({}) end",
      "=t");
  try {
    // outer calls inner, so two Kiv frames are on the stack when the error is raised. inner
    // appears by name; outer, entered from C++, appears by the line where it was defined.
    L["outer"].call<void>();
    FAIL();
  } catch (const kiv::error &e) {
    EXPECT_EQ(KIV_ERR_RUN, e.status());
    EXPECT_STREQ("t:1: oops", e.what());
    EXPECT_NE(std::string::npos, e.traceback().find("stack traceback:")) << e.traceback();
    EXPECT_NE(std::string::npos, e.traceback().find("t:1: in function 'inner'")) << e.traceback();
    EXPECT_NE(std::string::npos, e.traceback().find("t:2: in function <t:2>")) << e.traceback();
  }
  try {
    // The error value has no text of its own, so what() describes its type instead.
    L["raise_table"].call<void>();
    FAIL();
  } catch (const kiv::error &e) {
    EXPECT_STREQ("(error object is a table value)", e.what());
  }
  try {
    // The chunk fails to compile, so nothing has run and the traceback stays empty.
    L.run("x = = 1", "=t");
    FAIL();
  } catch (const kiv::error &e) {
    EXPECT_EQ(KIV_ERR_SYNTAX, e.status());
    EXPECT_STREQ("t:1: unexpected symbol near '='", e.what());
    EXPECT_EQ("", e.traceback());
  }
  try {
    L.run_file("/nonexistent/file.kiv");
    FAIL();
  } catch (const kiv::error &e) {
    EXPECT_EQ(KIV_ERR_FILE, e.status());
  }
  // the next error's traceback is its own
  try {
    // inner appeared in the traceback of the first error. Finding it here would mean that an old
    // traceback was kept.
    L.run("error('second')", "=u");
  } catch (const kiv::error &e) {
    EXPECT_EQ(std::string::npos, e.traceback().find("inner")) << e.traceback();
  }
}

// ------------------------------------------------------- bound functions

int twice(int x) { return 2 * x; }

TEST_F(Binding, FunctionsLambdasAndStdFunction) {
  // Both locals are captured by reference, so they must live as long as the bound functions are
  // called; the calls happen inside this test body.
  int calls = 0;
  std::string log;
  L["twice"] = &twice;
  // The script calls it twice, leaving calls at 2, and the last check makes the third call.
  L["count"] = [&calls] { return ++calls; };
  // std::function carries its signature, so arguments are still converted: note(1) appends "1" and
  // log ends as "a1".
  L["note"] = std::function<void(std::string)>([&log](std::string s) { log += s; });
  // The cast selects the raw C function form, which works on the stack by itself. With three
  // arguments the top is 3, and that is what it returns.
  L["raw"] = static_cast<kiv_CFunction>([](kiv_State *S) {
    kiv_pushinteger(S, kiv_gettop(S));
    return 1;
  });
  L["state"] = [](kiv::view v, int x) { return v.run<int>("return ...", nullptr) + x; };
  L.run(
      "assert(twice(21) == 42)\n"
      "count() count()\n"
      "note('a') note(1)\n"
      "assert(raw(1, 2, 3) == 3)",
      "=t");
  EXPECT_EQ(2, calls);
  EXPECT_EQ("a1", log);
  EXPECT_EQ(3, L.run<int>("return count()"));
}

TEST_F(Binding, ArgumentErrorsNameTheFunction) {
  shape_class();
  // As a free function the Shape is argument #1, so 'x' in the width position is #2.
  L["resize"] = [](Shape &s, double w, double h) { s.resize(w, h); };
  L["area"] = [](const Shape &s) { return s.area(); };
  // The numbering depends on how the call is written. s:resize(3, 'x') leaves the object out of
  // the count, so the height is #2, and t:area() reports a bad self. Shape.area({}) with a dot
  // counts the object as #1. In Shape(1, {}) the class itself is not counted.
  const ConversionCase cases[] = {
      {"resize(Shape(1, 2), 'x', 3)",
       "t:1: bad argument #2 to 'resize' (number expected, got string)"},
      {"resize(Shape(1, 2), 3, 'x')",
       "t:1: bad argument #3 to 'resize' (number expected, got string)"},
      {"area({})", "t:1: bad argument #1 to 'area' (Shape expected, got table)"},
      {"Shape.area({})", "t:1: bad argument #1 to 'area' (Shape expected, got table)"},
      {"local s = Shape(1, 2) s:resize(3, 'x')",
       "t:1: bad argument #2 to 'resize' (number expected, got string)"},
      {"local t = {area = Shape.area} t:area()",
       "t:1: calling 'area' on bad self (Shape expected, got table)"},
      {"Shape(1, {})", "t:1: bad argument #2 to 'Shape' (number expected, got table)"},
      {"Shape.new(1)", "t:1: bad argument #2 to 'new' (number expected, got no value)"},
      {"area(io.stdout)", "t:1: bad argument #1 to 'area' (Shape expected, got userdata)"},
  };
  for (const auto &c : cases) EXPECT_EQ(c.error, fails(c.call)) << c.call;
}

TEST_F(Binding, CppExceptionsBecomeKivErrors) {
  // The return type is spelled out because the body just throws; otherwise it would be deduced as
  // void.
  L["boom"] = []() -> int { throw std::runtime_error("boom"); };
  // std::bad_alloc becomes Kiv's own memory error, whose message carries no position.
  L["oom"] = [] { throw std::bad_alloc(); };
  // Something not derived from std::exception has no what(), so a fixed text stands in for it.
  L["odd"] = [] { throw 42; };
  EXPECT_EQ("t:1: boom", fails("boom()"));
  EXPECT_EQ("not enough memory", fails("oom()"));
  EXPECT_EQ("t:1: unknown C++ exception", fails("odd()"));
  // caught in Kiv like any error; called from pcall, there is no position
  L.run(
      "local ok, msg = pcall(boom) assert(not ok and msg == 'boom')\n"
      "local ok2, msg2 = pcall(function() boom() end) assert(msg2 == 't:2: boom')",
      "=t");
}

// -------------------------------------------------------------- classes

TEST_F(Binding, ClassConstructorsMethodsAndProperties) {
  shape_class();
  // The ids show that each Shape is constructed once and in place: a copy on the way would use up
  // an id, and t.id would not be 2.
  L.run(
      "local s = Shape(2, 3)\n"
      "assert(s:area() == 6 and s.w == 2 and s.height == 3 and s.perimeter == 10)\n"
      "s.w = 4 s.height = 5\n"
      "assert(s:area() == 20)\n"
      "assert(s:scale(2) == s and s.w == 8)\n"
      "local t = Shape.new(1, 1) assert(t.id == 2 and s.id == 1)\n"
      "assert(tostring(s):find('^Shape: ') == 1)\n"
      "assert(s.nothing == nil)",
      "=t");
  EXPECT_EQ("t:1: property 'id' of Shape is read-only", fails("Shape(1, 1).id = 3"));
  EXPECT_EQ("t:1: property 'perimeter' of Shape is read-only", fails("Shape(1, 1).perimeter = 3"));
  // Writing an unknown name is an error, though reading one gives nil, as the script above checks
  // with s.nothing.
  EXPECT_EQ("t:1: Shape has no property 'color'", fails("Shape(1, 1).color = 3"));
  EXPECT_EQ("t:2: bad value for property 'w' (number expected, got string)",
            fails("local s = Shape(1, 1)\ns.w = 'wide'"));
}

TEST_F(Binding, Metamethods) {
  // Vec is a plain aggregate without a constructor from two numbers, so a factory lambda builds it
  // with braces.
  L.new_class<Vec>("Vec")
      .factory([](double x, double y) {
        return Vec{x, y};
      })
      .property("x", &Vec::x)
      .meta("__tostring",
            [](const Vec &v) {
              // The cast to int keeps the text short; std::to_string of a double would give
              // "1.000000".
              return "(" + std::to_string(int(v.x)) + ", " + std::to_string(int(v.y)) + ")";
            })
      .meta("__eq", [](const Vec &a, const Vec &b) { return a == b; })
      .meta("__lt", [](const Vec &a, const Vec &b) { return a.x < b.x; })
      .meta("__le", [](const Vec &a, const Vec &b) { return a.x <= b.x; })
      .meta("__add",
            [](const Vec &a, const Vec &b) {
              return Vec{a.x + b.x, a.y + b.y};
            })
      .meta("__mul",
            [](const Vec &a, double k) {
              return Vec{a.x * k, a.y * k};
            })
      .meta("__unm",
            [](const Vec &a) {
              return Vec{-a.x, -a.y};
            })
      .meta("__len", [](const Vec &a) { return a.x * a.x + a.y * a.y; })
      .meta("__concat", [](std::string a, const Vec &b) { return a + std::to_string(int(b.y)); })
      .meta("__call", [](const Vec &a, double k) { return a.x + a.y + k; })
      .meta("__index",
            [](const Vec &a, std::string_view key) -> std::optional<double> {
              // y is not registered as a property, so reading it ends up here, while x is still
              // served by its property. Other names return an empty optional, which reaches Kiv as
              // nil.
              if (key == "y") return a.y;
              return std::nullopt;
            })
      .meta("__newindex", [](Vec &a, std::string_view key, double v) {
        // Reaches Kiv as an ordinary error with its position, "t:1: no field z".
        if (key != "y") throw std::invalid_argument("no field " + std::string(key));
        a.y = v;
      });
  L.run(
      "local a, b = Vec(1, 2), Vec(1, 2)\n"
      "assert(tostring(a) == '(1, 2)')\n"
      "assert(a == b and not (a ~= b) and a ~= Vec(2, 2))\n"
      "assert(a < Vec(2, 0) and a <= b and not (Vec(3, 0) <= a))\n"
      "local c = a + b assert(c.x == 2 and c.y == 4)\n"
      "assert((a * 3).y == 6 and (-a).x == -1)\n"
      "assert(#Vec(3, 4) == 25)\n"
      "assert(('v' .. a) == 'v2')\n"
      "assert(a(10) == 13)\n"
      "a.y = 7 assert(a.y == 7 and a.z == nil)\n"
      "a.x = 5 assert(a.x == 5)",
      "=t");
  EXPECT_EQ("t:1: no field z", fails("Vec(1, 2).z = 1"));
  // Arguments of a metamethod are counted from the object: Vec is #1, the key #2 and the value #3.
  EXPECT_EQ("t:1: bad argument #3 to '__newindex' (number expected, got string)",
            fails("Vec(1, 2).y = 'high'"));
  EXPECT_EQ("t:1: bad argument #2 to '__mul' (number expected, got table)",
            fails("local v = Vec(1, 2) * {}"));
  // __gc is not open to the binding's user: meta refuses it at registration, on the C++ side, not
  // when an object is collected.
  EXPECT_THROW(L.new_class<Vec>("Vec").meta("__gc", [](Vec &) {}), std::invalid_argument);
}

TEST_F(Binding, DestructorRunsOnceByCollection) {
  shape_class();
  // One Shape for keep and 50 in the loop make 51. The 50 are unreachable when the chunk ends,
  // while kept holds on to the first.
  L.run("local keep = Shape(1, 1) for i = 1, 50 do local s = Shape(i, i) end kept = keep");
  L.collect();
  EXPECT_EQ(51, Shape::made);
  EXPECT_EQ(50, Shape::destroyed);
  EXPECT_EQ(1, Counted::live);  // the tag of the one still reachable
  // A second collection must find nothing left to destroy; a repeated destructor call would move
  // the count past 50.
  L.collect();
  EXPECT_EQ(50, Shape::destroyed);
  L["kept"] = kiv::nil;
  L.collect();
  L.collect();
  EXPECT_EQ(51, Shape::destroyed);
  EXPECT_EQ(0, Counted::live);
}

TEST_F(Binding, ObjectsAtCloseAreDestroyedOnce) {
  {
    kiv::state S;
    // A state of its own, closed at the end of the block, so its effect on the counters can be
    // checked before the test ends. No library is needed to register a class.
    S.new_class<Shape>("Shape").constructor<double, double>();
    S.run("a, b = Shape(1, 2), Shape(3, 4)");
    // Both objects are held by globals, so their destruction can come only from closing the state.
    EXPECT_EQ(0, Shape::destroyed);
  }
  // made is 2, so no copies were taken along the way.
  EXPECT_EQ(2, Shape::made);
  EXPECT_EQ(2, Shape::destroyed);
}

// An object holding a reference into the state lets it go in its
// destructor, also when that runs in the finalizer of a closing state.
struct Button {
  // The fixture does not reset this counter, so the test does it itself.
  static int destroyed;
  kiv::function on_click;
  explicit Button(kiv::function f) : on_click(std::move(f)) {}
  // on_click is destroyed right after this body and gives up its reference then. That touches the
  // state, which may be in the middle of closing at that moment.
  ~Button() { destroyed++; }
  int click(int x) { return on_click.call<int>(x); }
};
int Button::destroyed = 0;

TEST_F(Binding, ObjectsHoldingReferencesLetThemGo) {
  Button::destroyed = 0;
  {
    kiv::state S;
    S.open_libs();
    S.new_class<Button>("Button").constructor<kiv::function>().method("click", &Button::click);
    S.run(
        "local b = Button(function(x) return x * 2 end) assert(b:click(21) == 42)\n"
        "kept = Button(function(x) return -x end)");
    // The first Button was local to the chunk and goes now; the second is held by the global kept.
    S.collect();
    EXPECT_EQ(1, Button::destroyed);
    EXPECT_EQ(-3, S.run<int>("return kept:click(3)"));
  }
  // The second Button went with the closing state, its function reference included.
  EXPECT_EQ(2, Button::destroyed);
}

TEST_F(Binding, ObjectsByReferenceAndPointer) {
  shape_class();
  Shape host(2, 5);
  L["host"] = &host;  // a reference: Kiv does not own it
  // A pointer parameter accepts nil as nullptr, which a reference could not express. Both returns
  // are doubles, as the deduced return type has to agree.
  L["grow"] = [](Shape *s) {
    if (s == nullptr) return -1.0;
    s->scale(2);
    return s->area();
  };
  // Taking Shape by value makes a copy that must be destroyed when the call ends; the balance
  // check further down would show a leak.
  L["copy"] = [](Shape s) { return s.area(); };
  EXPECT_EQ(40, L.run<double>("return grow(host)"));
  EXPECT_EQ(-1, L.run<double>("return grow(nil)"));
  // grow worked on the host's own object: 2 by 5 became 4 by 10, hence the area 40 and a width of
  // 4 here.
  EXPECT_EQ(4, host.w);
  EXPECT_EQ(40, L.run<double>("return copy(host)"));
  Shape *p = L.run<Shape *>("return host");
  EXPECT_EQ(&host, p);
  L["host"] = kiv::nil;
  L.collect();
  // The collection after clearing the global must not destroy host, which lives on the C++ stack
  // until the test returns.
  EXPECT_EQ(1, Shape::made - Shape::destroyed);  // only the host's own object
  EXPECT_EQ("t:1: bad argument #1 to 'grow' (Shape expected, got number)", fails("grow(3)"));
}

TEST_F(Binding, DestroyedObjectIsRefused) {
  shape_class();
  // the finalizer of t runs after that of the object it holds (finalizers
  // run in the reverse order of creation), and finds it destroyed
  L.run(
      "local t = setmetatable({}, {__gc = function(t)\n"
      "  result = select(2, pcall(Shape.area, t.s)) end})\n"
      "t.s = Shape(1, 1)\n"
      "t = nil",
      "=t");
  L.collect();
  // pcall calls the method directly, so there is no name from a call expression: the message uses
  // the class-qualified name and has no position.
  EXPECT_EQ("bad argument #1 to 'Shape.area' (Shape expected, got destroyed object)",
            L.get<std::string>("result"));
}

// ----------------------------------------------------------- references

TEST_F(Binding, ReferencesKeepValuesAliveUntilDestroyed) {
  {
    // only the weak table and the C++ references hold them
    auto [t, f] = L.run<std::tuple<kiv::table, kiv::function>>(
        "local t, f = {10, 20}, function() return 'alive' end\n"
        "weak = setmetatable({t, f}, {__mode = 'v'})\n"
        "return t, f");
    // A second reference to the same table, not a copy of its contents.
    kiv::object copy = t;
    L.collect();
    EXPECT_EQ(20, t[2].get<int>());
    EXPECT_EQ("alive", f.call<std::string>());
    EXPECT_EQ(2u, t.size());
    EXPECT_EQ(10, copy[1].get<int>());
    // The weak entry is still there after a collection, so the C++ references count as strong
    // ones.
    EXPECT_EQ(2, L.run<int>("return #weak[1]"));
  }
  // t, f and copy left scope with the block and gave up their references, so both weak entries
  // must now be cleared.
  L.collect();
  EXPECT_TRUE(L.run<kiv::object>("return weak[1]").is_nil());
  EXPECT_TRUE(L.run<kiv::object>("return weak[2]").is_nil());
  EXPECT_THROW(L.run<kiv::table>("return 1"), kiv::conversion_error);
  // Bound to no state at all: it can be asked whether it is nil, but calling it throws.
  kiv::object empty;
  EXPECT_TRUE(empty.is_nil());
  EXPECT_THROW(empty.call<void>(), kiv::error);
}

TEST_F(Binding, ChainedFieldsAndGlobals) {
  L.run(
      "config = {width = 640, window = {title = 'x'}}\n"
      "proxy = setmetatable({}, {__index = function(t, k) return k .. '?' end})");
  // The type wanted is taken from the variable: the field access converts itself to int.
  int w = L["config"]["width"];
  EXPECT_EQ(640, w);
  // Writes into the table that Kiv holds, as the script reading config.width confirms.
  L["config"]["width"] = 800;
  L["config"]["window"]["title"] = "main";
  L["config"][1] = true;
  EXPECT_EQ(800, L.run<int>("return config.width"));
  EXPECT_EQ("main", L.run<std::string>("return config.window.title"));
  EXPECT_TRUE(L.run<bool>("return config[1]"));
  // Field access honours metamethods: proxy is empty, and its __index makes "k?" from the key.
  EXPECT_EQ("k?", L["proxy"]["k"].get<std::string>());
  L.set("answer", 42);
  EXPECT_EQ(42, L.get<int>("answer"));
  // Assigning one field access to another stores the value it reads, 42, under the new name.
  L["copy"] = L["answer"];
  EXPECT_EQ(42, L.run<int>("return copy"));
  kiv::table g = L.globals();
  EXPECT_EQ(42, g.get<int>("answer"));
  kiv::table made = L.new_table();
  made.set("k", "v");
  L["made"] = made;
  EXPECT_EQ("v", L.run<std::string>("return made.k"));
  EXPECT_EQ(5, L.make(std::vector<int>{5})[1].get<int>());
  try {
    // The missing global gives nil, and indexing that is a Kiv error which arrives as an
    // exception.
    L["nothing"]["here"].get<int>();
    FAIL();
  } catch (const kiv::error &e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find("attempt to index")) << e.what();
  }
}

TEST_F(Binding, ViewOfAHostState) {
  // Created and closed by the host through the C API. The view merely borrows it, and its block
  // ends before kiv_close.
  kiv_State *raw = kivL_newstate();
  {
    kiv::view v(raw);
    v.open("_G", kivopen_base);
    v["x"] = 3;
    kiv_getglobal(raw, "x");
    EXPECT_EQ(3, kiv_tointeger(raw, -1));
    kiv_settop(raw, 0);
    kiv_pushstring(raw, "on the stack");
    EXPECT_EQ("on the stack", kiv::read<std::string>(raw, -1));
    kiv::push(raw, std::vector<int>{1, 2});
    // read left the string in its slot and push added one table, so two values are on the stack.
    EXPECT_EQ(2, kiv_gettop(raw));
    kiv_settop(raw, 0);
  }
  kiv_close(raw);
}

TEST_F(Binding, CoroutinesCallBoundFunctionsAndBack) {
  // Calls back into Kiv from inside a coroutine: twice of x + 1 with 4 is (4 + 1) * 2 = 10, the
  // first yielded value. The second resume passes 42 through as b.
  L["twice"] = [](kiv::function f, int x) { return f.call<int>(x) * 2; };
  EXPECT_EQ(42, L.run<int>("local co = coroutine.wrap(function(a)\n"
                           "  local b = coroutine.yield(twice(function(x) return x + 1 end, a))\n"
                           "  return b\n"
                           "end)\n"
                           "assert(co(4) == 10)\n"
                           "return co(42)"));
  // The C++ frame of twice lies between the yield and the coroutine's resume and cannot be
  // suspended, so Kiv refuses the yield.
  EXPECT_EQ("t:1: attempt to yield across a C-call boundary",
            fails("coroutine.wrap(function() twice(coroutine.yield, 1) end)()"));
}

TEST_F(Binding, CoroutinesResumedFromCpp) {
  kiv::function body = L.run<kiv::function>(
      "return function(a)\n"
      "  local b = coroutine.yield(a + 1)\n"
      "  local c, d = coroutine.yield(b * 2, 'two')\n"
      "  return c .. d\n"
      "end");
  kiv::thread co = L.new_thread(body);
  EXPECT_TRUE(co.resumable());
  // The first resume passes the arguments of the function: a is 1 and 2 is yielded. Later resumes
  // supply the results of the pending yield: 5 becomes b and gives 10 and 'two', then "x" and "y"
  // become c and d.
  EXPECT_EQ(2, co.resume<int>(1));
  auto [n, s] = co.resume<std::tuple<int, std::string>>(5);
  EXPECT_EQ(10, n);
  EXPECT_EQ("two", s);
  EXPECT_TRUE(co.resumable());
  EXPECT_EQ("xy", co.resume<std::string>("x", "y"));
  // The function has returned, so the coroutine is finished and a further resume is an error.
  EXPECT_FALSE(co.resumable());
  try {
    co.resume();
    FAIL();
  } catch (const kiv::error &e) {
    EXPECT_STREQ("cannot resume dead coroutine", e.what());
  }
  // A coroutine made by a script can be taken over as a kiv::thread too.
  kiv::thread bad =
      L.run<kiv::thread>("return coroutine.create(function() error('in co') end)", "=t");
  try {
    bad.resume();
    FAIL();
  } catch (const kiv::error &e) {
    EXPECT_EQ(KIV_ERR_RUN, e.status());
    EXPECT_STREQ("t:1: in co", e.what());
    // The traceback describes the coroutine's own stack, where the error was raised.
    EXPECT_NE(std::string::npos, e.traceback().find("t:1: in function <t:1>")) << e.traceback();
  }
  EXPECT_FALSE(bad.resumable());
  EXPECT_THROW(L.run<kiv::thread>("return {}"), kiv::conversion_error);
}

// ------------------------------- balance: errors raised in every place

TEST_F(Binding, ObjectsStayBalancedWhenArgumentConversionFails) {
  // Counted values at both ends and inside the vector, so a failure at #3 or #4 finds some
  // arguments already converted, and those have to be destroyed. On success the sum is 1 + 3 + (2
  // + 2) = 8.
  L["f"] = [](Counted a, std::string s, std::vector<Counted> v, Counted b) {
    return a.v + b.v + int(s.size() + v.size());
  };
  EXPECT_EQ(8, L.run<int>("return f(1, 'xy', {1, 2}, 3)"));
  // Fails at the third element, when two Counted are already in the partly built vector.
  EXPECT_EQ("t:1: bad argument #3 to 'f' (number expected, got string in element [3])",
            fails("f(1, 'xy', {1, 2, 'no'}, 3)"));
  EXPECT_EQ("t:1: bad argument #4 to 'f' (number expected, got table)",
            fails("f(1, 'xy', {1, 2}, {})"));
  EXPECT_EQ(0, Counted::live);
}

TEST_F(Binding, ObjectsStayBalancedWhenTheBodyThrows) {
  L["f"] = [](Counted a, std::vector<Counted> v) -> int {
    Counted local(3);
    // Arguments, a local and a vector of five are all alive when the throw comes; the unwinding
    // has to destroy each of them. The message shows 1 + 2 = 3.
    std::vector<Counted> more(5);
    throw std::runtime_error("body failed " + std::to_string(a.v + int(v.size())));
  };
  EXPECT_EQ("t:1: body failed 3", fails("f(1, {1, 2})"));
  EXPECT_EQ(0, Counted::live);
}

TEST_F(Binding, ObjectsStayBalancedWhenResultConversionFails) {
  // The body succeeds and the failure comes while the results are converted, with a copy of a
  // inside the tuple. TearDown also checks that nothing is left on the stack by the broken
  // conversion.
  L["f"] = [](Counted a) { return std::make_tuple(a, std::string("x"), Unpushable{}); };
  EXPECT_EQ("t:1: cannot push", fails("f(1)"));
  EXPECT_EQ(0, Counted::live);
}

TEST_F(Binding, ObjectsStayBalancedWhenAKivCallbackFails) {
  L["apply"] = [](std::function<int(int)> cb, Counted c) {
    Counted local(1);
    std::vector<Counted> v(3);
    // When the callback fails, its error crosses this frame as a C++ exception, so local, v, c and
    // cb are destroyed before it becomes a Kiv error again. On success, 1 gives 2 + 1 = 3.
    return cb(c.v) + local.v;
  };
  L.run("function bad(x) error('callback failed: ' .. x) end", "=cb");
  EXPECT_EQ(3, L.run<int>("return apply(function(x) return x + 1 end, 1)"));
  // the callback's own error passes through the C++ frames unchanged
  EXPECT_EQ("cb:1: callback failed: 5", fails("apply(bad, 5)"));
  EXPECT_EQ(0, Counted::live);
  L.run("local ok, e = pcall(apply, bad, 6) assert(e == 'cb:1: callback failed: 6')");
  EXPECT_EQ(0, Counted::live);
  // and a Kiv error caught in C++ is an ordinary exception there
  L["guarded"] = [](kiv::function cb) {
    // The exception is handled and the function returns normally, so the script sees a plain
    // string and no error.
    try {
      cb.call<void>(1);
    } catch (const kiv::error &e) {
      return std::string("caught: ") + e.what();
    }
    return std::string("no error");
  };
  EXPECT_EQ("caught: cb:1: callback failed: 1", L.run<std::string>("return guarded(bad)"));
}

// An allocator that fails on demand: from a given request on, or once.
struct Heap {
  // Counts requests that need more memory; freeing and shrinking are left out.
  long requests = 0;
  long fail_at = 0;  // 0: never
  bool once = false;
  bool failing = false;  // every request fails while set
};

void *heap_alloc(void *ud, void *p, size_t osize, size_t nsize) {
  Heap *h = static_cast<Heap *>(ud);
  // Freeing must work even while failures are switched on, otherwise the state could not clean up
  // after an error.
  if (nsize == 0) {
    free(p);
    return nullptr;
  }
  // With no old block osize is not used as a size. Going from 40 to 16 bytes is no growth and is
  // not made to fail; a new block of 24 is.
  bool grows = nsize > (p ? osize : 0);
  if (grows) {
    h->requests++;
    if (h->failing) return nullptr;
    // Requests are numbered from 1. With fail_at 3, once refuses just the third, and without it
    // the third and those after it are refused.
    if (h->fail_at > 0 && (h->once ? h->requests == h->fail_at : h->requests >= h->fail_at))
      return nullptr;
  }
  return realloc(p, nsize);
}

TEST(BindingMemory, ResultPushFailingIsAKivError) {
  Counted::live = 0;
  // Declared before the state, so it is still there when the closing state frees its memory
  // through heap_alloc.
  Heap heap;
  kiv::state L(heap_alloc, &heap);
  L.open("_G", kivopen_base);
  L["big"] = [&heap] {
    Counted c(1);
    heap.failing = true;  // the result string cannot be made
    // The std::string lives in ordinary C++ memory, so building it succeeds; the copy for Kiv goes
    // through heap_alloc and fails after the lambda has returned.
    return std::string(200, 'x');
  };
  // Called while failing is still set, so it does nothing but clear the flag, before the script
  // goes on.
  L["stop"] = [&heap] { heap.failing = false; };
  EXPECT_EQ("not enough memory", L.run<std::string>("local ok, e = pcall(big) stop() return e"));
  EXPECT_EQ(0, Counted::live);
}

// While the state closes, a finalizer whose call fails for want of memory
// (its call record, say) is skipped by the core, and the C++ destructor with
// it; that is the core's business, so failures stop before the close.
struct Disarm {
  Heap &heap;
  // Runs both when the scenario ends and when an exception leaves the block. 0 stands for no
  // failures.
  ~Disarm() { heap.fail_at = 0; }
};

struct Widget {
  static int made, destroyed;
  std::string name;
  Counted c{1};
  explicit Widget(std::string n) : name(std::move(n)) { made++; }
  // Without this count a copy would raise destroyed alone and break the comparison. c is built
  // anew from its initializer.
  Widget(const Widget &o) : name(o.name) { made++; }
  ~Widget() { destroyed++; }
  std::string greet(const std::string &who) const { return name + " greets " + who; }
};
int Widget::made = 0;
int Widget::destroyed = 0;

// Everything a host does, from creating the state on: bind, register a
// class, run a script that goes through every conversion and calls back.
std::string scenario(kiv::view L) {
  L.open("_G", kivopen_base);
  L["join"] = [](const std::vector<std::string> &parts, std::string_view sep) {
    std::string out;
    // The separator is left out while out is empty, so an empty first part adds nothing: "", "w
    // greets 1" and "1" give "w greets 1,1".
    for (const auto &p : parts) out += (out.empty() ? "" : std::string(sep)) + p;
    return out;
  };
  // The prototype and its n copies are alive together before the result is converted to a table of
  // numbers.
  L["counted"] = [](int n) { return std::vector<Counted>(n, Counted(2)); };
  // Each entry is one call into Kiv, so a failure can strike halfway through the loop. Here it
  // adds (1 + 1) + (2 + 2) = 6.
  L["each"] = [](kiv::function f, std::map<std::string, int> m) {
    int s = 0;
    for (const auto &kv : m) s += f.call<int>(kv.first, kv.second);
    return s;
  };
  L.new_class<Widget>("Widget")
      .constructor<std::string>()
      .method("greet", &Widget::greet)
      .property("name", &Widget::name);
  // The eight rounds lengthen the string and the tables, giving many different places to fail. The
  // pcall of join with a table as element fails on purpose and adds "false" to the result.
  return L.run<std::string>(
      "local w = Widget('w')\n"
      "local out = ''\n"
      "for i = 1, 8 do\n"
      "  out = join({out, w:greet(tostring(i)), tostring(#counted(i))}, ',')\n"
      "end\n"
      "w.name = 'v'\n"
      "local ok = pcall(join, {1, {}}, '-')\n"
      "local n = each(function(k, v) return #k + v end, {a = 1, bb = 2})\n"
      "return out .. w.name .. tostring(ok) .. n",
      "=scenario");
}

TEST(BindingMemory, EveryAllocationMayFail) {
  std::string expected;
  {
    // The reference run uses the default allocator, so nothing is made to fail.
    kiv::state L;
    expected = scenario(L);
  }
  // First a single failure after which memory is available again, then a lasting one, where
  // cleaning up has to manage without new memory.
  for (int once = 1; once >= 0; once--) {
    bool completed = false;
    // Each run moves the failure one request further. The upper bound merely stops the loop if the
    // scenario never gets through.
    for (long n = 1; !completed && n < 100000; n++) {
      Counted::live = 0;
      Widget::made = Widget::destroyed = 0;
      Heap heap;
      heap.fail_at = n;
      heap.once = once;
      try {
        // For small n creating the state fails already; then disarm does not exist yet and no
        // Widget has been made.
        kiv::state L(heap_alloc, &heap);
        Disarm disarm{heap};  // goes first: the state closes with memory to spare
        std::string got = scenario(L);
        EXPECT_EQ(expected, got) << "n=" << n;
        // Getting here is not enough to stop: the pcall in the script can swallow a failure and
        // still yield "false" as expected. Fewer requests than n proves that this run was never
        // refused one.
        completed = heap.requests < n;
      } catch (const kiv::error &e) {
        // any failure is the memory error, wherever it surfaced
        EXPECT_NE(std::string::npos, std::string(e.what()).find("not enough memory"))
            << "n=" << n << ": " << e.what();
      }
      // Checked after the try block, when the state is closed and its finalizers have run. ASSERT
      // stops at the first n that is out of balance.
      ASSERT_EQ(0, Counted::live) << "n=" << n;
      ASSERT_EQ(Widget::made, Widget::destroyed) << "n=" << n;
    }
    EXPECT_TRUE(completed);
  }
}

}  // namespace
