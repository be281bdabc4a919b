/*
** table.cpp - tables: an array part for the integer keys 1..array_size and
** a hash part of 2^node_log2 nodes whose collision chains live inside the
** node vector itself.
**
** Ideas to keep in mind when changing this unit:
** - A key lives in its main position or on a chain starting there; a node
**   whose occupant is not in its own main position is moved away when the
**   rightful owner arrives.
** - Free nodes are found by a cursor (last_free) that only moves down; when
**   it finds none the table is rehashed, recounting which integer keys
**   deserve the array part. An empty hash part is the shared, read-only dummy
**   node with last_free pointing at the dummy node itself, so the first
**   insertion always finds no free node and rehashes; the dummy is never
**   written.
** - Lookups never allocate and never raise errors.
*/
#include <math.h>
#include <string.h>

#include "table.h"

#include "debug.h"
#include "gc.h"
#include "mem.h"
#include "state.h"
#include "kstring.h"

constexpr int MAXBITS = 30;
constexpr int MAXASIZE = 1 << MAXBITS;

const Node kivH_dummynode_ = {{{nullptr}, TAG_NIL}, {{{nullptr}, TAG_NIL}}};

static inline Node *dummynode() { return const_cast<Node *>(&kivH_dummynode_); }

/* kivO_ceillog2 without the call, for x >= 1 */
static inline int ceillog2(unsigned int x) { return x > 1 ? 32 - __builtin_clz(x - 1) : 0; }

/* --------------------------------------------------------- main positions */

static inline Node *hashpow2(const Table *t, unsigned int h) {
  return &t->node[h & static_cast<unsigned int>(size_node(t) - 1)];
}

static inline Node *hashmod(const Table *t, unsigned int h) {
  return &t->node[h % static_cast<unsigned int>((size_node(t) - 1) | 1)];
}

static inline Node *hashpointer(const Table *t, const void *p) {
  return hashmod(t, static_cast<unsigned int>(reinterpret_cast<uintptr_t>(p) & 0xFFFFFFFFu));
}

/* -0.0 and 0.0 hash alike because 1 is added first */
static Node *hashnum(const Table *t, kiv_Number n) {
  n += 1;
  uint64_t bits;
  memcpy(&bits, &n, sizeof(bits));
  uint32_t sum = static_cast<uint32_t>(bits >> 32) + static_cast<uint32_t>(bits);
  int i;
  if (sum == 0x80000000u)
    i = 0;
  else if (sum > 0x80000000u)
    i = static_cast<int>(0u - sum); /* the negative value, negated */
  else
    i = static_cast<int>(sum);
  return &t->node[i % ((size_node(t) - 1) | 1)];
}

static Node *mainposition(const Table *t, const Value *key) {
  switch (variant_tag(key)) {
    case TAG_NUMBER: return hashnum(t, num_value(key));
    case TAG_SHORT_STRING: return hashpow2(t, str_value(key)->hash);
    case TAG_LONG_STRING: {
      StringObj *s = str_value(key);
      if (s->extra == 0) { /* first use as a key: the stored hash is the seed */
        s->hash = kivS_hash(str_bytes(s), s->len, s->hash);
        s->extra = 1;
      }
      return hashpow2(t, s->hash);
    }
    case TAG_BOOLEAN: return hashpow2(t, static_cast<unsigned int>(bool_value(key)));
    case TAG_LIGHTUSERDATA: return hashpointer(t, lightud_value(key));
    case TAG_LIGHT_CFUNCTION: return hashpointer(t, reinterpret_cast<void *>(lcf_value(key)));
    default: return hashpointer(t, gc_value(key));
  }
}

#if defined(KIV_DEBUG_CHECKS)
Node *kivH_mainposition(const Table *t, const Value *key) { return mainposition(t, key); }
#endif

