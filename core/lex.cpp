/*
** lex.cpp - the lexer: turns the bytes of a chunk into tokens, one current
** token and at most one lookahead.
**
** The text of the token being read accumulates in LexerState.buffer; error
** messages quote it, so the buffer must hold the offending text when an
** error is raised. Every name and literal goes through kivX_newstring, which
** anchors it in the cache table of the function being compiled: nothing the
** lexer hands out can be collected before that function is closed.
*/
#include <locale.h>

#include "kctype.h"
#include "do.h"
#include "gc.h"
#include "lex.h"
#include "code.h"
#include "object.h"
#include "state.h"
#include "kstring.h"
#include "table.h"
#include "zio.h"

constexpr size_t KIV_MINBUFFER = 32;

const char *const kivX_tokens[NUM_TOKENS] = {
#define KIV_TOKEN_TEXT(name, text) text,
    KIV_TOKEN_LIST(KIV_TOKEN_TEXT)
#undef KIV_TOKEN_TEXT
};

static_assert(offsetof(Node, value) == 0, "a value slot leads to its node");

/* ------------------------------------------------------------ characters */

static inline void next(LexerState *ls) { ls->current = zgetc(ls->stream); }

static inline bool curr_is_newline(const LexerState *ls) {
  return ls->current == '\n' || ls->current == '\r';
}

[[noreturn]] static void lexerror(LexerState *ls, const char *msg, int token);

static void save(LexerState *ls, int c) {
  GrowBuffer *b = ls->buffer;
  if (b->n + 1 > b->size) {
    if (b->size >= MAX_SIZE / 2) lexerror(ls, "lexical element too long", 0);
    size_t newsize = b->size ? b->size * 2 : KIV_MINBUFFER;
    kivZ_resizebuffer(ls->state, b, newsize);
  }
  b->buffer[b->n++] = static_cast<char>(c);
}

static inline void save_and_next(LexerState *ls) {
  save(ls, ls->current);
  next(ls);
}

/* consumes the current character if it is one of 'set' */
static bool check_next(LexerState *ls, const char *set) {
  if (ls->current <= 0 || strchr(set, ls->current) == nullptr) return false;
  save_and_next(ls);
  return true;
}

/* LF, CR, CR LF and LF CR each count as one line break */
static void inclinenumber(LexerState *ls) {
  int old = ls->current;
  next(ls);
  if (curr_is_newline(ls) && ls->current != old) next(ls);
  if (++ls->line >= MAX_INT) kivX_syntaxerror(ls, "chunk has too many lines");
}

/* ---------------------------------------------------------------- errors */

const char *kivX_token2str(LexerState *ls, int token) {
  if (token < FIRST_RESERVED) {
    if (kivi_isprint(token)) return kivO_pushfstring(ls->state, "'%c'", token);
    return kivO_pushfstring(ls->state, "char(%d)", token);
  }
  const char *s = kivX_tokens[token - FIRST_RESERVED];
  if (token < TOK_EOS) return kivO_pushfstring(ls->state, "'%s'", s);
  return s;
}

/* names, strings and numerals are shown as written in the source */
static const char *txt_token(LexerState *ls, int token) {
  switch (token) {
    case TOK_NAME:
    case TOK_STRING:
    case TOK_NUMBER:
      save(ls, '\0');
      return kivO_pushfstring(ls->state, "'%s'", kivZ_buffer(ls->buffer));
    default:
      return kivX_token2str(ls, token);
  }
}

static void lexerror(LexerState *ls, const char *msg, int token) {
  char buff[KIV_IDSIZE];
  kivO_chunkid(buff, str_bytes(ls->source), KIV_IDSIZE);
  msg = kivO_pushfstring(ls->state, "%s:%d: %s", buff, ls->line, msg);
  if (token) kivO_pushfstring(ls->state, "%s near %s", msg, txt_token(ls, token));
  kivD_throw(ls->state, KIV_ERR_SYNTAX);
}

