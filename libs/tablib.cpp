/*
** tablib.cpp - the table library: insert, remove, concat, pack, unpack and
** an in-place quicksort over tables used as sequences.
**
** Element reads and writes are raw; only the length honours "__len". Indices
** are 32-bit ints, so every sum that could pass INT_MAX is done in 64 bits.
** The sort must survive any comparator (one that errors, lies or changes the
** table): it only ever swaps values it has read, and its partition loops are
** bounded by lo..up, so the outcome is the error or a permutation.
*/
#include <limits.h>
#include <locale.h>
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "kivapi.h"
#include "kivaux.h"
#include "kivlibs.h"
#include "strlib.h"

/* the library reaches the tables and the calls themselves */
#include "do.h"
#include "gc.h"
#include "state.h"
#include "table.h"
#include "vm.h"

/* room for the longest "%.14g" rendering of a number */
static constexpr size_t NUMBER_TEXT_MAX = 64;

/* "__len" of a table's metatable, through the cache of absent events */
static inline bool haslen(kiv_State *L, Table *h) {
  return fasttm(L, h->metatable, TM_LEN) != nullptr;
}

/* #t of the table at index 1 (checked by the caller): the raw border
   unless the metatable holds "__len" */
static int seqlen(kiv_State *L) {
  Table *h = table_value(L->ci->func + 1);
  return haslen(L, h) ? kivL_len(L, 1) : kivH_getn(h);
}

/* kivL_checktype without the call when the argument is a table */
static inline void checktable(kiv_State *L, int arg) {
  if (kiv_type(L, arg) != KIV_TYPE_TABLE) kivL_checktype(L, arg, KIV_TYPE_TABLE);
}

/* t[to] = t[from]; the value stays in t[from], so it lives through a
   rehash the store may make */
static inline void moveslot(kiv_State *L, Table *h, int to, int from) {
  Value v = *kivH_getint(h, from);
  kivH_rawsetint(L, h, to, &v);
}

/* t[to..to + n) = t[from..from + n) as one block when both ranges lie in
   the array part of a table that is not black (then no store needs a
   barrier); false leaves the move to moveslot */
static inline bool moveblock(Table *h, int to, int from, int n) {
  int lo = to < from ? to : from, hi = (to < from ? from : to) + n - 1;
  if (lo < 1 || hi > h->array_size || isblack(obj2gco(h))) return false;
  memmove(&h->array[to - 1], &h->array[from - 1], (size_t)n * sizeof(Value));
  return true;
}

/* The arguments of the running C function, and the table among them
   whose length is its raw border (no "__len"): nullptr for any other case,
   which takes the path through the API. */
static inline Table *plaintable(kiv_State *L, int nargs) {
  StkId t = L->ci->func + 1;
  if (L->top - t != nargs || !is_table(t)) return nullptr;
  Table *h = table_value(t);
  return haslen(L, h) ? nullptr : h;
}

static int tinsert(kiv_State *L) {
  if (Table *h = plaintable(L, 2)) { /* append: as below, without the API */
    kivH_rawsetint(L, h, (int)((long long)kivH_getn(h) + 1), L->top - 1);
    return 0;
  }
  checktable(L, 1);
  long long e = (long long)seqlen(L) + 1; /* first empty element */
  long long pos;
  switch (kiv_gettop(L)) {
    case 2:
      pos = e;
      break;
    case 3: {
      pos = kivL_checkint(L, 2);
      kivL_argcheck(L, 1 <= pos && pos <= e, 2, "position out of bounds");
      /* each element moved counts as an instruction: a loop inserting at
         the front takes quadratic time, which an instruction limit must see */
      kiv_chargecount(L, e - pos > INT_MAX ? INT_MAX : (int)(e - pos));
      Table *h = table_value(L->ci->func + 1);
      long long i = e;
      if (i > pos && i > h->array_size) { /* the top one first: a new key */
        moveslot(L, h, (int)i, (int)(i - 1));
        i--;
      }
      if (i > pos && i <= INT_MAX && moveblock(h, (int)pos + 1, (int)pos, (int)(i - pos))) i = pos;
      for (; i > pos; i--) moveslot(L, h, (int)i, (int)(i - 1)); /* move up */
      break;
    }
    default:
      return kivL_error(L, "wrong number of arguments to 'insert'");
  }
  kiv_rawseti(L, 1, (int)pos);
  return 0;
}

