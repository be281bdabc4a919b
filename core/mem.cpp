/*
** mem.cpp - the one door to the host's allocator, with the byte accounting
** the collector paces itself by.
**
** Invariant: total_bytes + gc_debt is the sum of the sizes the core has
** passed to the allocator for its live blocks (the state block included).
** Growing may fail: then one emergency collection and one retry run when the
** collector is on, and otherwise the memory error is thrown. Shrinking never
** fails from the core's point of view: when the allocator cannot shrink a
** block, the old block is kept and nothing is added to the debt, so the
** accounting keeps mirroring the sizes handed to the allocator (the caller
** records the smaller size, and will pass it as the old size later).
*/
#include "mem.h"

#include "debug.h"
#include "do.h"
#include "gc.h"
#include "state.h"

[[noreturn]] void kivM_toobig(kiv_State *L) {
  kivG_runerror(L, "memory allocation error: block too big");
}

void *kivM_growaux_(kiv_State *L, void *block, int *size, size_t size_elem, int limit,
                    const char *what) {
  int newsize;
  if (*size >= limit / 2) { /* cannot double it? */
    if (*size >= limit) kivG_runerror(L, "too many %s (limit is %d)", what, limit);
    newsize = limit; /* still have at least one free place */
  } else {
    newsize = (*size) * 2;
    if (newsize < MIN_SIZE_ARRAY) newsize = MIN_SIZE_ARRAY;
  }
  if (static_cast<size_t>(newsize) + 1 > MAX_SIZE / size_elem) kivM_toobig(L);
  void *newblock = kivM_realloc_(L, block, static_cast<size_t>(*size) * size_elem,
                                 static_cast<size_t>(newsize) * size_elem);
  *size = newsize; /* only after success */
  return newblock;
}

/* After a failed allocation that grows: one emergency collection and one
   retry, then the memory error. */
[[gnu::noinline]] static void *retryalloc(kiv_State *L, void *block, size_t osize, size_t nsize) {
  GlobalState *g = G(L);
  void *newblock = nullptr;
  /* The collector must not re-enter itself: it turns gc_running off while
     it runs code that allocates (finalizers). */
  if (g->gc_running) {
    kivC_fullgc(L, 1);
    newblock = g->alloc_fn(g->alloc_ud, block, osize, nsize);
  }
  if (newblock == nullptr) kivD_throw(L, KIV_ERR_MEM);
  size_t realosize = (block != nullptr) ? osize : 0;
  g->gc_debt = static_cast<kiv_mem>(static_cast<kiv_umem>(g->gc_debt) + nsize - realosize);
  return newblock;
}

void *kivM_realloc_(kiv_State *L, void *block, size_t osize, size_t nsize) {
  GlobalState *g = G(L);
  size_t realosize = (block != nullptr) ? osize : 0; /* osize of a new block is its kind */
  void *newblock = g->alloc_fn(g->alloc_ud, block, osize, nsize);
  if (newblock == nullptr && nsize > 0) {
    if (nsize <= realosize) return block; /* could not shrink: keep the larger block */
    return retryalloc(L, block, osize, nsize);
  }
  kiv_assert((nsize == 0) == (newblock == nullptr));
  g->gc_debt = static_cast<kiv_mem>(static_cast<kiv_umem>(g->gc_debt) + nsize - realosize);
  return newblock;
}

void *kivM_mallocretry_(kiv_State *L, size_t nsize, int kind) {
  return retryalloc(L, nullptr, static_cast<size_t>(kind), nsize);
}