void kivX_syntaxerror(LexerState *ls, const char *msg) { lexerror(ls, msg, ls->token.kind); }

/* --------------------------------------------------------------- strings */

StringObj *kivX_newstring(LexerState *ls, const char *str, size_t l) {
  kiv_State *L = ls->state;
  StringObj *ts = kivS_newlstr(L, str, l);
  set_string(L->top, ts); /* keep it alive while the cache may grow */
  incr_top(L);
  Value *slot = kivH_set(L, ls->func->cache, L->top - 1);
  if (is_nil(slot)) { /* new key */
    set_boolean(slot, 1);
    kivC_checkGC(L);
  } else { /* reuse the key object: equal long strings share one object */
    ts = str_value(gkey(reinterpret_cast<Node *>(slot)));
  }
  L->top--;
  return ts;
}

void kivX_init(kiv_State *L) {
  for (int i = 0; i < NUM_RESERVED; i++) {
    StringObj *ts = kivS_new(L, kivX_tokens[i]);
    setbit(ts->marked, FIXED_BIT); /* never collected */
    ts->extra = static_cast<kiv_byte>(i + 1);
  }
}

void kivX_setinput(kiv_State *L, LexerState *ls, InputStream *z, StringObj *source,
                   int firstchar) {
  ls->decimal_point = '.';
  ls->state = L;
  ls->current = firstchar;
  ls->lookahead.kind = TOK_EOS;
  ls->stream = z;
  ls->func = nullptr;
  ls->line = 1;
  ls->last_line = 1;
  ls->source = source;
  ls->env_name = kivS_newliteral(L, "_ENV");
  setbit(ls->env_name->marked, FIXED_BIT);
  kivZ_resizebuffer(L, ls->buffer, KIV_MINBUFFER);
}

/* -------------------------------------------------------------- numerals */

static void buffreplace(LexerState *ls, char from, char to) {
  if (from == to) return;
  size_t n = kivZ_bufflen(ls->buffer);
  char *p = kivZ_buffer(ls->buffer);
  while (n--)
    if (p[n] == from) p[n] = to;
}

static bool buff2d(GrowBuffer *b, kiv_Number *result) {
  /* the buffer ends with the saved terminator, which is not converted */
  return kivO_str2d(kivZ_buffer(b), kivZ_bufflen(b) - 1, result) != 0;
}

static char locale_decimal_point() {
  const struct lconv *cv = localeconv();
  return (cv && cv->decimal_point && cv->decimal_point[0]) ? cv->decimal_point[0] : '.';
}

/* the numeral failed with the current decimal point: retry with the locale's */
static void trydecpoint(LexerState *ls, Token *tok) {
  char old = ls->decimal_point;
  ls->decimal_point = locale_decimal_point();
  buffreplace(ls, old, ls->decimal_point);
  if (!buff2d(ls->buffer, &tok->value.number)) {
    buffreplace(ls, ls->decimal_point, '.'); /* show the numeral as written */
    lexerror(ls, "malformed number", TOK_NUMBER);
  }
}

/* Collects digits, letters, dots and signed exponents greedily; the
   conversion decides whether the whole text is a numeral. */
static void read_numeral(LexerState *ls, Token *tok) {
  const char *expo = "Ee";
  int first = ls->current;
  save_and_next(ls);
  if (first == '0' && check_next(ls, "Xx")) expo = "Pp";
  for (;;) {
    if (check_next(ls, expo)) check_next(ls, "+-");
    if (kivi_isxdigit(ls->current) || ls->current == '.')
      save_and_next(ls);
    else
      break;
  }
  save(ls, '\0');
  buffreplace(ls, '.', ls->decimal_point);
  if (!buff2d(ls->buffer, &tok->value.number)) trydecpoint(ls, tok);
}

/* ------------------------------------------------------- long brackets */

/* Reads '[' or ']' followed by '=' signs: the level when the same bracket
   follows, -1 for a lone bracket, -(count) - 1 otherwise. */
