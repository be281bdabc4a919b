// The core's foundation: memory accounting, state creation and failure,
// number conversion, formatted messages, chunk names, strings, tables,
// events and input streams, seen through the internal headers.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "kivapi.h"

#include "do.h"
#include "gc.h"
#include "mem.h"
#include "state.h"
#include "kstring.h"
#include "table.h"
#include "tm.h"
#include "zio.h"

namespace {

// An allocator that counts what it hands out and checks, at every call,
// that the core's own count matches (total_bytes + gc_debt).
struct Counter {
  size_t outstanding = 0;
  long blocks = 0;
  long calls = 0;       // calls that ask for memory (nsize > 0)
  long fail_from = -1;  // fail every such call numbered >= fail_from ...
  long fail_count = 0;  // ... this many times (0: forever)
  long failed = 0;
  bool refuse_shrink = false;
  kiv_State *L = nullptr;  // set once the state exists
  bool mismatch = false;
};

void *counting_alloc(void *ud, void *p, size_t osize, size_t nsize) {
  Counter *c = static_cast<Counter *>(ud);
  if (c->L != nullptr && gettotalbytes(G(c->L)) != c->outstanding) c->mismatch = true;
  size_t real = p ? osize : 0;
  if (nsize == 0) {
    if (p) c->blocks--;
    c->outstanding -= real;
    free(p);
    return nullptr;
  }
  c->calls++;
  if (c->fail_from > 0 && c->calls >= c->fail_from &&
      (c->fail_count == 0 || c->failed < c->fail_count)) {
    c->failed++;
    return nullptr;
  }
  if (p && nsize < osize && c->refuse_shrink) return nullptr;
  void *q = realloc(p, nsize);
  if (q == nullptr) return nullptr;
  if (!p) c->blocks++;
  c->outstanding += nsize - real;
  return q;
}

// A state over a counting allocator; closing it must return every byte.
// The collector is stopped unless asked for, so that tests may hold
// unanchored objects.
struct CState {
  Counter c;
  kiv_State *L;
  explicit CState(bool collector = false) {
    L = kiv_newstate(counting_alloc, &c);
    c.L = L;
    if (L && !collector) G(L)->gc_running = 0;
  }
  ~CState() {
    if (L) kiv_close(L);
    c.L = nullptr;
    EXPECT_FALSE(c.mismatch);
    EXPECT_EQ(0u, c.outstanding);
    EXPECT_EQ(0, c.blocks);
  }
};

// Runs f(L) in protected mode; on an error returns the status and the message.
template <typename F>
int protect(kiv_State *L, F f, std::string *msg = nullptr) {
  StkId top = L->top;
  ptrdiff_t oldtop = savestack(L, top);
  int st = kivD_rawrunprotected(
      L, [](kiv_State *L1, void *ud) { (*static_cast<F *>(ud))(L1); }, &f);
  if (st != KIV_OK && msg) *msg = is_string(L->top - 1) ? svalue(L->top - 1) : "?";
  L->top = restorestack(L, oldtop);
  return st;
}

std::string pushed(kiv_State *L, const char *s) {
  std::string r = s;
  L->top--;
  return r;
}

// ------------------------------------------------------------ memory

TEST(Memory, AccountingIsExactAndCloseReturnsEverything) {
  CState s(true);  // collector steps run from kiv_newthread and free garbage
  ASSERT_NE(nullptr, s.L);
  GlobalState *g = G(s.L);
  EXPECT_EQ(s.c.outstanding, gettotalbytes(g));
  for (int i = 0; i < 200; i++) {  // strings, long strings, tables, threads
    char buf[64];
    snprintf(buf, sizeof buf, "string number %d", i);
    kivS_new(s.L, buf);
    std::string lng(100 + i, 'x');
    kivS_newlstr(s.L, lng.data(), lng.size());
    Table *t = kivH_new(s.L);
    for (int k = 1; k <= i % 20; k++) {
      Value v;
      set_number(&v, k);
      kivH_setint(s.L, t, k * 3, &v);
    }
    if (i % 50 == 0) {
      kiv_newthread(s.L);
      s.L->top--;
    }
  }
  kivC_fullgc(s.L, 0);
  EXPECT_EQ(s.c.outstanding, gettotalbytes(g));
  kivE_setdebt(g, 1234);
  EXPECT_EQ(s.c.outstanding, gettotalbytes(g));
  EXPECT_EQ(1234, g->gc_debt);
  EXPECT_FALSE(s.c.mismatch);
}

TEST(Memory, FailingAllocatorDuringCreationLeaksNothing) {
  for (long n = 1;; n++) {
    Counter c;
    c.fail_from = n;
    c.fail_count = 1;
    kiv_State *L = kiv_newstate(counting_alloc, &c);
    if (L != nullptr) {
      EXPECT_GT(n, 2);  // the state block and the first stack must exist
      kiv_close(L);
      EXPECT_EQ(0u, c.outstanding);
      break;
    }
    EXPECT_EQ(0u, c.outstanding) << "failing call " << n;
    EXPECT_EQ(0, c.blocks) << "failing call " << n;
    ASSERT_LT(n, 100000);
  }
}

TEST(Memory, GrowFailureRetriesOnceWhenCollectorRunsElseRaises) {
  struct Case {
    bool running;
    long fail_count;
    int status;
    long calls_used;  // allocator calls made by the one allocation
  } cases[] = {
      {true, 1, KIV_OK, 2},        // emergency collection, then the retry succeeds
      {true, 2, KIV_ERR_MEM, 2},   // the retry fails too
      {false, 1, KIV_ERR_MEM, 1},  // collector stopped: no retry
  };
  for (const Case &k : cases) {
    CState s;
    G(s.L)->gc_running = k.running;
    void *p = nullptr;
    s.c.fail_from = s.c.calls + 1;
    s.c.fail_count = k.fail_count;
    long before = s.c.calls;
    int st = protect(s.L, [&](kiv_State *L) { p = kivM_malloc(L, 1000); });
    long used = s.c.calls - before;
    s.c.fail_from = -1;
    EXPECT_EQ(k.status, st);
    EXPECT_GE(used, k.calls_used);  // a real collection may allocate nothing, never less
    if (!k.running) {
      EXPECT_EQ(1, used);
    }
    if (st == KIV_OK) kivM_freemem(s.L, p, 1000);
    G(s.L)->gc_running = 1;
  }
}

TEST(Memory, ShrinkNeverFails) {
  Counter c;
  kiv_State *L = kiv_newstate(counting_alloc, &c);
  ASSERT_NE(nullptr, L);
  c.L = L;
  c.refuse_shrink = true;
  char *p = nullptr;
  int st = protect(L, [&](kiv_State *L1) {
    p = static_cast<char *>(kivM_malloc(L1, 4000));
    memset(p, 'a', 4000);
    p = static_cast<char *>(kivM_realloc_(L1, p, 4000, 10));  // refused: old block kept
  });
  EXPECT_EQ(KIV_OK, st);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ('a', p[3999]);
  EXPECT_FALSE(c.mismatch);  // the core still counts what the allocator was told
  kivM_freemem(L, p, 10);
  c.refuse_shrink = false;
  kiv_close(L);
  EXPECT_EQ(0, c.blocks);            // every block was freed ...
  EXPECT_EQ(3990u, c.outstanding);   // ... and both counts kept the refused shrink
}

TEST(Memory, ErrorsCarryTheirMessages) {
  CState s;
  std::string msg;
  int size = 10;
  EXPECT_EQ(KIV_ERR_RUN, protect(s.L, [&](kiv_State *L) {
              kivM_growaux_(L, nullptr, &size, 4, 10, "things");
            }, &msg));
  EXPECT_EQ("too many things (limit is 10)", msg);
  EXPECT_EQ(10, size);
  EXPECT_EQ(KIV_ERR_RUN, protect(s.L, [&](kiv_State *L) {
              kivM_newvector<Value>(L, MAX_SIZE / sizeof(Value));
            }, &msg));
  EXPECT_EQ("memory allocation error: block too big", msg);

  // vector growth: 0 -> 4 -> 8, then capped at the limit
  int *v = nullptr;
  int n = 0;
  std::vector<int> sizes;
  for (int i = 0; i < 12; i++) {
    kivM_growvector(s.L, v, i, n, 12, "items");
    v[i] = i;
    if (sizes.empty() || sizes.back() != n) sizes.push_back(n);
  }
  EXPECT_EQ((std::vector<int>{4, 8, 12}), sizes);
  kivM_freearray(s.L, v, static_cast<size_t>(n));
}

// ------------------------------------------------------------ states

TEST(State, NewStateLayout) {
  CState s(true);
  GlobalState *g = G(s.L);
  EXPECT_EQ(1, g->gc_running);
  ASSERT_NE(nullptr, g->version);
  EXPECT_EQ(502, *g->version);
  EXPECT_STREQ("not enough memory", str_bytes(g->mem_err_msg));
  EXPECT_TRUE(testbit(g->mem_err_msg->marked, FIXED_BIT));
  EXPECT_EQ(s.L, g->main_thread);
  EXPECT_EQ(BASIC_STACK_SIZE, s.L->stack_size);
  EXPECT_EQ(s.L->stack + BASIC_STACK_SIZE - EXTRA_STACK, s.L->stack_last);
  EXPECT_EQ(s.L->stack + 1, s.L->top);
  EXPECT_EQ(s.L->top + KIV_MINSTACK, s.L->ci->top);
  EXPECT_EQ(1, s.L->non_yieldable);
  EXPECT_GE(g->string_table.size, MIN_STRTAB_SIZE);
  for (int e = 0; e < TM_N; e++) {
    EXPECT_STREQ(kivT_eventnames_[e], str_bytes(g->tm_names[e]));
    EXPECT_TRUE(testbit(g->tm_names[e]->marked, FIXED_BIT));
  }
  // the registry: main thread at 1, empty globals at 2, nothing else
  Table *reg = table_value(&g->registry);
  EXPECT_EQ(2, reg->array_size);
  EXPECT_TRUE(isdummy(reg));
  const Value *mt = kivH_getint(reg, KIV_RIDX_MAINTHREAD);
  ASSERT_TRUE(is_thread(mt));
  EXPECT_EQ(s.L, thread_value(mt));
  const Value *gl = kivH_getint(reg, KIV_RIDX_GLOBALS);
  ASSERT_TRUE(is_table(gl));
  Value kv[2];
  set_nil(&kv[0]);
  EXPECT_EQ(0, kivH_next(s.L, table_value(gl), kv));
  int entries = 0;
  set_nil(&kv[0]);
  while (kivH_next(s.L, reg, kv)) entries++;
  EXPECT_EQ(2, entries);
}

void some_hook(kiv_State *, kiv_Debug *) {}

TEST(State, ThreadsInheritHookAndCloseFromAnyThread) {
  CState s;
  s.L->hook = some_hook;
  s.L->hook_mask = KIV_MASK_COUNT;
  s.L->base_hook_count = 7;
  kiv_State *co = kiv_newthread(s.L);
  ASSERT_TRUE(is_thread(s.L->top - 1));
  EXPECT_EQ(co, thread_value(s.L->top - 1));
  s.L->hook = nullptr;
  EXPECT_EQ(some_hook, co->hook);
  EXPECT_EQ(KIV_MASK_COUNT, co->hook_mask);
  EXPECT_EQ(7, co->hook_count);
  EXPECT_EQ(G(s.L), G(co));
  EXPECT_EQ(KIV_OK, co->status);
  EXPECT_EQ(&co->base_ci, co->ci);
  // call records are kept for reuse and freed on demand
  CallInfo *ci = next_ci(co);
  EXPECT_EQ(&co->base_ci, ci->previous);
  co->ci = &co->base_ci;
  EXPECT_EQ(ci, next_ci(co));
  co->ci = &co->base_ci;
  kivE_freeCI(co);
  EXPECT_EQ(nullptr, co->base_ci.next);
  kiv_close(co);  // the whole state goes, as with the main thread
  s.L = nullptr;
}

// a build with a fixed seed gives every state the same one on purpose
#if !defined(KIV_FIXED_SEED)
TEST(State, SeedsDifferBetweenStates) {
  CState a, b;
  EXPECT_NE(G(a.L)->seed, G(b.L)->seed);
}
#endif

// ------------------------------------------------------------ numbers

TEST(Numbers, Str2d) {
  struct Case {
    const char *text;
    size_t len;  // 0: strlen
    bool ok;
    double value;
  } cases[] = {
      {"10", 0, true, 10},          {"  10 \t\n", 0, true, 10}, {"1e2", 0, true, 100},
      {".5", 0, true, 0.5},         {"5.", 0, true, 5},          {"-3.25", 0, true, -3.25},
      {"0x10", 0, true, 16},        {"0X.8", 0, true, 0.5},      {"0xA.8p1", 0, true, 21},
      {"0x1P-1", 0, true, 0.5},     {" -0x10 ", 0, true, -16},   {"+0xff", 0, true, 255},
      {"0x1p+3", 0, true, 8},       {"0xa.0P0", 0, true, 10},    {"", 0, false, 0},
      {"  ", 0, false, 0},          {"10z", 0, false, 0},        {"inf", 0, false, 0},
      {"nan", 0, false, 0},         {"Infinity", 0, false, 0},   {"0x", 0, false, 0},
      {"0x.", 0, false, 0},         {"0x1p", 0, false, 0},       {"0x1p+", 0, false, 0},
      {"1x", 0, false, 0},          {"0x1g", 0, false, 0},       {"10\0", 3, false, 0},
      {"1 2", 0, false, 0},         {"- 1", 0, false, 0},
  };
  for (const Case &c : cases) {
    kiv_Number r = -999;
    size_t len = c.len ? c.len : strlen(c.text);
    EXPECT_EQ(c.ok, kivO_str2d(c.text, len, &r) != 0) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(c.value, r) << c.text;
    }
  }
  // binary exponents far beyond an int saturate instead of overflowing
  kiv_Number r;
  ASSERT_TRUE(kivO_str2d("0x1p4294967296", 14, &r));
  EXPECT_TRUE(isinf(r) && r > 0);
  ASSERT_TRUE(kivO_str2d("0x1p-99999999999999999999", 25, &r));
  EXPECT_EQ(0.0, r);
  ASSERT_TRUE(kivO_str2d("0x0p99999999999", 15, &r));
  EXPECT_EQ(0.0, r);
  char *end;
  EXPECT_EQ(1.0, kiv_strx2number("0x1p+z", &end));  // the end stays before the 'p'
  EXPECT_STREQ("p+z", end);
  const char *digits = "0123456789abcdefABCDEF";
  const int values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (int i = 0; digits[i]; i++) EXPECT_EQ(values[i], kivO_hexavalue(digits[i]));
}

