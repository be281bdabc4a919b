// String hashing against flooding: sets of strings built to collide under a
// hash that reads only some of the bytes must spread over the string table
// and over a table's node vector, so that creating and inserting them takes
// time linear in their number.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kivapi.h"
#include "kivaux.h"

#include "kstring.h"
#include "state.h"
#include "table.h"

namespace {

// The byte positions a hash that samples at most 32 bytes reads (every
// step-th byte from the last one backwards, step = len / 32 + 1): the
// flooding sets below vary only the other bytes.
std::vector<bool> sampled_positions(size_t len) {
  std::vector<bool> read(len, false);
  size_t step = (len >> 5) + 1;
  for (size_t l1 = len; l1 >= step; l1 -= step) read[l1 - 1] = true;
  return read;
}

unsigned int sampled_hash(const std::string &s, unsigned int seed) {
  unsigned int h = seed ^ static_cast<unsigned int>(s.size());
  size_t step = (s.size() >> 5) + 1;
  for (size_t l1 = s.size(); l1 >= step; l1 -= step)
    h ^= ((h << 5) + (h >> 2) + static_cast<unsigned char>(s[l1 - 1]));
  return h;
}

// count distinct strings of length len that differ only in unsampled bytes
std::vector<std::string> flooding_set(size_t len, int count) {
  std::vector<bool> read = sampled_positions(len);
  std::vector<size_t> free_pos;
  for (size_t i = 0; i < len; i++)
    if (!read[i]) free_pos.push_back(i);
  std::vector<std::string> set;
  for (int n = 0; n < count; n++) {
    std::string s(len, 'K');
    int v = n;
    for (size_t k = 0; k < free_pos.size() && v > 0; k++, v /= 26)
      s[free_pos[k]] = static_cast<char>('a' + v % 26);
    set.push_back(s);
  }
  return set;
}

struct Flood {
  size_t len;
  int count;
};
// 32 to 40 bytes: short strings read on every second byte; longer ones are
// long strings, read on every (len/32+1)-th byte
const Flood floods[] = {{34, 16000}, {40, 16000}, {41, 8000}, {100, 8000}, {1000, 2000}};

TEST(HashFlooding, SetsCollideUnderTheSampledHash) {
  for (const Flood &f : floods) {
    std::vector<std::string> set = flooding_set(f.len, f.count);
    std::vector<std::string> sorted = set;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted.end(), std::unique(sorted.begin(), sorted.end())) << f.len;
    for (const std::string &s : set) ASSERT_EQ(sampled_hash(set[0], 9), sampled_hash(s, 9));
  }
}

// the largest number of set members sharing a bucket, for a few fixed seeds
TEST(HashFlooding, SetsSpreadOverBucketsForAnySeed) {
  for (const Flood &f : floods) {
    std::vector<std::string> set = flooding_set(f.len, f.count);
    for (unsigned int seed : {0u, 1u, 0x9e3779b9u, 0xffffffffu}) {
      const unsigned int nbuckets = 16384;
      std::vector<int> bucket(nbuckets, 0);
      for (const std::string &s : set)
        bucket[kivS_hash(s.data(), s.size(), seed) & (nbuckets - 1)]++;
      EXPECT_LE(*std::max_element(bucket.begin(), bucket.end()), 12)
          << "length " << f.len << ", seed " << seed;
    }
  }
}

int longest_string_chain(kiv_State *L) {
  const StringTable *tb = &G(L)->string_table;
  int longest = 0;
  for (int i = 0; i < tb->size; i++) {
    int n = 0;
    for (GCObject *o = tb->buckets[i]; o != nullptr; o = o->gch.next) n++;
    longest = std::max(longest, n);
  }
  return longest;
}

int longest_node_chain(Table *t) {
  int longest = 0;
  for (int i = 0; i < size_node(t); i++) {
    int n = 0;
    for (Node *p = gnode(t, i); p != nullptr; p = gnext(p)) n++;
    longest = std::max(longest, n);
  }
  return longest;
}

// Through a real state, with its own (random) seed: the strings, interned or
// long, become the keys of one table; every chain stays short. Under the
// sampled hash each set would be one chain as long as the set.
TEST(HashFlooding, ChainsStayShortInTheStringTableAndInTables) {
  for (const Flood &f : floods) {
    kiv_State *L = kivL_newstate();
    ASSERT_NE(nullptr, L);
    std::vector<std::string> set = flooding_set(f.len, f.count);
    kiv_newtable(L);
    for (const std::string &s : set) {
      kiv_pushlstring(L, s.data(), s.size());
      kiv_pushboolean(L, 1);
      kiv_rawset(L, 1);
    }
    Table *t = static_cast<Table *>(const_cast<void *>(kiv_topointer(L, 1)));
    EXPECT_LE(longest_node_chain(t), 16) << "length " << f.len;
    if (f.len <= 40) {
      EXPECT_LE(longest_string_chain(L), 16) << "length " << f.len;
    }
    // every key is found again
    for (const std::string &s : set) {
      kiv_pushlstring(L, s.data(), s.size());
      kiv_rawget(L, 1);
      ASSERT_TRUE(kiv_toboolean(L, -1)) << s;
      kiv_pop(L, 1);
    }
    kiv_close(L);
  }
}

