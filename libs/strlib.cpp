/*
** strlib.cpp - the string library: byte-string functions, format, the
** pattern matcher behind find/match/gmatch/gsub, and the metatable that gives
** every string value these functions as methods.
**
** Strings carry an explicit length and may hold zero bytes; every string the
** core hands out is also followed by a terminating zero, which the matcher
** relies on to peek one byte past the end of a pattern or subject without a
** bounds test. The matcher recurses; its depth allowance (MAX_MATCH_DEPTH) is
** the only thing keeping hostile patterns off the host stack, so any new
** recursive path must go through 'match'.
*/
#include <ctype.h>
#include <limits.h>
#include <locale.h>
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#if defined(__unix__) || defined(__APPLE__)
#include <langinfo.h>
#endif

#include "kivapi.h"
#include "kivaux.h"
#include "kivlibs.h"
#include "strlib.h"

static inline unsigned char uchar(char c) { return (unsigned char)c; }

/* The largest result 'rep' builds. Far below what a size can express: a
** result this large is almost surely a runaway script, and failing with a
** message beats handing the allocator a request that may take the process
** down. */
static constexpr size_t MAX_REP_RESULT = (size_t)INT_MAX;
static constexpr size_t MAX_SIZE_REP = 0x7fffffffffffffffULL; /* 2^63 - 1 */

/* Translate a relative string position: negative means back from the end. */
static size_t posrelat(kiv_Integer pos, size_t len) {
  if (pos >= 0) return (size_t)pos;
  size_t back = (size_t)0 - (size_t)pos;
  if (back > len) return 0;
  return len - back + 1;
}

static int str_len(kiv_State *L) {
  size_t l;
  kivL_checklstring(L, 1, &l);
  kiv_pushinteger(L, (kiv_Integer)l);
  return 1;
}

static int str_sub(kiv_State *L) {
  size_t l;
  const char *s = kivL_checklstring(L, 1, &l);
  size_t start = posrelat(kivL_checkinteger(L, 2), l);
  size_t end = posrelat(kivL_optinteger(L, 3, -1), l);
  if (start < 1) start = 1;
  if (end > l) end = l;
  if (start <= end)
    kiv_pushlstring(L, s + start - 1, end - start + 1);
  else
    kiv_pushliteral(L, "");
  return 1;
}

static int str_reverse(kiv_State *L) {
  size_t l;
  kivL_Buffer b;
  const char *s = kivL_checklstring(L, 1, &l);
  char *p = kivL_buffinitsize(L, &b, l);
  for (size_t i = 0; i < l; i++) p[i] = s[l - i - 1];
  kivL_pushresultsize(&b, l);
  return 1;
}

static int str_lower(kiv_State *L) {
  size_t l;
  kivL_Buffer b;
  const char *s = kivL_checklstring(L, 1, &l);
  char *p = kivL_buffinitsize(L, &b, l);
  for (size_t i = 0; i < l; i++) p[i] = (char)tolower(uchar(s[i]));
  kivL_pushresultsize(&b, l);
  return 1;
}

static int str_upper(kiv_State *L) {
  size_t l;
  kivL_Buffer b;
  const char *s = kivL_checklstring(L, 1, &l);
  char *p = kivL_buffinitsize(L, &b, l);
  for (size_t i = 0; i < l; i++) p[i] = (char)toupper(uchar(s[i]));
  kivL_pushresultsize(&b, l);
  return 1;
}

static int str_rep(kiv_State *L) {
  size_t l, lsep;
  const char *s = kivL_checklstring(L, 1, &l);
  int n = (int)kivL_checkinteger(L, 2);
  const char *sep = kivL_optlstring(L, 3, "", &lsep);
  if (n <= 0) {
    kiv_pushliteral(L, "");
    return 1;
  }
  size_t un = (size_t)n;
  if (l + lsep < l || l + lsep >= MAX_SIZE_REP / un)
    return kivL_error(L, "resulting string too large");
  size_t totallen = un * l + (un - 1) * lsep;
  if (totallen > MAX_REP_RESULT) return kivL_error(L, "resulting string too large");
  kivL_Buffer b;
  char *p = kivL_buffinitsize(L, &b, totallen);
  /* the result is the period s..sep repeated and cut after the last s: write
  ** one period, then double the written part, so the copies are few and long */
  if (totallen > 0) {
    size_t first = (totallen < l + lsep) ? l : l + lsep;
    memcpy(p, s, l);
    if (first > l) memcpy(p + l, sep, lsep);
    size_t done = first;
    while (done < totallen) {
      size_t chunk = (done < totallen - done) ? done : totallen - done;
      memcpy(p + done, p, chunk);
      done += chunk;
    }
  }
  kivL_pushresultsize(&b, totallen);
  return 1;
}

static int str_byte(kiv_State *L) {
  size_t l;
  const char *s = kivL_checklstring(L, 1, &l);
  size_t posi = posrelat(kivL_optinteger(L, 2, 1), l);
  /* the default end is the start before clamping */
  size_t pose = posrelat(kivL_optinteger(L, 3, (kiv_Integer)posi), l);
  if (posi < 1) posi = 1;
  if (pose > l) pose = l;
  if (posi > pose) return 0;
  int n = (int)(pose - posi + 1);
  if (n <= 0 || posi + (size_t)n <= pose) return kivL_error(L, "string slice too long");
  kivL_checkstack(L, n, "string slice too long");
  for (int i = 0; i < n; i++) kiv_pushinteger(L, uchar(s[posi + i - 1]));
  return n;
}

