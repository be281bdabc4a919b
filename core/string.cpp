/*
** string.cpp - interned short strings, long strings and full userdata.
**
** Every short string (at most MAX_SHORT_LEN bytes) lives in exactly one
** bucket chain of the state's string table and in no collector list, so two
** short strings are equal exactly when they are the same object. Long strings
** sit on the ordinary object list; their hash, over all their bytes, is
** computed the first time they become a table key and kept with them
** (table.cpp). A bucket index is always the hash masked by the table size,
** which is a power of two.
*/
#include <stdint.h>
#include <string.h>

#include "kstring.h"

#include "gc.h"
#include "mem.h"
#include "state.h"

static inline unsigned int lmod(unsigned int h, int size) {
  return h & static_cast<unsigned int>(size - 1);
}

/* ----------------------------------------------------------------- hash */

/* The hash reads every byte, 16 at a time, and folds each pair of words
   through a full 64 x 64 -> 128-bit product whose two halves are combined.
   Both factors carry the seed, so which strings collide depends on the
   state's seed: a script cannot build a set of strings that collide in
   every state, as it could when only some bytes were read. */

static constexpr uint64_t HASH_K0 = 0xa0761d6478bd642fULL; /* odd, dense bits */
static constexpr uint64_t HASH_K1 = 0xe7037ed1a0b428dbULL;
static constexpr uint64_t HASH_K2 = 0x8ebc6af09c88c6e3ULL;

static inline uint64_t foldmul(uint64_t a, uint64_t b) {
#if defined(__SIZEOF_INT128__)
  __extension__ typedef unsigned __int128 u128;
  u128 r = static_cast<u128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
#else
  uint64_t al = a & 0xffffffffu, ah = a >> 32, bl = b & 0xffffffffu, bh = b >> 32;
  uint64_t ll = al * bl, lh = al * bh, hl = ah * bl, hh = ah * bh;
  uint64_t mid = (ll >> 32) + (lh & 0xffffffffu) + (hl & 0xffffffffu);
  uint64_t lo = (ll & 0xffffffffu) | (mid << 32);
  uint64_t hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
  return lo ^ hi;
#endif
}

