/*
** lex.h - the lexer: tokens, the lexer state and the kivX_ interface.
**
** One list of tokens generates both the token codes and their display texts.
** The reserved words come first, in alphabetical order, so that a reserved
** word's string carries its index + 1 in StringObj.extra and its token code
** is 256 + extra. Every string the lexer produces is anchored in the cache
** table of the function being compiled (see kivX_newstring).
*/
#ifndef KIV_LEX_H
#define KIV_LEX_H

#include "object.h"
#include "zio.h"

constexpr int FIRST_RESERVED = 257;

/* X(constant suffix, display text); reserved words first */
#define KIV_TOKEN_LIST(X)                                                              \
  X(AND, "and") X(BREAK, "break") X(DO, "do") X(ELSE, "else") X(ELSEIF, "elseif")      \
  X(END, "end") X(FALSE, "false") X(FOR, "for") X(FUNCTION, "function")                \
  X(GOTO, "goto") X(IF, "if") X(IN, "in") X(LOCAL, "local") X(NIL, "nil")              \
  X(NOT, "not") X(OR, "or") X(REPEAT, "repeat") X(RETURN, "return") X(THEN, "then")    \
  X(TRUE, "true") X(UNTIL, "until") X(WHILE, "while")                                  \
  X(CONCAT, "..") X(DOTS, "...") X(EQ, "==") X(GE, ">=") X(LE, "<=") X(NE, "~=")        \
  X(DBCOLON, "::") X(EOS, "<eof>") X(NUMBER, "<number>") X(NAME, "<name>")              \
  X(STRING, "<string>")

enum TokenKind {
  TOK_FIRST_ = FIRST_RESERVED - 1,
#define KIV_TOKEN_ENUM(name, text) TOK_##name,
  KIV_TOKEN_LIST(KIV_TOKEN_ENUM)
#undef KIV_TOKEN_ENUM
  TOK_LAST_
};

constexpr int NUM_TOKENS = TOK_LAST_ - FIRST_RESERVED;
constexpr int NUM_RESERVED = TOK_WHILE - FIRST_RESERVED + 1;
static_assert(TOK_AND == 257 && TOK_WHILE == 278 && TOK_EOS == 286 && TOK_STRING == 289,
              "token codes");
static_assert(NUM_TOKENS == 33 && NUM_RESERVED == 22, "token counts");

/* display strings, indexed by token code - FIRST_RESERVED */
extern const char *const kivX_tokens[NUM_TOKENS];

union TokenValue {
  kiv_Number number; /* TOK_NUMBER */
  StringObj *str;    /* TOK_NAME, TOK_STRING */
};

struct Token {
  int kind;
  TokenValue value;
};

struct FunctionState; /* code.h */
struct ParseLists;    /* parser.h */

struct LexerState {
  int current;       /* current character, or EOZ */
  int line;          /* line of the current character */
  int last_line;     /* line of the last token consumed */
  Token token;       /* current token */
  Token lookahead;   /* TOK_EOS when none is pending */
  FunctionState *func; /* function being compiled */
  kiv_State *state;
  InputStream *stream;
  GrowBuffer *buffer; /* text of the token being read */
  ParseLists *lists;  /* active locals, pending gotos, labels */
  StringObj *source;  /* chunk name */
  StringObj *env_name; /* "_ENV" */
  char decimal_point;
};

/* at state creation: interns the reserved words as fixed strings */
void kivX_init(kiv_State *L);
void kivX_setinput(kiv_State *L, LexerState *ls, InputStream *z, StringObj *source,
                   int firstchar);
StringObj *kivX_newstring(LexerState *ls, const char *str, size_t l);
void kivX_next(LexerState *ls);
int kivX_lookahead(LexerState *ls);
[[noreturn]] void kivX_syntaxerror(LexerState *ls, const char *msg);
const char *kivX_token2str(LexerState *ls, int token);

#endif
