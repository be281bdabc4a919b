/*
** mathlib.cpp - the math library: thin wrappers over the platform's
** floating-point functions, min/max, and a pseudo-random generator on top of
** the platform's rand/srand.
**
** Domain problems are not errors: a function returns whatever the platform
** gives (NaN, an infinity). The random scaling constant is fixed at 32767
** whatever the platform's RAND_MAX, so results have the same resolution
** everywhere.
*/
#include <math.h>
#include <stdlib.h>

#include "kivapi.h"
#include "kivaux.h"
#include "kivlibs.h"

// Each function takes its arguments from the Kiv stack through the kivL_check* helpers, which
// raise on a bad argument, then pushes its results and returns how many it pushed. kivopen_math
// registers them from one name table and adds two constants as plain fields. The only state
// between calls is the C library's rand sequence, which math_random advances and math_randomseed
// restarts; it belongs to the process, so separate Kiv states draw from the same sequence.
static constexpr kiv_Number PI = 3.141592653589793238462643383279502884;
// Serves as both modulus and divisor in math_random, so the fraction runs from 0 to 32766/32767
// and never reaches 1.
static constexpr int RANDOM_SCALE = 32767;

static int math_abs(kiv_State *L) {
  kiv_pushnumber(L, fabs(kivL_checknumber(L, 1)));
  return 1;
}

static int math_sin(kiv_State *L) {
  kiv_pushnumber(L, sin(kivL_checknumber(L, 1)));
  return 1;
}

static int math_sinh(kiv_State *L) {
  kiv_pushnumber(L, sinh(kivL_checknumber(L, 1)));
  return 1;
}

static int math_cos(kiv_State *L) {
  kiv_pushnumber(L, cos(kivL_checknumber(L, 1)));
  return 1;
}

static int math_cosh(kiv_State *L) {
  kiv_pushnumber(L, cosh(kivL_checknumber(L, 1)));
  return 1;
}

static int math_tan(kiv_State *L) {
  kiv_pushnumber(L, tan(kivL_checknumber(L, 1)));
  return 1;
}

static int math_tanh(kiv_State *L) {
  kiv_pushnumber(L, tanh(kivL_checknumber(L, 1)));
  return 1;
}

static int math_asin(kiv_State *L) {
  kiv_pushnumber(L, asin(kivL_checknumber(L, 1)));
  return 1;
}

static int math_acos(kiv_State *L) {
  kiv_pushnumber(L, acos(kivL_checknumber(L, 1)));
  return 1;
}

static int math_atan(kiv_State *L) {
  kiv_pushnumber(L, atan(kivL_checknumber(L, 1)));
  return 1;
}

// The order is y, then x, and both signs choose the quadrant: (1, -1) gives 3*pi/4, where atan(-1)
// gives -pi/4.
static int math_atan2(kiv_State *L) {
  kiv_Number y = kivL_checknumber(L, 1);
  kiv_Number x = kivL_checknumber(L, 2);
  kiv_pushnumber(L, atan2(y, x));
  return 1;
}

static int math_ceil(kiv_State *L) {
  kiv_pushnumber(L, ceil(kivL_checknumber(L, 1)));
  return 1;
}

static int math_floor(kiv_State *L) {
  kiv_pushnumber(L, floor(kivL_checknumber(L, 1)));
  return 1;
}

// The quotient is truncated toward zero, so the result takes the sign of x: fmod(-5, 3) is -2.
static int math_fmod(kiv_State *L) {
  kiv_Number x = kivL_checknumber(L, 1);
  kiv_Number y = kivL_checknumber(L, 2);
  kiv_pushnumber(L, fmod(x, y));
  return 1;
}

// The integral part is pushed first, though C returns the fraction. Both keep the sign of the
// argument: -3.5 gives -3 and -0.5.
static int math_modf(kiv_State *L) {
  kiv_Number ip;
  kiv_Number fp = modf(kivL_checknumber(L, 1), &ip);
  kiv_pushnumber(L, ip);
  kiv_pushnumber(L, fp);
  return 2;
}

static int math_sqrt(kiv_State *L) {
  kiv_pushnumber(L, sqrt(kivL_checknumber(L, 1)));
  return 1;
}

static int math_pow(kiv_State *L) {
  kiv_Number x = kivL_checknumber(L, 1);
  kiv_Number y = kivL_checknumber(L, 2);
  kiv_pushnumber(L, pow(x, y));
  return 1;
}

static int math_log(kiv_State *L) {
  kiv_Number x = kivL_checknumber(L, 1);
  kiv_Number res;
  if (kiv_isnoneornil(L, 2)) {
    res = log(x);
  } else {
    // Other bases use a quotient of logarithms, which may be off by rounding. Base 1 divides by
    // zero and so yields an infinity or NaN, not an error.
    kiv_Number base = kivL_checknumber(L, 2);
    if (base == 10.0)
      res = log10(x); /* exact for powers of ten */
    else
      res = log(x) / log(base);
  }
  kiv_pushnumber(L, res);
  return 1;
}

