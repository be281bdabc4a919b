/*
** zio.cpp - input streams over a host reader, and growable byte buffers.
**
** A stream keeps only a pointer into the reader's current block, which the
** reader guarantees until its next call. Buffers grow through the memory
** interface, so a failed growth raises the memory error and leaves the old
** storage and contents in place.
*/
#include <string.h>

#include "zio.h"

#include "mem.h"
#include "state.h"

constexpr size_t KIV_MINBUFFER = 32;

int kivZ_fill(InputStream *z) {
  size_t size;
  const char *buff = z->reader(z->state, z->data, &size);
  if (buff == nullptr || size == 0) return EOZ;
  z->n = size - 1; /* the byte returned now is consumed */
  z->p = buff;
  return static_cast<unsigned char>(*(z->p++));
}

void kivZ_init(kiv_State *L, InputStream *z, kiv_Reader reader, void *data) {
  z->state = L;
  z->reader = reader;
  z->data = data;
  z->n = 0;
  z->p = nullptr;
}

size_t kivZ_read(InputStream *z, void *b, size_t n) {
  char *dst = static_cast<char *>(b);
  while (n) {
    if (z->n == 0) {
      if (kivZ_fill(z) == EOZ) return n; /* bytes still missing */
      z->n++; /* kivZ_fill consumed the first byte: give it back */
      z->p--;
    }
    size_t m = (n <= z->n) ? n : z->n;
    memcpy(dst, z->p, m);
    z->n -= m;
    z->p += m;
    dst += m;
    n -= m;
  }
  return 0;
}

void kivZ_resizebuffer(kiv_State *L, GrowBuffer *buff, size_t size) {
  buff->buffer = kivM_reallocvector<char>(L, buff->buffer, buff->size, size);
  buff->size = size;
}

char *kivZ_openspace(kiv_State *L, GrowBuffer *buff, size_t n) {
  if (n > buff->size) {
    if (n < KIV_MINBUFFER) n = KIV_MINBUFFER;
    kivZ_resizebuffer(L, buff, n);
  }
  return buff->buffer;
}