static int str_char(kiv_State *L) {
  int n = kiv_gettop(L);
  kivL_Buffer b;
  char *p = kivL_buffinitsize(L, &b, (size_t)n);
  for (int i = 1; i <= n; i++) {
    int c = (int)kivL_checkinteger(L, i);
    kivL_argcheck(L, uchar((char)c) == c, i, "value out of range");
    p[i - 1] = (char)uchar((char)c);
  }
  kivL_pushresultsize(&b, (size_t)n);
  return 1;
}

static int writer(kiv_State *L, const void *p, size_t sz, void *ud) {
  (void)L;
  kivL_addlstring((kivL_Buffer *)ud, (const char *)p, sz);
  return 0;
}

static int str_dump(kiv_State *L) {
  kivL_Buffer b;
  kivL_checktype(L, 1, KIV_TYPE_FUNCTION);
  kiv_settop(L, 1);
  kivL_buffinit(L, &b);
  if (kiv_dump(L, writer, &b) != 0) return kivL_error(L, "unable to dump given function");
  kivL_pushresult(&b);
  return 1;
}

/*
** {======================================================
** Pattern matching
** =======================================================
*/

static constexpr int KIV_MAX_CAPTURES = 32;
static constexpr int MAX_MATCH_DEPTH = 200;
static constexpr ptrdiff_t CAPTURE_UNFINISHED = -1;
static constexpr ptrdiff_t CAPTURE_POSITION = -2;
static constexpr char L_ESC = '%';
static const char SPECIALS[] = "^$*+?.([%-";

struct PatternMatchState {
  int match_depth;
  int steps; /* matching steps not yet counted as instructions */
  const char *src_init;
  const char *src_end;
  const char *pattern_end;
  kiv_State *L;
  int level;
  struct {
    const char *init;
    ptrdiff_t len;
  } capture[KIV_MAX_CAPTURES];
};

static const char *match(PatternMatchState *ms, const char *s, const char *p);

static int check_capture(PatternMatchState *ms, int l) {
  l -= '1';
  if (l < 0 || l >= ms->level || ms->capture[l].len == CAPTURE_UNFINISHED)
    return kivL_error(ms->L, "invalid capture index %%%d", l + 1);
  return l;
}

static int capture_to_close(PatternMatchState *ms) {
  int level = ms->level;
  for (level--; level >= 0; level--)
    if (ms->capture[level].len == CAPTURE_UNFINISHED) return level;
  return kivL_error(ms->L, "invalid pattern capture");
}

static const char *classend(PatternMatchState *ms, const char *p) {
  switch (*p++) {
    case L_ESC:
      if (p == ms->pattern_end) kivL_error(ms->L, "malformed pattern (ends with '%%')");
      return p + 1;
    case '[':
      if (*p == '^') p++;
      do { /* look for a ']'; the first set byte never closes the set */
        if (p == ms->pattern_end) kivL_error(ms->L, "malformed pattern (missing ']')");
        if (*(p++) == L_ESC && p < ms->pattern_end) p++;
      } while (*p != ']');
      return p + 1;
    default:
      return p;
  }
}

static int match_class(int c, int cl) {
  int res;
  switch (tolower(cl)) {
    case 'a': res = isalpha(c); break;
    case 'c': res = iscntrl(c); break;
    case 'd': res = isdigit(c); break;
    case 'g': res = isgraph(c); break;
    case 'l': res = islower(c); break;
    case 'p': res = ispunct(c); break;
    case 's': res = isspace(c); break;
    case 'u': res = isupper(c); break;
    case 'w': res = isalnum(c); break;
    case 'x': res = isxdigit(c); break;
    case 'z': res = (c == 0); break;
    default: return (cl == c);
  }
  if (!islower(cl)) res = !res;
  return res;
}

/* p points at the '[' of the set, ec at its closing ']' */
static int matchbracketclass(int c, const char *p, const char *ec) {
  int sig = 1;
  if (*(p + 1) == '^') {
    sig = 0;
    p++;
  }
  while (++p < ec) {
    if (*p == L_ESC) {
      p++;
      if (match_class(c, uchar(*p))) return sig;
    } else if (*(p + 1) == '-' && p + 2 < ec) {
      p += 2;
      if (uchar(*(p - 2)) <= c && c <= uchar(*p)) return sig;
    } else if (uchar(*p) == c) {
      return sig;
    }
  }
  return !sig;
}

static int singlematch(PatternMatchState *ms, const char *s, const char *p, const char *ep) {
  if (s >= ms->src_end) return 0;
  int c = uchar(*s);
  switch (*p) {
    case '.': return 1;
    case L_ESC: return match_class(c, uchar(*(p + 1)));
    case '[': return matchbracketclass(c, p, ep - 1);
    default: return (uchar(*p) == c);
  }
}