static int math_exp(kiv_State *L) {
  kiv_pushnumber(L, exp(kivL_checknumber(L, 1)));
  return 1;
}

static int math_deg(kiv_State *L) {
  kiv_pushnumber(L, kivL_checknumber(L, 1) / (PI / 180.0));
  return 1;
}

static int math_rad(kiv_State *L) {
  kiv_pushnumber(L, kivL_checknumber(L, 1) * (PI / 180.0));
  return 1;
}

// Splits x into m * 2^e with |m| in [0.5, 1): 8 gives 0.5 and 4, and zero gives 0 and 0.
// math_ldexp is the inverse.
static int math_frexp(kiv_State *L) {
  int e;
  kiv_pushnumber(L, frexp(kivL_checknumber(L, 1), &e));
  kiv_pushinteger(L, e);
  return 2;
}

static int math_ldexp(kiv_State *L) {
  kiv_Number x = kivL_checknumber(L, 1);
  int ep = kivL_checkint(L, 2);
  kiv_pushnumber(L, ldexp(x, ep));
  return 1;
}

/* the first of equal extremes wins, and a later NaN never replaces it */
static int math_min(kiv_State *L) {
  int n = kiv_gettop(L);
  // The first argument is mandatory, so an empty call raises. If it is NaN it stays the result,
  // since every comparison with it is false.
  kiv_Number dmin = kivL_checknumber(L, 1);
  for (int i = 2; i <= n; i++) {
    kiv_Number d = kivL_checknumber(L, i);
    if (d < dmin) dmin = d;
  }
  kiv_pushnumber(L, dmin);
  return 1;
}

// Mirrors math_min, with the same strict comparison and the same treatment of NaN.
static int math_max(kiv_State *L) {
  int n = kiv_gettop(L);
  kiv_Number dmax = kivL_checknumber(L, 1);
  for (int i = 2; i <= n; i++) {
    kiv_Number d = kivL_checknumber(L, i);
    if (d > dmax) dmax = d;
  }
  kiv_pushnumber(L, dmax);
  return 1;
}

static int math_random(kiv_State *L) {
  /* drawn before the arguments are looked at, so errors still advance the
  ** sequence */
  kiv_Number r = (kiv_Number)(rand() % RANDOM_SCALE) / (kiv_Number)RANDOM_SCALE;
  switch (kiv_gettop(L)) {
    case 0:
      kiv_pushnumber(L, r);
      break;
    case 1: {
      kiv_Number u = kivL_checknumber(L, 1);
      // Written as 1.0 <= u so that a NaN bound fails the check too.
      kivL_argcheck(L, 1.0 <= u, 1, "interval is empty");
      // With r just under 0.5 and u = 6, floor(2.99...) + 1 is 3. As r stays below 1, a whole u is
      // the largest possible result.
      kiv_pushnumber(L, floor(r * u) + 1.0);
      break;
    }
    case 2: {
      kiv_Number l = kivL_checknumber(L, 1);
      kiv_Number u = kivL_checknumber(L, 2);
      kivL_argcheck(L, l <= u, 2, "interval is empty");
      // Both ends are included, hence the + 1: for 5 and 10 the width is 6, and r just under 0.5
      // gives 2 + 5 = 7.
      kiv_pushnumber(L, floor(r * (u - l + 1)) + l);
      break;
    }
    default:
      return kivL_error(L, "wrong number of arguments");
  }
  return 1;
}

// The same seed replays the same sequence on a given platform.
static int math_randomseed(kiv_State *L) {
  srand(kivL_checkunsigned(L, 1));
  (void)rand(); /* discard the first value, which tracks the seed closely */
  return 0;
}

// The NULL pair ends the list, so new entries go before it.
static const kivL_Reg mathlib[] = {
    {"abs", math_abs},     {"acos", math_acos},   {"asin", math_asin},
    {"atan2", math_atan2}, {"atan", math_atan},   {"ceil", math_ceil},
    {"cosh", math_cosh},   {"cos", math_cos},     {"deg", math_deg},
    {"exp", math_exp},     {"floor", math_floor}, {"fmod", math_fmod},
    {"frexp", math_frexp}, {"ldexp", math_ldexp}, {"log", math_log},
    {"max", math_max},     {"min", math_min},     {"modf", math_modf},
    {"pow", math_pow},     {"rad", math_rad},     {"random", math_random},
    {"randomseed", math_randomseed},              {"sinh", math_sinh},
    {"sin", math_sin},     {"sqrt", math_sqrt},   {"tanh", math_tanh},
    {"tan", math_tan},     {NULL, NULL}};

// Returns with the library table on top of the stack; each kiv_setfield takes the value just
// pushed, leaving the table there.
int kivopen_math(kiv_State *L) {
  kivL_newlib(L, mathlib);
  kiv_pushnumber(L, PI);
  kiv_setfield(L, -2, "pi");
  kiv_pushnumber(L, HUGE_VAL);
  kiv_setfield(L, -2, "huge");
  return 1;
}