/* raw equality of two keys known to have the same tag */
static inline bool samekey(const Value *k1, const Value *k2) {
  switch (raw_tag(k1)) {
    case TAG_NUMBER: return num_value(k1) == num_value(k2);
    case TAG_BOOLEAN: return bool_value(k1) == bool_value(k2);
    case TAG_LIGHTUSERDATA: return lightud_value(k1) == lightud_value(k2);
    case TAG_LIGHT_CFUNCTION: return lcf_value(k1) == lcf_value(k2);
    case TAG_LONG_STRING | TAG_COLLECTABLE: return kivS_eqlngstr(str_value(k1), str_value(k2));
    default: return gc_value(k1) == gc_value(k2);
  }
}

/* k when the number is exactly the int k */
static inline bool intkey(kiv_Number n, int *k) {
  *k = kiv_number2int(n);
  return static_cast<kiv_Number>(*k) == n;
}

/* array index of an integer key, or 0 */
static inline int arrayindex(const Value *key) {
  int k;
  if (is_number(key) && intkey(num_value(key), &k)) return k;
  return 0;
}

/* ---------------------------------------------------------------- lookup */

const Value *kivH_getint_(Table *t, int key) {
  if (isdummy(t)) return kivO_nilobject; /* an array alone: the usual miss, as when filling it */
  kiv_Number nk = static_cast<kiv_Number>(key);
  Node *n = hashnum(t, nk);
  for (;;) {
    if (is_number(gkey(n)) && num_value(gkey(n)) == nk) return gval(n);
    if (n->nk.next == 0) return kivO_nilobject;
    n += n->nk.next;
  }
}

const Value *kivH_getstr(Table *t, StringObj *key) {
  kiv_assert(key->tag == TAG_SHORT_STRING);
  Node *n = hashpow2(t, key->hash);
  for (;;) {
    if (is_short_string(gkey(n)) && gc_value(gkey(n)) == obj2gco(key)) return gval(n);
    if (n->nk.next == 0) return kivO_nilobject;
    n += n->nk.next;
  }
}

const Value *kivH_get(Table *t, const Value *key) {
  switch (variant_tag(key)) {
    case TAG_SHORT_STRING: return kivH_getstr(t, str_value(key));
    case TAG_NIL: return kivO_nilobject;
    case TAG_NUMBER: {
      int k;
      if (intkey(num_value(key), &k)) return kivH_getint(t, k);
      break; /* other numbers: generic walk */
    }
    default: break;
  }
  Node *n = mainposition(t, key);
  for (;;) {
    if (raw_tag(gkey(n)) == raw_tag(key) && samekey(gkey(n), key)) return gval(n);
    if (n->nk.next == 0) return kivO_nilobject;
    n += n->nk.next;
  }
}

/* ------------------------------------------------------------- resizing */

/*
** A table made by a constructor with its sizes may hold its node vector
** (up to 2^MAXINLINE_LOG2 nodes) and its array part (up to MAXINLINE_ARRAY
** slots) in its own block, after the header: one allocation, and the
** nodes and slots next to the header every lookup reads first. A part that
** outgrows its place moves to a vector of its own; the place stays unused.
*/
constexpr int MAXINLINE_LOG2 = 4;
constexpr int MAXINLINE_ARRAY = 16;

static inline Value *inlinearray(Table *t) {
  return reinterpret_cast<Value *>(reinterpret_cast<char *>(t + 1) + inlinenodebytes(t->inline_log2));
}
static inline bool isinlinearray(Table *t) {
  return t->inline_asize != 0 && t->array == inlinearray(t);
}