TEST(Numbers, SmallHelpers) {
  for (unsigned x = 0; x < 16; x++) EXPECT_EQ(static_cast<int>(x), kivO_int2fb(x));
  EXPECT_EQ(17, kivO_int2fb(17));
  EXPECT_EQ(18, kivO_fb2int(17));
  EXPECT_EQ(64, kivO_int2fb(1000));
  EXPECT_EQ(1024, kivO_fb2int(64));
  for (unsigned x = 1; x < 100000; x = x * 3 + 1)  // decoding never loses size
    EXPECT_GE(static_cast<unsigned>(kivO_fb2int(kivO_int2fb(x))), x);
  kivO_int2fb(0xFFFFFFFFu);  // no overflow at the top

  const unsigned logs[][2] = {{1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {256, 8}, {257, 9},
                              {1u << 30, 30}, {(1u << 30) + 1, 31}};
  for (auto &c : logs) EXPECT_EQ(static_cast<int>(c[1]), kivO_ceillog2(c[0])) << c[0];

  struct {
    int op;
    double a, b, r;
  } arith[] = {{KIV_OP_ADD, 1, 2, 3},   {KIV_OP_SUB, 1, 2, -1},   {KIV_OP_MUL, 3, 4, 12},
               {KIV_OP_DIV, 1, 4, .25}, {KIV_OP_MOD, 5.5, 2, 1.5}, {KIV_OP_MOD, -5, 3, 1},
               {KIV_OP_MOD, 5, -3, -1}, {KIV_OP_POW, 2, 10, 1024}, {KIV_OP_UNM, 7, 99, -7},
               {42, 1, 1, 0}};
  for (auto &c : arith) EXPECT_EQ(c.r, kivO_arith(c.op, c.a, c.b)) << c.op;
  EXPECT_TRUE(isinf(kivO_arith(KIV_OP_DIV, 1, 0)));

  struct {
    double n;
    kiv_Unsigned u;
    int i;
  } conv[] = {{3.0, 3, 3},
              {2.5, 2, 2},  // halfway cases go to even
              {3.5, 4, 4},
              {-2.5, 0xFFFFFFFEu, -2},
              {-1.0, 0xFFFFFFFFu, -1},
              {4294967301.0, 5, 5},  // reduced modulo 2^32
              {2147483648.0, 0x80000000u, INT_MIN}};
  for (auto &c : conv) {
    EXPECT_EQ(c.u, kiv_number2unsigned(c.n)) << c.n;
    EXPECT_EQ(c.i, kiv_number2int(c.n)) << c.n;
  }
  EXPECT_EQ(-3, kiv_number2integer(-3.9));
  EXPECT_EQ(4294967296LL, kiv_number2integer(4294967296.5));
}

// ------------------------------------------------------ formatted text

TEST(Text, PushFString) {
  CState s;
  kiv_State *L = s.L;
  int x = 0;
  char ptr[64];
  snprintf(ptr, sizeof ptr, "%p", static_cast<void *>(&x));
  EXPECT_EQ("plain text", pushed(L, kivO_pushfstring(L, "plain text")));
  EXPECT_EQ("(null)|42|0.1|%|x|", pushed(L, kivO_pushfstring(L, "%s|%d|%f|%%|%c|",
                                                             static_cast<char *>(nullptr), 42,
                                                             0.1, 'x')));
  EXPECT_EQ("a-7b1e+20c", pushed(L, kivO_pushfstring(L, "a%db%fc", -7, 1e20)));
  EXPECT_EQ(std::string("<") + ptr + ">", pushed(L, kivO_pushfstring(L, "<%p>", &x)));
  std::string lng(300, 'q');
  EXPECT_EQ(lng + lng, pushed(L, kivO_pushfstring(L, "%s%s", lng.c_str(), lng.c_str())));
  StkId before = L->top;
  kivO_pushfstring(L, "%s", "only");
  EXPECT_EQ(before + 1, L->top);  // the pieces are joined into one value
  L->top--;
  std::string msg;
  EXPECT_EQ(KIV_ERR_RUN, protect(L, [](kiv_State *L1) { kivO_pushfstring(L1, "bad %q"); }, &msg));
  EXPECT_EQ("invalid option '%q' to 'kiv_pushfstring'", msg);
}

TEST(Text, ChunkId) {
  auto rep = [](char c, size_t n) { return std::string(n, c); };
  std::string path100 = rep('p', 80) + rep('e', 20);
  std::string desc100 = rep('d', 59) + rep('z', 41);
  std::string src44 = rep('s', 44), src45 = rep('s', 45);
  struct {
    std::string source, shown;
  } cases[] = {
      {"=stdin", "stdin"},
      {"@" + rep('f', 20), rep('f', 20)},
      {"@" + rep('f', 59), rep('f', 59)},
      {"@" + path100, "..." + path100.substr(100 - 56)},
      {"=" + desc100, rep('d', 59)},
      {src44, "[string \"" + src44 + "\"]"},
      {src45, "[string \"" + src45 + "...\"]"},
      {rep('s', 90), "[string \"" + src45 + "...\"]"},
      {"abcde\nsecond", "[string \"abcde...\"]"},
      {"", "[string \"\"]"},
  };
  for (auto &c : cases) {
    char out[KIV_IDSIZE + 8];
    memset(out, '#', sizeof out);
    kivO_chunkid(out, c.source.c_str(), KIV_IDSIZE);
    EXPECT_EQ(c.shown, std::string(out)) << c.source;
    EXPECT_LT(strlen(out), static_cast<size_t>(KIV_IDSIZE));
    EXPECT_EQ('#', out[KIV_IDSIZE]);  // never writes beyond the buffer
  }
}

// ------------------------------------------------------------ strings

TEST(Strings, InterningAndLongStrings) {
  CState s;
  kiv_State *L = s.L;
  std::string s40(40, 'a'), s41(41, 'a');
  EXPECT_EQ(kivS_newlstr(L, s40.data(), 40), kivS_newlstr(L, s40.data(), 40));
  StringObj *l1 = kivS_newlstr(L, s41.data(), 41);
  StringObj *l2 = kivS_newlstr(L, s41.data(), 41);
  EXPECT_NE(l1, l2);
  EXPECT_EQ(TAG_LONG_STRING, l1->tag);
  EXPECT_TRUE(kivS_eqstr(l1, l2));
  EXPECT_TRUE(kivS_eqlngstr(l1, l2));
  EXPECT_FALSE(kivS_eqstr(l1, kivS_newlstr(L, s40.data(), 40)));
  EXPECT_EQ(G(L)->seed, l1->hash);  // not hashed until used as a key
  EXPECT_EQ(0, l1->extra);

  StringObj *z1 = kivS_newlstr(L, "a\0b", 3);
  StringObj *z2 = kivS_newlstr(L, "a\0c", 3);
  EXPECT_NE(z1, z2);
  EXPECT_EQ(z1, kivS_newlstr(L, "a\0b", 3));
  EXPECT_EQ(3u, z1->len);
  EXPECT_EQ('\0', str_bytes(z1)[3]);
  StringObj *e = kivS_newlstr(L, nullptr, 0);
  EXPECT_EQ(e, kivS_new(L, ""));
  EXPECT_EQ(TAG_SHORT_STRING, e->tag);
  EXPECT_EQ(G(L)->seed, e->hash);
  EXPECT_EQ(123u, kivS_hash("", 0, 123));

  // reserved words carry their index + 1
  EXPECT_EQ(1, kivS_new(L, "and")->extra);
  EXPECT_EQ(22, kivS_new(L, "while")->extra);
  EXPECT_TRUE(is_reserved(kivS_new(L, "goto")));
  EXPECT_FALSE(is_reserved(kivS_new(L, "whilst")));

  // the table doubles as it fills, and every string stays findable
  StringTable *tb = &G(L)->string_table;
  int size0 = tb->size;
  std::vector<StringObj *> made;
  for (int i = 0; i < 4 * size0; i++) {
    char buf[32];
    snprintf(buf, sizeof buf, "key%d", i);
    made.push_back(kivS_new(L, buf));
    EXPECT_LE(tb->count, static_cast<uint32_t>(tb->size));
  }
  EXPECT_GE(tb->size, 4 * size0);
  EXPECT_EQ(0, tb->size & (tb->size - 1));
  for (int i = 0; i < 4 * size0; i++) {
    char buf[32];
    snprintf(buf, sizeof buf, "key%d", i);
    EXPECT_EQ(made[i], kivS_new(L, buf));
  }
  // Shrinking (by two, then by eight) keeps them too. Every string is made
  // old first: in each chain no young string may follow an old one, since
  // the generational sweep stops at the first old string of a chain.
  for (int shrink : {2, 8}) {
    for (int i = 0; i < tb->size; i++)
      for (GCObject *o = tb->buckets[i]; o; o = o->gch.next) setbit(o->gch.marked, OLD_BIT);
    uint32_t count = tb->count;
    kivS_resize(L, tb->size / shrink);
    EXPECT_EQ(count, tb->count);
    for (int i = 0; i < tb->size; i++) {
      bool seen_old = false;
      for (GCObject *o = tb->buckets[i]; o; o = o->gch.next) {
        EXPECT_EQ(static_cast<unsigned>(i), o->ts.hash & static_cast<unsigned>(tb->size - 1));
        if (isold(o)) seen_old = true;
        else EXPECT_FALSE(seen_old) << "young string after an old one in bucket " << i;
      }
    }
    for (int i = 0; i < 4 * size0; i++) {
      char buf[32];
      snprintf(buf, sizeof buf, "key%d", i);
      EXPECT_EQ(made[i], kivS_new(L, buf));
    }
  }
}

TEST(Strings, HashReadsEveryByte) {
  // a change of any one byte, at any length up to beyond two blocks, moves the hash
  for (size_t len : {1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33, 34, 40, 41, 100}) {
    std::string a(len, 'x');
    unsigned int h = kivS_hash(a.data(), len, 7);
    for (size_t i = 0; i < len; i++) {
      std::string b = a;
      b[i] = 'y';
      EXPECT_NE(h, kivS_hash(b.data(), len, 7)) << "length " << len << ", byte " << i;
    }
    EXPECT_NE(h, kivS_hash(a.data(), len, 8)) << "the seed counts, length " << len;
  }
  EXPECT_NE(kivS_hash("ab", 2, 7), kivS_hash("ba", 2, 7));
  EXPECT_NE(kivS_hash("a\0", 2, 7), kivS_hash("a", 1, 7));  // the length counts
}

TEST(Strings, Userdata) {
  CState s;
  Udata *u = kivS_newudata(s.L, 24, nullptr);
  EXPECT_EQ(nullptr, u->metatable);
  EXPECT_EQ(nullptr, u->user_value);
  EXPECT_EQ(24u, u->len);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(udata_block(u)) % alignof(max_align_t));
  memset(udata_block(u), 0xAB, 24);
  std::string msg;
  EXPECT_EQ(KIV_ERR_RUN, protect(s.L, [](kiv_State *L) { kivS_newudata(L, MAX_SIZE, nullptr); },
                                 &msg));
  EXPECT_EQ("memory allocation error: block too big", msg);
}