static const char *matchbalance(PatternMatchState *ms, const char *s, const char *p) {
  if (p >= ms->pattern_end - 1)
    kivL_error(ms->L, "malformed pattern (missing arguments to '%%b')");
  if (s >= ms->src_end || *s != *p) return NULL;
  int b = *p;
  int e = *(p + 1);
  int cont = 1;
  while (++s < ms->src_end) {
    if (*s == e) {
      if (--cont == 0) return s + 1;
    } else if (*s == b) {
      cont++;
    }
  }
  return NULL;
}

static const char *max_expand(PatternMatchState *ms, const char *s, const char *p,
                              const char *ep) {
  ptrdiff_t i = 0;
  while (singlematch(ms, s + i, p, ep)) i++;
  /* try with the longest run first, then give back one byte at a time */
  while (i >= 0) {
    const char *res = match(ms, s + i, ep + 1);
    if (res) return res;
    i--;
  }
  return NULL;
}

static const char *min_expand(PatternMatchState *ms, const char *s, const char *p,
                              const char *ep) {
  for (;;) {
    const char *res = match(ms, s, ep + 1);
    if (res != NULL) return res;
    if (singlematch(ms, s, p, ep))
      s++;
    else
      return NULL;
  }
}

static const char *start_capture(PatternMatchState *ms, const char *s, const char *p,
                                 ptrdiff_t what) {
  int level = ms->level;
  if (level >= KIV_MAX_CAPTURES) kivL_error(ms->L, "too many captures");
  ms->capture[level].init = s;
  ms->capture[level].len = what;
  ms->level = level + 1;
  const char *res = match(ms, s, p);
  if (res == NULL) ms->level--;
  return res;
}

static const char *end_capture(PatternMatchState *ms, const char *s, const char *p) {
  int l = capture_to_close(ms);
  ms->capture[l].len = s - ms->capture[l].init;
  const char *res = match(ms, s, p);
  if (res == NULL) ms->capture[l].len = CAPTURE_UNFINISHED;
  return res;
}

static const char *match_capture(PatternMatchState *ms, const char *s, int l) {
  l = check_capture(ms, l);
  ptrdiff_t len = ms->capture[l].len;
  /* a position capture has no text to repeat */
  if (len < 0) return NULL;
  if ((size_t)(ms->src_end - s) >= (size_t)len &&
      memcmp(ms->capture[l].init, s, (size_t)len) == 0)
    return s + len;
  return NULL;
}

/* Backtracking can take time exponential in the pattern's length: each step
   counts as an instruction for the count hook, so an instruction limit ends
   it (counted in batches, to keep the hook check off the hot path). */
static constexpr int STEPS_PER_CHARGE = 256;

static const char *match(PatternMatchState *ms, const char *s, const char *p) {
  if (ms->match_depth-- == 0) kivL_error(ms->L, "pattern too complex");
  if (++ms->steps == STEPS_PER_CHARGE) {
    ms->steps = 0;
    kiv_chargecount(ms->L, STEPS_PER_CHARGE);
  }
  while (p != ms->pattern_end) {
    switch (*p) {
      case '(':
        if (*(p + 1) == ')')
          s = start_capture(ms, s, p + 2, CAPTURE_POSITION);
        else
          s = start_capture(ms, s, p + 1, CAPTURE_UNFINISHED);
        goto done;
      case ')':
        s = end_capture(ms, s, p + 1);
        goto done;
      case '$':
        if (p + 1 != ms->pattern_end) goto dflt; /* a '$' inside is plain */
        if (s != ms->src_end) s = NULL;
        goto done;
      case L_ESC:
        switch (*(p + 1)) {
          case 'b':
            s = matchbalance(ms, s, p + 2);
            if (s == NULL) goto done;
            p += 4;
            continue;
          case 'f': {
            p += 2;
            if (*p != '[') kivL_error(ms->L, "missing '[' after '%%f' in pattern");
            const char *ep = classend(ms, p);
            int previous = (s == ms->src_init) ? '\0' : uchar(*(s - 1));
            if (!matchbracketclass(previous, p, ep - 1) &&
                matchbracketclass(uchar(*s), p, ep - 1)) {
              p = ep;
              continue;
            }
            s = NULL;
            goto done;
          }
          case '0': case '1': case '2': case '3': case '4':
          case '5': case '6': case '7': case '8': case '9':
            s = match_capture(ms, s, uchar(*(p + 1)));
            if (s == NULL) goto done;
            p += 2;
            continue;
          default:
            goto dflt;
        }
      default:
      dflt: {
        const char *ep = classend(ms, p);
        if (!singlematch(ms, s, p, ep)) {
          if (*ep == '*' || *ep == '?' || *ep == '-') { /* accept empty */
            p = ep + 1;
            continue;
          }
          s = NULL;
          goto done;
        }
        switch (*ep) {
          case '?': {
            const char *res = match(ms, s + 1, ep + 1);
            if (res != NULL) {
              s = res;
              goto done;
            }
            p = ep + 1;
            continue;
          }
          case '+': s = max_expand(ms, s + 1, p, ep); goto done;
          case '*': s = max_expand(ms, s, p, ep); goto done;
          case '-': s = min_expand(ms, s, p, ep); goto done;
          default: s++; p = ep; continue;
        }
      }
    }
  }
done:
  ms->match_depth++;
  return s;
}