/* grows the array part to 'size' slots; 'roomy' for the sizes of a rehash */
static void setarrayvector(kiv_State *L, Table *t, int size, bool roomy) {
  if (!isinlinearray(t)) {
    int room = arrayroom(t);
    if (size > room) {
      int newroom = (roomy && size < MIN_ARRAY_ROOM) ? MIN_ARRAY_ROOM : size;
      t->array = kivM_reallocvector<Value>(L, t->array, static_cast<size_t>(room),
                                           static_cast<size_t>(newroom));
      room = newroom;
    }
    t->parts = static_cast<kiv_byte>((t->parts & PART_NODES) | PART_ARRAY |
                                     (room > size ? PART_ROOMY : 0));
  } else if (size > t->inline_asize) { /* out of its place in the block */
    Value *v = kivM_newvector<Value>(L, static_cast<size_t>(size));
    memcpy(v, t->array, sizeof(Value) * static_cast<size_t>(t->array_size));
    t->array = v;
    t->parts |= PART_ARRAY;
  }
  for (int i = t->array_size; i < size; i++) set_nil(&t->array[i]);
  t->array_size = size;
}

static void clearnodes(Node *nodes, int size) {
  for (int i = 0; i < size; i++) {
    nodes[i].nk.next = 0;
    set_nil(&nodes[i].key);
    set_nil(&nodes[i].value);
  }
}

static void setnodevector(kiv_State *L, Table *t, int size) {
  if (size == 0) {
    t->node = dummynode();
    t->node_log2 = 0;
    t->last_free = t->node; /* no free node: the first insertion rehashes */
    t->parts &= ~PART_NODES;
    return;
  }
  int lsize = ceillog2(static_cast<unsigned int>(size));
  if (lsize > MAXBITS) kivG_runerror(L, "table overflow");
  size = twoto(lsize);
  Node *nodes = kivM_newvector<Node>(L, static_cast<size_t>(size));
  clearnodes(nodes, size);
  t->node = nodes; /* only once the vector exists */
  t->node_log2 = static_cast<kiv_byte>(lsize);
  t->last_free = nodes + size; /* all positions are free */
  t->parts |= PART_NODES;
}

static void resize(kiv_State *L, Table *t, int nasize, int nhsize, bool roomy) {
  int oldasize = t->array_size;
  if (isdummy(t) && nhsize == 0 && nasize >= oldasize) { /* an array alone grows: no rehash */
    kiv_assert(t->node_log2 == 0 && t->last_free == t->node && !(t->parts & PART_NODES));
    if (nasize > oldasize) setarrayvector(L, t, nasize, roomy);
    return;
  }
  int oldhsize = t->node_log2;
  Node *nold = t->node;
  bool ownold = (t->parts & PART_NODES) != 0;
  if (nasize > oldasize) setarrayvector(L, t, nasize, roomy);
  setnodevector(L, t, nhsize);
  if (nasize < oldasize) { /* move the vanishing slice into the hash part */
    int room = arrayroom(t);
    t->array_size = nasize;
    for (int i = nasize; i < oldasize; i++) {
      if (!is_nil(&t->array[i])) kivH_setint(L, t, i + 1, &t->array[i]);
    }
    if (t->parts & PART_ARRAY) { /* an array in the block keeps its place */
      t->array = kivM_reallocvector<Value>(L, t->array, static_cast<size_t>(room),
                                           static_cast<size_t>(nasize));
      t->parts &= ~(PART_ARRAY | PART_ROOMY);
      if (t->array != nullptr) t->parts |= PART_ARRAY;
    }
  }
  for (int j = twoto(oldhsize) - 1; j >= 0; j--) { /* reinsert the old nodes */
    Node *old = nold + j;
    if (!is_nil(gval(old))) {
      Value *slot = kivH_set(L, t, gkey(old));
      set_obj(slot, gval(old));
    }
  }
  if (ownold) kivM_freearray<Node>(L, nold, static_cast<size_t>(twoto(oldhsize)));
}

void kivH_resize(kiv_State *L, Table *t, int nasize, int nhsize) {
  resize(L, t, nasize, nhsize, false);
}

void kivH_resizearray(kiv_State *L, Table *t, int nasize) {
  int nsize = isdummy(t) ? 0 : size_node(t);
  kivH_resize(L, t, nasize, nsize);
}

