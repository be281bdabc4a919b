// Allocation failures that run an emergency collection in the middle of an
// operation: the collection may free dead objects next to the one being
// built, so no code may keep a pointer into them across the allocation.
//
// The allocator fails one chosen allocation (picked by its kind and an
// armed flag a script sets), and keeps freed blocks in quarantine, filled
// with a pattern, so that a write after free shows up at the end of the test
// without the sanitizers too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "kivapi.h"
#include "kivaux.h"
#include "kivlibs.h"

namespace {

constexpr unsigned char FREED = 0xDD;

struct Block {
  unsigned char *p;
  size_t size;
};

struct Heap {
  long blocks = 0;
  int fail_kind = -1;  // fail the next new block of this kind once armed
  bool armed = false;
  int failures = 0;
  std::vector<Block> quarantine;
};

void *quarantine_alloc(void *ud, void *p, size_t osize, size_t nsize) {
  Heap *h = static_cast<Heap *>(ud);
  size_t real = p ? osize : 0;
  if (nsize == 0) {
    if (p) {
      h->blocks--;
      memset(p, FREED, real);
      h->quarantine.push_back({static_cast<unsigned char *>(p), real});
    }
    return nullptr;
  }
  if (p == nullptr && h->armed && static_cast<int>(osize) == h->fail_kind) {
    h->armed = false;
    h->failures++;
    return nullptr;
  }
  void *q = malloc(nsize);
  if (q == nullptr) return nullptr;
  if (p) {
    memcpy(q, p, real < nsize ? real : nsize);
    memset(p, FREED, real);
    h->quarantine.push_back({static_cast<unsigned char *>(p), real});
  } else {
    h->blocks++;
  }
  return q;
}

// Bytes of freed blocks that no longer hold the pattern.
size_t written_after_free(const Heap &h) {
  size_t n = 0;
  for (const Block &b : h.quarantine)
    for (size_t i = 0; i < b.size; i++) n += (b.p[i] != FREED);
  return n;
}

int arm(kiv_State *L) {
  void *ud;
  kiv_getallocf(L, &ud);
  static_cast<Heap *>(ud)->armed = true;
  return 0;
}

struct Case {
  const char *name;
  int fail_kind;  // kind code of the allocation that fails once
  const char *script;
};

// Each script arms the failure right before the operation under test and
// returns true when the operation gave the right result.
const Case CASES[] = {
    // A dead open upvalue (its only closure was overwritten) lies before the
    // insertion point of the new one: the emergency collection frees it.
    {"capture below a dead open upvalue", 10 /* upvalue */,
     "local function f()\n"
     "  local a, b = 1, 2\n"
     "  do local g = function() return b end end\n"
     "  arm()\n"
     "  local h = function() return a end\n"
     "  a = 40\n"
     "  return h() + b\n"
     "end\n"
     "return f() == 42\n"},
    // The same between two live ones, with a dead one in the middle.
    {"capture between live and dead open upvalues", 10,
     "local function f()\n"
     "  local a, b, c = 1, 2, 3\n"
     "  local keep = function() return c end\n"
     "  do local g = function() return b end end\n"
     "  arm()\n"
     "  local h = function() return a end\n"
     "  a = 10\n"
     "  c = 20\n"
     "  return h() + keep()\n"
     "end\n"
     "return f() == 30\n"},
    // A new short string goes to the head of a bucket whose chain holds dead
    // strings: the emergency collection frees them before it is linked.
    // Strings of 40 bytes that differ only in bytes the hash does not sample
    // share a bucket; the collector is stopped while they are made so that
    // they are all still there. (The result is checked without writing it as
    // a constant, which would intern it beforehand.)
    {"intern into a chain of dead strings", 4 /* string */,
     "local tail = string.rep('x', 39)\n"
     "collectgarbage('stop')\n"
     "for i = 1, 200 do local _ = string.char(i) .. tail end\n"
     "collectgarbage('restart')\n"
     "local c = string.char(201)\n"
     "arm()\n"
     "local s = c .. tail\n"
     "return #s == 40 and s:byte(1) == 201 and s:sub(2) == tail\n"},
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class EmergencyCollection : public ::testing::TestWithParam<Case> {};

TEST_P(EmergencyCollection, KeepsNoPointerIntoWhatItFrees) {
  const Case &c = GetParam();
  Heap heap;
  heap.fail_kind = c.fail_kind;
  kiv_State *L = kiv_newstate(quarantine_alloc, &heap);
  ASSERT_NE(L, nullptr);
  kivL_openlibs(L);
  kiv_register(L, "arm", arm);
  ASSERT_EQ(kivL_loadstring(L, c.script), KIV_OK);
  ASSERT_EQ(kiv_pcall(L, 0, 1, 0), KIV_OK) << kiv_tostring(L, -1);
  EXPECT_TRUE(kiv_toboolean(L, -1));
  EXPECT_EQ(heap.failures, 1);
  kiv_close(L);
  EXPECT_EQ(heap.blocks, 0) << "blocks left after closing";
  EXPECT_EQ(written_after_free(heap), 0u);
  for (const Block &b : heap.quarantine) free(b.p);
}

INSTANTIATE_TEST_SUITE_P(Cases, EmergencyCollection, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case> &info) {
                           std::string s;
                           for (const char *p = info.param.name; *p; p++)
                             s += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return s;
                         });

}  // namespace
