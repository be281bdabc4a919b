/*
** kiv.cpp - the standalone interpreter: runs KIV_INIT, the -e and -l
** options in command-line order, a script with its arguments, and an
** interactive read-eval-print loop.
**
** All work happens inside 'pmain', called in protected mode, so that any
** error reaches 'main' as a status. Every chunk runs under 'docall', which
** installs a traceback message handler and, while the chunk runs, a SIGINT
** handler that only sets a hook: the hook raises the error at the next
** safe point of the interpreter.
*/
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kivapi.h"
#include "kivaux.h"
#include "kivlibs.h"

#if defined(KIV_USE_READLINE)
#include <readline/history.h>
#include <readline/readline.h>
#include <unistd.h>
#if defined(KIV_READLINE_SONAME)
#include <dlfcn.h>
#endif
#endif

/* size of the line buffer of the interactive loop */
static constexpr int KIV_MAXINPUT = 512;

static const char *const KIV_PROMPT = "> ";
static const char *const KIV_PROMPT2 = ">> ";
static const char *const KIV_PROGNAME = "kiv";
static const char *const KIV_INIT_VAR = "KIV_INIT";
static const char *const KIV_INITVERSION_VAR = "KIV_INIT_5_2";

/* the state the interrupt handler must stop */
static kiv_State *globalL = NULL;

/* prefix of error messages; NULL inside the interactive loop */
static const char *progname = KIV_PROGNAME;

#if defined(KIV_USE_READLINE)
/* readline only when a person types at a terminal; pipes read plain lines */
static bool use_readline = false;
#endif

static void lstop(kiv_State *L, kiv_Debug *ar) {
  (void)ar;
  kiv_sethook(L, NULL, 0, 0);
  kivL_error(L, "interrupted!");
}

static void laction(int i) {
  signal(i, SIG_DFL); /* a second interrupt kills the process */
  kiv_sethook(globalL, lstop, KIV_MASK_CALL | KIV_MASK_RET | KIV_MASK_COUNT, 1);
}

static void print_usage(const char *badoption) {
  fprintf(stderr, "%s: ", progname);
  fflush(stderr);
  if (badoption[1] == 'e' || badoption[1] == 'l')
    fprintf(stderr, "'%s' needs argument\n", badoption);
  else
    fprintf(stderr, "unrecognized option '%s'\n", badoption);
  fflush(stderr);
  fprintf(stderr,
          "usage: %s [options] [script [args]]\n"
          "Available options are:\n"
          "  -e stat  execute string 'stat'\n"
          "  -i       enter interactive mode after executing 'script'\n"
          "  -l name  require library 'name'\n"
          "  -v       show version information\n"
          "  -E       ignore environment variables\n"
          "  --       stop handling options\n"
          "  -        stop handling options and execute stdin\n",
          progname);
  fflush(stderr);
}

static void l_message(const char *pname, const char *msg) {
  if (pname) fprintf(stderr, "%s: ", pname);
  fprintf(stderr, "%s\n", msg);
  fflush(stderr);
}

static int report(kiv_State *L, int status) {
  if (status != KIV_OK && !kiv_isnil(L, -1)) {
    const char *msg = kiv_tostring(L, -1);
    if (msg == NULL) msg = "(error object is not a string)";
    l_message(progname, msg);
    kiv_pop(L, 1);
    kiv_gc(L, KIV_GC_COLLECT, 0); /* an error may leave much garbage */
  }
  return status;
}

/* for errors that escaped 'pmain' itself */
static int finalreport(kiv_State *L, int status) {
  if (status != KIV_OK) {
    const char *msg = (kiv_type(L, -1) == KIV_TYPE_STRING) ? kiv_tostring(L, -1) : NULL;
    if (msg == NULL) msg = "(error object is not a string)";
    l_message(progname, msg);
    kiv_pop(L, 1);
  }
  return status;
}