/* ---------------------------------------------------------------- rehash */

/* counts an integer key 1..MAXASIZE in its slice */
static int countint(const Value *key, int *nums) {
  int k = arrayindex(key);
  if (0 < k && k <= MAXASIZE) {
    nums[ceillog2(static_cast<unsigned int>(k))]++;
    return 1;
  }
  return 0;
}

static int numusearray(const Table *t, int *nums) {
  int ause = 0;
  unsigned int i = 1; /* traverses all array keys */
  unsigned int ttlg = 1; /* 2^lg */
  for (int lg = 0; lg <= MAXBITS; lg++, ttlg *= 2) {
    int lc = 0;
    unsigned int lim = ttlg;
    if (lim > static_cast<unsigned int>(t->array_size)) {
      lim = static_cast<unsigned int>(t->array_size);
      if (i > lim) break; /* no more elements to count */
    }
    for (; i <= lim; i++) { /* slice (2^(lg-1), 2^lg] */
      if (!is_nil(&t->array[i - 1])) lc++;
    }
    nums[lg] += lc;
    ause += lc;
  }
  return ause;
}

static int numusehash(const Table *t, int *nums, int *pnasize) {
  int totaluse = 0;
  int ause = 0;
  int i = size_node(t);
  while (i--) {
    Node *n = &t->node[i];
    if (!is_nil(gval(n))) {
      ause += countint(gkey(n), nums);
      totaluse++;
    }
  }
  *pnasize += ause;
  return totaluse;
}

/* the largest power of two n such that more than half of 1..n is in use */
static int computesizes(int nums[], int *narray) {
  int a = 0;  /* number of keys smaller than 2^i */
  int na = 0; /* number of keys going to the array part */
  int n = 0;  /* optimal array size */
  unsigned int twotoi = 1;
  for (int i = 0; twotoi / 2 < static_cast<unsigned int>(*narray); i++, twotoi *= 2) {
    if (nums[i] > 0) {
      a += nums[i];
      if (static_cast<unsigned int>(a) > twotoi / 2) {
        n = static_cast<int>(twotoi);
        na = a;
      }
    }
    if (a == *narray) break; /* all keys counted */
  }
  *narray = n;
  return na;
}

/* The rehash of a table without a hash part whose array part is full, for
   the next integer key: the keys are then exactly 1..n, so more than half
   of 1..2^ceil(log2 n) is in use and every key goes to the array part.
   Returns the new key's slot, or null when the shortcut does not apply. */
static Value *rehashappend(kiv_State *L, Table *t, const Value *ek) {
  kiv_assert(isdummy(t));
  int n = t->array_size;
  if (n >= MAXASIZE || arrayindex(ek) != n + 1) return nullptr;
  for (int i = 0; i < n; i++) {
    if (is_nil(&t->array[i])) return nullptr;
  }
  /* with the dummy hash part, the resize only grows the array */
  setarrayvector(L, t, twoto(ceillog2(static_cast<unsigned int>(n + 1))), true);
  return &t->array[n];
}

static void rehash(kiv_State *L, Table *t, const Value *ek) {
  int nums[MAXBITS + 1];
  for (int i = 0; i <= MAXBITS; i++) nums[i] = 0;
  int nasize = numusearray(t, nums);
  int totaluse = nasize;
  totaluse += numusehash(t, nums, &nasize);
  nasize += countint(ek, nums);
  totaluse++;
  int na = computesizes(nums, &nasize);
  resize(L, t, nasize, totaluse - na, true);
}

/* ------------------------------------------------------------- insertion */

/* A new table whose block has room for 'inline_log2' nodes and
   'inline_asize' array slots after the header; both parts still absent. */