// ------------------------------------------------------------- tables

Value num(double n) {
  Value v;
  set_number(&v, n);
  return v;
}

Value str(kiv_State *L, const char *s) {
  Value v;
  set_string(&v, kivS_new(L, s));
  return v;
}

void tset(kiv_State *L, Table *t, const Value &k, const Value &v) {
  set_obj(kivH_set(L, t, &k), &v);
}

const Value *tget(Table *t, Value k) { return kivH_get(t, &k); }

TEST(Tables, SizesAfterRehash) {
  CState s;
  kiv_State *L = s.L;
  struct Step {
    const char *skey;  // a string key, or NULL for the number nkey
    double nkey;
    int array_size, nodes;  // nodes 0: the dummy node
  };
  const std::vector<std::vector<Step>> runs = {
      {{nullptr, 1, 1, 0}, {nullptr, 2, 2, 0}, {nullptr, 3, 4, 0}, {nullptr, 4, 4, 0},
       {nullptr, 5, 8, 0}},
      {{"a", 0, 0, 1}, {"b", 0, 0, 2}, {"c", 0, 0, 4}, {"d", 0, 0, 4}, {"e", 0, 0, 8}},
      {{"x", 0, 0, 1}, {nullptr, 1, 1, 1}, {nullptr, 2, 2, 1}, {nullptr, 3, 4, 1},
       {nullptr, 4, 4, 1}, {"y", 0, 4, 2}},
      // sparse integers stay in the hash part
      {{nullptr, 100, 0, 1}, {nullptr, 200, 0, 2}, {nullptr, 1.5, 0, 4}},
  };
  for (const auto &run : runs) {
    Table *t = kivH_new(L);
    EXPECT_TRUE(isdummy(t));
    EXPECT_EQ(0, kivH_getn(t));
    for (const Step &st : run) {
      Value k = st.skey ? str(L, st.skey) : num(st.nkey);
      tset(L, t, k, num(1));
      EXPECT_EQ(st.array_size, t->array_size) << (st.skey ? st.skey : "") << st.nkey;
      EXPECT_EQ(st.nodes, isdummy(t) ? 0 : size_node(t)) << (st.skey ? st.skey : "") << st.nkey;
    }
    for (const Step &st : run) {  // every key is still there
      Value k = st.skey ? str(L, st.skey) : num(st.nkey);
      EXPECT_TRUE(is_number(kivH_get(t, &k)));
    }
  }
  const Node zero = {};
  EXPECT_EQ(0, memcmp(&zero, &kivH_dummynode_, sizeof(Node)));  // never written
}