/* message handler: add a traceback to string messages */
static int traceback(kiv_State *L) {
  const char *msg = kiv_tostring(L, 1);
  if (msg) {
    kivL_traceback(L, L, msg, 1);
  } else if (!kiv_isnoneornil(L, 1)) {
    if (!kivL_callmeta(L, 1, "__tostring")) kiv_pushliteral(L, "(no error message)");
  }
  return 1; /* a nil error value stays nil */
}

static int docall(kiv_State *L, int narg, int nres) {
  int base = kiv_gettop(L) - narg; /* the function's slot */
  kiv_pushcfunction(L, traceback);
  kiv_insert(L, base);
  globalL = L;
  signal(SIGINT, laction);
  int status = kiv_pcall(L, narg, nres, base);
  signal(SIGINT, SIG_DFL);
  kiv_remove(L, base);
  return status;
}

static void print_version(void) {
  fwrite(KIV_COPYRIGHT, 1, strlen(KIV_COPYRIGHT), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

/*
** Push the words after the script and build 'arg', where the script is
** word 0, its arguments 1, 2, ... and earlier words negative.
*/
static int getargs(kiv_State *L, char **argv, int n) {
  int argc = 0;
  while (argv[argc]) argc++;
  int narg = argc - (n + 1);
  kivL_checkstack(L, narg + 3, "too many arguments to script");
  for (int i = n + 1; i < argc; i++) kiv_pushstring(L, argv[i]);
  kiv_createtable(L, narg, n + 1);
  for (int i = 0; i < argc; i++) {
    kiv_pushstring(L, argv[i]);
    kiv_rawseti(L, -2, i - n);
  }
  return narg;
}

static int dochunk(kiv_State *L, int status) {
  if (status == KIV_OK) status = docall(L, 0, 0);
  return report(L, status);
}

static int dofile(kiv_State *L, const char *name) { return dochunk(L, kivL_loadfile(L, name)); }

static int dostring(kiv_State *L, const char *s, const char *name) {
  return dochunk(L, kivL_loadbuffer(L, s, strlen(s), name));
}

static int dolibrary(kiv_State *L, const char *name) {
  kiv_getglobal(L, "require");
  kiv_pushstring(L, name);
  int status = docall(L, 1, 1);
  if (status == KIV_OK) kiv_setglobal(L, name); /* global[name] = module */
  return report(L, status);
}

/*
** {======================================================
** Interactive loop
** =======================================================
*/

static const char *get_prompt(kiv_State *L, int firstline) {
  kiv_getglobal(L, firstline ? "_PROMPT" : "_PROMPT2");
  const char *p = kiv_tostring(L, -1);
  if (p == NULL) p = firstline ? KIV_PROMPT : KIV_PROMPT2;
  return p;
}

/* an incomplete statement fails at the end of its text */
static int incomplete(kiv_State *L, int status) {
  if (status == KIV_ERR_SYNTAX) {
    size_t lmsg;
    const char *msg = kiv_tolstring(L, -1, &lmsg);
    if (lmsg >= 5 && strcmp(msg + lmsg - 5, "<eof>") == 0) {
      kiv_pop(L, 1);
      return 1;
    }
  }
  return 0;
}

#if defined(KIV_USE_READLINE)
/*
** {======================================================
** Readline: completion and lasting history, only for a person at a terminal
** =======================================================
*/

/* The parts of readline the loop uses. Where the build names the library's
   file, it is opened only when the loop starts at a terminal, so that a
   script run loads neither readline nor the terminal library under it. */
struct ReadlineApi {
  decltype(&::readline) readline;
  decltype(&::add_history) add_history;
  decltype(&::history_get) history_get;
  decltype(&::stifle_history) stifle_history;
  decltype(&::read_history) read_history;
  decltype(&::write_history) write_history;
  decltype(&::rl_completion_matches) completion_matches;
  decltype(&::history_length) history_length;
  decltype(&::history_base) history_base;
  decltype(&::rl_readline_name) readline_name;
  decltype(&::rl_basic_word_break_characters) word_break_characters;
  decltype(&::rl_attempted_completion_function) attempted_completion_function;
  decltype(&::rl_attempted_completion_over) attempted_completion_over;
  decltype(&::rl_completion_append_character) completion_append_character;
};

#if defined(KIV_READLINE_SONAME)
static ReadlineApi rl;

template <typename T>
static bool readline_symbol(void *lib, const char *name, T &p) {
  void *s = dlsym(lib, name);
  p = reinterpret_cast<T>(s);
  return s != NULL;
}

/* false (and plain lines) when the library is missing or lacks a part */
static bool readline_open(void) {
  void *lib = dlopen(KIV_READLINE_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) return false;
  bool ok =
      readline_symbol(lib, "readline", rl.readline) &&
      readline_symbol(lib, "add_history", rl.add_history) &&
      readline_symbol(lib, "history_get", rl.history_get) &&
      readline_symbol(lib, "stifle_history", rl.stifle_history) &&
      readline_symbol(lib, "read_history", rl.read_history) &&
      readline_symbol(lib, "write_history", rl.write_history) &&
      readline_symbol(lib, "rl_completion_matches", rl.completion_matches) &&
      readline_symbol(lib, "history_length", rl.history_length) &&
      readline_symbol(lib, "history_base", rl.history_base) &&
      readline_symbol(lib, "rl_readline_name", rl.readline_name) &&
      readline_symbol(lib, "rl_basic_word_break_characters", rl.word_break_characters) &&
      readline_symbol(lib, "rl_attempted_completion_function", rl.attempted_completion_function) &&
      readline_symbol(lib, "rl_attempted_completion_over", rl.attempted_completion_over) &&
      readline_symbol(lib, "rl_completion_append_character", rl.completion_append_character);
  if (!ok) dlclose(lib);
  return ok;
}
#else
static const ReadlineApi rl = {&::readline,
                               &::add_history,
                               &::history_get,
                               &::stifle_history,
                               &::read_history,
                               &::write_history,
                               &::rl_completion_matches,
                               &::history_length,
                               &::history_base,
                               &::rl_readline_name,
                               &::rl_basic_word_break_characters,
                               &::rl_attempted_completion_function,
                               &::rl_attempted_completion_over,
                               &::rl_completion_append_character};

static bool readline_open(void) { return true; }
#endif

static constexpr int KIV_HISTORY_SIZE = 1000; /* entries kept in the file */

/* the history file; NULL when history is not saved */
static char *history_path = NULL;

/* the state whose globals completion looks at */
static kiv_State *completionL = NULL;

static void history_save(void) {
  if (history_path == NULL) return;
  rl.write_history(history_path); /* an unwritable file is not worth a message */
  free(history_path);
  history_path = NULL;
}

/* Default ~/.kiv_history; KIV_HISTORY names another file, and an empty value
   turns saving off. */
static void history_start(void) {
  const char *path = getenv("KIV_HISTORY");
  rl.stifle_history(KIV_HISTORY_SIZE);
  if (path == NULL) {
    const char *home = getenv("HOME");
    if (home == NULL || home[0] == '\0') return;
    const char *name = "/.kiv_history";
    history_path = static_cast<char *>(malloc(strlen(home) + strlen(name) + 1));
    if (history_path == NULL) return;
    strcpy(history_path, home);
    strcat(history_path, name);
  } else if (path[0] != '\0') {
    history_path = strdup(path);
  }
  if (history_path == NULL) return;
  rl.read_history(history_path); /* an unreadable file means no history yet */
  atexit(history_save);          /* also when a script calls os.exit */
}

/* empty lines and a repetition of the previous entry are left out */
static void history_add(const char *text) {
  if (text == NULL || text[0] == '\0') return;
  int n = *rl.history_length;
  HIST_ENTRY *last = n > 0 ? rl.history_get(*rl.history_base + n - 1) : NULL;
  if (last != NULL && strcmp(last->line, text) == 0) return;
  rl.add_history(text);
}

static const char *const kiv_keywords[] = {"and",   "break", "do",       "else", "elseif", "end",
                                           "false", "for",   "function", "goto", "if",     "in",
                                           "local", "nil",   "not",      "or",   "repeat", "return",
                                           "then",  "true",  "until",    "while"};

static bool is_name(const char *s, size_t l) {
  if (l == 0 || (s[0] >= '0' && s[0] <= '9')) return false;
  for (size_t i = 0; i < l; i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
      return false;
  }
  return true;
}

/* Completion never calls a function or a metamethod: it reads tables raw
   and follows a metatable's __index only when that is a table. The tables
   whose keys a value offers are the value itself (when a table) and the
   chain of __index tables of its metatables, at most this many: */
static constexpr int KIV_COMPLETION_CHAIN = 32;

/* Pushes the next table of the chain after the value at 'idx', or returns 0
   and pushes nothing. */
static int next_in_chain(kiv_State *L, int idx) {
  if (!kiv_getmetatable(L, idx)) return 0;
  kiv_pushliteral(L, "__index");
  kiv_rawget(L, -2);
  kiv_remove(L, -2); /* the metatable */
  if (kiv_istable(L, -1)) return 1;
  kiv_pop(L, 1);
  return 0;
}

/* Pushes the field named by the 'l' bytes at 's' of the value on the top,
   replacing that value. */
static void raw_field(kiv_State *L, const char *s, size_t l) {
  kiv_pushnil(L);       /* the result */
  kiv_pushvalue(L, -2); /* the value whose chain is walked */
  for (int hops = 0; hops < KIV_COMPLETION_CHAIN; hops++) {
    if (kiv_istable(L, -1)) {
      kiv_pushlstring(L, s, l);
      kiv_rawget(L, -2);
      if (!kiv_isnil(L, -1)) {
        kiv_replace(L, -3);
        break;
      }
      kiv_pop(L, 1);
    }
    if (!next_in_chain(L, -1)) break;
    kiv_remove(L, -2);
  }
  kiv_pop(L, 1);     /* the last value of the chain */
  kiv_remove(L, -2); /* the original value */
}

/* Adds to the table at 'out' every name key of the value on the top (and of
   its chain) that starts with 'partial', prefixed by 'prefix'. */
static void add_fields(kiv_State *L, int out, const char *prefix, const char *partial) {
  size_t lp = strlen(partial);
  kiv_pushvalue(L, -1);
  for (int hops = 0; hops < KIV_COMPLETION_CHAIN; hops++) {
    if (kiv_istable(L, -1)) {
      kiv_pushnil(L);
      while (kiv_next(L, -2)) {
        kiv_pop(L, 1); /* the value */
        if (kiv_type(L, -1) != KIV_TYPE_STRING) continue;
        size_t lk;
        const char *k = kiv_tolstring(L, -1, &lk);
        if (lk < lp || memcmp(k, partial, lp) != 0 || !is_name(k, lk)) continue;
        kiv_pushfstring(L, "%s%s", prefix, k);
        kiv_pushboolean(L, 1);
        kiv_rawset(L, out);
      }
    }
    if (!next_in_chain(L, -1)) break;
    kiv_remove(L, -2);
  }
  kiv_pop(L, 1);
}

/* In protected mode: the word to complete in, a table whose keys are the
   candidates out. */
static int collect_completions(kiv_State *L) {
  const char *word = kiv_tostring(L, 1);
  kiv_newtable(L);
  int out = kiv_gettop(L);
  kiv_rawgeti(L, KIV_REGISTRY_INDEX, KIV_RIDX_GLOBALS);
  const char *sep = strpbrk(word, ".:");
  if (sep == NULL) { /* a keyword or a global name */
    size_t lw = strlen(word);
    for (const char *kw : kiv_keywords) {
      if (strncmp(kw, word, lw) == 0) {
        kiv_pushstring(L, kw);
        kiv_pushboolean(L, 1);
        kiv_rawset(L, out);
      }
    }
    add_fields(L, out, "", word);
    kiv_settop(L, out);
    return 1;
  }
  const char *start = word;
  for (;;) { /* walk the path up to the last separator */
    raw_field(L, start, static_cast<size_t>(sep - start));
    const char *next = strpbrk(sep + 1, ".:");
    if (next == NULL) break;
    if (*sep == ':') { /* a method name ends the path */
      kiv_settop(L, out);
      return 1;
    }
    start = sep + 1;
    sep = next;
  }
  kiv_pushlstring(L, word, static_cast<size_t>(sep - word) + 1); /* the prefix */
  kiv_insert(L, -2); /* below the value whose fields are listed */
  add_fields(L, out, kiv_tostring(L, -2), sep + 1);
  kiv_settop(L, out);
  return 1;
}

/* candidates found by the first call of the generator, handed out one by
   one as readline asks (it frees them) */
static char **candidates = NULL;
static int ncandidates = 0, nextcandidate = 0;

static void free_candidates(void) {
  for (int i = nextcandidate; i < ncandidates; i++) free(candidates[i]);
  free(candidates);
  candidates = NULL;
  ncandidates = nextcandidate = 0;
}

static void find_candidates(const char *text) {
  kiv_State *L = completionL;
  int top = kiv_gettop(L);
  free_candidates();
  if (!kiv_checkstack(L, KIV_MINSTACK)) return;
  kiv_pushcfunction(L, collect_completions);
  kiv_pushstring(L, text);
  if (kiv_pcall(L, 1, 1, 0) == KIV_OK) { /* no error can escape into readline */
    int n = 0;
    kiv_pushnil(L);
    while (kiv_next(L, -2)) {
      kiv_pop(L, 1);
      n++;
    }
    candidates = static_cast<char **>(malloc(sizeof(char *) * (n > 0 ? n : 1)));
    kiv_pushnil(L);
    while (candidates != NULL && kiv_next(L, -2)) {
      kiv_pop(L, 1);
      char *c = strdup(kiv_tostring(L, -1));
      if (c != NULL) candidates[ncandidates++] = c;
    }
  }
  kiv_settop(L, top);
}

static char *completion_generator(const char *text, int state) {
  if (state == 0) find_candidates(text);
  if (nextcandidate < ncandidates) return candidates[nextcandidate++];
  free_candidates();
  return NULL;
}

static char **kiv_completion(const char *text, int start, int end) {
  (void)start;
  (void)end;
  *rl.attempted_completion_over = 1; /* never file names */
  *rl.completion_append_character = '\0';
  return rl.completion_matches(text, completion_generator);
}

/* false when readline cannot be had: the loop then reads plain lines */
static bool readline_start(kiv_State *L) {
  if (!readline_open()) return false;
  completionL = L;
  *rl.readline_name = "kiv";
  /* '.' and ':' stay inside the word, so that fields complete */
  *rl.word_break_characters = const_cast<char *>(" \t\n\"\\'><=;+-*/%^~#{}()[],");
  *rl.attempted_completion_function = kiv_completion;
  history_start();
  return true;
}

/* }====================================================== */
#endif

/* Push a line read with the prompt on the top; the prompt value is popped. */
static void pushreadline(kiv_State *L, char *b, int firstline) {
  size_t l = strlen(b);
  if (l > 0 && b[l - 1] == '\n') b[l - 1] = '\0';
  if (firstline && b[0] == '=') /* '=expr' prints the value of expr */
    kiv_pushfstring(L, "return %s", b + 1);
  else
    kiv_pushstring(L, b);
}

static int pushline(kiv_State *L, int firstline) {
  const char *prmt = get_prompt(L, firstline);
#if defined(KIV_USE_READLINE)
  if (use_readline) {
    char *line = rl.readline(prmt);
    kiv_pop(L, 1); /* the prompt */
    if (line == NULL) return 0;
    /* copy out of the malloc'd line before anything that may raise */
    size_t len = strlen(line);
    kiv_pushlstring(L, line, len);
    free(line);
    const char *b = kiv_tostring(L, -1);
    if (firstline && b[0] == '=') { /* '=expr' prints the value of expr */
      kiv_pushfstring(L, "return %s", b + 1);
      kiv_remove(L, -2);
    }
    return 1;
  }
#endif
  char buffer[KIV_MAXINPUT];
  fputs(prmt, stdout);
  fflush(stdout);
  char *b = fgets(buffer, KIV_MAXINPUT, stdin);
  kiv_pop(L, 1); /* the prompt */
  if (b == NULL) return 0;
  pushreadline(L, b, firstline);
  return 1;
}

/* A first line that is an expression loads as "return <line>", so that its
   values are printed; leaves the function above the line and returns 1, or
   leaves the stack as it was and returns 0. */
static int load_expression(kiv_State *L) {
  kiv_pushliteral(L, "return ");
  kiv_pushvalue(L, 1);
  kiv_concat(L, 2);
  size_t l;
  const char *text = kiv_tolstring(L, -1, &l);
  if (kivL_loadbuffer(L, text, l, "=stdin") == KIV_OK) {
    kiv_remove(L, -2); /* the expression's text */
    return 1;
  }
  kiv_pop(L, 2); /* the message and the expression's text */
  return 0;
}

/* Read a whole statement; -1 at the end of the input. */
static int loadline(kiv_State *L) {
  int status = KIV_OK;
  kiv_settop(L, 0);
  if (!pushline(L, 1)) return -1;
  if (!load_expression(L)) {
    for (;;) { /* a statement, read on while it is incomplete */
      size_t l;
      const char *line = kiv_tolstring(L, 1, &l);
      status = kivL_loadbuffer(L, line, l, "=stdin");
      if (!incomplete(L, status)) break;
      if (!pushline(L, 0)) return -1; /* the incomplete text is abandoned */
      kiv_pushliteral(L, "\n");
      kiv_insert(L, -2);
      kiv_concat(L, 3);
    }
  }
#if defined(KIV_USE_READLINE)
  if (use_readline) history_add(kiv_tostring(L, 1));
#endif
  kiv_remove(L, 1); /* the text; the function or message stays */
  return status;
}

static void dotty(kiv_State *L) {
  int status;
  const char *oldprogname = progname;
  progname = NULL;
#if defined(KIV_USE_READLINE)
  if (use_readline) use_readline = readline_start(L);
#endif
  while ((status = loadline(L)) != -1) {
    if (status == KIV_OK) status = docall(L, 0, KIV_ALL_RESULTS);
    report(L, status);
    if (status == KIV_OK && kiv_gettop(L) > 0) { /* print the results */
      kivL_checkstack(L, KIV_MINSTACK, "too many results to print");
      kiv_getglobal(L, "print");
      kiv_insert(L, 1);
      if (kiv_pcall(L, kiv_gettop(L) - 1, 0, 0) != KIV_OK) {
        const char *msg = kiv_tostring(L, -1);
        if (msg == NULL) msg = "(error object is not a string)";
        l_message(progname, kiv_pushfstring(L, "error calling 'print' (%s)", msg));
      }
    }
  }
  kiv_settop(L, 0);
  fputc('\n', stdout);
  fflush(stdout);
#if defined(KIV_USE_READLINE)
  if (use_readline) history_save();
#endif
  progname = oldprogname;
}

/* }====================================================== */

static int handle_script(kiv_State *L, char **argv, int n) {
  int narg = getargs(L, argv, n);
  kiv_setglobal(L, "arg");
  const char *fname = argv[n];
  if (strcmp(fname, "-") == 0 && strcmp(argv[n - 1], "--") != 0) fname = NULL; /* stdin */
  int status = kivL_loadfile(L, fname);
  kiv_insert(L, -(narg + 1)); /* the function (or message) below the arguments */
  if (status == KIV_OK)
    status = docall(L, narg, KIV_ALL_RESULTS);
  else
    kiv_pop(L, narg);
  return report(L, status);
}

/* indices of the option flags */
enum { has_i, has_v, has_e, has_E, num_has };

static inline bool noextrachars(const char *word) { return word[2] == '\0'; }

/* Position of the script, 0 for none, or -j for a bad word j. */
static int collectargs(char **argv, int *args) {
  for (int i = 1; argv[i] != NULL; i++) {
    if (argv[i][0] != '-') return i; /* the script */
    switch (argv[i][1]) {
      case '-':
        if (!noextrachars(argv[i])) return -i;
        return (argv[i + 1] != NULL) ? i + 1 : 0;
      case '\0':
        return i;
      case 'E':
        args[has_E] = 1;
        break;
      case 'i':
        if (!noextrachars(argv[i])) return -i;
        args[has_i] = 1;
        [[fallthrough]]; /* -i implies -v */
      case 'v':
        if (!noextrachars(argv[i])) return -i;
        args[has_v] = 1;
        break;
      case 'e':
        args[has_e] = 1;
        [[fallthrough]];
      case 'l':
        if (argv[i][2] == '\0') { /* the argument is the next word */
          i++;
          if (argv[i] == NULL || argv[i][0] == '-') return -(i - 1);
        }
        break;
      default:
        return -i;
    }
  }
  return 0;
}

static int runargs(kiv_State *L, char **argv, int n) {
  for (int i = 1; i < n; i++) {
    char option = argv[i][1];
    if (option != 'e' && option != 'l') continue;
    const char *extra = argv[i] + 2;
    if (*extra == '\0') extra = argv[++i];
    int status = (option == 'e') ? dostring(L, extra, "=(command line)") : dolibrary(L, extra);
    if (status != KIV_OK) return 0;
  }
  return 1;
}

static int handle_kivinit(kiv_State *L) {
  const char *name = "=KIV_INIT_5_2";
  const char *init = getenv(KIV_INITVERSION_VAR);
  if (init == NULL) {
    name = "=KIV_INIT";
    init = getenv(KIV_INIT_VAR);
  }
  if (init == NULL) return KIV_OK;
  if (init[0] == '@') return dofile(L, init + 1);
  return dostring(L, init, name);
}

static int pmain(kiv_State *L) {
  int argc = static_cast<int>(kiv_tointeger(L, 1));
  char **argv = static_cast<char **>(kiv_touserdata(L, 2));
  int args[num_has] = {0, 0, 0, 0};
  if (argv[0] && argv[0][0]) progname = argv[0];
  int script = collectargs(argv, args);
  if (script < 0) {
    print_usage(argv[-script]);
    return 0;
  }
  if (args[has_v]) print_version();
  if (args[has_E]) { /* the package library then ignores the environment */
    kiv_pushboolean(L, 1);
    kiv_setfield(L, KIV_REGISTRY_INDEX, "KIV_NOENV");
  }
  kivL_checkversion(L);
  kiv_gc(L, KIV_GC_STOP, 0); /* opening many small objects: no collection */
  kivL_openlibs(L);
  kiv_gc(L, KIV_GC_RESTART, 0);
  if (!args[has_E] && handle_kivinit(L) != KIV_OK) return 0;
  if (!runargs(L, argv, (script > 0) ? script : argc)) return 0;
  if (script && handle_script(L, argv, script) != KIV_OK) return 0;
  if (args[has_i]) {
    dotty(L);
  } else if (script == 0 && !args[has_e] && !args[has_v]) {
    print_version();
    dotty(L);
  }
  kiv_pushboolean(L, 1);
  return 1;
}

int main(int argc, char **argv) {
  kiv_State *L = kivL_newstate();
  if (L == NULL) {
    l_message(argv[0], "cannot create state: not enough memory");
    return EXIT_FAILURE;
  }
#if defined(KIV_USE_READLINE)
  use_readline = isatty(fileno(stdin)) != 0;
#endif
  kiv_pushcfunction(L, &pmain);
  kiv_pushinteger(L, argc);
  kiv_pushlightuserdata(L, argv);
  int status = kiv_pcall(L, 2, 1, 0);
  int result = kiv_toboolean(L, -1);
  finalreport(L, status);
  kiv_close(L);
  return (result && status == KIV_OK) ? EXIT_SUCCESS : EXIT_FAILURE;
}