static void push_onecapture(PatternMatchState *ms, int i, const char *s, const char *e) {
  if (i >= ms->level) {
    if (i == 0) /* no captures: the whole match */
      kiv_pushlstring(ms->L, s, (size_t)(e - s));
    else
      kivL_error(ms->L, "invalid capture index");
  } else {
    ptrdiff_t l = ms->capture[i].len;
    if (l == CAPTURE_UNFINISHED) kivL_error(ms->L, "unfinished capture");
    if (l == CAPTURE_POSITION)
      kiv_pushinteger(ms->L, (kiv_Integer)(ms->capture[i].init - ms->src_init + 1));
    else
      kiv_pushlstring(ms->L, ms->capture[i].init, (size_t)l);
  }
}

static int push_captures(PatternMatchState *ms, const char *s, const char *e) {
  int nlevels = (ms->level == 0 && s) ? 1 : ms->level;
  kivL_checkstack(ms->L, nlevels, "too many captures");
  for (int i = 0; i < nlevels; i++) push_onecapture(ms, i, s, e);
  return nlevels;
}

/* true when no zero-separated segment of the pattern holds a special byte */
static int nospecials(const char *p, size_t l) {
  size_t upto = 0;
  do {
    if (strpbrk(p + upto, SPECIALS)) return 0;
    upto += strlen(p + upto) + 1;
  } while (upto <= l);
  return 1;
}

static const char *lmemfind(const char *s1, size_t l1, const char *s2, size_t l2) {
  if (l2 == 0) return s1;
  if (l2 > l1) return NULL;
  const char *last = s1 + (l1 - l2); /* last place the needle can start */
  while (s1 <= last) {
    const char *q = (const char *)memchr(s1, s2[0], (size_t)(last - s1) + 1);
    if (q == NULL) return NULL;
    if (memcmp(q + 1, s2 + 1, l2 - 1) == 0) return q;
    s1 = q + 1;
  }
  return NULL;
}

static void prepstate(PatternMatchState *ms, kiv_State *L, const char *s, size_t ls,
                      const char *p, size_t lp) {
  ms->L = L;
  ms->match_depth = MAX_MATCH_DEPTH;
  ms->steps = 0;
  ms->src_init = s;
  ms->src_end = s + ls;
  ms->pattern_end = p + lp;
  ms->level = 0;
}

/*
** When a pattern must begin with one fixed byte (a plain character not
** followed by a suffix that allows zero occurrences), a match can start only
** where that byte occurs, and memchr finds those places much faster than the
** matcher tried at every position. Returns the byte, or -1. Bytes that the
** matcher would reject with an error (')') are excluded so that the error is
** still raised.
*/
static int first_literal(const char *p, const char *pend) {
  if (p == pend) return -1;
  int c = uchar(*p);
  if (c == ')' || (c != 0 && strchr(SPECIALS, c) != NULL)) return -1;
  if (p + 1 < pend && (p[1] == '*' || p[1] == '?' || p[1] == '-')) return -1;
  return c;
}

/* next position at or after s where a match may start, or NULL */
static inline const char *next_candidate(const PatternMatchState *ms, const char *s, int lit) {
  if (lit < 0) return s;
  if (s >= ms->src_end) return NULL;
  return (const char *)memchr(s, lit, (size_t)(ms->src_end - s));
}

static int str_find_aux(kiv_State *L, int find) {
  size_t ls, lp;
  const char *s = kivL_checklstring(L, 1, &ls);
  const char *p = kivL_checklstring(L, 2, &lp);
  size_t init = posrelat(kivL_optinteger(L, 3, 1), ls);
  if (init < 1) {
    init = 1;
  } else if (init > ls + 1) {
    kiv_pushnil(L);
    return 1;
  }
  if (find && (kiv_toboolean(L, 4) || nospecials(p, lp))) {
    const char *s2 = lmemfind(s + init - 1, ls - init + 1, p, lp);
    if (s2) {
      kiv_pushinteger(L, (kiv_Integer)(s2 - s + 1));
      kiv_pushinteger(L, (kiv_Integer)(s2 - s + lp));
      return 2;
    }
  } else {
    PatternMatchState ms;
    const char *s1 = s + init - 1;
    int anchor = (*p == '^');
    if (anchor) {
      p++;
      lp--;
    }
    prepstate(&ms, L, s, ls, p, lp);
    int lit = anchor ? -1 : first_literal(p, p + lp);
    do {
      s1 = next_candidate(&ms, s1, lit);
      if (s1 == NULL) break;
      ms.level = 0;
      const char *e = match(&ms, s1, p);
      if (e != NULL) {
        if (find) {
          kiv_pushinteger(L, (kiv_Integer)(s1 - s + 1));
          kiv_pushinteger(L, (kiv_Integer)(e - s));
          return push_captures(&ms, NULL, 0) + 2;
        }
        return push_captures(&ms, s1, e);
      }
    } while (s1++ < ms.src_end && !anchor);
  }
  kiv_pushnil(L);
  return 1;
}

static int str_find(kiv_State *L) { return str_find_aux(L, 1); }

static int str_match(kiv_State *L) { return str_find_aux(L, 0); }

