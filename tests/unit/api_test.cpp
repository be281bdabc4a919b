// The embedding API: indices, stack manipulation, queries, conversions,
// pushes, tables and metatables, upvalues, loading, dumping and kiv_gc.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kivapi.h"
#include "kivaux.h"

namespace {

// Owns one interpreter per test. The destructor closes it on each way out of the test, including
// the early return of a failed ASSERT, so a copied L is valid only while the State is in scope.
struct State {
  kiv_State *L;
  State() : L(kivL_newstate()) {}
  ~State() { kiv_close(L); }
};

// The stack as text, bottom first, e.g. "1 x nil".
std::string dump_stack(kiv_State *L) {
  std::string out;
  for (int i = 1; i <= kiv_gettop(L); i++) {
    if (i > 1) out += ' ';
    // Numbers get their own branch because kiv_tostring would turn the slot itself into a string,
    // and the dump would then change the stack it reports. The number 1 and the string "1" print
    // alike.
    switch (kiv_type(L, i)) {
      case KIV_TYPE_NUMBER: {
        char buf[32];
        snprintf(buf, sizeof buf, "%g", kiv_tonumber(L, i));
        out += buf;
        break;
      }
      case KIV_TYPE_STRING:
        out += kiv_tostring(L, i);
        break;
      default:
        out += kiv_typename(L, kiv_type(L, i));
        break;
    }
  }
  return out;
}

// Returns the load status if compiling fails, otherwise the status of the call. The results, or
// the error message, stay on the stack for the caller.
int run(kiv_State *L, const char *src, int nresults = KIV_ALL_RESULTS) {
  int st = kivL_loadbufferx(L, src, strlen(src), "=t", nullptr);
  if (st != KIV_OK) return st;
  return kiv_pcall(L, 0, nresults, 0);
}

// Index translation as seen from inside a C closure with upvalues "u1", "u2"
// and the arguments 10, "s", true.
struct IndexCase {
  int idx;
  int type;
  const char *text;  // expected text of a string, or nullptr
};

// Describes the frame that EveryKindOfIndex sets up: -1 is the boolean in slot 3 and -3 the number
// in slot 1. Indices 4 and 20 lie above the top and upvalues 3 and 255 beyond the two that exist;
// they must give KIV_TYPE_NONE, not an error. Changing the pushed values means changing this
// table.
const IndexCase kIndexCases[] = {
    {1, KIV_TYPE_NUMBER, nullptr},
    {2, KIV_TYPE_STRING, "s"},
    {3, KIV_TYPE_BOOLEAN, nullptr},
    {4, KIV_TYPE_NONE, nullptr},
    {20, KIV_TYPE_NONE, nullptr},
    {-1, KIV_TYPE_BOOLEAN, nullptr},
    {-3, KIV_TYPE_NUMBER, nullptr},
    {KIV_REGISTRY_INDEX, KIV_TYPE_TABLE, nullptr},
    {kiv_upvalueindex(1), KIV_TYPE_STRING, "u1"},
    {kiv_upvalueindex(2), KIV_TYPE_STRING, "u2"},
    {kiv_upvalueindex(3), KIV_TYPE_NONE, nullptr},
    {kiv_upvalueindex(255), KIV_TYPE_NONE, nullptr},
};

// Carries the number of mismatches out of check_indices, which returns no results. Only its table
// loop adds to it; the kiv_absindex checks report to gtest directly.
int failures;

// Has to run as the closure itself, because argument slots and upvalue indices refer to the
// running function. It pushes nothing, so the top stays at 3 for the kiv_absindex checks.
int check_indices(kiv_State *L) {
  for (const IndexCase &c : kIndexCases) {
    bool ok = kiv_type(L, c.idx) == c.type;
    // The && keeps strcmp from running after a type mismatch, where kiv_tostring may return null,
    // as it does for a table or an empty slot.
    if (c.text) ok = ok && std::strcmp(kiv_tostring(L, c.idx), c.text) == 0;
    if (!ok) {
      ADD_FAILURE() << "index " << c.idx;
      failures++;
    }
  }
  // absolute indices do not depend on the top
  EXPECT_EQ(3, kiv_absindex(L, -1));
  // With the top at 3, a negative index i becomes 3 + 1 + i, so -3 gives 1. Positive indices and
  // pseudo-indices come back unchanged.
  EXPECT_EQ(1, kiv_absindex(L, -3));
  EXPECT_EQ(2, kiv_absindex(L, 2));
  EXPECT_EQ(KIV_REGISTRY_INDEX, kiv_absindex(L, KIV_REGISTRY_INDEX));
  EXPECT_EQ(kiv_upvalueindex(2), kiv_absindex(L, kiv_upvalueindex(2)));
  return 0;
}

int light_upvalue(kiv_State *L) {
  kiv_pushinteger(L, kiv_type(L, kiv_upvalueindex(1)));
  return 1;
}

TEST(ApiIndices, EveryKindOfIndex) {
  State s;
  kiv_State *L = s.L;
  failures = 0;
  kiv_pushliteral(L, "u1");
  kiv_pushliteral(L, "u2");
  // The push order fixes the numbering: "u1" becomes upvalue 1 and "u2" upvalue 2, as kIndexCases
  // expects.
  kiv_pushcclosure(L, check_indices, 2);
  EXPECT_EQ(1, kiv_gettop(L));  // both upvalues popped
  kiv_pushinteger(L, 10);
  kiv_pushliteral(L, "s");
  kiv_pushboolean(L, 1);
  kiv_call(L, 3, 0);
  EXPECT_EQ(0, failures);
  // a light C function has no upvalues, nor has the host at the base level
  kiv_pushcfunction(L, light_upvalue);
  kiv_call(L, 0, 1);
  // light_upvalue returns the type code as a number, so this check reads the value of the result,
  // while the next one asks for the type of the index at the base level.
  EXPECT_EQ(KIV_TYPE_NONE, kiv_tointeger(L, -1));
  EXPECT_EQ(KIV_TYPE_NONE, kiv_type(L, kiv_upvalueindex(1)));
}

TEST(ApiStack, Manipulation) {
  State s;
  kiv_State *L = s.L;
  // Each step starts from the stack the previous one left, so none can be moved or dropped without
  // changing the texts after it. A negative kiv_settop keeps everything up to that index: with
  // five slots, -2 leaves 5 + 1 - 2 = 4, and -1 changes nothing.
  struct Step {
    void (*op)(kiv_State *L);
    const char *after;
  } steps[] = {
      {[](kiv_State *L) {
         for (int i = 1; i <= 3; i++) kiv_pushinteger(L, i);
       },
       "1 2 3"},
      {[](kiv_State *L) { kiv_settop(L, 5); }, "1 2 3 nil nil"},
      {[](kiv_State *L) { kiv_settop(L, -2); }, "1 2 3 nil"},
      {[](kiv_State *L) { kiv_settop(L, -1); }, "1 2 3 nil"},
      {[](kiv_State *L) { kiv_settop(L, 3); }, "1 2 3"},
      {[](kiv_State *L) { kiv_remove(L, 1); }, "2 3"},
      {[](kiv_State *L) {
         kiv_pushliteral(L, "x");
         kiv_insert(L, 1);
       },
       "x 2 3"},
      {[](kiv_State *L) {
         kiv_pushliteral(L, "y");
         // Inserting at -1 puts the top value where it already is, so "y" stays last.
         kiv_insert(L, -1);
       },
       "x 2 3 y"},
      {[](kiv_State *L) { kiv_replace(L, 2); }, "x y 3"},
      {[](kiv_State *L) { kiv_copy(L, 1, 3); }, "x y x"},
      {[](kiv_State *L) { kiv_pushvalue(L, -2); }, "x y x y"},
      {[](kiv_State *L) { kiv_remove(L, -1); }, "x y x"},
      {[](kiv_State *L) { kiv_pop(L, 2); }, "x"},
      {[](kiv_State *L) { kiv_settop(L, 0); }, ""},
  };
  // The replace step pops its value into slot 2, turning "x 2 3 y" into "x y 3", while the copy
  // step overwrites slot 3 and keeps the height.
  for (const Step &st : steps) {
    st.op(L);
    EXPECT_EQ(st.after, dump_stack(L));
  }
}

// Writes its own upvalues through their pseudo-indices. kiv_replace pops "new" into upvalue 1;
// kiv_copy stores argument 1 in upvalue 2 and leaves the argument in place. Pushing both back
// shows the caller what was stored.
int set_upvalue_through_replace(kiv_State *L) {
  kiv_pushliteral(L, "new");
  kiv_replace(L, kiv_upvalueindex(1));
  kiv_copy(L, 1, kiv_upvalueindex(2));
  kiv_pushvalue(L, kiv_upvalueindex(1));
  kiv_pushvalue(L, kiv_upvalueindex(2));
  return 2;
}

TEST(ApiStack, ReplaceAndCopyIntoUpvalues) {
  State s;
  kiv_State *L = s.L;
  // The upvalues start as 1 and 2, so the final "new arg" can come only from the writes made
  // during the call.
  kiv_pushinteger(L, 1);
  kiv_pushinteger(L, 2);
  kiv_pushcclosure(L, set_upvalue_through_replace, 2);
  kiv_pushliteral(L, "arg");
  kiv_call(L, 1, 2);
  EXPECT_EQ("new arg", dump_stack(L));
}

TEST(ApiStack, XmoveBetweenThreads) {
  State s;
  kiv_State *L = s.L;
  // The thread stays in slot 1 of L, which keeps it reachable while co is in use.
  kiv_State *co = kiv_newthread(L);
  kiv_pushinteger(L, 1);
  kiv_pushinteger(L, 2);
  kiv_pushinteger(L, 3);
  // The two values keep their order: 2 lands in slot 1 of co and 3 in slot 2.
  kiv_xmove(L, co, 2);
  EXPECT_EQ(2, kiv_gettop(co));
  EXPECT_EQ(2, kiv_tointeger(co, 1));
  EXPECT_EQ(3, kiv_tointeger(co, 2));
  EXPECT_EQ(2, kiv_gettop(L));  // the thread and 1
  kiv_xmove(L, L, 1);           // same thread: nothing
  EXPECT_EQ(2, kiv_gettop(L));
}

TEST(ApiConversions, NumbersFromValues) {
  State s;
  kiv_State *L = s.L;
  struct Case {
    const char *src;  // pushed as a string, or nullptr for the number below
    double num;
    int ok;
    double tonumber;
    kiv_Integer tointeger;
    // Where tointeger cuts toward zero, the unsigned result is rounded to nearest, ties to even,
    // and wrapped modulo 2^32. So 3.5 gives 4 but 2.5 gives 2, -3.9 becomes -4 and wraps to
    // 4294967292, and 4294967301 leaves 5.
    kiv_Unsigned tounsigned;
  } cases[] = {
      {"0x10", 0, 1, 16, 16, 16},
      {"  12  ", 0, 1, 12, 12, 12},
      {"10a", 0, 0, 0, 0, 0},
      {"", 0, 0, 0, 0, 0},
      {"1e2", 0, 1, 100, 100, 100},
      {nullptr, 3.9, 1, 3.9, 3, 4},
      {nullptr, -3.9, 1, -3.9, -3, 4294967292u},
      {nullptr, 3.5, 1, 3.5, 3, 4},
      {nullptr, 2.5, 1, 2.5, 2, 2},
      {nullptr, -1, 1, -1, -1, 4294967295u},
      {nullptr, 4294967296.0 + 5, 1, 4294967301.0, 4294967301LL, 5},
  };
  for (const Case &c : cases) {
    if (c.src) kiv_pushstring(L, c.src);
    else kiv_pushnumber(L, c.num);
    int t = kiv_type(L, -1);
    // Starting from -1, which is neither expected flag, shows that each conversion really writes
    // ok. A result of 0 alone does not tell a failure from a zero.
    int ok = -1;
    EXPECT_EQ(c.tonumber, kiv_tonumberx(L, -1, &ok)) << (c.src ? c.src : "num");
    EXPECT_EQ(c.ok, ok);
    ok = -1;
    EXPECT_EQ(c.tointeger, kiv_tointegerx(L, -1, &ok));
    EXPECT_EQ(c.ok, ok);
    ok = -1;
    EXPECT_EQ(c.tounsigned, kiv_tounsignedx(L, -1, &ok));
    EXPECT_EQ(c.ok, ok);
    EXPECT_EQ(c.ok, kiv_isnumber(L, -1));
    EXPECT_EQ(t, kiv_type(L, -1));  // none of these changes the value
    kiv_pop(L, 1);
  }
  EXPECT_EQ(0, kiv_tonumber(L, 1));  // no value
  int ok = -1;
  kiv_tonumberx(L, 5, &ok);
  EXPECT_EQ(0, ok);
}

TEST(ApiConversions, ToLstringAndFriends) {
  State s;
  kiv_State *L = s.L;
  kiv_pushnumber(L, 10);
  size_t len = 0;
  const char *p = kiv_tolstring(L, 1, &len);
  ASSERT_NE(nullptr, p);
  EXPECT_STREQ("10", p);
  EXPECT_EQ(2u, len);
  EXPECT_EQ(KIV_TYPE_STRING, kiv_type(L, 1));  // the slot now holds a string
  kiv_pushnumber(L, 0.1);
  EXPECT_STREQ("0.1", kiv_tostring(L, -1));
  kiv_pushlstring(L, "a\0b", 3);
  p = kiv_tolstring(L, -1, &len);
  EXPECT_EQ(3u, len);
  // Compares four bytes of a three-byte string: the fourth is the terminating zero that must
  // follow the data.
  EXPECT_EQ(0, memcmp(p, "a\0b", 4));
  kiv_newtable(L);
  // The 99 makes sure that the 0 expected below was written by the failed conversion.
  len = 99;
  EXPECT_EQ(nullptr, kiv_tolstring(L, -1, &len));
  EXPECT_EQ(0u, len);
  EXPECT_EQ(KIV_TYPE_TABLE, kiv_type(L, -1));
  EXPECT_EQ(nullptr, kiv_tostring(L, 10));  // no value

  // booleans
  kiv_settop(L, 0);
  kiv_pushboolean(L, 42);
  EXPECT_EQ(1, kiv_toboolean(L, -1));
  kiv_pushboolean(L, 0);
  kiv_pushnil(L);
  kiv_pushinteger(L, 0);
  // The slots from the bottom are true, false, nil and 0, so -3 is false, -2 is nil and -1 the
  // number.
  EXPECT_EQ(0, kiv_toboolean(L, -2));
  EXPECT_EQ(0, kiv_toboolean(L, -3));
  EXPECT_EQ(1, kiv_toboolean(L, -1));  // 0 is true
  EXPECT_EQ(0, kiv_toboolean(L, 9));   // no value

  // strings and numbers count as strings; userdata of both kinds
  kiv_settop(L, 0);
  int x;
  kiv_pushinteger(L, 1);
  kiv_pushliteral(L, "1");
  kiv_pushlightuserdata(L, &x);
  void *block = kiv_newuserdata(L, 16);
  EXPECT_EQ(1, kiv_isstring(L, 1));
  EXPECT_EQ(1, kiv_isstring(L, 2));
  EXPECT_EQ(0, kiv_isstring(L, 3));
  EXPECT_EQ(1, kiv_isuserdata(L, 3));
  EXPECT_EQ(1, kiv_isuserdata(L, 4));
  EXPECT_EQ(&x, kiv_touserdata(L, 3));
  EXPECT_EQ(block, kiv_touserdata(L, 4));
  EXPECT_EQ(block, kiv_topointer(L, 4));
  // The raw length depends on the type: the block size for full userdata, the byte count for a
  // string, and 0 for a number, which is not converted first.
  EXPECT_EQ(16u, kiv_rawlen(L, 4));
  EXPECT_EQ(1u, kiv_rawlen(L, 2));
  EXPECT_EQ(0u, kiv_rawlen(L, 1));
  EXPECT_EQ(nullptr, kiv_touserdata(L, 2));
  EXPECT_EQ(nullptr, kiv_topointer(L, 1));
  EXPECT_EQ(KIV_TYPE_LIGHTUSERDATA, kiv_type(L, 3));
  EXPECT_EQ(KIV_TYPE_USERDATA, kiv_type(L, 4));
  EXPECT_STREQ("userdata", kiv_typename(L, KIV_TYPE_LIGHTUSERDATA));
  EXPECT_STREQ("no value", kiv_typename(L, KIV_TYPE_NONE));
  EXPECT_STREQ("thread", kiv_typename(L, KIV_TYPE_THREAD));
}

// Does nothing. The tests need only its address, as a bare function, as a carrier of upvalues, or
// as something kiv_dump must refuse.
int dummy(kiv_State *) { return 0; }

TEST(ApiConversions, FunctionsThreadsAndPointers) {
  State s;
  kiv_State *L = s.L;
  kiv_pushcfunction(L, dummy);
  kiv_pushinteger(L, 1);
  kiv_pushcclosure(L, dummy, 1);
  EXPECT_EQ(1, kiv_iscfunction(L, 1));
  EXPECT_EQ(1, kiv_iscfunction(L, 2));
  EXPECT_EQ(dummy, kiv_tocfunction(L, 1));
  EXPECT_EQ(dummy, kiv_tocfunction(L, 2));
  EXPECT_NE(nullptr, kiv_topointer(L, 2));
  EXPECT_EQ(1, kiv_pushthread(L));  // the main thread
  EXPECT_EQ(L, kiv_tothread(L, -1));
  EXPECT_EQ(L, kiv_topointer(L, -1));
  kiv_State *co = kiv_newthread(L);
  // Pushes onto the stack of co, not of L, so the top of L is still the thread that kiv_newthread
  // left there, and the next checks read that.
  EXPECT_EQ(0, kiv_pushthread(co));
  EXPECT_EQ(co, kiv_tothread(L, -1));
  EXPECT_EQ(nullptr, kiv_tothread(L, 1));
  EXPECT_EQ(nullptr, kiv_tocfunction(L, -1));
  EXPECT_EQ(0, kiv_iscfunction(L, -1));
  EXPECT_EQ(502, *kiv_version(nullptr));
  EXPECT_EQ(kiv_version(nullptr), kiv_version(L));
}

TEST(ApiValues, RawEqualCompareAndArith) {
  State s;
  kiv_State *L = s.L;
  // Pushing the same 100 bytes twice checks that raw equality goes by content for a longer string
  // as well.
  std::string long_text(100, 'z');
  kiv_pushliteral(L, "abc");                              // 1
  kiv_pushstring(L, "abc");                               // 2
  kiv_pushlstring(L, long_text.data(), long_text.size()); // 3
  kiv_pushlstring(L, long_text.data(), long_text.size()); // 4
  kiv_pushinteger(L, 1);                                  // 5
  kiv_pushliteral(L, "1");                                // 6
  kiv_pushinteger(L, 2);                                  // 7
  EXPECT_EQ(1, kiv_rawequal(L, 1, 2));
  EXPECT_EQ(1, kiv_rawequal(L, 3, 4));
  EXPECT_EQ(0, kiv_rawequal(L, 5, 6));
  EXPECT_EQ(0, kiv_rawequal(L, 5, 20));  // no value
  EXPECT_EQ(1, kiv_compare(L, 5, 7, KIV_OP_LT));
  EXPECT_EQ(0, kiv_compare(L, 7, 5, KIV_OP_LT));
  EXPECT_EQ(1, kiv_compare(L, 5, 5, KIV_OP_LE));
  EXPECT_EQ(1, kiv_compare(L, 3, 4, KIV_OP_EQ));
  EXPECT_EQ(0, kiv_compare(L, 5, 6, KIV_OP_EQ));
  EXPECT_EQ(0, kiv_compare(L, 5, 20, KIV_OP_LT));
  EXPECT_EQ(0, kiv_compare(L, 5, 7, 3));  // unknown operation
  kiv_settop(L, 0);

  // Modulo takes the sign of the divisor: -5 mod 3 is -5 + 2 * 3 = 1, where the C operator would
  // give -2. The b of the KIV_OP_UNM row is not used.
  struct ArithCase {
    int op;
    double a, b, result;
  } cases[] = {{KIV_OP_ADD, 1, 2, 3},   {KIV_OP_SUB, 1, 2, -1},  {KIV_OP_MUL, 3, 4, 12},
               {KIV_OP_DIV, 1, 4, 0.25}, {KIV_OP_MOD, -5, 3, 1}, {KIV_OP_POW, 2, 10, 1024},
               {KIV_OP_UNM, 5, 0, -5}};
  for (const ArithCase &c : cases) {
    kiv_pushnumber(L, c.a);
    // Unary minus consumes one operand; pushing b as well would leave a value under the result and
    // fail the height check.
    if (c.op != KIV_OP_UNM) kiv_pushnumber(L, c.b);
    kiv_arith(L, c.op);
    ASSERT_EQ(1, kiv_gettop(L)) << c.op;
    EXPECT_EQ(c.result, kiv_tonumber(L, -1)) << c.op;
    kiv_settop(L, 0);
  }
  // strings are coerced by the VM's arithmetic
  kiv_pushliteral(L, "2");
  kiv_arith(L, KIV_OP_UNM);
  EXPECT_EQ(KIV_TYPE_NUMBER, kiv_type(L, -1));
  EXPECT_EQ(-2, kiv_tonumber(L, -1));
  // The -2 still on the stack is the left operand of this addition, so the result is -2 + 10 = 8.
  kiv_pushliteral(L, "10");
  kiv_arith(L, KIV_OP_ADD);
  EXPECT_EQ(8, kiv_tonumber(L, -1));
  EXPECT_EQ(1, kiv_gettop(L));
}

int arith_on_table(kiv_State *L) {
  kiv_newtable(L);
  kiv_pushinteger(L, 1);
  kiv_arith(L, KIV_OP_ADD);
  return 1;
}

// The table in slot 1 and the number in slot 2 fix the order of the words in the message. The
// error leaves the function before the return, whose value would count results.
int compare_tables(kiv_State *L) {
  kiv_newtable(L);
  kiv_pushinteger(L, 1);
  return kiv_compare(L, 1, 2, KIV_OP_LT);
}

TEST(ApiValues, OperationErrors) {
  State s;
  kiv_State *L = s.L;
  struct Case {
    kiv_CFunction f;
    // The expected messages have no position in front, because the failing operation runs in a C
    // function, which has no source line.
    const char *msg;
  } cases[] = {{arith_on_table, "attempt to perform arithmetic on a table value"},
               {compare_tables, "attempt to compare table with number"}};
  for (const Case &c : cases) {
    kiv_pushcfunction(L, c.f);
    EXPECT_EQ(KIV_ERR_RUN, kiv_pcall(L, 0, 0, 0));
    EXPECT_STREQ(c.msg, kiv_tostring(L, -1));
    kiv_settop(L, 0);
  }
}

TEST(ApiPushing, FormattedStringsAndClosures) {
  State s;
  kiv_State *L = s.L;
  EXPECT_STREQ("x=1 s=ab c=% 1.5", kiv_pushfstring(L, "x=%d s=%s c=%% %f", 1, "ab", 1.5));
  // A null text pushes nil and returns null, so the stack still grows by one.
  EXPECT_EQ(nullptr, kiv_pushstring(L, nullptr));
  EXPECT_TRUE(kiv_isnil(L, -1));
  const char *p = kiv_pushstring(L, "copy");
  EXPECT_STREQ("copy", p);
  kiv_pushunsigned(L, 4294967295u);
  EXPECT_EQ(4294967295.0, kiv_tonumber(L, -1));
  kiv_pushinteger(L, -7);
  EXPECT_EQ(-7, kiv_tonumber(L, -1));
  kiv_concat(L, 0);
  EXPECT_STREQ("", kiv_tostring(L, -1));
  kiv_pushinteger(L, 3);
  kiv_concat(L, 1);  // unchanged, still a number
  EXPECT_EQ(KIV_TYPE_NUMBER, kiv_type(L, -1));
  kiv_pushliteral(L, "a");
  kiv_pushinteger(L, 4);
  // Joins the 3 left by the concat of one value, "a" and 4 in push order; the numbers are
  // converted to text on the way.
  kiv_concat(L, 3);
  EXPECT_STREQ("3a4", kiv_tostring(L, -1));
}

int meta_index(kiv_State *L) {
  // receives the table and the key
  kiv_pushfstring(L, "got %s", kiv_tostring(L, 2));
  return 1;
}

TEST(ApiTables, GetAndSetWithAndWithoutMetamethods) {
  State s;
  kiv_State *L = s.L;
  kiv_createtable(L, 4, 4);  // 1
  kiv_pushliteral(L, "v");
  kiv_setfield(L, 1, "k");
  kiv_getfield(L, 1, "k");
  EXPECT_STREQ("v", kiv_tostring(L, -1));
  kiv_pop(L, 1);
  // The key goes below the value, and kiv_settable pops both. kiv_gettable puts the value it finds
  // in place of the key, so a single pop restores the height.
  kiv_pushinteger(L, 5);
  kiv_pushliteral(L, "five");
  kiv_settable(L, 1);
  kiv_pushinteger(L, 5);
  kiv_gettable(L, 1);
  EXPECT_STREQ("five", kiv_tostring(L, -1));
  kiv_pop(L, 1);
  kiv_pushliteral(L, "one");
  kiv_rawseti(L, 1, 1);
  kiv_rawgeti(L, 1, 1);
  EXPECT_STREQ("one", kiv_tostring(L, -1));
  kiv_pop(L, 1);
  // Only the address matters: it is the key, so storing and reading must both use this same
  // variable.
  int key;
  kiv_pushliteral(L, "by pointer");
  kiv_rawsetp(L, 1, &key);
  kiv_rawgetp(L, 1, &key);
  EXPECT_STREQ("by pointer", kiv_tostring(L, -1));
  kiv_pop(L, 1);
  // The integer keys set so far are 1 and 5; the expected length is the border before the gap at
  // 2. The string and pointer keys do not count.
  EXPECT_EQ(1u, kiv_rawlen(L, 1));
  EXPECT_EQ(1, kiv_gettop(L));

  // metatable with a __index function
  EXPECT_EQ(0, kiv_getmetatable(L, 1));
  EXPECT_EQ(1, kiv_gettop(L));
  kiv_newtable(L);
  kiv_pushcfunction(L, meta_index);
  kiv_setfield(L, -2, "__index");
  EXPECT_EQ(1, kiv_setmetatable(L, 1));
  EXPECT_EQ(1, kiv_gettop(L));
  kiv_getfield(L, 1, "missing");
  EXPECT_STREQ("got missing", kiv_tostring(L, -1));
  kiv_pushliteral(L, "missing");
  // A raw read bypasses __index, so the key that just gave "got missing" now gives nil.
  kiv_rawget(L, 1);
  EXPECT_TRUE(kiv_isnil(L, -1));
  kiv_settop(L, 1);
  EXPECT_EQ(1, kiv_getmetatable(L, 1));
  // A nil removes the metatable and is popped. The old metatable fetched just above stays on the
  // stack, which makes the final height 2.
  kiv_pushnil(L);
  kiv_setmetatable(L, 1);
  EXPECT_EQ(0, kiv_getmetatable(L, 1));
  EXPECT_EQ(2, kiv_gettop(L));
}

TEST(ApiTables, RawsetClearsTheAbsentMetamethodCache) {
  State s;
  kiv_State *L = s.L;
  kiv_newtable(L);  // 1: object
  kiv_newtable(L);  // 2: its metatable, without __index yet
  // kiv_setmetatable pops its value, so a second reference is pushed to keep the metatable in slot
  // 2 for the later rawset.
  kiv_pushvalue(L, 2);
  kiv_setmetatable(L, 1);
  kiv_getfield(L, 1, "x");  // a miss records that __index is absent
  EXPECT_TRUE(kiv_isnil(L, -1));
  kiv_pop(L, 1);
  kiv_newtable(L);  // the __index table
  kiv_pushliteral(L, "from index");
  kiv_setfield(L, -2, "x");
  kiv_pushliteral(L, "__index");
  // Swaps the top two values, since kiv_rawset wants the key below the value.
  kiv_insert(L, -2);
  // Even a raw write has to drop the recorded absence of __index; otherwise the next kiv_getfield
  // would rely on that record and give nil again.
  kiv_rawset(L, 2);
  kiv_getfield(L, 1, "x");
  EXPECT_STREQ("from index", kiv_tostring(L, -1));
}

TEST(ApiTables, NextVisitsEveryEntry) {
  State s;
  kiv_State *L = s.L;
  kiv_newtable(L);
  const char *keys[] = {"a", "b", "c"};
  for (int i = 0; i < 3; i++) {
    kiv_pushinteger(L, i + 1);
    kiv_setfield(L, 1, keys[i]);
  }
  // The order of a traversal is not fixed, so the test checks the count and the sum 1 + 2 + 3 = 6
  // instead.
  double sum = 0;
  int count = 0;
  // The nil starts the traversal. Each kiv_next replaces the key with the next key and its value,
  // so the loop pops only the value and leaves the key for the following step.
  kiv_pushnil(L);
  while (kiv_next(L, 1)) {
    EXPECT_EQ(KIV_TYPE_STRING, kiv_type(L, -2));
    sum += kiv_tonumber(L, -1);
    count++;
    kiv_pop(L, 1);
  }
  EXPECT_EQ(3, count);
  EXPECT_EQ(6, sum);
  EXPECT_EQ(1, kiv_gettop(L));  // the key was popped at the end
}

int bad_next(kiv_State *L) {
  kiv_newtable(L);
  kiv_pushliteral(L, "absent");
  kiv_next(L, -2);
  return 0;
}

int rawset_nil_key(kiv_State *L) {
  kiv_newtable(L);
  kiv_pushnil(L);
  kiv_pushinteger(L, 1);
  kiv_rawset(L, -3);
  return 0;
}

// NaN is not equal to itself, so an entry stored under it could not be found again; the write has
// to fail.
int rawset_nan_key(kiv_State *L) {
  kiv_newtable(L);
  kiv_pushnumber(L, std::nan(""));
  kiv_pushinteger(L, 1);
  kiv_rawset(L, -3);
  return 0;
}

// A number in a fresh state has no metatable to supply __index, so the access raises before the
// return.
int index_number(kiv_State *L) {
  kiv_pushinteger(L, 1);
  kiv_getfield(L, -1, "x");
  return 0;
}

TEST(ApiTables, Errors) {
  State s;
  kiv_State *L = s.L;
  struct Case {
    kiv_CFunction f;
    const char *msg;
  } cases[] = {{bad_next, "invalid key to 'next'"},
               {rawset_nil_key, "table index is nil"},
               {rawset_nan_key, "table index is NaN"},
               {index_number, "attempt to index a number value"}};
  for (const Case &c : cases) {
    kiv_pushcfunction(L, c.f);
    EXPECT_EQ(KIV_ERR_RUN, kiv_pcall(L, 0, 0, 0));
    EXPECT_STREQ(c.msg, kiv_tostring(L, -1));
    kiv_settop(L, 0);
  }
}

TEST(ApiTables, MetatablesOfBasicTypesAndUserValues) {
  State s;
  kiv_State *L = s.L;
  kiv_pushinteger(L, 1);
  kiv_newtable(L);
  kiv_setmetatable(L, 1);  // every number now has it
  kiv_pushinteger(L, 99);
  ASSERT_EQ(1, kiv_getmetatable(L, -1));
  EXPECT_EQ(KIV_TYPE_TABLE, kiv_type(L, -1));
  kiv_settop(L, 0);
  // The metatable set through one number belongs to its type, so a string still has none.
  kiv_pushliteral(L, "s");
  EXPECT_EQ(0, kiv_getmetatable(L, -1));
  kiv_settop(L, 0);

  kiv_newuserdata(L, 4);
  kiv_getuservalue(L, 1);
  EXPECT_TRUE(kiv_isnil(L, -1));
  kiv_pop(L, 1);
  kiv_newtable(L);
  kiv_setuservalue(L, 1);
  kiv_getuservalue(L, 1);
  EXPECT_EQ(KIV_TYPE_TABLE, kiv_type(L, -1));
  kiv_pop(L, 1);
  kiv_pushnil(L);
  kiv_setuservalue(L, 1);
  kiv_getuservalue(L, 1);
  EXPECT_TRUE(kiv_isnil(L, -1));
  // Slot 1 is the userdata and slot 2 the nil from the last query; each kiv_setuservalue popped
  // its value.
  EXPECT_EQ(2, kiv_gettop(L));
}

TEST(ApiUpvalues, CClosureAccess) {
  State s;
  kiv_State *L = s.L;
  kiv_pushinteger(L, 1);
  kiv_pushinteger(L, 2);
  kiv_pushcclosure(L, dummy, 2);
  // Upvalues of a C closure have no names, so success is an empty string, and null is left to mean
  // an invalid number.
  EXPECT_STREQ("", kiv_getupvalue(L, 1, 1));
  EXPECT_EQ(1, kiv_tointeger(L, -1));
  kiv_pop(L, 1);
  kiv_pushinteger(L, 20);
  EXPECT_STREQ("", kiv_setupvalue(L, 1, 2));
  EXPECT_EQ(1, kiv_gettop(L));
  kiv_getupvalue(L, 1, 2);
  EXPECT_EQ(20, kiv_tointeger(L, -1));
  kiv_pop(L, 1);
  // invalid numbers touch nothing
  kiv_pushinteger(L, 5);
  EXPECT_EQ(nullptr, kiv_setupvalue(L, 1, 3));
  EXPECT_EQ(nullptr, kiv_setupvalue(L, 1, 0));
  EXPECT_EQ(nullptr, kiv_getupvalue(L, 1, 3));
  // The refused kiv_setupvalue calls did not pop the 5 and kiv_getupvalue pushed nothing, so the
  // closure and the 5 remain.
  EXPECT_EQ(2, kiv_gettop(L));
  EXPECT_NE(kiv_upvalueid(L, 1, 1), kiv_upvalueid(L, 1, 2));
  kiv_pushcfunction(L, dummy);
  EXPECT_EQ(nullptr, kiv_getupvalue(L, -1, 1));
  EXPECT_EQ(nullptr, kiv_upvalueid(L, -1, 1));
}

TEST(ApiUpvalues, KivClosuresShareJoinAndName) {
  State s;
  kiv_State *L = s.L;
  ASSERT_EQ(KIV_OK, run(L,
                        "local a, b = 1, 2 "
                        "local function f() return a end "
                        "local function g() return a + b end "
                        "local function h() return b end "
                        "return f, g, h",
                        3));
  // Upvalues are numbered by first use: g reads a and then b, so they are its 1 and 2, while b is
  // number 1 in h.
  EXPECT_STREQ("a", kiv_getupvalue(L, 1, 1));
  EXPECT_EQ(1, kiv_tointeger(L, -1));
  kiv_pop(L, 1);
  EXPECT_EQ(nullptr, kiv_getupvalue(L, 1, 2));
  EXPECT_EQ(kiv_upvalueid(L, 1, 1), kiv_upvalueid(L, 2, 1));  // both see 'a'
  EXPECT_NE(kiv_upvalueid(L, 2, 1), kiv_upvalueid(L, 2, 2));
  // setting through f is seen by g
  kiv_pushinteger(L, 10);
  EXPECT_STREQ("a", kiv_setupvalue(L, 1, 1));
  // Calls a copy, because kiv_call consumes the function and f, g and h must keep slots 1 to 3.
  // The result 10 + 2 = 12 shows that f and g share one variable.
  kiv_pushvalue(L, 2);
  kiv_call(L, 0, 1);
  EXPECT_EQ(12, kiv_tointeger(L, -1));
  kiv_pop(L, 1);
  // f's upvalue now refers to h's 'b'
  kiv_upvaluejoin(L, 1, 1, 3, 1);
  EXPECT_EQ(kiv_upvalueid(L, 1, 1), kiv_upvalueid(L, 3, 1));
  kiv_pushvalue(L, 1);
  kiv_call(L, 0, 1);
  EXPECT_EQ(2, kiv_tointeger(L, -1));
}

TEST(ApiLoading, GlobalsAsEnvAndChunkNames) {
  State s;
  kiv_State *L = s.L;
  kiv_pushinteger(L, 41);
  kiv_setglobal(L, "answer");
  ASSERT_EQ(KIV_OK, kivL_loadbufferx(L, "return answer + 1", 17, "=c", nullptr));
  // Global names are looked up through this upvalue, which loading sets to the table of globals.
  // That is how the chunk finds 41 and returns 42.
  EXPECT_STREQ("_ENV", kiv_getupvalue(L, -1, 1));
  kiv_pushglobaltable(L);
  EXPECT_TRUE(kiv_rawequal(L, -1, -2));
  kiv_pop(L, 2);
  ASSERT_EQ(KIV_OK, kiv_pcall(L, 0, 1, 0));
  EXPECT_EQ(42, kiv_tointeger(L, -1));
  kiv_settop(L, 0);
  // a missing chunk name shows as "?"
  struct Reader {
    // Hands over the whole text on the first call and null on the second, which ends the input. It
    // clears the pointer of the caller to remember this, so src and bad each serve for one load
    // only.
    static const char *read(kiv_State *, void *ud, size_t *sz) {
      const char **p = static_cast<const char **>(ud);
      const char *s = *p;
      *p = nullptr;
      if (s) *sz = strlen(s);
      return s;
    }
  };
  const char *src = "local t = nil; t.x = 1";
  ASSERT_EQ(KIV_OK, kiv_load(L, Reader::read, &src, nullptr, nullptr));
  EXPECT_EQ(KIV_ERR_RUN, kiv_pcall(L, 0, 0, 0));
  // Compares just the 15 characters up to the second colon and leaves the wording of the index
  // error open.
  EXPECT_EQ(0, strncmp(kiv_tostring(L, -1), "[string \"?\"]:1:", 15)) << kiv_tostring(L, -1);
  kiv_settop(L, 0);
  // syntax errors are statuses, not errors
  const char *bad = "x = = 1";
  EXPECT_EQ(KIV_ERR_SYNTAX, kiv_load(L, Reader::read, &bad, "=bad", nullptr));
  EXPECT_EQ(1, kiv_gettop(L));
  EXPECT_EQ(KIV_TYPE_STRING, kiv_type(L, -1));
}

// Appends, so a dump may arrive in several pieces, but the string must be cleared before another
// dump. Returning 0 lets kiv_dump go on.
int collect(kiv_State *, const void *p, size_t sz, void *ud) {
  static_cast<std::string *>(ud)->append(static_cast<const char *>(p), sz);
  return 0;
}

// Stops the dump; kiv_dump passes this nonzero value back, and 7 cannot be confused with the 1 it
// gives for a C function.
int refuse(kiv_State *, const void *, size_t, void *) { return 7; }

TEST(ApiLoading, DumpAndReload) {
  State s;
  kiv_State *L = s.L;
  std::string chunk;
  kiv_pushcfunction(L, dummy);
  EXPECT_EQ(1, kiv_dump(L, collect, &chunk));
  EXPECT_TRUE(chunk.empty());
  kiv_settop(L, 0);
  ASSERT_EQ(KIV_OK, kivL_loadbufferx(L, "local a = ... return a * 2", 26, "=d", nullptr));
  EXPECT_EQ(0, kiv_dump(L, collect, &chunk));
  EXPECT_EQ(1, kiv_gettop(L));  // the function stays
  EXPECT_EQ(7, kiv_dump(L, refuse, nullptr));
  // Binary data may contain zero bytes, so the size is passed along. Mode "b" refuses source text,
  // so this load also shows that the dump is binary.
  ASSERT_EQ(KIV_OK, kivL_loadbufferx(L, chunk.data(), chunk.size(), "=d", "b"));
  kiv_pushinteger(L, 21);
  ASSERT_EQ(KIV_OK, kiv_pcall(L, 1, 1, 0));
  EXPECT_EQ(42, kiv_tointeger(L, -1));
  // only a function with exactly one upvalue gets the globals on loading
  struct Case {
    const char *maker;
    int upvalues;
  } cases[] = {
      {"return function() return 1 end", 0},
      {"local x return function() return print, x end", 2},  // _ENV is the first
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.maker);
    kiv_settop(L, 0);
    chunk.clear();
    ASSERT_EQ(KIV_OK, kivL_loadbufferx(L, c.maker, strlen(c.maker), "=m", nullptr));
    // Runs the maker so that the inner function, not the maker, is on top for the dump.
    ASSERT_EQ(KIV_OK, kiv_pcall(L, 0, 1, 0));
    ASSERT_EQ(0, kiv_dump(L, collect, &chunk));
    ASSERT_EQ(KIV_OK, kivL_loadbufferx(L, chunk.data(), chunk.size(), "=m", "b"));
    // A dump keeps the number of upvalues but not their values, so with two of them even _ENV is
    // nil after loading.
    for (int i = 1; i <= c.upvalues; i++) {
      ASSERT_NE(nullptr, kiv_getupvalue(L, -1, i));
      EXPECT_TRUE(kiv_isnil(L, -1)) << "upvalue " << i;
      kiv_pop(L, 1);
    }
    EXPECT_EQ(nullptr, kiv_getupvalue(L, -1, c.upvalues + 1));
  }
}

