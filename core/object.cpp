/*
** object.cpp - small routines on values shared by the whole core: text to
** number, arithmetic on two numbers, the floating-byte size encoding, the
** ceiling log2, formatted messages pushed on the stack and chunk names for
** messages.
**
** Nothing here keeps state. Number conversion and arithmetic never allocate;
** kivO_pushvfstring builds its pieces on the stack and joins them with one
** concatenation, so it needs stack room (checked) and may raise errors.
*/
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "object.h"

#include "kctype.h"
#include "debug.h"
#include "do.h"
#include "state.h"
#include "kstring.h"
#include "vm.h"

const Value kivO_nilobject_ = {{nullptr}, TAG_NIL};

#if defined(KIV_DEBUG_CHECKS)
void kivO_assertfail(const char *what, const char *file, int line) {
  fprintf(stderr, "%s:%d: internal check failed: %s\n", file, line, what);
  fflush(stderr);
  abort();
}
#endif

/* the number syntax uses the lexer's locale-independent classes */
static inline bool is_space_ch(int c) { return kivi_isspace(c); }
static inline bool is_digit_ch(int c) { return kivi_isdigit(c); }
static inline bool is_xdigit_ch(int c) { return kivi_isxdigit(c); }

/* -------------------------------------------------------------- numbers */

kiv_Number kiv_nummod(kiv_Number a, kiv_Number b) { return a - floor(a / b) * b; }
kiv_Number kiv_numpow(kiv_Number a, kiv_Number b) { return pow(a, b); }

kiv_Number kivO_arith(int op, kiv_Number v1, kiv_Number v2) {
  switch (op) {
    case KIV_OP_ADD: return v1 + v2;
    case KIV_OP_SUB: return v1 - v2;
    case KIV_OP_MUL: return v1 * v2;
    case KIV_OP_DIV: return v1 / v2;
    case KIV_OP_MOD: return kiv_nummod(v1, v2);
    case KIV_OP_POW: return kiv_numpow(v1, v2);
    case KIV_OP_UNM: return -v1;
    default: return 0;
  }
}

/* Encodes x as eeeeexxx, meaning (1xxx) * 2^(eeeee - 1), rounding up. */
int kivO_int2fb(unsigned int x) {
  int e = 0;
  if (x < 8) return static_cast<int>(x);
  while (x >= 0x10) {
    x = (x >> 1) + (x & 1); /* halve rounding up, without overflow at UINT_MAX */
    e++;
  }
  return ((e + 1) << 3) | (static_cast<int>(x) - 8);
}

/* number of significant bits of each byte value */
static const kiv_byte log_2[256] = {
    0, 1, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
    5, 5, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,
    6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    7, 7, 7, 7, 7, 7, 7, 7, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};

int kivO_ceillog2(unsigned int x) {
  int l = 0;
  x--;
  while (x >= 256) {
    l += 8;
    x >>= 8;
  }
  return l + log_2[x];
}

int kivO_hexavalue(int c) {
  if (is_digit_ch(c)) return c - '0';
  return kivi_tolower(c) - 'a' + 10;
}

static int isneg(const char **s) {
  if (**s == '-') {
    (*s)++;
    return 1;
  }
  if (**s == '+') (*s)++;
  return 0;
}

/* Counters saturate here: beyond it ldexp gives 0 or infinity anyway, and
   the sum of fraction shift and exponent still fits in an int. */
constexpr int MAX_HEX_EXP = INT_MAX / 2;

kiv_Number kiv_strx2number(const char *s, char **endptr) {
  kiv_Number r = 0.0;
  int e = 0;      /* binary exponent from fraction digits, then the total */
  bool any = false;
  *endptr = const_cast<char *>(s); /* nothing valid yet */
  while (is_space_ch(static_cast<unsigned char>(*s))) s++;
  int neg = isneg(&s);
  if (!(s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))) return 0.0;
  for (s += 2; is_xdigit_ch(static_cast<unsigned char>(*s)); s++) {
    r = r * 16.0 + kivO_hexavalue(static_cast<unsigned char>(*s));
    any = true;
  }
  if (*s == '.') {
    for (s++; is_xdigit_ch(static_cast<unsigned char>(*s)); s++) {
      r = r * 16.0 + kivO_hexavalue(static_cast<unsigned char>(*s));
      if (e > -MAX_HEX_EXP) e -= 4;
      any = true;
    }
  }
  if (!any) return 0.0;
  *endptr = const_cast<char *>(s);
  if (*s == 'p' || *s == 'P') {
    int exp1 = 0;
    s++;
    int neg1 = isneg(&s);
    if (is_digit_ch(static_cast<unsigned char>(*s))) {
      while (is_digit_ch(static_cast<unsigned char>(*s))) {
        int d = *s++ - '0';
        exp1 = (exp1 <= (MAX_HEX_EXP - 9) / 10) ? exp1 * 10 + d : MAX_HEX_EXP;
      }
      e += neg1 ? -exp1 : exp1;
      *endptr = const_cast<char *>(s);
    }
  }
  if (neg) r = -r;
  return ldexp(r, e);
}

int kivO_str2d(const char *s, size_t len, kiv_Number *result) {
  char *endptr;
  if (strpbrk(s, "nN")) return 0; /* rejects 'inf' and 'nan' */
  if (strpbrk(s, "xX"))
    *result = kiv_strx2number(s, &endptr);
  else
    *result = strtod(s, &endptr);
  if (endptr == s) return 0;
  while (is_space_ch(static_cast<unsigned char>(*endptr))) endptr++;
  return endptr == s + len; /* trailing garbage or an embedded NUL fails */
}