static int gmatch_aux(kiv_State *L) {
  PatternMatchState ms;
  size_t ls, lp;
  /* the upvalues are reachable from scripts (debug.setupvalue), so what they
  ** hold is checked rather than trusted */
  const char *s = kiv_tolstring(L, kiv_upvalueindex(1), &ls);
  const char *p = kiv_tolstring(L, kiv_upvalueindex(2), &lp);
  if (s == NULL || p == NULL) return kivL_error(L, "invalid gmatch state (string expected)");
  prepstate(&ms, L, s, ls, p, lp);
  int lit = first_literal(p, p + lp);
  /* read as a number so that no stored value reaches an unsafe conversion;
  ** a position off the subject ends the iteration */
  kiv_Number pos = kiv_tonumber(L, kiv_upvalueindex(3));
  if (!(pos >= 0 && pos <= (kiv_Number)ls)) return 0;
  for (const char *src = s + (size_t)pos; src <= ms.src_end; src++) {
    src = next_candidate(&ms, src, lit);
    if (src == NULL) break;
    ms.level = 0;
    const char *e = match(&ms, src, p);
    if (e != NULL) {
      kiv_Integer newstart = (kiv_Integer)(e - s);
      if (e == src) newstart++; /* empty match: move on one byte */
      kiv_pushinteger(L, newstart);
      kiv_replace(L, kiv_upvalueindex(3));
      return push_captures(&ms, src, e);
    }
  }
  return 0;
}

static int gmatch(kiv_State *L) {
  kivL_checkstring(L, 1);
  kivL_checkstring(L, 2);
  kiv_settop(L, 2);
  kiv_pushinteger(L, 0);
  kiv_pushcclosure(L, gmatch_aux, 3);
  return 1;
}

/* append capture i of the match s..e (or the whole match for 0 without captures) */
static void add_capture(PatternMatchState *ms, kivL_Buffer *b, int i, const char *s,
                        const char *e) {
  if (i < ms->level && ms->capture[i].len >= 0) {
    kivL_addlstring(b, ms->capture[i].init, (size_t)ms->capture[i].len);
  } else if (i == 0 && ms->level == 0) {
    kivL_addlstring(b, s, (size_t)(e - s));
  } else {
    push_onecapture(ms, i, s, e);
    kivL_addvalue(b);
  }
}

static void add_s(PatternMatchState *ms, kivL_Buffer *b, const char *s, const char *e) {
  size_t l;
  const char *news = kiv_tolstring(ms->L, 3, &l);
  const char *end = news + l;
  while (news < end) {
    const char *esc = (const char *)memchr(news, L_ESC, (size_t)(end - news));
    if (esc == NULL) {
      kivL_addlstring(b, news, (size_t)(end - news));
      return;
    }
    kivL_addlstring(b, news, (size_t)(esc - news));
    esc++; /* the byte after the escape; the terminating zero when at the end */
    if (*esc == L_ESC)
      kivL_appendchar(b, L_ESC);
    else if (*esc == '0')
      kivL_addlstring(b, s, (size_t)(e - s));
    else if (isdigit(uchar(*esc)))
      add_capture(ms, b, *esc - '1', s, e);
    else
      kivL_error(ms->L, "invalid use of '%c' in replacement string", L_ESC);
    news = esc + 1;
  }
}

static void add_value(PatternMatchState *ms, kivL_Buffer *b, const char *s, const char *e,
                      int tr) {
  kiv_State *L = ms->L;
  switch (tr) {
    case KIV_TYPE_FUNCTION: {
      kiv_pushvalue(L, 3);
      int n = push_captures(ms, s, e);
      kiv_call(L, n, 1);
      break;
    }
    case KIV_TYPE_TABLE:
      push_onecapture(ms, 0, s, e);
      kiv_gettable(L, 3);
      break;
    default:
      add_s(ms, b, s, e);
      return;
  }
  if (!kiv_toboolean(L, -1)) { /* nil or false: keep the original text */
    kiv_pop(L, 1);
    kivL_addlstring(b, s, (size_t)(e - s));
    return;
  }
  if (!kiv_isstring(L, -1))
    kivL_error(L, "invalid replacement value (a %s)", kivL_typename(L, -1));
  kivL_addvalue(b);
}

static int str_gsub(kiv_State *L) {
  size_t srcl, lp;
  const char *src = kivL_checklstring(L, 1, &srcl);
  const char *p = kivL_checklstring(L, 2, &lp);
  int tr = kiv_type(L, 3);
  kivL_argcheck(L,
                tr == KIV_TYPE_NUMBER || tr == KIV_TYPE_STRING || tr == KIV_TYPE_FUNCTION ||
                    tr == KIV_TYPE_TABLE,
                3, "string/function/table expected");
  /* taken as an unsigned size: a negative limit is no limit */
  size_t max_s = (size_t)kivL_optinteger(L, 4, (kiv_Integer)srcl + 1);
  int anchor = (*p == '^');
  size_t n = 0;
  PatternMatchState ms;
  kivL_Buffer b;
  kivL_buffinit(L, &b);
  if (anchor) {
    p++;
    lp--;
  }
  prepstate(&ms, L, src, srcl, p, lp);
  int lit = anchor ? -1 : first_literal(p, p + lp);
  while (n < max_s) {
    if (lit >= 0) { /* copy the stretch where no match can start in one go */
      const char *q = next_candidate(&ms, src, lit);
      if (q == NULL) break;
      kivL_addlstring(&b, src, (size_t)(q - src));
      src = q;
    }
    ms.level = 0;
    const char *e = match(&ms, src, p);
    if (e != NULL) {
      n++;
      add_value(&ms, &b, src, e, tr);
    }
    if (e != NULL && e > src)
      src = e;
    else if (src < ms.src_end)
      kivL_appendchar(&b, *src++);
    else
      break;
    if (anchor) break;
  }
  kivL_addlstring(&b, src, (size_t)(ms.src_end - src));
  kivL_pushresult(&b);
  kiv_pushinteger(L, (kiv_Integer)n);
  return 2;
}

