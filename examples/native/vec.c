/*
** vec.c - a native module in C: fixed-size vectors of numbers.
**
**   local vec = require "vec"
**   local v = vec.new(1, 2, 3)
**   print(#v, v[2], v:dot(v), v + v)   --> 3  2  14  vec(2, 4, 6)
**
** Built against the public headers only (kivapi.h, kivaux.h) and linked
** with no copy of Kiv: the program that loads it provides the API.
**
** A vec is a full userdata holding a count and a pointer to its elements,
** which come from the state's allocator; the metatable's __gc gives them
** back. Creation sets the metatable before allocating the elements, so an
** error at any point leaves an object that its finalizer can release.
*/
#include <math.h>
#include <string.h>

#include "kivapi.h"
#include "kivaux.h"

#define VEC "vec"

typedef struct Vec {
  size_t n;
  double *v;
} Vec;

static Vec *checkvec(kiv_State *L, int i) { return (Vec *)kivL_checkudata(L, i, VEC); }

/* A new vec of n zeros, pushed on the stack. */
static Vec *newvec(kiv_State *L, size_t n) {
  Vec *p = (Vec *)kiv_newuserdata(L, sizeof(Vec));
  p->n = 0;
  p->v = NULL;
  kivL_setmetatable(L, VEC);
  if (n > 0) {
    void *ud;
    kiv_Alloc f = kiv_getallocf(L, &ud);
    if (n > ((size_t)-1) / sizeof(double)) kivL_error(L, "vector too large");
    p->v = (double *)f(ud, NULL, KIV_TYPE_NUMBER, n * sizeof(double));
    if (p->v == NULL) kivL_error(L, "not enough memory");
    memset(p->v, 0, n * sizeof(double));
    p->n = n;
  }
  return p;
}

/* vec.new(x1, ..., xn) */
static int vec_new(kiv_State *L) {
  int n = kiv_gettop(L);
  for (int i = 1; i <= n; i++) kivL_checknumber(L, i);
  Vec *p = newvec(L, (size_t)n);
  for (int i = 1; i <= n; i++) p->v[i - 1] = kiv_tonumber(L, i);
  return 1;
}

/* vec.zeros(n) */
static int vec_zeros(kiv_State *L) {
  kiv_Integer n = kivL_checkinteger(L, 1);
  kivL_argcheck(L, n >= 0, 1, "negative size");
  newvec(L, (size_t)n);
  return 1;
}

static int vec_gc(kiv_State *L) {
  Vec *p = checkvec(L, 1);
  if (p->v != NULL) {
    void *ud;
    kiv_Alloc f = kiv_getallocf(L, &ud);
    f(ud, p->v, p->n * sizeof(double), 0);
    p->v = NULL;
    p->n = 0;
  }
  return 0;
}

static int vec_len(kiv_State *L) {
  kiv_pushinteger(L, (kiv_Integer)checkvec(L, 1)->n);
  return 1;
}

/* The slot of v[i] for 1 <= i <= #v, else null. */
static double *slot(kiv_State *L, Vec *p, int arg) {
  int isnum;
  kiv_Integer i = kiv_tointegerx(L, arg, &isnum);
  if (!isnum || i < 1 || (size_t)i > p->n) return NULL;
  return &p->v[i - 1];
}

/* v[i] for an index, the method table for a name */
static int vec_index(kiv_State *L) {
  Vec *p = checkvec(L, 1);
  if (kiv_type(L, 2) == KIV_TYPE_STRING) {
    kiv_getmetatable(L, 1);
    kiv_getfield(L, -1, "methods");
    kiv_pushvalue(L, 2);
    kiv_rawget(L, -2);
    return 1;
  }
  double *s = slot(L, p, 2);
  if (s == NULL) return kivL_argerror(L, 2, "index out of range");
  kiv_pushnumber(L, *s);
  return 1;
}

static int vec_newindex(kiv_State *L) {
  Vec *p = checkvec(L, 1);
  double *s = slot(L, p, 2);
  if (s == NULL) return kivL_argerror(L, 2, "index out of range");
  *s = kivL_checknumber(L, 3);
  return 0;
}

static int vec_add(kiv_State *L) {
  Vec *a = checkvec(L, 1), *b = checkvec(L, 2);
  if (a->n != b->n) return kivL_error(L, "vectors of sizes %d and %d", (int)a->n, (int)b->n);
  Vec *r = newvec(L, a->n);
  for (size_t i = 0; i < a->n; i++) r->v[i] = a->v[i] + b->v[i];
  return 1;
}

static int vec_eq(kiv_State *L) {
  Vec *a = checkvec(L, 1), *b = checkvec(L, 2);
  int eq = a->n == b->n;
  for (size_t i = 0; eq && i < a->n; i++) eq = a->v[i] == b->v[i];
  kiv_pushboolean(L, eq);
  return 1;
}

static int vec_tostring(kiv_State *L) {
  Vec *p = checkvec(L, 1);
  kivL_Buffer b;
  kivL_buffinit(L, &b);
  kivL_addstring(&b, "vec(");
  for (size_t i = 0; i < p->n; i++) {
    if (i > 0) kivL_addstring(&b, ", ");
    kiv_pushnumber(L, p->v[i]);
    kivL_addvalue(&b);
  }
  kivL_addstring(&b, ")");
  kivL_pushresult(&b);
  return 1;
}

static int vec_dot(kiv_State *L) {
  Vec *a = checkvec(L, 1), *b = checkvec(L, 2);
  kivL_argcheck(L, a->n == b->n, 2, "vectors of different sizes");
  double s = 0;
  for (size_t i = 0; i < a->n; i++) s += a->v[i] * b->v[i];
  kiv_pushnumber(L, s);
  return 1;
}

static int vec_norm(kiv_State *L) {
  Vec *p = checkvec(L, 1);
  double s = 0;
  for (size_t i = 0; i < p->n; i++) s += p->v[i] * p->v[i];
  kiv_pushnumber(L, sqrt(s));
  return 1;
}

static const kivL_Reg meta[] = {{"__gc", vec_gc},
                                {"__len", vec_len},
                                {"__index", vec_index},
                                {"__newindex", vec_newindex},
                                {"__add", vec_add},
                                {"__eq", vec_eq},
                                {"__tostring", vec_tostring},
                                {NULL, NULL}};

static const kivL_Reg methods[] = {{"dot", vec_dot}, {"norm", vec_norm}, {NULL, NULL}};

static const kivL_Reg funcs[] = {{"new", vec_new}, {"zeros", vec_zeros}, {NULL, NULL}};

int kivopen_vec(kiv_State *L) {
  kivL_checkversion(L);
  if (kivL_newmetatable(L, VEC)) {
    kivL_setfuncs(L, meta, 0);
    kivL_newlib(L, methods);
    kiv_setfield(L, -2, "methods");
  }
  kiv_pop(L, 1);
  kivL_newlib(L, funcs);
  return 1;
}