static int tremove(kiv_State *L) {
  if (Table *h = plaintable(L, 1)) { /* the last element of the array part */
    unsigned int size = (unsigned int)kivH_getn(h);
    if (size - 1u < (unsigned int)h->array_size) {
      set_obj(L->top, &h->array[size - 1]);
      L->top++;
      set_nil(&h->array[size - 1]);
      return 1;
    }
  }
  checktable(L, 1);
  int size = seqlen(L);
  int pos = kiv_gettop(L) < 2 ? size : kivL_optint(L, 2, size);
  if (pos != size)
    kivL_argcheck(L, 1 <= pos && (long long)pos <= (long long)size + 1, 2,
                  "position out of bounds");
  kiv_rawgeti(L, 1, pos);
  if (pos < size) kiv_chargecount(L, size - pos); /* as in insert */
  Table *h = table_value(L->ci->func + 1);
  if (pos < size && moveblock(h, pos, pos + 1, size - pos)) pos = size;
  for (; pos < size; pos++) moveslot(L, h, pos, pos + 1);
  kiv_pushnil(L);
  kiv_rawseti(L, 1, pos);
  return 1;
}

/* The text "%.14g" gives for n. Integers below 1e14 in magnitude (the common
** case) come out as plain digits, written here without the platform's float
** formatting; -0 keeps its sign through the slow path. */
static size_t number_text(char *p, kiv_Number n) {
  if (n > -1e14 && n < 1e14 && n == (kiv_Number)(long long)n && !(n == 0 && signbit(n))) {
    long long v = (long long)n;
    unsigned long long u = v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
    char digits[20];
    int nd = 0;
    do {
      digits[nd++] = (char)('0' + u % 10);
      u /= 10;
    } while (u != 0);
    size_t l = 0;
    if (v < 0) p[l++] = '-';
    while (nd > 0) p[l++] = digits[--nd];
    return l;
  }
  size_t l = kivSTR_generaltext(p, n, 14);
  if (l > 0) return l;
  int len = snprintf(p, NUMBER_TEXT_MAX, "%.14g", n);
  return len > 0 ? (size_t)len : 0;
}

/* most separators are one byte: no call for them */
static inline void addsep(char *p, const char *sep, size_t lsep) {
  if (lsep == 1)
    *p = *sep;
  else
    memcpy(p, sep, lsep);
}

/* Strings and numbers are copied straight into the buffer instead of going
** through kivL_addvalue, each with the separator after it: a string read
** here stays alive in the table, and a number is rendered as the core renders
** it, without making a string. */
static void addfield(kiv_State *L, kivL_Buffer *b, Table *h, int i, const char *sep, size_t lsep) {
  const Value *v = kivH_getint(h, i);
  switch (basic_type(v)) {
    case KIV_TYPE_STRING: {
      size_t l = str_value(v)->len;
      const char *s = svalue(v);
      if (l > ((size_t)-1) / 2 - lsep) { /* no room to add them up */
        kivL_addlstring(b, s, l);
        kivL_addlstring(b, sep, lsep);
        break;
      }
      char *p = kivL_prepbuffsize(b, l + lsep);
      memcpy(p, s, l);
      addsep(p + l, sep, lsep);
      kivL_addsize(b, l + lsep);
      break;
    }
    case KIV_TYPE_NUMBER: {
      kiv_Number n = num_value(v);
      char *p = kivL_prepbuffsize(b, NUMBER_TEXT_MAX + lsep);
      size_t l = number_text(p, n);
      addsep(p + l, sep, lsep);
      kivL_addsize(b, l + lsep);
      break;
    }
    default:
      kivL_error(L, "invalid value (%s) at index %d in table for 'concat'",
                 kiv_typename(L, basic_type(v)), i);
  }
}

static int tconcat(kiv_State *L) {
  kivL_Buffer b;
  size_t lsep;
  const char *sep = kivL_optlstring(L, 2, "", &lsep);
  kivL_checktype(L, 1, KIV_TYPE_TABLE);
  int i = kivL_optint(L, 3, 1);
  int last = kiv_isnoneornil(L, 4) ? seqlen(L) : kivL_checkint(L, 4);
  kivL_buffinit(L, &b);
  Table *h = table_value(L->ci->func + 1);
  for (; i < last; i++) addfield(L, &b, h, i, sep, lsep);
  if (i == last) addfield(L, &b, h, i, sep, 0);
  kivL_pushresult(&b);
  return 1;
}