/* }====================================================== */

/*
** {======================================================
** format
** =======================================================
*/

/* room prepared for one formatted item; widths and precisions have at most
** two digits, so '%99.99f' of the largest double still fits */
static constexpr size_t MAX_ITEM = 512;
/* a '%s' argument this long without a precision is copied whole */
static constexpr size_t LONG_STRING = 100;
static const char FLAGS[] = "-+ #0";
/* '%' + flags + width + '.' + precision + length modifier + conversion */
static constexpr size_t MAX_FORMAT = 32;

static void addquoted(kivL_Buffer *b, const char *s, size_t l) {
  kivL_appendchar(b, '"');
  while (l--) {
    if (*s == '"' || *s == '\\' || *s == '\n') {
      kivL_appendchar(b, '\\');
      kivL_appendchar(b, *s);
    } else if (*s == '\0' || iscntrl(uchar(*s))) {
      char buff[10];
      /* three digits when a digit follows, so the escape reads back right */
      if (!isdigit(uchar(*(s + 1))))
        snprintf(buff, sizeof(buff), "\\%d", (int)uchar(*s));
      else
        snprintf(buff, sizeof(buff), "\\%03d", (int)uchar(*s));
      kivL_addstring(b, buff);
    } else {
      kivL_appendchar(b, *s);
    }
    s++;
  }
  kivL_appendchar(b, '"');
}

/* An item's spec, read as scanformat copies it: items with at most the '-'
   flag are written here when the text is certainly the C library's. */
struct PlainSpec {
  bool plain;    /* no flag but '-' */
  bool left;     /* the '-' flag */
  int width;     /* 0 when absent */
  int precision; /* -1 when absent */
};

static const char *scanformat(kiv_State *L, const char *strfrmt, char *form, PlainSpec *ps) {
  const char *p = strfrmt;
  ps->plain = true;
  ps->left = false;
  ps->width = 0;
  ps->precision = -1;
  for (;; p++) { /* the flags, "-+ #0" */
    if (*p == '-')
      ps->left = true;
    else if (*p == '+' || *p == ' ' || *p == '#' || *p == '0')
      ps->plain = false;
    else
      break;
  }
  if ((size_t)(p - strfrmt) >= sizeof(FLAGS)) kivL_error(L, "invalid format (repeated flags)");
  if (isdigit(uchar(*p))) ps->width = *p++ - '0';
  if (isdigit(uchar(*p))) ps->width = ps->width * 10 + (*p++ - '0');
  if (*p == '.') {
    p++;
    ps->precision = 0;
    if (isdigit(uchar(*p))) ps->precision = *p++ - '0';
    if (isdigit(uchar(*p))) ps->precision = ps->precision * 10 + (*p++ - '0');
  }
  if (isdigit(uchar(*p))) kivL_error(L, "invalid format (width or precision too long)");
  *(form++) = '%';
  for (const char *q = strfrmt; q <= p; q++) *(form++) = *q; /* a few bytes */
  *form = '\0';
  return p;
}

/* insert the 64-bit length modifier before the conversion character */
static void addlenmod(char *form) {
  size_t l = strlen(form);
  char spec = form[l - 1];
  form[l - 1] = 'l';
  form[l] = 'l';
  form[l + 1] = spec;
  form[l + 2] = '\0';
}

static constexpr double TWO63 = 9223372036854775808.0;
static constexpr double TWO64 = 18446744073709551616.0;

/* Items the C library would format are written here when the text is
** certainly the same (see PlainSpec): the C library costs a few hundred
** instructions a call before it writes a byte. */

/* text[0..len) into buff, padded with spaces to the width; the length */
static int padded(char *buff, const char *text, size_t len, const PlainSpec *ps) {
  size_t pad = (size_t)ps->width > len ? (size_t)ps->width - len : 0;
  char *p = buff;
  if (!ps->left) {
    memset(p, ' ', pad);
    p += pad;
  }
  memcpy(p, text, len);
  p += len;
  if (ps->left) {
    memset(p, ' ', pad);
    p += pad;
  }
  return (int)(p - buff);
}

/* the digits of u in the given base, written backwards from end; the start
   (the base a constant: no division instruction) */
template <unsigned base>
static inline char *digitsback(char *end, unsigned long long u, const char *digits) {
  do {
    *--end = digits[u % base];
    u /= base;
  } while (u != 0);
  return end;
}

typedef unsigned __int128 kiv_U128;

static int bitlength(kiv_U128 v) {
  uint64_t hi = (uint64_t)(v >> 64), lo = (uint64_t)v;
  if (hi != 0) return 128 - __builtin_clzll(hi);
  return lo != 0 ? 64 - __builtin_clzll(lo) : 0;
}