TEST(ApiCollector, Options) {
  State s;
  kiv_State *L = s.L;
  EXPECT_EQ(-1, kiv_gc(L, 12, 0));
  // A setter returns the previous value: 150 returns the initial 200, and setting 200 again
  // returns 150. The pause and the step multiplier thus end as they began.
  EXPECT_EQ(200, kiv_gc(L, KIV_GC_SETPAUSE, 150));
  EXPECT_EQ(150, kiv_gc(L, KIV_GC_SETPAUSE, 200));
  EXPECT_EQ(200, kiv_gc(L, KIV_GC_SETSTEPMUL, 300));
  EXPECT_EQ(300, kiv_gc(L, KIV_GC_SETSTEPMUL, 200));
  EXPECT_EQ(200, kiv_gc(L, KIV_GC_SETMAJORINC, 100));
  EXPECT_EQ(1, kiv_gc(L, KIV_GC_ISRUNNING, 0));
  EXPECT_EQ(0, kiv_gc(L, KIV_GC_STOP, 0));
  EXPECT_EQ(0, kiv_gc(L, KIV_GC_ISRUNNING, 0));
  EXPECT_EQ(0, kiv_gc(L, KIV_GC_RESTART, 0));
  EXPECT_EQ(1, kiv_gc(L, KIV_GC_ISRUNNING, 0));

  // KIV_GC_COUNT gives whole kilobytes and KIV_GC_COUNTB the remaining bytes, so the second stays
  // below 1024.
  int kb = kiv_gc(L, KIV_GC_COUNT, 0);
  int b = kiv_gc(L, KIV_GC_COUNTB, 0);
  EXPECT_GT(kb, 0);
  EXPECT_GE(b, 0);
  EXPECT_LT(b, 1024);
  kiv_gc(L, KIV_GC_STOP, 0);
  for (int i = 0; i < 2000; i++) {  // garbage, kept while the collector is off
    kiv_newtable(L);
    kiv_pop(L, 1);
  }
  int with_garbage = kiv_gc(L, KIV_GC_COUNT, 0);
  // The margin of 50 KB for 2000 tables is wide, so the test does not depend on the exact size of
  // a table.
  EXPECT_GT(with_garbage, kb + 50);
  kiv_gc(L, KIV_GC_RESTART, 0);
  EXPECT_EQ(0, kiv_gc(L, KIV_GC_COLLECT, 0));
  EXPECT_LT(kiv_gc(L, KIV_GC_COUNT, 0), with_garbage - 50);
  // stepping finishes a cycle within a bounded number of steps
  bool cycle = false;
  // A step returns 1 when it completes a cycle. The limit turns a collector that never finishes
  // into a failed check, not an endless loop.
  for (int i = 0; i < 10000 && !cycle; i++) cycle = kiv_gc(L, KIV_GC_STEP, 0) == 1;
  EXPECT_TRUE(cycle);
  EXPECT_EQ(0, kiv_gc(L, KIV_GC_GEN, 0));
  kiv_gc(L, KIV_GC_STEP, 0);
  EXPECT_EQ(0, kiv_gc(L, KIV_GC_INC, 0));
  EXPECT_EQ(0, kiv_gc(L, KIV_GC_COLLECT, 0));
}