static int pack(kiv_State *L) {
  int n = kiv_gettop(L);
  kiv_createtable(L, n, 1);
  kiv_pushinteger(L, n);
  kiv_setfield(L, -2, "n");
  if (n > 0) {
    kiv_insert(L, 1); /* the table goes below the values */
    for (int i = n; i >= 1; i--) kiv_rawseti(L, 1, i);
  }
  return 1;
}

static int unpack(kiv_State *L) {
  kivL_checktype(L, 1, KIV_TYPE_TABLE);
  int i = kivL_optint(L, 2, 1);
  int e = kiv_isnoneornil(L, 3) ? seqlen(L) : kivL_checkint(L, 3);
  if (i > e) return 0;
  long long n = (long long)e - i + 1;
  if (n >= INT_MAX || !kiv_checkstack(L, (int)n))
    return kivL_error(L, "too many results to unpack");
  Table *h = table_value(L->ci->func + 1);
  for (int k = 0; k < (int)n; k++) set_obj(L->top++, kivH_getint(h, i + k));
  return (int)n;
}

/*
** {======================================================
** Quicksort
** =======================================================
*/

/* The quicksort works on the stack as through the API (kiv_rawgeti,
   kiv_rawseti, kiv_pushvalue, kiv_call), with the same operations inline:
   the comparator may change the table or grow the stack, so a slot of
   either is found again after every call. */
static inline void pushslot(kiv_State *L, Table *h, int i) {
  set_obj(L->top, kivH_getint(h, i));
  L->top++;
}

static inline void pushtop(kiv_State *L, int idx) { /* idx < 0 */
  set_obj(L->top, L->top + idx);
  L->top++;
}

static inline void drop(kiv_State *L, int n) { L->top -= n; }

/* t[i] = top value, t[j] = the value below it; pops both */
static void set2(kiv_State *L, Table *h, int i, int j) {
  kivH_rawsetint(L, h, i, L->top - 1);
  kivH_rawsetint(L, h, j, L->top - 2);
  drop(L, 2);
}

/* the comparator is in slot 2, nil for the order of '<' */
static int sort_comp(kiv_State *L, int a, int b) {
  if (!is_nil(L->ci->func + 2)) {
    set_obj(L->top, L->ci->func + 2);
    L->top++;
    pushtop(L, a - 1); /* -1 to compensate for the function */
    pushtop(L, b - 2); /* -2: function and 'a' */
    kivD_call(L, L->top - 3, 1, 0);
    int res = !is_false(L->top - 1);
    drop(L, 1);
    return res;
  }
  return kivV_lessthan(L, L->top + a, L->top + b);
}

static void auxsort(kiv_State *L, Table *h, int lo, int up) {
  while (lo < up) {
    /* order t[lo] and t[up] */
    pushslot(L, h, lo);
    pushslot(L, h, up);
    if (sort_comp(L, -1, -2))
      set2(L, h, lo, up);
    else
      drop(L, 2);
    if (up - lo == 1) break;
    int i = lo + (up - lo) / 2;
    pushslot(L, h, i);
    pushslot(L, h, lo);
    if (sort_comp(L, -2, -1)) { /* t[i] < t[lo] */
      set2(L, h, i, lo);
    } else {
      drop(L, 1);
      pushslot(L, h, up);
      if (sort_comp(L, -1, -2)) /* t[up] < t[i] */
        set2(L, h, i, up);
      else
        drop(L, 2);
    }
    if (up - lo == 2) break;
    pushslot(L, h, i); /* the pivot P */
    pushtop(L, -1);
    pushslot(L, h, up - 1);
    set2(L, h, i, up - 1); /* P goes to up - 1; P stays on the stack */
    i = lo;
    int j = up - 1;
    for (;;) {
      /* invariant: t[lo..i] <= P <= t[j..up] */
      for (;;) {
        pushslot(L, h, ++i);
        if (!sort_comp(L, -1, -2)) break;
        if (i >= up) kivL_error(L, "invalid order function for sorting");
        drop(L, 1);
      }
      for (;;) {
        pushslot(L, h, --j);
        if (!sort_comp(L, -3, -1)) break;
        if (j <= lo) kivL_error(L, "invalid order function for sorting");
        drop(L, 1);
      }
      if (j < i) {
        drop(L, 3); /* P, t[i], t[j] */
        break;
      }
      set2(L, h, i, j);
    }
    pushslot(L, h, up - 1);
    pushslot(L, h, i);
    set2(L, h, up - 1, i); /* the pivot goes to its final place i */
    /* recurse into the smaller part, loop on the larger one */
    if (i - lo < up - i) {
      auxsort(L, h, lo, i - 1);
      lo = i + 1;
    } else {
      auxsort(L, h, i + 1, up);
      up = i - 1;
    }
  }
}