// Appending to a full array part takes a short way through the rehash; a
// hole in the array, or a hash part, must give the sizes of the full count.
TEST(Tables, AppendAfterAHoleCountsEveryKey) {
  CState s;
  kiv_State *L = s.L;
  Table *t = kivH_new(L);
  for (int k = 1; k <= 4; k++) tset(L, t, num(k), num(k));
  EXPECT_EQ(4, t->array_size);
  set_nil(const_cast<Value *>(kivH_getint(t, 2)));  // keys 1, 3, 4 are left
  tset(L, t, num(5), num(5));  // 3 of 1..4 and 5: the array stays at 4
  EXPECT_EQ(4, t->array_size);
  EXPECT_EQ(1, size_node(t));
  EXPECT_EQ(5, num_value(kivH_getint(t, 5)));
  Table *u = kivH_new(L);
  tset(L, u, str(L, "x"), num(0));
  for (int k = 1; k <= 3; k++) tset(L, u, num(k), num(k));
  EXPECT_EQ(4, u->array_size);  // the string key kept its node
  EXPECT_EQ(1, size_node(u));
  for (int k = 1; k <= 3; k++) EXPECT_EQ(k, num_value(kivH_getint(u, k)));
}

// A rehash that makes a small array part gives it a vector of four slots, so
// that filling 1..4 one key at a time allocates once; shrinking, resizing
// and freeing that vector account for the slots it really has (the counting
// allocator must get every byte back).
TEST(Tables, SmallArrayGrowsOnceToFourSlots) {
  CState s;
  kiv_State *L = s.L;
  const int resizes[] = {0, 3, 6};  // kivH_resizearray after the appends (0: none)
  for (int rs : resizes) {
    Table *t = kivH_new(L);
    long calls = s.c.calls;
    for (int k = 1; k <= 4; k++) tset(L, t, num(k), num(k));
    EXPECT_EQ(1, s.c.calls - calls);
    EXPECT_EQ(4, t->array_size);
    Table *u = kivH_new(L);
    for (int k = 1; k <= 2; k++) tset(L, u, num(k), num(k));
    EXPECT_EQ(2, u->array_size);
    if (rs != 0) kivH_resizearray(L, u, rs);
    if (rs == 0) {  // a hole and string keys: the array part shrinks to 1
      set_nil(const_cast<Value *>(kivH_getint(u, 2)));
      for (const char *k : {"a", "b", "c"}) tset(L, u, str(L, k), num(0));
      EXPECT_EQ(1, u->array_size);
    } else {
      EXPECT_EQ(rs, u->array_size);
    }
    EXPECT_EQ(1, num_value(kivH_getint(u, 1)));
    EXPECT_EQ(rs == 0, is_nil(kivH_getint(u, 2)));
    for (int k = 1; k <= 9; k++) tset(L, u, num(k), num(-k));
    for (int k = 1; k <= 9; k++) EXPECT_EQ(-k, num_value(kivH_getint(u, k)));
  }
  for (int n = 1; n <= 3; n++) {  // freed at close with their four slots
    Table *t = kivH_new(L);
    for (int k = 1; k <= n; k++) tset(L, t, num(k), num(k));
  }
}