static const unsigned long long POWERS10[20] = {1ULL,
                                                10ULL,
                                                100ULL,
                                                1000ULL,
                                                10000ULL,
                                                100000ULL,
                                                1000000ULL,
                                                10000000ULL,
                                                100000000ULL,
                                                1000000000ULL,
                                                10000000000ULL,
                                                100000000000ULL,
                                                1000000000000ULL,
                                                10000000000000ULL,
                                                100000000000000ULL,
                                                1000000000000000ULL,
                                                10000000000000000ULL,
                                                100000000000000000ULL,
                                                1000000000000000000ULL,
                                                10000000000000000000ULL};

/* |x| * 10^s rounded to the nearest integer, ties to even, as the C library
   rounds the exact binary value; false when x is zero, subnormal, not
   finite, or the figures leave 128 bits */
static bool scaledround(double x, int s, unsigned long long *out) {
  uint64_t bits;
  memcpy(&bits, &x, sizeof bits);
  int be = (int)((bits >> 52) & 0x7ff);
  if (be == 0 || be == 0x7ff || s > 19 || s < -19) return false;
  kiv_U128 num = (bits & 0xfffffffffffffULL) | (1ULL << 52);
  int e = be - 1075; /* |x| = num * 2^e */
  unsigned long long p10 = POWERS10[s < 0 ? -s : s];
  kiv_U128 den = 1;
  if (s >= 0)
    num *= p10;
  else
    den = p10;
  if (e >= 0) {
    if (bitlength(num) + e > 126) return false;
    num <<= e;
  } else {
    if (bitlength(den) - e > 126) return false;
    den <<= -e;
  }
  kiv_U128 q, r;
  if (s >= 0 && e < 0) { /* den is 2^-e: shifts */
    q = num >> -e;
    r = num & (den - 1);
  } else {
    q = num / den;
    r = num % den;
  }
  if (2 * r > den || (2 * r == den && (q & 1) != 0)) q++;
  if (q >> 64 != 0) return false;
  *out = (unsigned long long)q;
  return true;
}

/* The C library writes the locale's decimal point; the texts here have '.' */
static inline bool pointisdot(void) {
#if defined(__unix__) || defined(__APPLE__)
  const char *p = nl_langinfo(RADIXCHAR); /* cheaper than localeconv */
#else
  const char *p = localeconv()->decimal_point;
#endif
  return p[0] == '.' && p[1] == '\0';
}

size_t kivSTR_fixedtext(char *text, double x, int prec) {
  unsigned long long n;
  if (!pointisdot() || !scaledround(x, prec, &n)) return 0;
  char digits[24];
  char *end = digits + sizeof digits;
  char *d = digitsback<10>(end, n, "0123456789");
  while (end - d < prec + 1) *--d = '0'; /* at least one digit before the point */
  size_t nd = (size_t)(end - d), l = 0;
  if (signbit(x)) text[l++] = '-';
  memcpy(text + l, d, nd - (size_t)prec);
  l += nd - (size_t)prec;
  if (prec > 0) {
    text[l++] = '.';
    memcpy(text + l, end - prec, (size_t)prec);
    l += (size_t)prec;
  }
  return l;
}

size_t kivSTR_generaltext(char *text, double x, int prec) {
  if (prec == 0) prec = 1;
  if (x == 0 || prec > 17 || !isfinite(x) || !pointisdot()) return 0;
  int exp10 = (int)floor(log10(fabs(x))); /* corrected below if off by one */
  unsigned long long lo = POWERS10[prec - 1];
  unsigned long long n = 0;
  for (int tries = 0;; tries++) {
    if (tries == 4 || exp10 < -5 || exp10 > prec) return 0;
    if (!scaledround(x, prec - 1 - exp10, &n)) return 0;
    if (n >= lo * 10)
      exp10++;
    else if (n < lo)
      exp10--;
    else
      break;
  }
  if (exp10 < -4 || exp10 >= prec) return 0; /* the exponent style */
  char digits[24];
  char *end = digits + sizeof digits;
  char *d = digitsback<10>(end, n, "0123456789"); /* prec digits */
  size_t l = 0;
  if (signbit(x)) text[l++] = '-';
  if (exp10 >= 0) {
    memcpy(text + l, d, (size_t)exp10 + 1);
    l += (size_t)exp10 + 1;
    d += exp10 + 1;
  } else {
    text[l++] = '0';
  }
  while (end > d && end[-1] == '0') end--; /* no trailing zeros */
  if (end > d || exp10 < -1) {
    text[l++] = '.';
    for (int k = exp10; k < -1; k++) text[l++] = '0';
    memcpy(text + l, d, (size_t)(end - d));
    l += (size_t)(end - d);
  }
  return l;
}