struct CountingAlloc {
  kiv_Alloc real;
  void *real_ud;
  int calls;
};

// Passes each request on unchanged, so blocks from before the switch can be freed through it, and
// blocks made during it can later be freed through the real allocator.
void *counting_alloc(void *ud, void *ptr, size_t osize, size_t nsize) {
  CountingAlloc *c = static_cast<CountingAlloc *>(ud);
  c->calls++;
  return c->real(c->real_ud, ptr, osize, nsize);
}

TEST(ApiAllocator, GetAndSet) {
  State s;
  kiv_State *L = s.L;
  CountingAlloc c;
  c.real = kiv_getallocf(L, &c.real_ud);
  ASSERT_NE(nullptr, c.real);
  c.calls = 0;
  kiv_setallocf(L, counting_alloc, &c);
  void *ud = nullptr;
  EXPECT_EQ(counting_alloc, kiv_getallocf(L, &ud));
  EXPECT_EQ(&c, ud);
  kiv_newtable(L);
  kiv_pop(L, 1);
  kiv_gc(L, KIV_GC_COLLECT, 0);  // frees blocks of the old allocator too
  EXPECT_GT(c.calls, 0);
  // Needed before the test ends: c was declared after s and is destroyed first, while kiv_close
  // still has blocks to free.
  kiv_setallocf(L, c.real, c.real_ud);
}

