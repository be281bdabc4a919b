/*
** zio.h - buffered input streams over a reader callback, and the growable
** byte buffer used for token text, chunk strings and concatenation.
** Readers cannot report errors: they hand out data or end the chunk.
*/
#ifndef KIV_ZIO_H
#define KIV_ZIO_H

#include "object.h"

constexpr int EOZ = -1; /* end of stream */

struct InputStream {
  size_t n;          /* bytes still unread in the current block */
  const char *p;     /* next byte */
  kiv_Reader reader; /* reader function */
  void *data;        /* its opaque argument */
  kiv_State *state;  /* thread passed to the reader */
};

struct GrowBuffer {
  char *buffer;
  size_t n;
  size_t size;
};

int kivZ_fill(InputStream *z);

static inline int zgetc(InputStream *z) {
  if (z->n > 0) {
    z->n--;
    return static_cast<unsigned char>(*z->p++);
  }
  return kivZ_fill(z);
}

void kivZ_init(kiv_State *L, InputStream *z, kiv_Reader reader, void *data);
size_t kivZ_read(InputStream *z, void *b, size_t n); /* bytes missing */
char *kivZ_openspace(kiv_State *L, GrowBuffer *buff, size_t n);

static inline void kivZ_initbuffer(GrowBuffer *buff) {
  buff->buffer = nullptr;
  buff->n = 0;
  buff->size = 0;
}
static inline char *kivZ_buffer(GrowBuffer *buff) { return buff->buffer; }
static inline size_t kivZ_sizebuffer(const GrowBuffer *buff) { return buff->size; }
static inline size_t kivZ_bufflen(const GrowBuffer *buff) { return buff->n; }
static inline void kivZ_buffremove(GrowBuffer *buff, size_t i) { buff->n -= i; }
static inline void kivZ_resetbuffer(GrowBuffer *buff) { buff->n = 0; }
/* reallocates the storage to exactly 'size' bytes (0 frees it) */
void kivZ_resizebuffer(kiv_State *L, GrowBuffer *buff, size_t size);
static inline void kivZ_freebuffer(kiv_State *L, GrowBuffer *buff) {
  kivZ_resizebuffer(L, buff, 0);
}

#endif
