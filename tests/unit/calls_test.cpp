// The call protocol, protected execution, the stack and C-call limits,
// chunk routing, and coroutines driven from C (resume, yield, continuations).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kivapi.h"
#include "kivaux.h"

#include "do.h"
#include "object.h"
#include "state.h"

namespace {

struct State {
  kiv_State *L;
  State() : L(kivL_newstate()) {}
  ~State() { kiv_close(L); }
};

// An allocator under which every reallocation moves the block, so that any
// stale pointer into a moved stack is caught.
void *moving_alloc(void *, void *ptr, size_t osize, size_t nsize) {
  if (nsize == 0) {
    free(ptr);
    return nullptr;
  }
  void *block = malloc(nsize);
  if (block != nullptr && ptr != nullptr) {
    memcpy(block, ptr, osize < nsize ? osize : nsize);
    free(ptr);
  }
  return block;
}

std::string top_string(kiv_State *L) {
  const char *s = kiv_tostring(L, -1);
  return s ? s : "(not a string)";
}

// Pushes the named chunk compiled from 'src' and runs it; returns the status.
int run(kiv_State *L, const char *src, int nresults = KIV_ALL_RESULTS) {
  int st = kivL_loadbufferx(L, src, strlen(src), "=t", nullptr);
  if (st != KIV_OK) return st;
  return kiv_pcall(L, 0, nresults, 0);
}

int raise_table(kiv_State *L) {
  kiv_newtable(L);
  kiv_pushvalue(L, -1);
  kiv_setglobal(L, "raised");
  return kiv_error(L);
}

int raise_number(kiv_State *L) {
  kiv_pushnumber(L, 42);
  return kiv_error(L);
}

int raise_nil(kiv_State *L) {
  kiv_pushnil(L);
  return kiv_error(L);
}

int raise_text(kiv_State *L) {
  kiv_pushliteral(L, "boom");
  return kiv_error(L);
}

TEST(ProtectedCall, ErrorValuesOfAnyTypeReachTheCaller) {
  State s;
  kiv_State *L = s.L;
  struct Case {
    kiv_CFunction f;
    int type;
  } cases[] = {{raise_table, KIV_TYPE_TABLE},
               {raise_number, KIV_TYPE_NUMBER},
               {raise_nil, KIV_TYPE_NIL},
               {raise_text, KIV_TYPE_STRING}};
  for (const Case &c : cases) {
    kiv_pushinteger(L, 7);  // below the call: must survive
    kiv_pushcfunction(L, c.f);
    kiv_pushinteger(L, 1);
    kiv_pushinteger(L, 2);
    ASSERT_EQ(KIV_ERR_RUN, kiv_pcall(L, 2, 3, 0));
    ASSERT_EQ(2, kiv_gettop(L));  // error value in place of the function
    EXPECT_EQ(c.type, kiv_type(L, -1));
    EXPECT_EQ(7, kiv_tointeger(L, 1));
    if (c.f == raise_table) {  // the very table that was raised
      kiv_getglobal(L, "raised");
      EXPECT_TRUE(kiv_rawequal(L, -1, -2));
      kiv_pop(L, 1);
    }
    if (c.f == raise_number) {
      EXPECT_EQ(42, kiv_tointeger(L, -1));
    }
    if (c.f == raise_text) {
      EXPECT_EQ("boom", top_string(L));
    }
    kiv_settop(L, 0);
  }
}

int append_handler(kiv_State *L) {
  kiv_pushliteral(L, " (handled)");
  kiv_concat(L, 2);
  return 1;
}

int rethrowing_handler(kiv_State *L) { return kiv_error(L); }

TEST(ProtectedCall, MessageHandlers) {
  State s;
  kiv_State *L = s.L;
  // a handler's result replaces the error value
  kiv_pushcfunction(L, append_handler);
  kiv_pushcfunction(L, raise_text);
  EXPECT_EQ(KIV_ERR_RUN, kiv_pcall(L, 0, 0, 1));
  EXPECT_EQ("boom (handled)", top_string(L));
  kiv_settop(L, 0);
  // without a handler the raw value comes back
  kiv_pushcfunction(L, raise_text);
  EXPECT_EQ(KIV_ERR_RUN, kiv_pcall(L, 0, 0, 0));
  EXPECT_EQ("boom", top_string(L));
  kiv_settop(L, 0);
  // a handler that raises again ends in an error in error handling
  kiv_pushcfunction(L, rethrowing_handler);
  kiv_pushcfunction(L, raise_text);
  EXPECT_EQ(KIV_ERR_ERR, kiv_pcall(L, 0, 0, 1));
  EXPECT_EQ("error in error handling", top_string(L));
  kiv_settop(L, 0);
  // a handler that is not a function
  kiv_pushinteger(L, 3);
  kiv_pushcfunction(L, raise_text);
  EXPECT_EQ(KIV_ERR_ERR, kiv_pcall(L, 0, 0, 1));
  EXPECT_EQ("error in error handling", top_string(L));
  kiv_settop(L, 0);
  // the state still works
  kiv_pushcfunction(L, append_handler);
  kiv_pushliteral(L, "x");
  EXPECT_EQ(KIV_OK, kiv_pcall(L, 1, 1, 0));
  EXPECT_EQ("x (handled)", top_string(L));
}

// Catches the error of its callee, checks it, then fails with its own.
int inner_catch(kiv_State *L) {
  kiv_pushcfunction(L, raise_number);
  int st = kiv_pcall(L, 0, 0, 0);
  kiv_pushinteger(L, st);
  kiv_insert(L, -2);
  return 2;  // status and error value
}

int outer_catch(kiv_State *L) {
  kiv_pushcfunction(L, inner_catch);
  kiv_call(L, 0, 2);
  if (kiv_tointeger(L, -2) != KIV_ERR_RUN || kiv_tointeger(L, -1) != 42) return 0;
  kiv_pushliteral(L, "outer");
  return kiv_error(L);
}

TEST(ProtectedCall, NestedLevelsSeeTheirOwnErrors) {
  State s;
  kiv_State *L = s.L;
  kiv_pushcfunction(L, inner_catch);
  ASSERT_EQ(KIV_OK, kiv_pcall(L, 0, KIV_ALL_RESULTS, 0));
  ASSERT_EQ(2, kiv_gettop(L));
  EXPECT_EQ(KIV_ERR_RUN, kiv_tointeger(L, 1));
  EXPECT_EQ(42, kiv_tointeger(L, 2));
  kiv_settop(L, 0);
  kiv_pushcfunction(L, outer_catch);
  EXPECT_EQ(KIV_ERR_RUN, kiv_pcall(L, 0, 0, 0));
  EXPECT_EQ("outer", top_string(L));
  EXPECT_EQ(1, kiv_gettop(L));
}

int c_depth;
int recurse(kiv_State *L) {
  c_depth++;
  kiv_pushcfunction(L, recurse);
  kiv_call(L, 0, 0);
  return 0;
}

TEST(CallLimits, CStackOverflowAtTwoHundredLevels) {
  State s;
  kiv_State *L = s.L;
  for (int round = 0; round < 2; round++) {  // the state is usable afterwards
    c_depth = 0;
    kiv_pushcfunction(L, recurse);
    EXPECT_EQ(KIV_ERR_RUN, kiv_pcall(L, 0, 0, 0));
    EXPECT_EQ("C stack overflow", top_string(L));
    EXPECT_EQ(199, c_depth);  // the 200th nested call fails
    EXPECT_EQ(0, L->c_calls);
    EXPECT_EQ(1, kiv_gettop(L));
    kiv_settop(L, 0);
  }
}

int max_stack_seen;
// Reserves more and more stack until kiv_checkstack refuses, then forces one
// more growth through the core, which must raise "stack overflow".
int grow_forever(kiv_State *L) {
  while (kiv_checkstack(L, 10000)) kiv_settop(L, kiv_gettop(L) + 10000);
  max_stack_seen = L->stack_size;
  kivD_checkstack(L, 10000);
  return 0;
}

// Runs while the stack holds the overflow extension: growing again fails.
int grow_in_handler(kiv_State *L) {
  kivD_checkstack(L, 20000);
  return 1;
}

TEST(CallLimits, StackOverflowAndRecovery) {
  State s;
  kiv_State *L = s.L;
  EXPECT_EQ(0, kiv_checkstack(L, KIV_MAXSTACK + 1));  // refused, no error
  EXPECT_EQ(0, kiv_checkstack(L, KIV_MAXSTACK));
  EXPECT_EQ(0, kiv_gettop(L));
  for (int round = 0; round < 2; round++) {
    kiv_pushcfunction(L, grow_forever);
    ASSERT_EQ(KIV_ERR_RUN, kiv_pcall(L, 0, 0, 0));
    EXPECT_EQ("stack overflow", top_string(L));
    EXPECT_LE(max_stack_seen, KIV_MAXSTACK);
    EXPECT_GT(max_stack_seen, KIV_MAXSTACK - 20000);
    EXPECT_LT(L->stack_size, 200);  // shrunk back after the error
    kiv_settop(L, 0);
  }
  kiv_pushcfunction(L, grow_in_handler);
  kiv_pushcfunction(L, grow_forever);
  EXPECT_EQ(KIV_ERR_ERR, kiv_pcall(L, 0, 0, 1));
  EXPECT_EQ("error in error handling", top_string(L));
  EXPECT_LT(L->stack_size, 200);
  kiv_settop(L, 0);
  EXPECT_EQ(1, kiv_checkstack(L, 5000));
  EXPECT_GE(L->stack_size, 5000);
}

int count_args(kiv_State *L) {
  int n = kiv_gettop(L);
  for (int i = 1; i <= n; i++) kiv_pushvalue(L, i);
  return n;  // echoes its arguments
}

int one_result(kiv_State *L) {
  kiv_pushinteger(L, 9);
  return 1;
}

TEST(Calls, ResultsAreAdjustedToTheWantedCount) {
  State s;
  kiv_State *L = s.L;
  struct Case {
    int wanted;
    int top;
  } cases[] = {{3, 3}, {1, 1}, {0, 0}, {KIV_ALL_RESULTS, 1}};
  for (const Case &c : cases) {
    kiv_pushcfunction(L, one_result);
    kiv_call(L, 0, c.wanted);
    ASSERT_EQ(c.top, kiv_gettop(L)) << c.wanted;
    if (c.top > 0) {
      EXPECT_EQ(9, kiv_tointeger(L, 1));
    }
    for (int i = 2; i <= c.top; i++) EXPECT_TRUE(kiv_isnil(L, i));
    kiv_settop(L, 0);
  }
}

TEST(Calls, CallMetamethodGetsTheValueFirst) {
  State s;
  kiv_State *L = s.L;
  kiv_newtable(L);  // 1: the called table
  kiv_newtable(L);  // its metatable
  kiv_pushcfunction(L, count_args);
  kiv_setfield(L, -2, "__call");
  kiv_setmetatable(L, 1);
  kiv_pushvalue(L, 1);
  kiv_pushinteger(L, 10);
  kiv_pushinteger(L, 20);
  kiv_call(L, 2, KIV_ALL_RESULTS);
  ASSERT_EQ(4, kiv_gettop(L));
  EXPECT_TRUE(kiv_rawequal(L, 1, 2));
  EXPECT_EQ(10, kiv_tointeger(L, 3));
  EXPECT_EQ(20, kiv_tointeger(L, 4));
  kiv_settop(L, 1);
  // a callable table as "__call" is not followed
  kiv_newtable(L);
  kiv_pushvalue(L, 1);
  kiv_setfield(L, -2, "__call");
  kiv_newtable(L);
  kiv_insert(L, -2);
  kiv_setmetatable(L, -2);  // table 2 has __call = table 1
  EXPECT_EQ(KIV_ERR_RUN, kiv_pcall(L, 0, 0, 0));
  EXPECT_EQ("attempt to call a table value", top_string(L));
  kiv_settop(L, 0);
  kiv_pushinteger(L, 1);
  EXPECT_EQ(KIV_ERR_RUN, kiv_pcall(L, 0, 0, 0));
  EXPECT_EQ("attempt to call a number value", top_string(L));
}

struct Pieces {
  const char *const *parts;
  int next;
  size_t byte;  // for one-byte reading
};

const char *piece_reader(kiv_State *, void *ud, size_t *sz) {
  Pieces *p = static_cast<Pieces *>(ud);
  const char *s = p->parts[p->next];
  if (s == nullptr) return nullptr;
  p->next++;
  *sz = strlen(s);
  return s;
}

const char *byte_reader(kiv_State *, void *ud, size_t *sz) {
  Pieces *p = static_cast<Pieces *>(ud);
  const char *s = p->parts[0];
  if (s[p->byte] == '\0') return nullptr;
  *sz = 1;
  return s + p->byte++;
}

TEST(ChunkLoading, ReadersAndModes) {
  State s;
  kiv_State *L = s.L;
  {  // one byte at a time
    const char *parts[] = {"local a, b = 3, 4 return a * b + 0x10", nullptr};
    Pieces p = {parts, 0, 0};
    ASSERT_EQ(KIV_OK, kiv_load(L, byte_reader, &p, "=bytes", nullptr));
    ASSERT_EQ(KIV_OK, kiv_pcall(L, 0, 1, 0));
    EXPECT_EQ(28, kiv_tointeger(L, -1));
    kiv_settop(L, 0);
  }
  {  // an empty piece ends the chunk there
    const char *parts[] = {"return 7", "", " + 1", nullptr};
    Pieces p = {parts, 0, 0};
    ASSERT_EQ(KIV_OK, kiv_load(L, piece_reader, &p, "=pieces", nullptr));
    ASSERT_EQ(KIV_OK, kiv_pcall(L, 0, 1, 0));
    EXPECT_EQ(7, kiv_tointeger(L, -1));
    kiv_settop(L, 0);
  }
  struct ModeCase {
    const char *chunk;
    const char *mode;
    int status;
    const char *message;
  } cases[] = {
      {"return 1", "b", KIV_ERR_SYNTAX, "attempt to load a text chunk (mode is 'b')"},
      {"\x1bKiv\x52", "t", KIV_ERR_SYNTAX, "attempt to load a binary chunk (mode is 't')"},
      {"return 1", "t", KIV_OK, nullptr},
      {"return 1", "bt", KIV_OK, nullptr},
      {"return 1", nullptr, KIV_OK, nullptr},
  };
  for (const ModeCase &c : cases) {
    const char *parts[] = {c.chunk, nullptr};
    Pieces p = {parts, 0, 0};
    kiv_pushinteger(L, 5);
    EXPECT_EQ(c.status, kiv_load(L, piece_reader, &p, "=m", c.mode)) << c.chunk;
    EXPECT_EQ(2, kiv_gettop(L));
    if (c.message) {
      EXPECT_EQ(c.message, top_string(L));
    } else {
      EXPECT_EQ(KIV_TYPE_FUNCTION, kiv_type(L, -1));
    }
    kiv_settop(L, 0);
  }
}

TEST(Calls, KivFunctionArgumentsAndVarargs) {
  State s;
  kiv_State *L = s.L;
  ASSERT_EQ(KIV_OK, run(L, "return function(a, b) return a, b end, "
                           "function(a, b, ...) return a, b, ... end", 2));
  struct Case {
    int fn;  // 1 fixed, 2 vararg
    int nargs;
    int nres;  // results returned
  } cases[] = {{1, 1, 2}, {1, 3, 2}, {2, 1, 2}, {2, 3, 3}, {2, 0, 2}};
  for (const Case &c : cases) {
    kiv_pushvalue(L, c.fn);
    for (int i = 1; i <= c.nargs; i++) kiv_pushinteger(L, i * 10);
    kiv_call(L, c.nargs, KIV_ALL_RESULTS);
    ASSERT_EQ(2 + c.nres, kiv_gettop(L)) << c.fn << " " << c.nargs;
    for (int i = 1; i <= c.nres; i++) {
      if (i <= c.nargs) {
        EXPECT_EQ(i * 10, kiv_tointeger(L, 2 + i));
      } else {
        EXPECT_TRUE(kiv_isnil(L, 2 + i));
      }
    }
    kiv_settop(L, 2);
  }
}

// A vararg call whose parameter adjustment has to grow the stack: the frame
// must still be built on the moved stack.
TEST(Calls, VarargAdjustmentThatMovesTheStack) {
  kiv_State *L = kiv_newstate(moving_alloc, nullptr);
  ASSERT_NE(nullptr, L);
  ASSERT_EQ(KIV_OK, run(L, "return function(a, b, c, ...) return c, b, a end", 1));
  int ms = kclosure_value(L->top - 1)->proto->max_stack_size;
  ptrdiff_t host_top = savestack(L, L->ci->top);
  for (int round = 0; round < 3; round++) {
    L->ci->top = L->stack_last;  // lets the test fill the host's frame
    // after pushing the function and one argument, exactly ms + 1 slots are
    // free: the entry check passes, the two missing parameters use up two
    int k = static_cast<int>(L->stack_last - L->ci->func) - 4 - ms;
    ASSERT_GE(k, 1);
    kiv_settop(L, k);
    Value *old_stack = L->stack;
    kiv_pushvalue(L, 1);
    kiv_pushinteger(L, 42);
    kiv_call(L, 1, 3);
    EXPECT_NE(old_stack, L->stack);
    ASSERT_EQ(k + 3, kiv_gettop(L));
    EXPECT_TRUE(kiv_isnil(L, -3));
    EXPECT_TRUE(kiv_isnil(L, -2));
    EXPECT_EQ(42, kiv_tointeger(L, -1));
    kiv_settop(L, 1);
    L->ci->top = restorestack(L, host_top);
    kivD_shrinkstack(L);
  }
  kiv_close(L);
}

TEST(CallLimits, KivRecursionEndsInStackOverflow) {
  // a million-slot stack with a collection at every growth: far too slow
  if (getenv("KIV_GC_STRESS") != nullptr) GTEST_SKIP() << "too slow under collector stress";
  State s;
  kiv_State *L = s.L;
  for (int round = 0; round < 2; round++) {
    EXPECT_EQ(KIV_ERR_RUN, run(L, "local function f(n) return 1 + f(n + 1) end return f(1)"));
    EXPECT_EQ("t:1: stack overflow", top_string(L));
    EXPECT_EQ(0, L->c_calls);
    EXPECT_LT(L->stack_size, 200);
    kiv_settop(L, 0);
  }
}

int hook_calls;
bool hook_fails;
void call_hook(kiv_State *L, kiv_Debug *ar) {
  hook_calls++;
  EXPECT_EQ(KIV_HOOK_CALL, ar->event);
  EXPECT_EQ(0, L->allow_hook);  // no hook inside a hook
  if (hook_fails) {
    hook_fails = false;
    kiv_pushliteral(L, "hook failed");
    kiv_error(L);
  }
}

TEST(Calls, ErrorInsideAHookUnwindsAndHooksRunAgain) {
  State s;
  kiv_State *L = s.L;
  kiv_sethook(L, call_hook, KIV_MASK_CALL, 0);
  hook_calls = 0;
  hook_fails = true;
  kiv_pushcfunction(L, one_result);
  EXPECT_EQ(KIV_ERR_RUN, kiv_pcall(L, 0, 1, 0));
  EXPECT_EQ("hook failed", top_string(L));
  EXPECT_EQ(1, L->allow_hook);
  kiv_settop(L, 0);
  kiv_pushcfunction(L, one_result);
  EXPECT_EQ(KIV_OK, kiv_pcall(L, 0, 1, 0));
  EXPECT_EQ(9, kiv_tointeger(L, -1));
  EXPECT_EQ(2, hook_calls);
  kiv_sethook(L, nullptr, 0, 0);
}

int three_results(kiv_State *L) {
  for (int i = 1; i <= 3; i++) kiv_pushinteger(L, 10 * i);
  return 3;
}

int c_returns = 0;
// Counts returns from C functions and makes the stack move under them.
void return_hook(kiv_State *L, kiv_Debug *ar) {
  if (ar->event != KIV_HOOK_RET) return;
  kiv_getinfo(L, "S", ar);
  if (strcmp(ar->what, "C") == 0) c_returns++;
  EXPECT_TRUE(kiv_checkstack(L, 200 * (c_returns + 1)));
}

TEST(Calls, CFunctionResultsInEveryShapeWithAndWithoutHooks) {
  const char *src =
      "local f = ...\n"
      "local a = f()\n"
      "local b1, b2, b3, b4 = f()\n"
      "f()\n"
      "local t = {f()}\n"
      "return a, b1, b2, b3, b4, #t, t[3], f()\n";
  const int masks[] = {0, KIV_MASK_RET, KIV_MASK_RET | KIV_MASK_LINE | KIV_MASK_CALL};
  for (int mask : masks) {
    kiv_State *L = kiv_newstate(moving_alloc, nullptr);
    ASSERT_NE(nullptr, L);
    c_returns = 0;
    if (mask) kiv_sethook(L, return_hook, mask, 0);
    ASSERT_EQ(KIV_OK, kivL_loadbufferx(L, src, strlen(src), "=t", nullptr));
    kiv_pushcfunction(L, three_results);
    ASSERT_EQ(KIV_OK, kiv_pcall(L, 1, KIV_ALL_RESULTS, 0)) << top_string(L);
    const int want[] = {10, 10, 20, 30, -1, 3, 30, 10, 20, 30};
    ASSERT_EQ(10, kiv_gettop(L)) << mask;
    for (int i = 0; i < 10; i++) {
      if (want[i] < 0)
        EXPECT_TRUE(kiv_isnil(L, i + 1)) << mask << " #" << i + 1;
      else
        EXPECT_EQ(want[i], kiv_tointeger(L, i + 1)) << mask << " #" << i + 1;
    }
    EXPECT_EQ(mask & KIV_MASK_RET ? 5 : 0, c_returns);
    kiv_close(L);
  }
}

// Raises in the thread given as argument, which runs no protected call.
int raise_in_other_thread(kiv_State *L) {
  kiv_State *co = kiv_tothread(L, 1);
  kiv_pushnil(co);
  kiv_getfield(co, -1, "x");
  return 0;
}

TEST(ProtectedCall, ErrorInAThreadWithoutRecoveryKillsItAndReachesTheMainThread) {
  State s;
  kiv_State *L = s.L;
  kiv_pushcfunction(L, raise_in_other_thread);
  kiv_State *co = kiv_newthread(L);
  ASSERT_EQ(KIV_ERR_RUN, kiv_pcall(L, 1, 0, 0));
  EXPECT_EQ("attempt to index a nil value", top_string(L));
  EXPECT_EQ(1, kiv_gettop(L));
  EXPECT_EQ(KIV_ERR_RUN, kiv_status(co));
}

// ---------------------------------------------------------------- coroutines

kiv_State *new_coroutine(kiv_State *L, kiv_CFunction f) {
  kiv_State *co = kiv_newthread(L);
  kiv_pushcfunction(co, f);
  return co;
}

int yield_twice(kiv_State *L) {
  kiv_pushinteger(L, 1);
  kiv_yield(L, 1);  // does not return here
  return 0;
}

TEST(Coroutines, YieldWithoutContinuationReturnsTheResumeValues) {
  State s;
  kiv_State *L = s.L;
  kiv_State *co = new_coroutine(L, yield_twice);
  ASSERT_EQ(KIV_YIELD, kiv_resume(co, L, 0));
  EXPECT_EQ(KIV_YIELD, kiv_status(co));
  ASSERT_EQ(1, kiv_gettop(co));
  EXPECT_EQ(1, kiv_tointeger(co, -1));
  kiv_settop(co, 0);
  kiv_pushinteger(co, 5);
  kiv_pushinteger(co, 6);
  ASSERT_EQ(KIV_OK, kiv_resume(co, L, 2));
  EXPECT_EQ(KIV_OK, kiv_status(co));
  ASSERT_EQ(2, kiv_gettop(co));  // the function's results are the resume's values
  EXPECT_EQ(5, kiv_tointeger(co, 1));
  EXPECT_EQ(6, kiv_tointeger(co, 2));
  EXPECT_EQ(0, co->c_calls);
  EXPECT_EQ(1, co->non_yieldable);
}

int yielder(kiv_State *L) {
  kiv_pushinteger(L, 100);
  return kiv_yield(L, 1);
}

int callk_cont(kiv_State *L) {
  int ctx = -1;
  int st = kiv_getctx(L, &ctx);
  kiv_pushinteger(L, st);
  kiv_pushinteger(L, ctx);
  return kiv_gettop(L);  // everything: the argument, the call's results, st, ctx
}

int uses_callk(kiv_State *L) {
  kiv_pushcfunction(L, yielder);
  kiv_callk(L, 0, KIV_ALL_RESULTS, 7, callk_cont);
  return callk_cont(L);  // not reached when the callee yields
}

TEST(Coroutines, CallkContinuationRunsAfterResume) {
  State s;
  kiv_State *L = s.L;
  kiv_State *co = new_coroutine(L, uses_callk);
  kiv_pushliteral(co, "arg");
  ASSERT_EQ(KIV_YIELD, kiv_resume(co, L, 1));
  EXPECT_EQ(100, kiv_tointeger(co, -1));
  kiv_settop(co, 0);
  kiv_pushinteger(co, 55);
  ASSERT_EQ(KIV_OK, kiv_resume(co, L, 1));
  // arg, the yielder's result (55, from the resume), status, context
  ASSERT_EQ(4, kiv_gettop(co));
  EXPECT_EQ("arg", std::string(kiv_tostring(co, 1)));
  EXPECT_EQ(55, kiv_tointeger(co, 2));
  EXPECT_EQ(KIV_YIELD, kiv_tointeger(co, 3));
  EXPECT_EQ(7, kiv_tointeger(co, 4));
}

int fail_after_resume(kiv_State *L) {
  kiv_pushliteral(L, "late failure");
  return kiv_error(L);
}

int yield_then_fail(kiv_State *L) { return kiv_yieldk(L, 0, 0, fail_after_resume); }

int pcallk_cont(kiv_State *L) {
  int ctx = 0;
  int st = kiv_getctx(L, &ctx);
  kiv_pushinteger(L, st);
  kiv_pushinteger(L, ctx);
  return 3;  // error value, status, context
}

int uses_pcallk(kiv_State *L) {
  kiv_pushcfunction(L, yield_then_fail);
  int st = kiv_pcallk(L, 0, 0, 0, 11, pcallk_cont);
  kiv_pushinteger(L, st);
  return 1;
}

TEST(Coroutines, YieldablePcallRecoversAnErrorAfterTheYield) {
  State s;
  kiv_State *L = s.L;
  kiv_State *co = new_coroutine(L, uses_pcallk);
  ASSERT_EQ(KIV_YIELD, kiv_resume(co, L, 0));
  ASSERT_EQ(KIV_OK, kiv_resume(co, L, 0));
  EXPECT_EQ(KIV_OK, kiv_status(co));  // alive: the error was caught
  ASSERT_EQ(3, kiv_gettop(co));
  EXPECT_EQ("late failure", std::string(kiv_tostring(co, 1)));
  EXPECT_EQ(KIV_ERR_RUN, kiv_tointeger(co, 2));
  EXPECT_EQ(11, kiv_tointeger(co, 3));
}

int pcall_then_yield(kiv_State *L) {
  kiv_pushcfunction(L, yielder);
  int st = kiv_pcall(L, 0, 0, 0);  // no continuation: cannot yield below
  kiv_pushinteger(L, st);
  return 2;
}

int resume_self(kiv_State *L) {
  kiv_pushinteger(L, 0);  // where a function to start would be
  kiv_pushinteger(L, 1);
  int st = kiv_resume(L, L, 1);
  kiv_pushinteger(L, st);
  return 2;
}

TEST(Coroutines, RefusedResumesAndYields) {
  State s;
  kiv_State *L = s.L;
  {  // an error kills the coroutine
    kiv_State *co = new_coroutine(L, raise_text);
    kiv_pushinteger(co, 1);
    EXPECT_EQ(KIV_ERR_RUN, kiv_resume(co, L, 1));
    EXPECT_EQ(KIV_ERR_RUN, kiv_status(co));
    EXPECT_EQ("boom", top_string(co));
    ASSERT_EQ(1, kiv_checkstack(co, 1));  // its frame ends at the error value
    kiv_pushinteger(co, 1);
    EXPECT_EQ(KIV_ERR_RUN, kiv_resume(co, L, 1));
    EXPECT_EQ("cannot resume dead coroutine", top_string(co));
    EXPECT_EQ(KIV_ERR_RUN, kiv_status(co));  // still dead
  }
  {  // yielding across a protected call without continuation
    kiv_State *co = new_coroutine(L, pcall_then_yield);
    ASSERT_EQ(KIV_OK, kiv_resume(co, L, 0));
    EXPECT_EQ(KIV_ERR_RUN, kiv_tointeger(co, -1));
    EXPECT_EQ("attempt to yield across a C-call boundary", std::string(kiv_tostring(co, -2)));
  }
  {  // a running coroutine cannot be resumed
    kiv_State *co = new_coroutine(L, resume_self);
    ASSERT_EQ(KIV_OK, kiv_resume(co, L, 0));
    EXPECT_EQ(KIV_ERR_RUN, kiv_tointeger(co, -1));
    EXPECT_EQ("cannot resume non-suspended coroutine", std::string(kiv_tostring(co, -2)));
  }
  // yielding from the main thread
  kiv_settop(L, 0);
  kiv_pushcfunction(L, yielder);
  EXPECT_EQ(KIV_ERR_RUN, kiv_pcall(L, 0, 0, 0));
  EXPECT_EQ("attempt to yield from outside a coroutine", top_string(L));
}

int resume_nested(kiv_State *L) {
  // resumes a new coroutine running this same function, one level deeper
  kiv_State *co = kiv_newthread(L);
  kiv_pushcfunction(co, resume_nested);
  int st = kiv_resume(co, L, 0);
  if (st != KIV_OK) {
    kiv_xmove(co, L, 1);  // the innermost failure travels up
    return 1;
  }
  kiv_xmove(co, L, 1);
  return 1;
}

TEST(Coroutines, ResumeDepthIsLimited) {
  State s;
  kiv_State *L = s.L;
  kiv_pushcfunction(L, resume_nested);
  ASSERT_EQ(KIV_OK, kiv_pcall(L, 0, 1, 0));
  EXPECT_EQ("C stack overflow", top_string(L));
  EXPECT_EQ(0, L->c_calls);
}

TEST(Coroutines, KivCoroutineYieldsAndReturns) {
  State s;
  kiv_State *L = s.L;
  kiv_pushcfunction(L, yielder);
  kiv_setglobal(L, "yield1");
  ASSERT_EQ(KIV_OK, run(L, "return function(a) local b = yield1() return a + b end", 1));
  kiv_State *co = kiv_newthread(L);
  kiv_pushvalue(L, -2);
  kiv_xmove(L, co, 1);
  kiv_pushinteger(co, 3);
  ASSERT_EQ(KIV_YIELD, kiv_resume(co, L, 1));
  EXPECT_EQ(100, kiv_tointeger(co, -1));
  kiv_settop(co, 0);
  kiv_pushinteger(co, 4);
  ASSERT_EQ(KIV_OK, kiv_resume(co, L, 1));
  ASSERT_EQ(1, kiv_gettop(co));
  EXPECT_EQ(7, kiv_tointeger(co, 1));
}

}  // namespace