int raise_via_kiv_error(kiv_State *L) {
  kiv_pushvalue(L, 1);
  return kiv_error(L);
}

TEST(ApiErrors, KivErrorRaisesTheTopValue) {
  State s;
  kiv_State *L = s.L;
  kiv_pushcfunction(L, raise_via_kiv_error);
  kiv_pushinteger(L, 17);
  EXPECT_EQ(KIV_ERR_RUN, kiv_pcall(L, 1, 0, 0));
  // The error value arrives as the number 17, with no position added. The thread status is KIV_OK
  // again because the protected call caught the error.
  EXPECT_EQ(17, kiv_tointeger(L, -1));
  EXPECT_EQ(KIV_OK, kiv_status(L));
}

TEST(ApiCalls, GetctxOutsideAContinuation) {
  State s;
  kiv_State *L = s.L;
  // The 123 is a marker: outside a continuation ctx must stay as it was.
  int ctx = 123;
  EXPECT_EQ(KIV_OK, kiv_getctx(L, &ctx));
  EXPECT_EQ(123, ctx);
}

TEST(ApiMisc, LenWithAndWithoutMetamethod) {
  State s;
  kiv_State *L = s.L;
  kiv_pushliteral(L, "hello");
  kiv_len(L, 1);
  EXPECT_EQ(5, kiv_tointeger(L, -1));
  // This table lands in slot 3, after "hello" and its pushed length, and is addressed by that
  // index from here on.
  kiv_newtable(L);
  for (int i = 1; i <= 3; i++) {
    kiv_pushinteger(L, i);
    kiv_rawseti(L, 3, i);
  }
  kiv_len(L, 3);
  EXPECT_EQ(3, kiv_tointeger(L, -1));
  kiv_newtable(L);
  // The 77 cannot be mistaken for the real length 3, which kiv_rawlen still reports because it
  // ignores __len.
  kiv_pushcfunction(L, [](kiv_State *L) {
    kiv_pushinteger(L, 77);
    return 1;
  });
  kiv_setfield(L, -2, "__len");
  kiv_setmetatable(L, 3);
  kiv_len(L, 3);
  EXPECT_EQ(77, kiv_tointeger(L, -1));
  EXPECT_EQ(3u, kiv_rawlen(L, 3));
}

}  // namespace