// A constructor's small parts live in the table's own block; growing out of
// it, shrinking inside it and freeing keep every entry and every size exact
// (the allocator of CState checks each size it is given back).
TEST(Tables, PartsInTheTableBlock) {
  CState s;
  kiv_State *L = s.L;
  const int sizes[][2] = {{2, 0}, {3, 2}, {16, 16}, {17, 17}, {0, 5}, {8, 0}};
  for (const auto &sz : sizes) {
    Table *t = kivH_newsized(L, L->top++, sz[0], sz[1]);
    EXPECT_EQ(sz[0], t->array_size);
    char name[16];
    for (int k = 1; k <= sz[0]; k++) tset(L, t, num(k), num(k));
    for (int k = 0; k < sz[1]; k++) {
      snprintf(name, sizeof name, "f%d", k);
      tset(L, t, str(L, name), num(-k));
    }
    for (int k = sz[0] + 1; k <= sz[0] + 40; k++) tset(L, t, num(k), num(k));  // out of place
    for (int k = 1; k <= sz[0] + 40; k++) EXPECT_EQ(k, num_value(kivH_getint(t, k)));
    for (int k = 3; k <= sz[0] + 40; k++) set_nil(const_cast<Value *>(kivH_getint(t, k)));
    for (int k = 0; k < 64; k++) {  // rehashes: the array part shrinks to the keys 1..2
      snprintf(name, sizeof name, "g%d", k);
      tset(L, t, str(L, name), num(k));
    }
    EXPECT_EQ(2, t->array_size);
    EXPECT_EQ(1, num_value(kivH_getint(t, 1)));
    EXPECT_EQ(2, num_value(kivH_getint(t, 2)));
    for (int k = 0; k < sz[1]; k++) {
      snprintf(name, sizeof name, "f%d", k);
      EXPECT_EQ(-k, num_value(tget(t, str(L, name))));
    }
  }
  Table *small = kivH_newsized(L, L->top++, 8, 0);  // shrinks inside its block
  for (int k = 1; k <= 8; k++) tset(L, small, num(k), num(k));
  for (int k = 3; k <= 8; k++) set_nil(const_cast<Value *>(kivH_getint(small, k)));
  tset(L, small, str(L, "x"), num(0));
  EXPECT_EQ(2, small->array_size);
  tset(L, small, num(3), num(3));  // and grows again
  EXPECT_EQ(3, num_value(kivH_getint(small, 3)));
}