static int str_format(kiv_State *L) {
  int top = kiv_gettop(L);
  int arg = 1;
  size_t sfl;
  const char *strfrmt = kivL_checklstring(L, arg, &sfl);
  const char *strfrmt_end = strfrmt + sfl;
  kivL_Buffer b;
  kivL_buffinit(L, &b);
  while (strfrmt < strfrmt_end) {
    if (*strfrmt != L_ESC) {
      kivL_appendchar(&b, *strfrmt++);
      continue;
    }
    if (*++strfrmt == L_ESC) {
      kivL_appendchar(&b, *strfrmt++);
      continue;
    }
    char form[MAX_FORMAT];
    char *buff = kivL_prepbuffsize(&b, MAX_ITEM);
    int nb = 0;
    if (++arg > top) return kivL_argerror(L, arg, "no value");
    PlainSpec ps;
    strfrmt = scanformat(L, strfrmt, form, &ps);
    switch (*strfrmt++) {
      case 'c':
        nb = snprintf(buff, MAX_ITEM, form, (int)kivL_checkinteger(L, arg));
        break;
      case 'd':
      case 'i': {
        kiv_Number n = kivL_checknumber(L, arg);
        /* the range test keeps NaN and far-off values away from the cast */
        kivL_argcheck(L, n >= -TWO63 && n < TWO63, arg, "not a number in proper range");
        long long ni = (long long)n;
        if (ps.plain && ps.precision < 0) {
          char text[24];
          unsigned long long u = ni < 0 ? 0ULL - (unsigned long long)ni : (unsigned long long)ni;
          char *d = digitsback<10>(text + sizeof text, u, "0123456789");
          if (ni < 0) *--d = '-';
          nb = padded(buff, d, (size_t)(text + sizeof text - d), &ps);
          break;
        }
        addlenmod(form);
        nb = snprintf(buff, MAX_ITEM, form, ni);
        break;
      }
      case 'o':
      case 'u':
      case 'x':
      case 'X': {
        kiv_Number n = kivL_checknumber(L, arg);
        kivL_argcheck(L, n > -1 && n < TWO64, arg, "not a non-negative number in proper range");
        unsigned long long ni = (n >= 0) ? (unsigned long long)n : 0ULL;
        char conv = *(strfrmt - 1);
        if (conv != 'o' && ps.plain && ps.precision < 0) {
          char text[24];
          const char *digits = conv == 'x'   ? "0123456789abcdef"
                               : conv == 'X' ? "0123456789ABCDEF"
                                             : "0123456789";
          char *d = conv == 'u' ? digitsback<10>(text + sizeof text, ni, digits)
                                : digitsback<16>(text + sizeof text, ni, digits);
          nb = padded(buff, d, (size_t)(text + sizeof text - d), &ps);
          break;
        }
        addlenmod(form);
        nb = snprintf(buff, MAX_ITEM, form, ni);
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'g':
      case 'G': {
        double x = (double)kivL_checknumber(L, arg);
        char conv = *(strfrmt - 1);
        if ((conv == 'f' || conv == 'g') && ps.plain) {
          char text[64];
          size_t l = conv == 'f' ? kivSTR_fixedtext(text, x, ps.precision < 0 ? 6 : ps.precision)
                                 : kivSTR_generaltext(text, x, ps.precision < 0 ? 6 : ps.precision);
          if (l > 0) {
            nb = padded(buff, text, l, &ps);
            break;
          }
        }
        nb = snprintf(buff, MAX_ITEM, form, x);
        break;
      }
      case 'q': {
        size_t l;
        const char *s = kivL_checklstring(L, arg, &l);
        addquoted(&b, s, l);
        break;
      }
      case 's': {
        size_t l;
        const char *s = kivL_tolstring(L, arg, &l);
        if (s == NULL) return kivL_error(L, "'__tostring' must return a string");
        if (ps.precision < 0 && l >= LONG_STRING) {
          kivL_addvalue(&b); /* keep the whole string, zero bytes included */
          continue;
        }
        if (ps.plain) { /* up to the first zero byte, as "%s" */
          const char *z = (const char *)memchr(s, '\0', l);
          size_t n = z != NULL ? (size_t)(z - s) : l;
          if (ps.precision >= 0 && (size_t)ps.precision < n) n = (size_t)ps.precision;
          nb = padded(buff, s, n, &ps);
        } else {
          nb = snprintf(buff, MAX_ITEM, form, s);
        }
        kiv_pop(L, 1);
        break;
      }
      default:
        return kivL_error(L, "invalid option '%%%c' to 'format'", *(strfrmt - 1));
    }
    if (nb > 0) kivL_addsize(&b, (size_t)nb);
  }
  kivL_pushresult(&b);
  return 1;
}

/* }====================================================== */

static const kivL_Reg strlib[] = {
    {"byte", str_byte},     {"char", str_char},       {"dump", str_dump},
    {"find", str_find},     {"format", str_format},   {"gmatch", gmatch},
    {"gsub", str_gsub},     {"len", str_len},         {"lower", str_lower},
    {"match", str_match},   {"rep", str_rep},         {"reverse", str_reverse},
    {"sub", str_sub},       {"upper", str_upper},     {NULL, NULL}};

/* every string shares one metatable whose __index is the library */
static void createmetatable(kiv_State *L) {
  kiv_createtable(L, 0, 1);
  kiv_pushliteral(L, "");
  kiv_pushvalue(L, -2);
  kiv_setmetatable(L, -2);
  kiv_pop(L, 1);
  kiv_pushvalue(L, -2);
  kiv_setfield(L, -2, "__index");
  kiv_pop(L, 1);
}

int kivopen_string(kiv_State *L) {
  kivL_newlib(L, strlib);
  createmetatable(L);
  return 1;
}