/*
** Without a comparator, a sequence of numbers alone or strings alone is
** sorted in a C vector (a userdata, so an error frees it) by the same
** quicksort as auxsort, step for step: such comparisons run no code and
** cannot fail, so the result is the same permutation, reached without a
** stack round trip per comparison. Before the one error the sort can raise
** (an order broken by NaN), the vector is written back, so the table is
** left exactly as auxsort leaves it.
*/
struct SortNum {
  kiv_Number n;
};
struct SortStr {
  const char *s; /* the bytes of a string object of the table */
  size_t len;
};

/* Under the "C" collation strcoll orders as strcmp, so the order is that of
** the bytes (unsigned), a string before every longer one it begins. The first
** eight bytes, zero-padded and read big-endian, sit in the vector: unequal
** keys decide without touching the strings, and equal keys of strings no
** longer than eight bytes leave only the lengths (the padding is zeros). */
struct SortBytes {
  uint64_t key;
  const char *s; /* the bytes of a string object of the table */
  uint32_t len;
};

static inline bool sortless(const SortNum &a, const SortNum &b) { return a.n < b.n; }

static inline bool sortless(const SortBytes &a, const SortBytes &b) {
  if (a.key != b.key) return a.key < b.key;
  uint32_t l = a.len < b.len ? a.len : b.len;
  if (l <= 8) return a.len < b.len; /* the shorter lies within its key */
  int c = memcmp(a.s + 8, b.s + 8, l - 8);
  return c != 0 ? c < 0 : a.len < b.len;
}

static inline uint64_t sortkey(const char *s, size_t len) {
  const unsigned char *b = (const unsigned char *)s;
  uint64_t k = 0;
  if (len >= 8) {
    for (int i = 0; i < 8; i++) k = (k << 8) | b[i]; /* one load and a byte swap */
    return k;
  }
  for (size_t i = 0; i < 8; i++) k = (k << 8) | (i < len ? b[i] : 0u);
  return k;
}

/* the core's string order: strcoll over the pieces between zero bytes */
static inline bool sortless(const SortStr &a, const SortStr &b) {
  if (a.s == b.s) return false; /* the same string (short ones are shared) */
  const char *l = a.s, *r = b.s;
  size_t ll = a.len, lr = b.len;
  for (;;) {
    int temp = strcoll(l, r);
    if (temp != 0) return temp < 0;
    size_t len = strlen(l); /* both agree up to here */
    if (len == lr) return false;
    if (len == ll) return true;
    len++; /* skip the piece and its zero byte */
    l += len;
    ll -= len;
    r += len;
    lr -= len;
  }
}

/* The sequence is read and written back in place (kivH_getint, kivH_rawsetint),
   as through kiv_rawgeti and kiv_rawseti. Between reading the strings and
   writing them back nothing allocates, so nothing runs or collects: every
   string is still in the table until the store that puts it elsewhere. */
static void writeback(kiv_State *L, SortNum *a, int n) {
  Table *h = table_value(L->ci->func + 1);
  for (int k = 1; k <= n; k++) {
    Value v;
    set_number(&v, a[k].n);
    kivH_rawsetint(L, h, k, &v);
  }
}

/* the string object whose bytes s points to */
static inline StringObj *bytes_string(const char *s) {
  return const_cast<StringObj *>(reinterpret_cast<const StringObj *>(s) - 1);
}

/* t[k] = the string of a[k] */
template <typename T>
static void writeback(kiv_State *L, T *a, int n) {
  Table *h = table_value(L->ci->func + 1);
  for (int k = 1; k <= n; k++) {
    Value v;
    set_string(&v, bytes_string(a[k].s));
    kivH_rawsetint(L, h, k, &v);
  }
}