// A long key is hashed once, over all its bytes, and the hash is kept.
TEST(HashFlooding, LongKeyHashIsComputedOnceAndKept) {
  kiv_State *L = kivL_newstate();
  std::string k(100, 'q');
  kiv_newtable(L);
  kiv_pushlstring(L, k.data(), k.size());
  // the bytes follow the string's record
  StringObj *s = reinterpret_cast<StringObj *>(const_cast<char *>(kiv_tostring(L, -1))) - 1;
  EXPECT_EQ(0, s->extra);
  EXPECT_EQ(G(L)->seed, s->hash);
  kiv_pushinteger(L, 1);
  kiv_rawset(L, 1);
  EXPECT_EQ(1, s->extra);
  EXPECT_EQ(kivS_hash(k.data(), k.size(), G(L)->seed), s->hash);
  kiv_close(L);
}

// The border of a sequence with holes depends on which slots the search
// probes, and programs can see it: whatever form the length takes must find
// the border this plain search finds, for every arrangement of holes.
int plain_border(Table *t) {
  auto isnil = [t](unsigned int k) { return kivH_getint(t, static_cast<int>(k))->tag == TAG_NIL; };
  auto search = [&](unsigned int i, unsigned int j) { /* i present (or 0), j nil */
    while (j - i > 1) {
      unsigned int m = (i + j) / 2;
      if (isnil(m))
        j = m;
      else
        i = m;
    }
    return static_cast<int>(i);
  };
  unsigned int j = static_cast<unsigned int>(t->array_size);
  if (j > 0 && isnil(j)) return search(0, j);
  if (isdummy(t)) return static_cast<int>(j);
  unsigned int i = j;
  j++;
  while (!isnil(j)) {
    i = j;
    j *= 2;
  }
  return search(i, j);
}

TEST(TableBorder, SameBorderAsThePlainSearchWithHoles) {
  kiv_State *L = kivL_newstate();
  unsigned int rng = 12345;
  auto next = [&rng](unsigned int n) {
    rng = rng * 1103515245u + 12345u;
    return (rng >> 8) % n;
  };
  const int sizes[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 64, 100, 1000, 4096};
  // then array parts of 2^13 to 2^20 slots, where the search takes more steps
  for (int round = 0; round < 4000 + 32; round++) {
    int asize = round < 200    ? sizes[round % 17]
                : round < 4000 ? static_cast<int>(next(300))
                               : 1 << (13 + (round - 4000) / 4);
    int hsize = static_cast<int>(next(3)) * 4;
    kiv_createtable(L, asize, hsize);
    Table *t = table_value(L->top - 1);
    ASSERT_EQ(asize, t->array_size);
    int fill = static_cast<int>(next(asize + 2));  // a full run, then holes
    unsigned int density = next(100);
    for (int k = 1; k <= asize + hsize; k++) {
      bool present = k <= fill ? next(100) >= density / 8 : next(100) < density;
      if (!present) continue;
      kiv_pushinteger(L, k);
      kiv_rawseti(L, -2, k);
    }
    if (next(4) == 0 && asize > 0) {  // empty the last slot
      kiv_pushnil(L);
      kiv_rawseti(L, -2, asize);
    }
    ASSERT_EQ(plain_border(t), kivH_getn(t)) << "array " << asize << " fill " << fill;
    ASSERT_EQ(static_cast<size_t>(plain_border(t)), kiv_rawlen(L, -1));
    // used as a stack, with holes made and filled near the border and
    // anywhere: each length follows one found on nearly the same contents
    for (int step = 0; step < 40 && asize > 0; step++) {
      int b = kivH_getn(t);
      int k = next(3) == 0 ? 1 + static_cast<int>(next(asize)) : b + static_cast<int>(next(7)) - 2;
      if (k < 1 || k > asize) continue;
      if (next(2) == 0)
        kiv_pushnil(L);
      else
        kiv_pushinteger(L, k);
      kiv_rawseti(L, -2, k);
      ASSERT_EQ(plain_border(t), kivH_getn(t)) << "array " << asize << " step " << step;
    }
    kiv_pop(L, 1);
  }
  kiv_close(L);
}

#if !defined(KIV_FIXED_SEED)
TEST(HashFlooding, SeedsDifferBetweenStates) {
  // the time and the addresses alone repeat across runs of one program;
  // the system's randomness does not, so a handful of states made and closed
  // at the same address still get different seeds
  std::vector<unsigned int> seeds;
  for (int i = 0; i < 8; i++) {
    kiv_State *L = kivL_newstate();
    seeds.push_back(G(L)->seed);
    kiv_close(L);
  }
  std::sort(seeds.begin(), seeds.end());
  EXPECT_EQ(seeds.end(), std::unique(seeds.begin(), seeds.end()));
}
#endif

}  // namespace