/* ------------------------------------------------------ formatted text */

static void pushstr(kiv_State *L, const char *str, size_t l) {
  set_string(L->top, kivS_newlstr(L, str, l));
  L->top++;
}

const char *kivO_pushvfstring(kiv_State *L, const char *fmt, va_list argp) {
  int n = 0;
  for (;;) {
    const char *e = strchr(fmt, '%');
    if (e == nullptr) break;
    kivD_checkstack(L, 2); /* the text before '%' and the item */
    pushstr(L, fmt, static_cast<size_t>(e - fmt));
    switch (e[1]) {
      case 's': {
        const char *s = va_arg(argp, char *);
        if (s == nullptr) s = "(null)";
        pushstr(L, s, strlen(s));
        break;
      }
      case 'c': {
        char buff = static_cast<char>(va_arg(argp, int));
        pushstr(L, &buff, 1);
        break;
      }
      case 'd':
        set_number(L->top, static_cast<kiv_Number>(va_arg(argp, int)));
        L->top++;
        break;
      case 'f':
        set_number(L->top, static_cast<kiv_Number>(va_arg(argp, double)));
        L->top++;
        break;
      case 'p': {
        char buff[4 * sizeof(void *) + 8];
        int l = snprintf(buff, sizeof(buff), "%p", va_arg(argp, void *));
        pushstr(L, buff, static_cast<size_t>(l));
        break;
      }
      case '%':
        pushstr(L, "%", 1);
        break;
      default:
        kivG_runerror(L, "invalid option '%%%c' to 'kiv_pushfstring'", e[1]);
    }
    n += 2;
    fmt = e + 2;
  }
  kivD_checkstack(L, 1);
  pushstr(L, fmt, strlen(fmt));
  if (n > 0) kivV_concat(L, n + 1);
  return svalue(L->top - 1);
}

const char *kivO_pushfstring(kiv_State *L, const char *fmt, ...) {
  va_list argp;
  va_start(argp, fmt);
  const char *msg = kivO_pushvfstring(L, fmt, argp);
  va_end(argp);
  return msg;
}

/* ---------------------------------------------------------- chunk names */

static const char RETS[] = "...";
static const char PRE[] = "[string \"";
static const char POS[] = "\"]";

static inline size_t lit_len(size_t n) { return n - 1; }

static char *addstr(char *out, const char *s, size_t l) {
  memcpy(out, s, l);
  return out + l;
}

/* bufflen is always KIV_IDSIZE in this system (large enough for the
   "[string \"...\"]" frame). */
void kivO_chunkid(char *out, const char *source, size_t bufflen) {
  size_t l = strlen(source);
  if (*source == '=') { /* literal description */
    if (l <= bufflen) {
      memcpy(out, source + 1, l); /* the rest and its NUL */
    } else {
      out = addstr(out, source + 1, bufflen - 1);
      *out = '\0';
    }
  } else if (*source == '@') { /* file name: keep its end */
    if (l <= bufflen) {
      memcpy(out, source + 1, l);
    } else {
      out = addstr(out, RETS, lit_len(sizeof(RETS)));
      bufflen -= lit_len(sizeof(RETS));
      memcpy(out, source + 1 + l - bufflen, bufflen); /* last chars and NUL */
    }
  } else { /* source text: [string "first line..."] */
    const char *nl = strchr(source, '\n');
    out = addstr(out, PRE, lit_len(sizeof(PRE)));
    bufflen -= lit_len(sizeof(PRE)) + lit_len(sizeof(RETS)) + lit_len(sizeof(POS)) + 1;
    if (l < bufflen && nl == nullptr) {
      out = addstr(out, source, l);
    } else {
      if (nl != nullptr) l = static_cast<size_t>(nl - source);
      if (l > bufflen) l = bufflen;
      out = addstr(out, source, l);
      out = addstr(out, RETS, lit_len(sizeof(RETS)));
    }
    memcpy(out, POS, sizeof(POS));
  }
}

/* Integers below 1e14 in magnitude are exactly what "%.14g" prints as plain
   digits, and they are most of the numbers ever turned into text: write
   them directly instead of through the platform's float formatting. */
int kivO_num2str(char *s, kiv_Number n) {
  if (n > -1e14 && n < 1e14 && n == static_cast<kiv_Number>(static_cast<int64_t>(n)) &&
      !(n == 0 && signbit(n))) {
    /* two digits at a time, from the end */
    static const char pairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    int64_t v = static_cast<int64_t>(n);
    uint64_t u = v < 0 ? static_cast<uint64_t>(-v) : static_cast<uint64_t>(v);
    char buf[24];
    char *end = buf + sizeof(buf);
    char *p = end;
    while (u >= 100) {
      unsigned r = static_cast<unsigned>(u % 100);
      u /= 100;
      p -= 2;
      memcpy(p, pairs + 2 * r, 2);
    }
    if (u >= 10) {
      p -= 2;
      memcpy(p, pairs + 2 * u, 2);
    } else {
      *--p = static_cast<char>('0' + u);
    }
    if (v < 0) *--p = '-';
    int l = static_cast<int>(end - p);
    memcpy(s, p, static_cast<size_t>(l));
    s[l] = '\0';
    return l;
  }
  return snprintf(s, KIV_MAXNUMBER2STR, KIV_NUMBER_FMT, n);
}