template <typename T>
static inline void sortswap(T *a, int i, int j) {
  T t = a[i];
  a[i] = a[j];
  a[j] = t;
}

template <typename T>
[[noreturn]] static void sortorder_error(kiv_State *L, T *a, int n) {
  writeback(L, a, n);
  kivL_error(L, "invalid order function for sorting");
  for (;;) {
  }
}

/* auxsort on a[lo..up], one step for each of its steps */
template <typename T>
static void vecsort(kiv_State *L, T *a, int n, int lo, int up) {
  while (lo < up) {
    if (sortless(a[up], a[lo])) sortswap(a, lo, up);
    if (up - lo == 1) break;
    int i = lo + (up - lo) / 2;
    if (sortless(a[i], a[lo]))
      sortswap(a, i, lo);
    else if (sortless(a[up], a[i]))
      sortswap(a, i, up);
    if (up - lo == 2) break;
    T p = a[i]; /* the pivot */
    sortswap(a, i, up - 1);
    i = lo;
    int j = up - 1;
    for (;;) {
      while (sortless(a[++i], p)) {
        if (i >= up) sortorder_error(L, a, n);
      }
      while (sortless(p, a[--j])) {
        if (j <= lo) sortorder_error(L, a, n);
      }
      if (j < i) break;
      sortswap(a, i, j);
    }
    sortswap(a, up - 1, i);
    if (i - lo < up - i) {
      vecsort(L, a, n, lo, i - 1);
      lo = i + 1;
    } else {
      vecsort(L, a, n, i + 1, up);
      up = i - 1;
    }
  }
}

static inline bool setstring(SortStr *e, const char *s, size_t len) {
  e->s = s;
  e->len = len;
  return true;
}

static inline bool setstring(SortBytes *e, const char *s, size_t len) {
  if (len > UINT32_MAX) return false;
  e->key = sortkey(s, len);
  e->s = s;
  e->len = (uint32_t)len;
  return true;
}

/* Strings equal under the byte order are the same string: every sort
   algorithm leaves them in one order, so the library's own may do it. Under
   another collation strcoll might call different strings equal, and only
   the quicksort above gives the order the table sort gives. */
static void sortvector(kiv_State *, SortBytes *a, int n) {
  std::sort(a + 1, a + n + 1,
            [](const SortBytes &x, const SortBytes &y) { return sortless(x, y); });
}

static void sortvector(kiv_State *L, SortStr *a, int n) { vecsort(L, a, n, 1, n); }

static constexpr int READ_AHEAD = 16;

/* the strings stay in the table while the vector points into them; 0 (with
   the vector on the stack) when a value does not fit */
template <typename T>
static int strvector(kiv_State *L, Table *h, int n) {
  T *a = (T *)kiv_newuserdata(L, sizeof(T) * ((size_t)n + 1));
  for (int k = 1; k <= n; k++) {
    /* the strings lie anywhere in memory: ask for their records ahead */
    if ((unsigned int)k + READ_AHEAD <= (unsigned int)h->array_size &&
        is_string(&h->array[k + READ_AHEAD - 1]))
      __builtin_prefetch(str_value(&h->array[k + READ_AHEAD - 1]));
    const Value *v = kivH_getint(h, k);
    if (!is_string(v)) return 0;
    if (!setstring(&a[k], svalue(v), str_value(v)->len)) return 0;
  }
  sortvector(L, a, n);
  writeback(L, a, n);
  return 1;
}

/* A number as a key whose unsigned order is the numbers' order (NaN aside;
   -0 comes just below +0) */
static inline uint64_t numkey(kiv_Number x) {
  uint64_t b;
  memcpy(&b, &x, sizeof b);
  return (b >> 63) != 0 ? ~b : b | (1ULL << 63);
}

static inline kiv_Number keynum(uint64_t k) {
  uint64_t b = (k >> 63) != 0 ? k & ~(1ULL << 63) : ~k;
  kiv_Number x;
  memcpy(&x, &b, sizeof x);
  return x;
}

/* a[1..n] in order by a radix sort of their keys, eleven bits a pass
   (passes where every key has the same digit are skipped); for numbers of
   which any two equal ones are the same number, so the order is the only
   one a sort can give */