namespace {

// One text for what a C function sees after its kiv_pcallk: which path it
// took (the direct return or the continuation), the status, the context and
// the values above its argument.
int pcallk_report(kiv_State *L, const char *path, int status, int ctx) {
  int top = kiv_gettop(L);
  kiv_pushfstring(L, "%s %d %d:", path, status, ctx);
  for (int i = 2; i <= top; i++) {
    kiv_pushliteral(L, " ");
    kivL_tolstring(L, i, nullptr);
  }
  kiv_concat(L, 1 + 2 * (top - 1));
  return 1;
}

int pcallk_report_cont(kiv_State *L) {
  int ctx = 0;
  int st = kiv_getctx(L, &ctx);
  return pcallk_report(L, "cont", st, ctx);
}

int pcallk_arg(kiv_State *L) {
  kiv_pushvalue(L, 1);
  int st = kiv_pcallk(L, 0, KIV_ALL_RESULTS, 0, 21, pcallk_report_cont);
  return pcallk_report(L, "direct", st, 21);
}

TEST(Coroutines, PcallkContinuationSeesEveryOutcome) {
  struct Case {
    const char *chunk;
    const char *want;
  } cases[] = {
      {"return coroutine.wrap(function() return pk(function() return 1, 2 end) end)()",
       "direct 0 21: 1 2"},
      {"local f = coroutine.wrap(function() return pk(function() return coroutine.yield() + 1 end) end)"
       " f() return f(4)",
       "cont 1 21: 5"},
      // an error before any yield is recovered at the record, not returned
      {"return coroutine.wrap(function() return pk(function() error('E', 0) end) end)()",
       "cont 2 21: E"},
      // outside a coroutine the call is an ordinary protected call
      {"return pk(function() error('E', 0) end)", "direct 2 21: E"},
      {"local f = coroutine.wrap(function() return pk(function()"
       "  return pk(function() coroutine.yield() error('deep', 0) end) end) end)"
       " f() return f()",
       "cont 1 21: cont 2 21: deep"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.chunk);
    State s;
    kivL_openlibs(s.L);
    kiv_register(s.L, "pk", pcallk_arg);
    ASSERT_EQ(KIV_OK, run(s.L, c.chunk, 1)) << top_string(s.L);
    EXPECT_EQ(c.want, top_string(s.L));
  }
}

long allocations = 0;
void *counting_alloc(void *, void *ptr, size_t, size_t nsize) {
  if (nsize == 0) {
    free(ptr);
    return nullptr;
  }
  allocations++;
  return realloc(ptr, nsize);
}

// Allocations made by 'n' resume/yield round trips: from the host, and
// through the coroutine library; the yields come from inside a metamethod
// under a pcall, so that unrolling and finishing the instruction are timed too.
long round_trip_allocations(int n) {
  kiv_State *L = kiv_newstate(counting_alloc, nullptr);
  kivL_openlibs(L);
  const char *body =
      "local t = setmetatable({}, {__index = function(_, k) return coroutine.yield(k) end})"
      " local function get() return t.x end"
      " while true do pcall(get) end";
  kiv_State *co = kiv_newthread(L);
  EXPECT_EQ(KIV_OK, kivL_loadstring(co, body));
  EXPECT_EQ(KIV_YIELD, kiv_resume(co, L, 0));
  EXPECT_EQ(KIV_OK, kivL_loadstring(L,
                                    "local n, body = ... local w = coroutine.wrap(load(body))"
                                    " w() return function() for i = 1, n do w(i) end end"));
  kiv_pushinteger(L, n);
  kiv_pushstring(L, body);
  EXPECT_EQ(KIV_OK, kiv_pcall(L, 2, 1, 0));
  long before = allocations;
  for (int i = 0; i < n; i++) {
    kiv_settop(co, 0);
    kiv_pushinteger(co, i);
    EXPECT_EQ(KIV_YIELD, kiv_resume(co, L, 1));
  }
  EXPECT_EQ(KIV_OK, kiv_pcall(L, 0, 0, 0));
  long used = allocations - before;
  kiv_close(L);
  return used;
}

TEST(Coroutines, ResumeYieldRoundTripDoesNotAllocate) {
  // a collector forced at every allocation point trims stacks and call
  // records, which the next round trip then grows again
  if (getenv("KIV_GC_STRESS") != nullptr) GTEST_SKIP() << "not meaningful under collector stress";
  EXPECT_EQ(round_trip_allocations(2), round_trip_allocations(2000));
}

}  // namespace
