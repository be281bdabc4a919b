/*
** kstring.h - interned short strings, long strings and userdata.
** Short strings (at most MAX_SHORT_LEN bytes) exist once per content and are
** compared by address; long strings are compared by content. Included only
** with quotes from inside the project, never as the system <string.h>.
*/
#ifndef KIV_KSTRING_H
#define KIV_KSTRING_H

#include "gc.h"
#include "object.h"
#include "state.h"

static inline size_t sizestring(size_t l) { return sizeof(StringObj) + (l + 1); }
static inline size_t sizeudata(size_t l) { return sizeof(Udata) + l; }

/* reserved words carry their index + 1 in 'extra' */
static inline bool is_reserved(const StringObj *s) {
  return s->tag == TAG_SHORT_STRING && s->extra > 0;
}

/* equality of two short strings is identity */
static inline bool eqshrstr(const StringObj *a, const StringObj *b) { return a == b; }

unsigned int kivS_hash(const char *str, size_t l, unsigned int seed);
int kivS_eqlngstr(StringObj *a, StringObj *b);
int kivS_eqstr(StringObj *a, StringObj *b);
void kivS_resize(kiv_State *L, int newsize);
Udata *kivS_newudata(kiv_State *L, size_t s, Table *e);
StringObj *kivS_newlstr(kiv_State *L, const char *str, size_t l);
StringObj *kivS_new(kiv_State *L, const char *str);

/* for string literals */
template <size_t N>
static inline StringObj *kivS_newliteral(kiv_State *L, const char (&s)[N]) {
  return kivS_newlstr(L, s, N - 1);
}

#endif