static inline uint64_t read64(const unsigned char *p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

static inline uint64_t read32(const unsigned char *p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

unsigned int kivS_hash(const char *str, size_t l, unsigned int seed) {
  if (l == 0) return seed; /* the empty string hashes to the seed itself */
  const unsigned char *p = reinterpret_cast<const unsigned char *>(str);
  const uint64_t s = ((static_cast<uint64_t>(seed) << 32) | seed) ^ HASH_K0;
  uint64_t h = s ^ (l * HASH_K1);
  uint64_t a, b;
  if (l <= 16) { /* one or two reads that may overlap cover every byte */
    if (l >= 8) {
      a = read64(p);
      b = read64(p + l - 8);
    } else if (l >= 4) {
      a = read32(p);
      b = read32(p + l - 4);
    } else {
      a = (static_cast<uint64_t>(p[0]) << 16) | (static_cast<uint64_t>(p[l >> 1]) << 8) | p[l - 1];
      b = 0;
    }
  } else {
    size_t n = l;
    for (; n > 16; n -= 16, p += 16) h = foldmul(read64(p) ^ s, read64(p + 8) ^ h);
    a = read64(p + n - 16); /* the last 16 bytes, overlapping what was read */
    b = read64(p + n - 8);
  }
  h = foldmul(a ^ s, b ^ h);
  h = foldmul(h ^ HASH_K2, l ^ s);
  return static_cast<unsigned int>(h ^ (h >> 32));
}

int kivS_eqlngstr(StringObj *a, StringObj *b) {
  size_t len = a->len;
  kiv_assert(a->tag == TAG_LONG_STRING && b->tag == TAG_LONG_STRING);
  return (a == b) || (len == b->len && memcmp(str_bytes(a), str_bytes(b), len) == 0);
}

int kivS_eqstr(StringObj *a, StringObj *b) {
  return a->tag == b->tag && (a->tag == TAG_SHORT_STRING ? a == b : kivS_eqlngstr(a, b));
}

constexpr int RESIZE_PREFETCH = 16;

void kivS_resize(kiv_State *L, int newsize) {
  GlobalState *g = G(L);
  StringTable *tb = &g->string_table;
  /* the string sweep walks the buckets: let it finish first */
  if (g->gc_state == GC_SWEEP_STRINGS) kivC_runtilstate(L, ~(1 << GC_SWEEP_STRINGS));
  if (newsize > tb->size) {
    tb->buckets = kivM_reallocvector<GCObject *>(L, tb->buckets, static_cast<size_t>(tb->size),
                                                 static_cast<size_t>(newsize));
    GCObject **b = tb->buckets; /* local: the links written below cannot alias it */
    for (int i = tb->size; i < newsize; i++) b[i] = nullptr;
    int osize = tb->size;
    for (int i = 0; i < osize; i++) { /* split every old bucket */
      /* the chain heads are misses at random addresses: overlap them */
      if (i + RESIZE_PREFETCH < osize) __builtin_prefetch(b[i + RESIZE_PREFETCH], 1);
      GCObject *p = b[i];
      b[i] = nullptr;
      while (p != nullptr) {
        GCObject *next = p->gch.next;
        unsigned int h = lmod(p->ts.hash, newsize);
        p->gch.next = b[h];
        b[h] = p;
        resetbit(p->gch.marked, OLD_BIT); /* a moved object must not stay old */
        p = next;
      }
    }
  } else if (newsize < tb->size) {
    /* A whole old bucket lands in one new bucket, so each chain above the
       new size is spliced in front of its target; the strings already in
       the lower buckets stay where they are and are not visited (this runs
       at the end of every cycle that frees many strings). */
    GCObject **b = tb->buckets;
    for (int i = newsize; i < tb->size; i++) {
      GCObject *p = b[i];
      if (p == nullptr) continue;
      b[i] = nullptr;
      GCObject *last = p;
      for (;;) {
        resetbit(last->gch.marked, OLD_BIT); /* moved objects must not stay old */
        if (last->gch.next == nullptr) break;
        last = last->gch.next;
      }
      GCObject **dst = &b[lmod(p->ts.hash, newsize)];
      last->gch.next = *dst;
      *dst = p;
    }
    tb->buckets = kivM_reallocvector<GCObject *>(L, tb->buckets, static_cast<size_t>(tb->size),
                                                 static_cast<size_t>(newsize));
  }
  tb->size = newsize;
}

static StringObj *createstrobj(kiv_State *L, const char *str, size_t l, int tag, unsigned int h,
                               GCObject **list) {
  GCObject *o = kivC_newobj(L, tag, sizestring(l), list, 0);
  StringObj *ts = &o->ts;
  ts->len = l;
  ts->hash = h;
  ts->extra = 0;
  if (l > 0) memcpy(str_bytes(ts), str, l);
  str_bytes(ts)[l] = '\0';
  return ts;
}

static StringObj *newshrstr(kiv_State *L, const char *str, size_t l, unsigned int h) {
  StringTable *tb = &G(L)->string_table;
  if (tb->count >= static_cast<uint32_t>(tb->size) && tb->size <= MAX_INT / 2)
    kivS_resize(L, tb->size * 2); /* before linking, so a failure leaves it consistent */
  GCObject **list = &tb->buckets[lmod(h, tb->size)];
  StringObj *s = createstrobj(L, str, l, TAG_SHORT_STRING, h, list);
  tb->count++;
  return s;
}

static StringObj *internshrstr(kiv_State *L, const char *str, size_t l) {
  GlobalState *g = G(L);
  unsigned int h = kivS_hash(str, l, g->seed);
  for (GCObject *o = g->string_table.buckets[lmod(h, g->string_table.size)]; o != nullptr;
       o = o->gch.next) {
    StringObj *ts = &o->ts;
    if (h == ts->hash && l == ts->len && (l == 0 || memcmp(str, str_bytes(ts), l) == 0)) {
      if (isdead(g, o)) changewhite(o); /* judged dead but not yet freed: revive */
      return ts;
    }
  }
  return newshrstr(L, str, l, h);
}

StringObj *kivS_newlstr(kiv_State *L, const char *str, size_t l) {
  if (l <= static_cast<size_t>(MAX_SHORT_LEN)) return internshrstr(L, str, l);
  if (l + 1 > MAX_SIZE - sizeof(StringObj)) kivM_toobig(L);
  return createstrobj(L, str, l, TAG_LONG_STRING, G(L)->seed, nullptr);
}

StringObj *kivS_new(kiv_State *L, const char *str) { return kivS_newlstr(L, str, strlen(str)); }

Udata *kivS_newudata(kiv_State *L, size_t s, Table *e) {
  if (s > MAX_SIZE - sizeof(Udata)) kivM_toobig(L);
  GCObject *o = kivC_newobj(L, TAG_USERDATA, sizeudata(s), nullptr, 0);
  Udata *u = &o->u;
  u->len = s;
  u->metatable = nullptr;
  u->user_value = e;
  return u;
}