TEST(Tables, KeysAndErrors) {
  CState s;
  kiv_State *L = s.L;
  Table *t = kivH_new(L);
  tset(L, t, num(1), str(L, "one"));
  EXPECT_EQ(kivH_getint(t, 1), tget(t, num(1.0)));
  tset(L, t, num(0), str(L, "zero"));
  EXPECT_EQ(tget(t, num(0)), tget(t, num(-0.0)));
  EXPECT_NE(kivO_nilobject, tget(t, num(-0.0)));
  tset(L, t, num(2147483648.0), num(31));  // an ordinary hash key
  EXPECT_EQ(0, t->array_size & ~1);
  EXPECT_EQ(31, num_value(tget(t, num(2147483648.0))));
  EXPECT_EQ(kivO_nilobject, kivH_getint(t, INT_MIN));
  std::string lng(60, 'L');
  Value lk1, lk2;
  set_string(&lk1, kivS_newlstr(L, lng.data(), lng.size()));
  set_string(&lk2, kivS_newlstr(L, lng.data(), lng.size()));
  tset(L, t, lk1, num(60));
  EXPECT_EQ(1, str_value(&lk1)->extra);  // hashed on first use as a key
  EXPECT_EQ(kivH_get(t, &lk1), kivH_get(t, &lk2));  // same content, same entry
  Value b, lu, cf;
  set_boolean(&b, 0);
  int dummy;
  set_lightuserdata(&lu, &dummy);
  set_lcf(&cf, [](kiv_State *) { return 0; });
  tset(L, t, b, num(10));
  tset(L, t, lu, num(11));
  tset(L, t, cf, num(12));
  EXPECT_EQ(10, num_value(kivH_get(t, &b)));
  EXPECT_EQ(11, num_value(kivH_get(t, &lu)));
  EXPECT_EQ(12, num_value(kivH_get(t, &cf)));
  set_boolean(&b, 1);
  EXPECT_EQ(kivO_nilobject, kivH_get(t, &b));

  Value nil, nan = num(NAN);
  set_nil(&nil);
  EXPECT_EQ(kivO_nilobject, kivH_get(t, &nil));
  EXPECT_EQ(kivO_nilobject, kivH_get(t, &nan));
  struct {
    Value key;
    const char *msg;
  } bad[] = {{nil, "table index is nil"}, {nan, "table index is NaN"}};
  for (auto &c : bad) {
    std::string msg;
    EXPECT_EQ(KIV_ERR_RUN, protect(L, [&](kiv_State *L1) { kivH_set(L1, t, &c.key); }, &msg));
    EXPECT_EQ(c.msg, msg);
  }
  std::string msg;
  EXPECT_EQ(KIV_ERR_RUN, protect(L, [&](kiv_State *L1) {
              L1->top[0] = num(12345);
              kivH_next(L1, t, L1->top);
            }, &msg));
  EXPECT_EQ("invalid key to 'next'", msg);
  EXPECT_EQ(KIV_ERR_RUN, protect(L, [](kiv_State *L1) {
              kivH_resize(L1, kivH_new(L1), 0, (1 << 30) + 1);
            }, &msg));
  EXPECT_EQ("table overflow", msg);
}

