/*
** bitlib.cpp - the bit32 library: bitwise operations on numbers taken as
** unsigned 32-bit integers (values wrap modulo 2^32; negatives become their
** two's complement).
**
** Displacements and field positions arrive as arbitrary 32-bit ints, so
** negations and sums on them are done in 64 bits and every shift count is
** brought into 0..31 before shifting: a shift by 32 or more is undefined in
** C++ and must never reach the hardware.
*/
#include "kivapi.h"
#include "kivaux.h"
#include "kivlibs.h"

typedef kiv_Unsigned b_uint;

static constexpr int NBITS = 32;
static constexpr b_uint ALLONES = 0xFFFFFFFFu;

/* the low n bits set, 1 <= n <= 32 */
static inline b_uint mask(int n) { return ~((ALLONES << 1) << (n - 1)); }

static b_uint andaux(kiv_State *L) {
  int n = kiv_gettop(L);
  b_uint r = ALLONES;
  for (int i = 1; i <= n; i++) r &= kivL_checkunsigned(L, i);
  return r;
}

static int b_and(kiv_State *L) {
  kiv_pushunsigned(L, andaux(L));
  return 1;
}

static int b_test(kiv_State *L) {
  kiv_pushboolean(L, andaux(L) != 0);
  return 1;
}

static int b_or(kiv_State *L) {
  int n = kiv_gettop(L);
  b_uint r = 0;
  for (int i = 1; i <= n; i++) r |= kivL_checkunsigned(L, i);
  kiv_pushunsigned(L, r);
  return 1;
}

static int b_xor(kiv_State *L) {
  int n = kiv_gettop(L);
  b_uint r = 0;
  for (int i = 1; i <= n; i++) r ^= kivL_checkunsigned(L, i);
  kiv_pushunsigned(L, r);
  return 1;
}

static int b_not(kiv_State *L) {
  kiv_pushunsigned(L, ~kivL_checkunsigned(L, 1));
  return 1;
}

/* logical shift: positive d to the left, negative to the right */
static int b_shift(kiv_State *L, b_uint r, long long d) {
  if (d <= -NBITS || d >= NBITS)
    r = 0;
  else if (d < 0)
    r >>= -d;
  else
    r <<= d;
  kiv_pushunsigned(L, r);
  return 1;
}

static int b_lshift(kiv_State *L) {
  b_uint r = kivL_checkunsigned(L, 1);
  int d = kivL_checkint(L, 2);
  return b_shift(L, r, d);
}

static int b_rshift(kiv_State *L) {
  b_uint r = kivL_checkunsigned(L, 1);
  int d = kivL_checkint(L, 2);
  return b_shift(L, r, -(long long)d);
}

static int b_arshift(kiv_State *L) {
  b_uint r = kivL_checkunsigned(L, 1);
  int d = kivL_checkint(L, 2);
  if (d < 0 || !(r & 0x80000000u)) return b_shift(L, r, -(long long)d);
  if (d >= NBITS)
    r = ALLONES;
  else
    r = (r >> d) | ~(ALLONES >> d); /* fill the vacated bits with ones */
  kiv_pushunsigned(L, r);
  return 1;
}

static int b_rot(kiv_State *L, b_uint r, unsigned d) {
  d &= (NBITS - 1);
  if (d != 0) r = (r << d) | (r >> (NBITS - d));
  kiv_pushunsigned(L, r);
  return 1;
}

static int b_lrot(kiv_State *L) {
  b_uint r = kivL_checkunsigned(L, 1);
  int d = kivL_checkint(L, 2);
  return b_rot(L, r, (unsigned)d);
}

static int b_rrot(kiv_State *L) {
  b_uint r = kivL_checkunsigned(L, 1);
  int d = kivL_checkint(L, 2);
  return b_rot(L, r, 0u - (unsigned)d);
}

/* field position at argument farg, width at farg + 1 (default 1) */
static int fieldargs(kiv_State *L, int farg, int *width) {
  int f = kivL_checkint(L, farg);
  kivL_argcheck(L, 0 <= f, farg, "field cannot be negative");
  int w = kivL_optint(L, farg + 1, 1);
  kivL_argcheck(L, 0 < w, farg + 1, "width must be positive");
  if ((long long)f + w > NBITS) kivL_error(L, "trying to access non-existent bits");
  *width = w;
  return f;
}

static int b_extract(kiv_State *L) {
  int w;
  b_uint r = kivL_checkunsigned(L, 1);
  int f = fieldargs(L, 2, &w);
  kiv_pushunsigned(L, (r >> f) & mask(w));
  return 1;
}

static int b_replace(kiv_State *L) {
  int w;
  b_uint r = kivL_checkunsigned(L, 1);
  b_uint v = kivL_checkunsigned(L, 2);
  int f = fieldargs(L, 3, &w);
  b_uint m = mask(w);
  v &= m;
  r = (r & ~(m << f)) | (v << f);
  kiv_pushunsigned(L, r);
  return 1;
}

static const kivL_Reg bitlib[] = {
    {"arshift", b_arshift}, {"band", b_and},       {"bnot", b_not},
    {"bor", b_or},          {"bxor", b_xor},       {"btest", b_test},
    {"extract", b_extract}, {"lrotate", b_lrot},   {"lshift", b_lshift},
    {"replace", b_replace}, {"rrotate", b_rrot},   {"rshift", b_rshift},
    {NULL, NULL}};

int kivopen_bit32(kiv_State *L) {
  kivL_newlib(L, bitlib);
  return 1;
}