static int skip_sep(LexerState *ls) {
  int count = 0;
  int s = ls->current;
  save_and_next(ls);
  while (ls->current == '=') {
    save_and_next(ls);
    count++;
  }
  return (ls->current == s) ? count : (-count) - 1;
}

/* a long string (tok != NULL) or a long comment (tok == NULL) */
static void read_long_string(LexerState *ls, Token *tok, int sep) {
  save_and_next(ls); /* second '[' */
  if (curr_is_newline(ls)) inclinenumber(ls); /* a first newline is dropped */
  for (;;) {
    switch (ls->current) {
      case EOZ:
        lexerror(ls, tok ? "unfinished long string" : "unfinished long comment", TOK_EOS);
      case ']':
        if (skip_sep(ls) == sep) {
          save_and_next(ls); /* second ']' */
          if (tok) {
            size_t skip = static_cast<size_t>(2 + sep);
            tok->value.str = kivX_newstring(ls, kivZ_buffer(ls->buffer) + skip,
                                            kivZ_bufflen(ls->buffer) - 2 * skip);
          }
          return;
        }
        break;
      case '\n':
      case '\r':
        save(ls, '\n');
        inclinenumber(ls);
        if (!tok) kivZ_resetbuffer(ls->buffer); /* comments need no text */
        break;
      default:
        if (tok)
          save_and_next(ls);
        else
          next(ls);
    }
  }
}

/* --------------------------------------------------------- short strings */

/* shows a backslash and the escape read so far, then raises 'msg' */
[[noreturn]] static void escerror(LexerState *ls, const int *c, int n, const char *msg) {
  kivZ_resetbuffer(ls->buffer);
  save(ls, '\\');
  for (int i = 0; i < n && c[i] != EOZ; i++) save(ls, c[i]);
  lexerror(ls, msg, TOK_STRING);
}

/* current is the 'x'; leaves current on the second digit */
static int readhexaesc(LexerState *ls) {
  int c[3];
  int r = 0;
  c[0] = 'x';
  for (int i = 1; i < 3; i++) {
    next(ls);
    c[i] = ls->current;
    if (!kivi_isxdigit(c[i])) escerror(ls, c, i + 1, "hexadecimal digit expected");
    r = (r << 4) + kivO_hexavalue(c[i]);
  }
  return r;
}

/* up to three decimal digits, all consumed */
static int readdecesc(LexerState *ls) {
  int c[3];
  int r = 0;
  int i;
  for (i = 0; i < 3 && kivi_isdigit(ls->current); i++) {
    c[i] = ls->current;
    r = 10 * r + c[i] - '0';
    next(ls);
  }
  if (r > UCHAR_MAX) escerror(ls, c, i, "decimal escape too large");
  return r;
}

static void read_string(LexerState *ls, int del, Token *tok) {
  save_and_next(ls); /* opening quote */
  while (ls->current != del) {
    switch (ls->current) {
      case EOZ:
        lexerror(ls, "unfinished string", TOK_EOS);
      case '\n':
      case '\r':
        lexerror(ls, "unfinished string", TOK_STRING);
      case '\\': {
        int c;
        next(ls); /* the backslash is not kept */
        switch (ls->current) {
          case 'a': c = '\a'; break;
          case 'b': c = '\b'; break;
          case 'f': c = '\f'; break;
          case 'n': c = '\n'; break;
          case 'r': c = '\r'; break;
          case 't': c = '\t'; break;
          case 'v': c = '\v'; break;
          case '\\': case '"': case '\'': c = ls->current; break;
          case 'x': c = readhexaesc(ls); break;
          case '\n':
          case '\r':
            inclinenumber(ls);
            save(ls, '\n');
            continue;
          case EOZ:
            continue; /* the loop reports the unfinished string */
          case 'z':
            next(ls);
            while (kivi_isspace(ls->current)) {
              if (curr_is_newline(ls))
                inclinenumber(ls);
              else
                next(ls);
            }
            continue;
          default:
            if (!kivi_isdigit(ls->current))
              escerror(ls, &ls->current, 1, "invalid escape sequence");
            save(ls, readdecesc(ls)); /* digits already consumed */
            continue;
        }
        next(ls);
        save(ls, c);
        break;
      }
      default:
        save_and_next(ls);
    }
  }
  save_and_next(ls); /* closing quote */
  tok->value.str =
      kivX_newstring(ls, kivZ_buffer(ls->buffer) + 1, kivZ_bufflen(ls->buffer) - 2);
}