TEST(Tables, TraversalMeetsEveryKeyOnce) {
  CState s;
  kiv_State *L = s.L;
  for (bool clearing : {false, true}) {
    Table *t = kivH_new(L);
    std::vector<Value> keys;
    for (int i = 1; i <= 20; i++) keys.push_back(num(i));
    for (int i = 0; i < 30; i++) keys.push_back(num(i * 7.25 + 100));
    for (int i = 0; i < 30; i++) {
      char buf[16];
      snprintf(buf, sizeof buf, "k%d", i);
      keys.push_back(str(L, buf));
    }
    for (size_t i = 0; i < keys.size(); i++) tset(L, t, keys[i], num(static_cast<double>(i)));
    std::vector<int> seen(keys.size(), 0);
    Value kv[2];
    set_nil(&kv[0]);
    while (kivH_next(L, t, kv)) {
      int idx = static_cast<int>(num_value(&kv[1]));
      ASSERT_LT(static_cast<size_t>(idx), keys.size());
      EXPECT_EQ(0, memcmp(&keys[idx].payload, &kv[0].payload, sizeof(kv[0].payload)));
      seen[idx]++;
      if (clearing) set_nil(const_cast<Value *>(kivH_get(t, &kv[0])));  // remove as we go
    }
    for (size_t i = 0; i < keys.size(); i++) EXPECT_EQ(1, seen[i]) << i;
    if (clearing) {
      set_nil(&kv[0]);
      EXPECT_EQ(0, kivH_next(L, t, kv));
    }
  }
}

TEST(Tables, Border) {
  CState s;
  kiv_State *L = s.L;
  struct {
    std::vector<int> array;  // 0: nil
    std::vector<int> hash_keys;
    int border;
  } cases[] = {
      {{}, {}, 0},
      {{1, 0, 3, 0}, {}, 1},
      {{1, 2, 0, 4}, {}, 4},
      {{0, 0, 0, 0}, {}, 0},
      {{1, 2, 3, 4}, {5}, 5},
      {{1, 2, 3, 4}, {5, 6, 7, 8, 9, 10}, 10},
      {{1, 2, 3, 4}, {6}, 4},
      {{}, {1, 2, 3}, 3},
  };
  for (auto &c : cases) {
    Table *t = kivH_new(L);
    kivH_resize(L, t, static_cast<int>(c.array.size()), static_cast<int>(c.hash_keys.size()));
    for (size_t i = 0; i < c.array.size(); i++)
      if (c.array[i]) t->array[i] = num(c.array[i]);
    for (int k : c.hash_keys) {
      Value v = num(k);
      set_obj(kivH_newkey(L, t, &v), &v);
    }
    EXPECT_EQ(static_cast<int>(c.array.size()), t->array_size);
    EXPECT_EQ(c.border, kivH_getn(t));
  }
}

// Every allocation of a growth may fail in turn: the entries already there
// stay reachable and the failed key stays absent; then the insertion works.
TEST(Tables, FailedGrowthKeepsEveryEntry) {
  CState s;  // collector stopped: a failure raises at once
  kiv_State *L = s.L;
  Table *t = kivH_new(L);
  std::vector<Value> keys;
  for (int i = 1; i <= 8; i++) keys.push_back(num(i));
  for (int i = 0; i < 8; i++) {
    char buf[16];
    snprintf(buf, sizeof buf, "k%d", i);
    keys.push_back(str(L, buf));
  }
  for (size_t i = 0; i < keys.size(); i++) tset(L, t, keys[i], num(static_cast<double>(i)));
  // key 9 regrows the array part; a ninth string key doubles the node vector
  for (Value nk : {num(9), str(L, "k8")}) {
    for (long k = 1;; k++) {
      s.c.fail_from = s.c.calls + k;
      s.c.fail_count = 1;
      s.c.failed = 0;
      int st = protect(L, [&](kiv_State *L1) { tset(L1, t, nk, num(99)); });
      s.c.fail_from = -1;
      for (size_t i = 0; i < keys.size(); i++) {
        const Value *v = kivH_get(t, &keys[i]);
        ASSERT_TRUE(is_number(v)) << "entry " << i << " lost at failure " << k;
        EXPECT_EQ(static_cast<double>(i), num_value(v));
      }
      if (st == KIV_OK) break;
      EXPECT_EQ(KIV_ERR_MEM, st);
      EXPECT_TRUE(is_nil(kivH_get(t, &nk)));
    }
    EXPECT_EQ(99, num_value(kivH_get(t, &nk)));
    tset(L, t, nk, num(static_cast<double>(keys.size())));
    keys.push_back(nk);
  }
  // interning that fails leaves the string table consistent: nothing counted
  StringTable *tb = &G(L)->string_table;
  std::vector<std::string> made;
  while (tb->count < static_cast<uint32_t>(tb->size)) {
    made.push_back("fill" + std::to_string(made.size()));
    kivS_new(L, made.back().c_str());
  }
  uint32_t count = tb->count;
  for (long k = 1;; k++) {
    s.c.fail_from = s.c.calls + k;
    s.c.fail_count = 1;
    s.c.failed = 0;
    int st = protect(L, [](kiv_State *L1) { kivS_new(L1, "one more"); });
    s.c.fail_from = -1;
    if (st == KIV_OK) break;
    EXPECT_EQ(count, tb->count);
    for (const std::string &m : made) {
      uint32_t before = tb->count;
      kivS_new(L, m.c_str());
      EXPECT_EQ(before, tb->count) << m << " no longer found";
    }
  }
  EXPECT_EQ(count + 1, tb->count);
}

TEST(Tables, ExistingKeysAllocateNothing) {
  CState s;
  kiv_State *L = s.L;
  Table *t = kivH_new(L);
  for (int i = 1; i <= 64; i++) tset(L, t, num(i), num(i));
  std::vector<Value> skeys;
  for (int i = 0; i < 64; i++) {
    char buf[16];
    snprintf(buf, sizeof buf, "f%d", i);
    skeys.push_back(str(L, buf));
    tset(L, t, skeys.back(), num(i));
  }
  ASSERT_EQ(64, t->array_size);
  long calls = s.c.calls;
  size_t bytes = s.c.outstanding;
  double sum = 0;
  for (int round = 0; round < 10; round++) {
    for (int i = 1; i <= 64; i++) {
      sum += num_value(kivH_getint(t, i));
      Value v = num(i + round);
      kivH_setint(L, t, i, &v);
    }
    for (size_t i = 0; i < skeys.size(); i++) {
      sum += num_value(kivH_getstr(t, str_value(&skeys[i])));
      tset(L, t, skeys[i], num(round));
    }
  }
  EXPECT_GT(sum, 0);
  EXPECT_EQ(calls, s.c.calls);
  EXPECT_EQ(bytes, s.c.outstanding);
}

