/*
** mem.h - the one door to the host's allocator. Every block is allocated,
** resized and freed through kivM_realloc_ (or its two ends, kivM_malloc_
** and kivM_free_) with its exact old size, so the
** collector's byte accounting covers all memory. Growing can raise the
** memory error; shrinking never fails (a block that cannot shrink is kept).
*/
#ifndef KIV_MEM_H
#define KIV_MEM_H

#include "object.h"
#include "state.h"

void *kivM_realloc_(kiv_State *L, void *block, size_t oldsize, size_t size);
/* a new block after the allocator failed to give one */
void *kivM_mallocretry_(kiv_State *L, size_t size, int kind);

/* The two ends of kivM_realloc_ alone, inline (every object is made and
   freed through them): a new block of 'size' bytes (size > 0; 'kind' is
   passed as the old size) and freeing a block. */
static inline void *kivM_malloc_(kiv_State *L, size_t nsize, int kind) {
  GlobalState *g = G(L);
  void *newblock = g->alloc_fn(g->alloc_ud, nullptr, static_cast<size_t>(kind), nsize);
  if (newblock == nullptr) return kivM_mallocretry_(L, nsize, kind);
  g->gc_debt = static_cast<kiv_mem>(static_cast<kiv_umem>(g->gc_debt) + nsize);
  return newblock;
}

/* freeing cannot fail */
static inline void kivM_free_(kiv_State *L, void *block, size_t osize) {
  GlobalState *g = G(L);
  g->alloc_fn(g->alloc_ud, block, osize, 0);
  if (block != nullptr) g->gc_debt = static_cast<kiv_mem>(static_cast<kiv_umem>(g->gc_debt) - osize);
}
[[noreturn]] void kivM_toobig(kiv_State *L);
void *kivM_growaux_(kiv_State *L, void *block, int *size, size_t size_elem, int limit,
                    const char *what);

static inline void *kivM_malloc(kiv_State *L, size_t s) { return kivM_realloc_(L, nullptr, 0, s); }
static inline void kivM_freemem(kiv_State *L, void *b, size_t s) { kivM_free_(L, b, s); }

/* a new block for a collectable object: the old size carries its type code */
static inline void *kivM_newobject(kiv_State *L, int tag, size_t s) {
  return kivM_malloc_(L, s, tag & 0x0F);
}

template <typename T>
static inline void kivM_free(kiv_State *L, T *b) {
  kivM_free_(L, b, sizeof(T));
}

template <typename T>
static inline T *kivM_reallocvector(kiv_State *L, T *v, size_t oldn, size_t n) {
  if (n + 1 > MAX_SIZE / sizeof(T)) kivM_toobig(L);
  return static_cast<T *>(kivM_realloc_(L, v, oldn * sizeof(T), n * sizeof(T)));
}

template <typename T>
static inline T *kivM_newvector(kiv_State *L, size_t n) {
  return kivM_reallocvector<T>(L, nullptr, 0, n);
}

template <typename T>
static inline void kivM_freearray(kiv_State *L, T *b, size_t n) {
  kivM_free_(L, b, n * sizeof(T));
}

/* grows 'v' (of 'size' elements) when element 'nelems' does not fit */
template <typename T>
static inline void kivM_growvector(kiv_State *L, T *&v, int nelems, int &size, int limit,
                                   const char *what) {
  if (nelems + 1 > size)
    v = static_cast<T *>(kivM_growaux_(L, v, &size, sizeof(T), limit, what));
}

#endif
