/*
** kctype.h - the core's own character classes, independent of the locale.
** The table is indexed by character + 1 so that the end-of-stream marker -1
** (entry 0) can be classified too: it belongs to no class.
*/
#ifndef KIV_KCTYPE_H
#define KIV_KCTYPE_H

constexpr int ALPHA_BIT = 0;  /* 'A'-'Z', 'a'-'z', '_' */
constexpr int DIGIT_BIT = 1;  /* '0'-'9' */
constexpr int PRINT_BIT = 2;  /* 32 to 126 */
constexpr int SPACE_BIT = 3;  /* 9 to 13 and 32 */
constexpr int XDIGIT_BIT = 4; /* '0'-'9', 'A'-'F', 'a'-'f' */

extern const unsigned char kivi_ctype_[257];

/* 'c' is a byte value 0..255 or -1 */
static inline bool kivi_testprop(int c, int mask) { return (kivi_ctype_[c + 1] & mask) != 0; }
static inline bool kivi_isalpha(int c) { return kivi_testprop(c, 1 << ALPHA_BIT); }
static inline bool kivi_isdigit(int c) { return kivi_testprop(c, 1 << DIGIT_BIT); }
static inline bool kivi_isalnum(int c) {
  return kivi_testprop(c, (1 << ALPHA_BIT) | (1 << DIGIT_BIT));
}
static inline bool kivi_isprint(int c) { return kivi_testprop(c, 1 << PRINT_BIT); }
static inline bool kivi_isspace(int c) { return kivi_testprop(c, 1 << SPACE_BIT); }
static inline bool kivi_isxdigit(int c) { return kivi_testprop(c, 1 << XDIGIT_BIT); }
/* only meaningful for letters */
static inline int kivi_tolower(int c) { return c | ('A' ^ 'a'); }

#endif