// ------------------------------------------------------------- events

TEST(Events, AbsentEventCache) {
  CState s;
  kiv_State *L = s.L;
  GlobalState *g = G(L);
  Table *mt = kivH_new(L);
  EXPECT_EQ(0xFF, mt->flags);
  mt->flags = 0;  // nothing known yet
  EXPECT_EQ(nullptr, kivT_gettm(mt, TM_INDEX, g->tm_names[TM_INDEX]));
  EXPECT_EQ(1 << TM_INDEX, mt->flags);
  EXPECT_EQ(nullptr, fasttm(L, mt, TM_EQ));
  EXPECT_EQ((1 << TM_INDEX) | (1 << TM_EQ), mt->flags);
  // an assignment through the API clears the cache and the field is found
  set_table(L->top, mt);
  L->top++;
  kiv_pushstring(L, "__index");
  kiv_pushnumber(L, 5);
  kiv_rawset(L, -3);
  L->top--;
  EXPECT_EQ(0, mt->flags);
  const Value *tm = fasttm(L, mt, TM_INDEX);
  ASSERT_NE(nullptr, tm);
  EXPECT_EQ(5, num_value(tm));
  EXPECT_EQ(nullptr, fasttm(L, nullptr, TM_INDEX));

  // metatables by type: tables carry their own, numbers share one per type
  Value tv, nv = num(3);
  set_table(&tv, kivH_new(L));
  table_value(&tv)->metatable = mt;
  EXPECT_EQ(tm, kivT_gettmbyobj(L, &tv, TM_INDEX));
  EXPECT_EQ(kivO_nilobject, kivT_gettmbyobj(L, &tv, TM_CALL));
  EXPECT_EQ(kivO_nilobject, kivT_gettmbyobj(L, &nv, TM_INDEX));
  g->base_metatables[KIV_TYPE_NUMBER] = mt;
  EXPECT_EQ(tm, kivT_gettmbyobj(L, &nv, TM_INDEX));
  g->base_metatables[KIV_TYPE_NUMBER] = nullptr;

  EXPECT_STREQ("no value", ttypename(KIV_TYPE_NONE));
  EXPECT_STREQ("nil", ttypename(KIV_TYPE_NIL));
  EXPECT_STREQ("upval", ttypename(TYPE_UPVAL));
  EXPECT_EQ(ttypename(KIV_TYPE_LIGHTUSERDATA), ttypename(KIV_TYPE_USERDATA));
  EXPECT_STREQ("__index", kivT_eventnames_[TM_INDEX]);
  EXPECT_STREQ("__call", kivT_eventnames_[TM_CALL]);
}

// ------------------------------------------------------------- streams

struct Chunks {
  std::vector<std::string> blocks;
  size_t next = 0;
};

const char *chunk_reader(kiv_State *, void *ud, size_t *sz) {
  Chunks *c = static_cast<Chunks *>(ud);
  if (c->next == c->blocks.size()) return nullptr;
  const std::string &b = c->blocks[c->next++];
  *sz = b.size();
  return b.data();
}

TEST(Streams, ReadAndFill) {
  CState s;
  struct {
    std::vector<std::string> blocks;
    std::string bytes;  // what zgetc delivers
  } cases[] = {
      {{"hello"}, "hello"},
      {{"h", "e", "l", "l", "o"}, "hello"},
      {{"he", "", "llo"}, "he"},  // an empty block ends the chunk
      {{}, ""},
      {{std::string("\xff\x00z", 3)}, std::string("\xff\x00z", 3)},
  };
  for (auto &c : cases) {
    Chunks ch{c.blocks};
    InputStream z;
    kivZ_init(s.L, &z, chunk_reader, &ch);
    std::string got;
    for (int b; (b = zgetc(&z)) != EOZ;) {
      ASSERT_GE(b, 0);
      got += static_cast<char>(b);
    }
    EXPECT_EQ(c.bytes, got);
  }
  Chunks ch{{"ab", "cd", "efgh", "ij"}};
  InputStream z;
  kivZ_init(s.L, &z, chunk_reader, &ch);
  char buf[16] = {};
  EXPECT_EQ('a', zgetc(&z));
  EXPECT_EQ(0u, kivZ_read(&z, buf, 6));
  EXPECT_STREQ("bcdefg", buf);
  memset(buf, 0, sizeof buf);
  EXPECT_EQ(7u, kivZ_read(&z, buf, 10));  // 3 left: h, i, j
  EXPECT_STREQ("hij", buf);
}

TEST(Streams, Buffers) {
  CState s;
  GrowBuffer b;
  kivZ_initbuffer(&b);
  EXPECT_EQ(nullptr, kivZ_buffer(&b));
  char *p = kivZ_openspace(s.L, &b, 1);
  EXPECT_EQ(32u, kivZ_sizebuffer(&b));
  memcpy(p, "abc", 3);
  b.n = 3;
  kivZ_openspace(s.L, &b, 10);  // never shrinks, keeps contents
  EXPECT_EQ(32u, kivZ_sizebuffer(&b));
  kivZ_openspace(s.L, &b, 100);
  EXPECT_EQ(100u, kivZ_sizebuffer(&b));
  EXPECT_EQ(0, memcmp("abc", kivZ_buffer(&b), 3));
  kivZ_buffremove(&b, 2);
  EXPECT_EQ(1u, kivZ_bufflen(&b));
  kivZ_resetbuffer(&b);
  EXPECT_EQ(0u, kivZ_bufflen(&b));
  std::string msg;
  EXPECT_EQ(KIV_ERR_RUN, protect(s.L, [&](kiv_State *L) { kivZ_openspace(L, &b, MAX_SIZE); },
                                 &msg));
  EXPECT_EQ("memory allocation error: block too big", msg);
  EXPECT_EQ(100u, kivZ_sizebuffer(&b));
  kivZ_freebuffer(s.L, &b);
  EXPECT_EQ(0u, kivZ_sizebuffer(&b));
}

}  // namespace