static void radixsort(kiv_State *L, SortNum *a, int n) {
  constexpr int BITS = 11, BUCKETS = 1 << BITS, PASSES = 6; /* 66 bits */
  size_t nn = (size_t)n;
  uint64_t *src = (uint64_t *)kiv_newuserdata(
      L, 2 * nn * sizeof(uint64_t) + PASSES * BUCKETS * sizeof(uint32_t));
  uint64_t *dst = src + nn;
  uint32_t *count = (uint32_t *)(dst + nn);
  memset(count, 0, PASSES * BUCKETS * sizeof(uint32_t));
  for (size_t k = 0; k < nn; k++) {
    uint64_t key = numkey(a[k + 1].n);
    src[k] = key;
    for (int p = 0; p < PASSES; p++) count[p * BUCKETS + ((key >> (p * BITS)) & (BUCKETS - 1))]++;
  }
  for (int p = 0; p < PASSES; p++) {
    uint32_t *c = count + p * BUCKETS;
    int shift = p * BITS;
    if (c[(src[0] >> shift) & (BUCKETS - 1)] == (uint32_t)nn) continue; /* one digit */
    uint32_t sum = 0;
    for (int d = 0; d < BUCKETS; d++) {
      uint32_t t = c[d];
      c[d] = sum;
      sum += t;
    }
    for (size_t k = 0; k < nn; k++) dst[c[(src[k] >> shift) & (BUCKETS - 1)]++] = src[k];
    uint64_t *t = src;
    src = dst;
    dst = t;
  }
  for (size_t k = 0; k < nn; k++) a[k + 1].n = keynum(src[k]);
  kiv_pop(L, 1);
}

/* longest sequence sorted in a vector: beyond it the copy would cost more
   memory than a sort should need */
static constexpr int VECTORSORT_MAX = 1 << 22;

/* 1 when the sequence t[1..n] was sorted here; 0 leaves it to auxsort */
static int vectorsort(kiv_State *L, int n) {
  if (n < 2 || n > VECTORSORT_MAX) return 0;
  Table *h = table_value(L->ci->func + 1);
  int kind = basic_type(kivH_getint(h, 1));
  if (basic_type(kivH_getint(h, n)) != kind) kind = KIV_TYPE_NIL; /* mixed: not here */
  if (kind == KIV_TYPE_NUMBER) {
    SortNum *a = (SortNum *)kiv_newuserdata(L, sizeof(SortNum) * ((size_t)n + 1));
    bool nan = false, zero = false, negzero = false;
    for (int k = 1; k <= n; k++) {
      const Value *v = kivH_getint(h, k);
      if (!is_number(v)) return 0; /* leaves the vector on the stack */
      kiv_Number x = num_value(v);
      a[k].n = x;
      nan |= x != x;
      if (x == 0) (signbit(x) ? negzero : zero) = true;
    }
    if (nan || (zero && negzero))
      vecsort(L, a, n, 1, n);
    else /* equal numbers are the same number */
      radixsort(L, a, n);
    writeback(L, a, n);
  } else if (kind == KIV_TYPE_STRING) {
    const char *coll = setlocale(LC_COLLATE, NULL);
    if (coll != NULL && (strcmp(coll, "C") == 0 || strcmp(coll, "POSIX") == 0)) {
      if (!strvector<SortBytes>(L, h, n)) return 0;
    } else if (!strvector<SortStr>(L, h, n)) {
      return 0;
    }
  } else {
    return 0;
  }
  kiv_pop(L, 1); /* the vector */
  return 1;
}

static int sort(kiv_State *L) {
  kivL_checktype(L, 1, KIV_TYPE_TABLE);
  int n = seqlen(L);
  kivL_checkstack(L, 40, "");
  if (!kiv_isnoneornil(L, 2)) kivL_checktype(L, 2, KIV_TYPE_FUNCTION);
  kiv_settop(L, 2);
  if (kiv_isnil(L, 2) && vectorsort(L, n)) return 0;
  kiv_settop(L, 2);
  auxsort(L, table_value(L->ci->func + 1), 1, n);
  return 0;
}

/* }====================================================== */

static const kivL_Reg tab_funcs[] = {{"concat", tconcat}, {"insert", tinsert},
                                     {"pack", pack},      {"unpack", unpack},
                                     {"remove", tremove}, {"sort", sort},
                                     {NULL, NULL}};

int kivopen_table(kiv_State *L) {
  kivL_newlib(L, tab_funcs);
  return 1;
}