static inline Table *newblock(kiv_State *L, int inline_log2, int inline_asize) {
  size_t extra = inlinenodebytes(inline_log2) + sizeof(Value) * static_cast<size_t>(inline_asize);
  Table *t = &kivC_newobj(L, TAG_TABLE, sizeof(Table) + extra, nullptr, 0)->h;
  t->flags = 0xFF; /* every event is known to be absent */
  t->node_log2 = 0;
  t->inline_log2 = static_cast<kiv_byte>(inline_log2);
  t->inline_asize = static_cast<kiv_byte>(inline_asize);
  t->parts = 0;
  t->metatable = nullptr;
  t->array = nullptr;
  t->node = dummynode();
  t->last_free = t->node; /* no free node: the first insertion rehashes */
  t->gc_list = nullptr;
  t->array_size = 0;
  return t;
}

Table *kivH_new(kiv_State *L) { return newblock(L, 0, 0); }

/* The same as kivH_new, storing the table in 'anchor', then kivH_resize
   with the given sizes: a fresh table rebuilt with an empty hash part of
   that size ends as it starts here. */
/* the array part in the table's block: 'n' nil slots */
static inline void setinlinearray(Table *t, int n) {
  Value *a = inlinearray(t);
  for (int i = 0; i < n; i++) set_nil(&a[i]);
  t->array = a;
  t->array_size = n;
}

Table *kivH_newsized(kiv_State *L, StkId anchor, int nasize, int nhsize) {
  if (nhsize == 0 && static_cast<unsigned int>(nasize) - 1u < MAXINLINE_ARRAY) {
    Table *t = newblock(L, 0, nasize); /* the usual array constructor, first */
    set_table(anchor, t);
    setinlinearray(t, nasize);
    return t;
  }
  int lsize = nhsize > 0 ? ceillog2(static_cast<unsigned int>(nhsize)) : 0;
  if (lsize > MAXINLINE_LOG2) { /* a large hash part: the usual way */
    Table *t = newblock(L, 0, 0);
    set_table(anchor, t);
    kivH_resize(L, t, nasize, nhsize);
    return t;
  }
  /* both parts in the block, or absent: nothing after this allocates */
  int inasize = (0 < nasize && nasize <= MAXINLINE_ARRAY) ? nasize : 0;
  int ilog = nhsize > 0 ? lsize + 1 : 0;
  Table *t = newblock(L, ilog, inasize);
  set_table(anchor, t);
  if (nhsize > 0) {
    Node *nodes = inlinenodes(t);
    clearnodes(nodes, twoto(lsize));
    t->node = nodes;
    t->node_log2 = static_cast<kiv_byte>(lsize);
    t->last_free = nodes + twoto(lsize);
  }
  if (inasize > 0)
    setinlinearray(t, inasize);
  else if (nasize > 0)
    setarrayvector(L, t, nasize, false); /* too large for the block */
  return t;
}

static Node *getfreepos(Table *t) {
  while (t->last_free > t->node) {
    t->last_free--;
    if (is_nil(gkey(t->last_free))) return t->last_free;
  }
  return nullptr;
}

Value *kivH_newkey(kiv_State *L, Table *t, const Value *key) {
  if (isdummy(t)) { /* first the append to an array alone (never a nil or NaN key) */
    Value *slot = rehashappend(L, t, key);
    if (slot != nullptr) return slot;
  }
  if (is_nil(key)) kivG_runerror(L, "table index is nil");
  if (is_number(key) && kiv_numisnan(num_value(key))) kivG_runerror(L, "table index is NaN");
  if (isdummy(t)) { /* no node at all, so no free one: rehash */
    rehash(L, t, key);
    return kivH_set(L, t, key); /* may land in the array part now */
  }
  /* a short string, the usual new key, hashed without the dispatch */
  Node *mp = is_short_string(key) ? hashpow2(t, str_value(key)->hash) : mainposition(t, key);
  if (!is_nil(gval(mp))) { /* main position taken? */
    Node *f = getfreepos(t);
    if (f == nullptr) {
      rehash(L, t, key);
      return kivH_set(L, t, key); /* may land in the array part now */
    }
    Node *othern = mainposition(t, gkey(mp));
    if (othern != mp) { /* the occupant is out of its main position: move it */
      while (gnext(othern) != mp) othern = gnext(othern);
      setnext(othern, f);
      *f = *mp;
      setnext(f, gnext(mp)); /* the link is relative: recompute it */
      mp->nk.next = 0;
      set_nil(gval(mp));
    } else { /* the new key goes into the free node, second on the chain */
      setnext(f, gnext(mp));
      setnext(mp, f);
      mp = f;
    }
  }
  kiv_assert(mp != &kivH_dummynode_); /* the dummy node is never written */
  setnodekey(mp, key);
  kivC_barrierback(L, obj2gco(t), key);
  kiv_assert(is_nil(gval(mp)));
  return gval(mp);
}