/* ---------------------------------------------------------------- tokens */

static int read_token(LexerState *ls, Token *tok) {
  kivZ_resetbuffer(ls->buffer);
  for (;;) {
    switch (ls->current) {
      case '\n':
      case '\r':
        inclinenumber(ls);
        break;
      case ' ':
      case '\t':
      case '\v':
      case '\f':
        next(ls);
        break;
      case '-': {
        next(ls);
        if (ls->current != '-') return '-';
        next(ls); /* a comment */
        if (ls->current == '[') {
          int sep = skip_sep(ls);
          kivZ_resetbuffer(ls->buffer);
          if (sep >= 0) {
            read_long_string(ls, nullptr, sep);
            kivZ_resetbuffer(ls->buffer);
            break;
          }
        }
        while (!curr_is_newline(ls) && ls->current != EOZ) next(ls); /* line comment */
        break;
      }
      case '[': {
        int sep = skip_sep(ls);
        if (sep >= 0) {
          read_long_string(ls, tok, sep);
          return TOK_STRING;
        }
        if (sep == -1) return '[';
        lexerror(ls, "invalid long string delimiter", TOK_STRING);
      }
      case '=':
        next(ls);
        if (ls->current != '=') return '=';
        next(ls);
        return TOK_EQ;
      case '<':
        next(ls);
        if (ls->current != '=') return '<';
        next(ls);
        return TOK_LE;
      case '>':
        next(ls);
        if (ls->current != '=') return '>';
        next(ls);
        return TOK_GE;
      case '~':
        next(ls);
        if (ls->current != '=') return '~';
        next(ls);
        return TOK_NE;
      case ':':
        next(ls);
        if (ls->current != ':') return ':';
        next(ls);
        return TOK_DBCOLON;
      case '"':
      case '\'':
        read_string(ls, ls->current, tok);
        return TOK_STRING;
      case '.':
        save_and_next(ls);
        if (check_next(ls, ".")) return check_next(ls, ".") ? TOK_DOTS : TOK_CONCAT;
        if (!kivi_isdigit(ls->current)) return '.';
        read_numeral(ls, tok);
        return TOK_NUMBER;
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        read_numeral(ls, tok);
        return TOK_NUMBER;
      case EOZ:
        return TOK_EOS;
      default: {
        if (kivi_isalpha(ls->current)) {
          do {
            save_and_next(ls);
          } while (kivi_isalnum(ls->current));
          StringObj *ts =
              kivX_newstring(ls, kivZ_buffer(ls->buffer), kivZ_bufflen(ls->buffer));
          tok->value.str = ts;
          /* only short strings can be reserved words */
          if (is_reserved(ts)) return ts->extra - 1 + FIRST_RESERVED;
          return TOK_NAME;
        }
        int c = ls->current; /* a single-character token */
        next(ls);
        return c;
      }
    }
  }
}

void kivX_next(LexerState *ls) {
  ls->last_line = ls->line;
  if (ls->lookahead.kind != TOK_EOS) {
    ls->token = ls->lookahead;
    ls->lookahead.kind = TOK_EOS;
  } else {
    ls->token.kind = read_token(ls, &ls->token);
  }
}

int kivX_lookahead(LexerState *ls) {
  ls->lookahead.kind = read_token(ls, &ls->lookahead);
  return ls->lookahead.kind;
}
