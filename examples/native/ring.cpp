/*
** ring.cpp - a native module in C++: a ring of the last n numbers seen.
**
**   local ring = require "ring"
**   local r = ring.new(3)
**   for x = 1, 5 do r:push(x) end
**   print(#r, r:mean(), r:median(), r:values())   --> 3  4  4  3  4  5
**
** The ring keeps a std::vector inside a full userdata, built with placement
** new and destroyed by the metatable's __gc. Two rules keep C++ and the
** API apart: errors in the API are long jumps that skip destructors, so no
** frame that calls the API holds a C++ object with a destructor; and no C++
** exception may cross into the core, so every call that can throw is
** caught in the frame that makes it, and the error is raised afterwards.
*/
#include <algorithm>
#include <new>
#include <numeric>
#include <vector>

#include "kivapi.h"
#include "kivaux.h"

namespace {

constexpr const char RING[] = "ring";

struct Ring {
  std::vector<double> items; /* oldest at 'start' once full */
  size_t capacity;
  size_t start;
};

Ring *checkring(kiv_State *L, int i) { return static_cast<Ring *>(kivL_checkudata(L, i, RING)); }

/* the i-th oldest value, 0-based */
double at(const Ring *r, size_t i) { return r->items[(r->start + i) % r->items.size()]; }

int ring_new(kiv_State *L) {
  kiv_Integer n = kivL_checkinteger(L, 1);
  kivL_argcheck(L, n >= 1, 1, "capacity must be positive");
  void *block = kiv_newuserdata(L, sizeof(Ring));
  /* constructing an empty vector does not allocate and cannot throw */
  new (block) Ring{std::vector<double>(), static_cast<size_t>(n), 0};
  kivL_setmetatable(L, RING);
  return 1;
}

/* Leaves an empty ring behind, so a script that calls __gc by hand cannot
   reach freed memory. */
int ring_gc(kiv_State *L) {
  Ring *r = checkring(L, 1);
  size_t capacity = r->capacity;
  r->~Ring();
  new (r) Ring{std::vector<double>(), capacity, 0};
  return 0;
}

/* Returns false when memory ran out. */
bool push(Ring *r, double x) noexcept {
  if (r->items.size() < r->capacity) {
    try {
      r->items.push_back(x);
    } catch (const std::bad_alloc &) {
      return false;
    }
  } else {
    r->items[r->start] = x;
    r->start = (r->start + 1) % r->capacity;
  }
  return true;
}

int ring_push(kiv_State *L) {
  Ring *r = checkring(L, 1);
  double x = kivL_checknumber(L, 2);
  if (!push(r, x)) return kivL_error(L, "not enough memory");
  kiv_settop(L, 1);
  return 1; /* the ring, so pushes chain */
}

int ring_len(kiv_State *L) {
  kiv_pushinteger(L, static_cast<kiv_Integer>(checkring(L, 1)->items.size()));
  return 1;
}

int ring_mean(kiv_State *L) {
  const Ring *r = checkring(L, 1);
  if (r->items.empty()) return 0;
  double sum = std::accumulate(r->items.begin(), r->items.end(), 0.0);
  kiv_pushnumber(L, sum / static_cast<double>(r->items.size()));
  return 1;
}

/* The median of a non-empty ring in *out; false when memory ran out. The
   scratch copy lives and dies inside this frame, which calls no API. */
bool median(const Ring *r, double *out) noexcept {
  try {
    std::vector<double> v(r->items);
    size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
    double m = v[mid];
    if (v.size() % 2 == 0) m = (m + *std::max_element(v.begin(), v.begin() + mid)) / 2;
    *out = m;
    return true;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

int ring_median(kiv_State *L) {
  const Ring *r = checkring(L, 1);
  if (r->items.empty()) return 0;
  double m;
  if (!median(r, &m)) return kivL_error(L, "not enough memory");
  kiv_pushnumber(L, m);
  return 1;
}

/* all values, oldest first */
int ring_values(kiv_State *L) {
  const Ring *r = checkring(L, 1);
  int n = static_cast<int>(r->items.size());
  kivL_checkstack(L, n, "too many values");
  for (int i = 0; i < n; i++) kiv_pushnumber(L, at(r, static_cast<size_t>(i)));
  return n;
}

constexpr kivL_Reg meta[] = {{"__gc", ring_gc}, {"__len", ring_len}, {nullptr, nullptr}};

constexpr kivL_Reg methods[] = {{"push", ring_push},
                                {"mean", ring_mean},
                                {"median", ring_median},
                                {"values", ring_values},
                                {nullptr, nullptr}};

constexpr kivL_Reg funcs[] = {{"new", ring_new}, {nullptr, nullptr}};

}  // namespace

extern "C" int kivopen_ring(kiv_State *L) {
  kivL_checkversion(L);
  if (kivL_newmetatable(L, RING)) {
    kivL_setfuncs(L, meta, 0);
    kivL_newlib(L, methods);
    kiv_setfield(L, -2, "__index");
  }
  kiv_pop(L, 1);
  kivL_newlib(L, funcs);
  return 1;
}