Value *kivH_set(kiv_State *L, Table *t, const Value *key) {
  const Value *p = kivH_get(t, key);
  if (p != kivO_nilobject) {
    kiv_assert(p != &kivH_dummynode_.value); /* its nil key never matches */
    return const_cast<Value *>(p);
  }
  return kivH_newkey(L, t, key);
}

void kivH_setint_(kiv_State *L, Table *t, int key, const Value *value) {
  const Value *p = kivH_getint(t, key);
  Value *cell;
  if (p != kivO_nilobject) {
    cell = const_cast<Value *>(p);
  } else {
    Value k;
    set_number(&k, static_cast<kiv_Number>(key));
    cell = kivH_newkey(L, t, &k);
  }
  set_obj(cell, value);
}

/* ------------------------------------------------------------- traversal */

/* position of a key in the traversal order: array slots, then nodes */
static int findindex(kiv_State *L, Table *t, StkId key) {
  if (is_nil(key)) return -1; /* first iteration */
  int i = arrayindex(key);
  if (0 < i && i <= t->array_size) return i - 1;
  Node *n = mainposition(t, key);
  for (;;) {
    /* a dead key still identifies its object, so a traversal may go on after
       the current entry was cleared and collected */
    if ((raw_tag(gkey(n)) == raw_tag(key) && samekey(gkey(n), key)) ||
        (is_deadkey(gkey(n)) && is_collectable(key) && deadkey_value(gkey(n)) == gc_value(key)))
      return static_cast<int>(n - t->node) + t->array_size;
    n = gnext(n);
    if (n == nullptr) kivG_runerror(L, "invalid key to 'next'");
  }
}

int kivH_next(kiv_State *L, Table *t, StkId key) {
  int i = findindex(L, t, key);
  for (i++; i < t->array_size; i++) {
    if (!is_nil(&t->array[i])) {
      set_number(key, static_cast<kiv_Number>(i + 1));
      set_obj(key + 1, &t->array[i]);
      return 1;
    }
  }
  for (i -= t->array_size; i < size_node(t); i++) {
    if (!is_nil(gval(gnode(t, i)))) {
      set_obj(key, gkey(gnode(t, i)));
      set_obj(key + 1, gval(gnode(t, i)));
      return 1;
    }
  }
  return 0;
}

/* ---------------------------------------------------------------- border */

/* out of line: the array-part case above needs no saved registers */
__attribute__((noinline)) static int unbound_search(Table *t, unsigned int j) {
  unsigned int i = j; /* i is zero or a present index */
  j++;
  while (!is_nil(kivH_getint(t, static_cast<int>(j)))) {
    i = j;
    j *= 2;
    if (j > static_cast<unsigned int>(MAX_INT)) { /* built to defeat us: linear search */
      i = 1;
      while (!is_nil(kivH_getint(t, static_cast<int>(i)))) i++;
      return static_cast<int>(i - 1);
    }
  }
  while (j - i > 1) { /* binary search between a present i and an absent j */
    unsigned int m = (i + j) / 2;
    if (is_nil(kivH_getint(t, static_cast<int>(m))))
      j = m;
    else
      i = m;
  }
  return static_cast<int>(i);
}

/* The border below a nil slot j of the array part: a binary search between
   0 and j. With holes there are several borders and the probed slots decide
   which one is found, so any faster form must probe the same slots. */

/* One step of the search over a power of two: p is a + i and the range
   i..i + 2 * half. With half a constant, a step is a compare with the probe
   at a fixed displacement and an add. Each step is a branch of its own: a
   table used as a stack has its next border next to the last one, so all
   but the lowest steps go the way they went before and the probes of later
   steps are read ahead (a conditional move would chain the 17 loads of a
   2^17 array part one after the other). */
template <unsigned int K>
static inline const Value *border_step(const Value *p) {
  constexpr unsigned int half = 1u << K;
  return is_nil(&p[half - 1]) ? p : p + half;
}

/* the search over a[0..2^n), n <= 30, entered at its first step */
static inline unsigned int pow2_border(const Value *a, unsigned int n) {
  const Value *p = a;
  switch (n) {
    // clang-format off
    case 30: p = border_step<29>(p); [[fallthrough]];
    case 29: p = border_step<28>(p); [[fallthrough]];
    case 28: p = border_step<27>(p); [[fallthrough]];
    case 27: p = border_step<26>(p); [[fallthrough]];
    case 26: p = border_step<25>(p); [[fallthrough]];
    case 25: p = border_step<24>(p); [[fallthrough]];
    case 24: p = border_step<23>(p); [[fallthrough]];
    case 23: p = border_step<22>(p); [[fallthrough]];
    case 22: p = border_step<21>(p); [[fallthrough]];
    case 21: p = border_step<20>(p); [[fallthrough]];
    case 20: p = border_step<19>(p); [[fallthrough]];
    case 19: p = border_step<18>(p); [[fallthrough]];
    case 18: p = border_step<17>(p); [[fallthrough]];
    case 17: p = border_step<16>(p); [[fallthrough]];
    case 16: p = border_step<15>(p); [[fallthrough]];
    case 15: p = border_step<14>(p); [[fallthrough]];
    case 14: p = border_step<13>(p); [[fallthrough]];
    case 13: p = border_step<12>(p); [[fallthrough]];
    case 12: p = border_step<11>(p); [[fallthrough]];
    case 11: p = border_step<10>(p); [[fallthrough]];
    case 10: p = border_step<9>(p); [[fallthrough]];
    case 9: p = border_step<8>(p); [[fallthrough]];
    case 8: p = border_step<7>(p); [[fallthrough]];
    case 7: p = border_step<6>(p); [[fallthrough]];
    case 6: p = border_step<5>(p); [[fallthrough]];
    case 5: p = border_step<4>(p); [[fallthrough]];
    case 4: p = border_step<3>(p); [[fallthrough]];
    case 3: p = border_step<2>(p); [[fallthrough]];
    case 2: p = border_step<1>(p); [[fallthrough]];
    case 1: p = border_step<0>(p); [[fallthrough]];
    // clang-format on
    default:
      break;
  }
  return static_cast<unsigned int>(p - a);
}

static inline unsigned int array_border(const Value *a, unsigned int j) {
  if ((j & (j - 1)) == 0 && j <= (1u << 30)) /* every step halves the range */
    return pow2_border(a, static_cast<unsigned int>(__builtin_ctz(j)));
  unsigned int i = 0;
  while (j - i > 1) {
    unsigned int m = (i + j) / 2;
    bool nil = is_nil(&a[m - 1]);
    i = nil ? i : m;
    j = nil ? m : j;
  }
  return i;
}

int kivH_getn(Table *t) {
  unsigned int j = static_cast<unsigned int>(t->array_size);
  if (j > 0 && is_nil(&t->array[j - 1])) /* a border inside the array part */
    return static_cast<int>(array_border(t->array, j));
  if (isdummy(t)) return static_cast<int>(j);
  return unbound_search(t, j);
}
