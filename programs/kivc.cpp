/*
** kivc.cpp - the compiler program: compiles one or more files into one
** binary chunk, optionally strips debug information and lists bytecode.
**
** Unlike other hosts it reaches into the core: it takes prototypes straight
** from loaded closures, rewrites them when it combines files, and writes
** them with the core's dump routine (which alone offers stripping).
*/
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kivapi.h"
#include "kivaux.h"

#include "mem.h"
#include "object.h"
#include "opcodes.h"
#include "state.h"
#include "undump.h"

// Options are parsed into static flags before any state exists; the remaining file names then go
// through a protected call, which loads each file as a closure and picks or builds one prototype.
// That prototype is listed first, if asked, and then dumped. The flags are shared by the whole
// program, so doargs must run before pmain. Errors raised inside the protected call come back to
// main as a message, while fatal, cannot and usage end the process on the spot.
#define PROGNAME "kivc"      /* default program name */
#define OUTPUT PROGNAME ".out" /* default output file */

// Counts the -l options: 1 gives headers and code, 2 or more adds constants, locals and upvalues.
static int listing = 0;  /* list bytecodes? */
static int dumping = 1;  /* dump bytecodes? */
static int stripping = 0; /* strip debug information? */
// A writable array rather than a literal, because doargs may store it in argv, whose elements are
// char *.
static char Output[] = {OUTPUT};
// nullptr here means standard output.
static const char *output = Output;
static const char *progname = PROGNAME;

static void fatal(const char *message) {
  fprintf(stderr, "%s: %s\n", progname, message);
  exit(EXIT_FAILURE);
}

static void cannot(const char *what) {
  // Relies on errno, so call it right after the failing operation.
  fprintf(stderr, "%s: cannot %s %s: %s\n", progname, what, output ? output : "stdout",
          strerror(errno));
  exit(EXIT_FAILURE);
}

static void usage(const char *message) {
  // A message starting with '-' is taken to be the offending option itself, so other messages must
  // not start that way.
  if (*message == '-')
    fprintf(stderr, "%s: unrecognized option '%s'\n", progname, message);
  else
    fprintf(stderr, "%s: %s\n", progname, message);
  fprintf(stderr,
          "usage: %s [options] [filenames]\n"
          "Available options are:\n"
          "  -l       list (use -l -l for full listing)\n"
          "  -o name  output to file 'name' (default is \"%s\")\n"
          "  -p       parse only\n"
          "  -s       strip debug information\n"
          "  -v       show version information\n"
          "  --       stop handling options\n"
          "  -        stop handling options and process stdin\n",
          progname, Output);
  exit(EXIT_FAILURE);
}

#define IS(s) (strcmp(argv[i], s) == 0)

// Returns the index of the first file name, which may equal argc when there is none.
static int doargs(int argc, char *argv[]) {
  int i;
  int version = 0;
  if (argv[0] != nullptr && *argv[0] != 0) progname = argv[0];
  for (i = 1; i < argc; i++) {
    if (*argv[i] != '-') /* end of options; keep it */
      break;
    else if (IS("--")) { /* end of options; skip it */
      ++i;
      // Counting "--" as well keeps the test against argc - 1 valid: "-v --" gives version 2 and
      // argc 3, so nothing but version options was given.
      if (version) ++version;
      break;
    } else if (IS("-")) /* end of options; use stdin */
      break;
    else if (IS("-l")) /* list */
      ++listing;
    else if (IS("-o")) { /* output file */
      // argv ends with a null pointer, so a missing name shows up as nullptr. A lone "-" passes
      // the test below, but other names starting with '-' are refused.
      output = argv[++i];
      if (output == nullptr || *output == 0 || (*output == '-' && output[1] != 0))
        usage("'-o' needs argument");
      if (IS("-")) output = nullptr;
    } else if (IS("-p")) /* parse only */
      dumping = 0;
    else if (IS("-s")) /* strip debug information */
      stripping = 1;
    else if (IS("-v")) /* show version */
      ++version;
    else /* unknown option */
      usage(argv[i]);
  }
  // With no files, listing or parsing works on the default output file. Dumping is turned off so
  // that this input is not overwritten. For "kivc -l", i goes from 2 back to 1 and the slot of the
  // used-up option receives the name.
  if (i == argc && (listing || !dumping)) {
    dumping = 0;
    argv[--i] = Output;
  }
  if (version) {
    printf("%s\n", KIV_COPYRIGHT);
    if (version == argc - 1) exit(EXIT_SUCCESS);
  }
  return i;
}

/* ------------------------------------------------------------- combining */

#define FUNCTION "(function()end)();"

// Supplies one copy of FUNCTION per call until the counter behind ud runs out, then ends the
// chunk. Three files thus give a source with three empty functions, each called in order.
static const char *reader(kiv_State *L, void *ud, size_t *size) {
  UNUSED(L);
  int *remaining = static_cast<int *>(ud);
  if ((*remaining)-- > 0) {
    *size = sizeof(FUNCTION) - 1;
    return FUNCTION;
  }
  *size = 0;
  return nullptr;
}

// Reads the stack slot directly, with i negative and -1 the newest. There is no type check, so the
// slot must hold a closure made by loading a chunk.
static Proto *toproto(kiv_State *L, int i) {
  return kclosure_value(L->top + i)->proto;
}

// Expects the n file closures on top of the stack, in argv order. They are left there, as is the
// combined closure, so the prototypes stay reachable while they are listed and dumped.
static const Proto *combine(kiv_State *L, int n, char **argv) {
  if (n == 1) return toproto(L, -1);
  int remaining = n;
  if (kiv_load(L, reader, &remaining, "=(kivc)", nullptr) != KIV_OK) fatal(kiv_tostring(L, -1));
  Proto *f = toproto(L, -1);
  for (int i = 0; i < n; i++) {
    // The combined closure now sits at -1, below it the files: for n = 3 they are at -4, -3 and
    // -2.
    Proto *p = toproto(L, i - n - 1);
    f->protos[i] = p;
    if (p->size_upvalues > 1) /* it would read beyond the combined upvalues */
      kivL_error(L, "cannot combine '%s': its main function has %d upvalues",
                 strcmp(argv[i], "-") == 0 ? "stdin" : argv[i], p->size_upvalues);
    if (p->size_upvalues == 1) { /* its _ENV comes from the combined function's */
      // in_stack 0 makes the closure take the upvalue from the enclosing function's upvalues, not
      // from its registers; index 0 is the first of them.
      p->upvalues[0].in_stack = 0;
      p->upvalues[0].index = 0;
    }
  }
  /* the combined function has no meaningful lines: drop them, freeing the
     vector with its real size */
  kivM_freearray(L, f->line_info, static_cast<size_t>(f->size_line_info));
  f->line_info = nullptr;
  f->size_line_info = 0;
  return f;
}

// Returns nonzero on failure. A zero size must leave early, since fwrite would then return 0 and
// look like an error.
static int writer(kiv_State *L, const void *p, size_t size, void *u) {
  UNUSED(L);
  if (size == 0) return 0; /* empty vectors arrive with no block at all */
  return fwrite(p, size, 1, static_cast<FILE *>(u)) != 1;
}

/* --------------------------------------------------------------- listing */

static void PrintString(const StringObj *ts) {
  const char *s = str_bytes(ts);
  size_t n = ts->len;
  putchar('"');
  for (size_t i = 0; i < n; i++) {
    // isprint needs a non-negative value, which a plain char above 127 may not be.
    int c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': printf("\\\""); break;
      case '\\': printf("\\\\"); break;
      case '\a': printf("\\a"); break;
      case '\b': printf("\\b"); break;
      case '\f': printf("\\f"); break;
      case '\n': printf("\\n"); break;
      case '\r': printf("\\r"); break;
      case '\t': printf("\\t"); break;
      case '\v': printf("\\v"); break;
      default:
        if (isprint(c))
          putchar(c);
        else
          printf("\\%03d", c);
    }
  }
  putchar('"');
}

static void PrintConstant(const Proto *f, int i) {
  const Value *o = &f->constants[i];
  switch (basic_type(o)) {
    case KIV_TYPE_NIL:
      printf("nil");
      break;
    case KIV_TYPE_BOOLEAN:
      printf(bool_value(o) ? "true" : "false");
      break;
    case KIV_TYPE_NUMBER:
      printf(KIV_NUMBER_FMT, num_value(o));
      break;
    case KIV_TYPE_STRING:
      PrintString(str_value(o));
      break;
    default: /* cannot happen */
      printf("? type=%d", raw_tag(o));
      break;
  }
}

// Upvalues without a name, as after stripping, show as "-".
static const char *upvalname(const Proto *f, int x) {
  const StringObj *s = f->upvalues[x].name;
  return s ? str_bytes(s) : "-";
}

// Shows constant indices as negative numbers to set them apart from registers: index 0 prints as
// -1 and index 4 as -5, matching entries 1 and 5 in PrintDebug.
static int myk(int x) { return -1 - x; }

static void PrintCode(const Proto *f) {
  const Instruction *code = f->code;
  int n = f->size_code;
  for (int pc = 0; pc < n; pc++) {
    Instruction i = code[pc];
    // All operand fields are decoded at once, though they overlap; the mode decides below which of
    // them mean anything.
    OpCode o = GET_OPCODE(i);
    int a = GETARG_A(i);
    int b = GETARG_B(i);
    int c = GETARG_C(i);
    int ax = GETARG_Ax(i);
    int bx = GETARG_Bx(i);
    int sbx = GETARG_sBx(i);
    // Line information is absent in stripped chunks and in the combined function; 0 then prints as
    // [-].
    int line = f->line_info ? f->line_info[pc] : 0;
    printf("\t%d\t", pc + 1);
    if (line > 0)
      printf("[%d]\t", line);
    else
      printf("[-]\t");
    printf("%-9s\t", kivP_opnames[o]);
    switch (getOpMode(o)) {
      case iABC:
        printf("%d", a);
        if (getBMode(o) != OpArgN) printf(" %d", ISK(b) ? (myk(INDEXK(b))) : b);
        if (getCMode(o) != OpArgN) printf(" %d", ISK(c) ? (myk(INDEXK(c))) : c);
        break;
      case iABx:
        printf("%d", a);
        if (getBMode(o) == OpArgK) printf(" %d", myk(bx));
        if (getBMode(o) == OpArgU) printf(" %d", bx);
        break;
      case iAsBx:
        printf("%d %d", a, sbx);
        break;
      case iAx:
        printf("%d", myk(ax));
        break;
    }
    // Adds a readable note after the raw operands: names, constants or targets.
    switch (o) {
      case OP_LOADK:
        printf("\t; ");
        PrintConstant(f, bx);
        break;
      case OP_GETUPVAL:
      case OP_SETUPVAL:
        printf("\t; %s", upvalname(f, b));
        break;
      case OP_GETTABUP:
        printf("\t; %s", upvalname(f, b));
        if (ISK(c)) {
          printf(" ");
          PrintConstant(f, INDEXK(c));
        }
        break;
      case OP_SETTABUP:
        printf("\t; %s", upvalname(f, a));
        if (ISK(b)) {
          printf(" ");
          PrintConstant(f, INDEXK(b));
        }
        if (ISK(c)) {
          printf(" ");
          PrintConstant(f, INDEXK(c));
        }
        break;
      case OP_GETTABLE:
      case OP_SELF:
        if (ISK(c)) {
          printf("\t; ");
          PrintConstant(f, INDEXK(c));
        }
        break;
      case OP_SETTABLE:
      case OP_ADD:
      case OP_SUB:
      case OP_MUL:
      case OP_DIV:
      case OP_POW:
      case OP_EQ:
      case OP_LT:
      case OP_LE:
        // A "-" stands in for a register operand, so the constant's position tells which side it
        // is on.
        if (ISK(b) || ISK(c)) {
          printf("\t; ");
          if (ISK(b))
            PrintConstant(f, INDEXK(b));
          else
            printf("-");
          printf(" ");
          if (ISK(c))
            PrintConstant(f, INDEXK(c));
          else
            printf("-");
        }
        break;
      case OP_JMP:
      case OP_FORLOOP:
      case OP_FORPREP:
      case OP_TFORLOOP:
        // Jumps count from the next instruction, and the listing numbers from 1. With pc 4 and sbx
        // 3 the target is index 8, shown as 9.
        printf("\t; to %d", sbx + pc + 2);
        break;
      case OP_CLOSURE:
        // The same address appears in the nested function's header, which links the two.
        printf("\t; %p", static_cast<const void *>(f->protos[bx]));
        break;
      case OP_SETLIST:
        // With c zero the next code word holds the value. Advancing pc keeps that word from being
        // decoded as an instruction, so its number is skipped in the listing.
        if (c == 0)
          printf("\t; %d", static_cast<int>(code[++pc]));
        else
          printf("\t; %d", c);
        break;
      case OP_EXTRAARG:
        printf("\t; ");
        PrintConstant(f, ax);
        break;
      default:
        break;
    }
    printf("\n");
  }
}

static const char *plural(int n) { return n == 1 ? "" : "s"; }

static void PrintHeader(const Proto *f) {
  const char *s = f->source ? str_bytes(f->source) : "=?";
  // '@' and '=' mark a printable chunk name and are dropped; otherwise the source is the chunk's
  // own text or binary, so only its kind is shown.
  if (*s == '@' || *s == '=')
    s++;
  else if (*s == KIV_SIGNATURE[0])
    s = "(bstring)";
  else
    s = "(string)";
  printf("\n%s <%s:%d,%d> (%d instruction%s at %p)\n", (f->line_defined == 0) ? "main" : "function",
         s, f->line_defined, f->last_line_defined, f->size_code, plural(f->size_code),
         static_cast<const void *>(f));
  printf("%d%s param%s, %d slot%s, %d upvalue%s, ", static_cast<int>(f->num_params),
         f->is_vararg ? "+" : "", plural(f->num_params), static_cast<int>(f->max_stack_size),
         plural(f->max_stack_size), f->size_upvalues, plural(f->size_upvalues));
  printf("%d local%s, %d constant%s, %d function%s\n", f->size_local_vars,
         plural(f->size_local_vars), f->size_constants, plural(f->size_constants),
         f->size_protos, plural(f->size_protos));
}

static void PrintDebug(const Proto *f) {
  int n = f->size_constants;
  printf("constants (%d) for %p:\n", n, static_cast<const void *>(f));
  for (int i = 0; i < n; i++) {
    printf("\t%d\t", i + 1);
    PrintConstant(f, i);
    printf("\n");
  }
  n = f->size_local_vars;
  printf("locals (%d) for %p:\n", n, static_cast<const void *>(f));
  for (int i = 0; i < n; i++) {
    // The pc values are raised by one to agree with PrintCode's numbering.
    printf("\t%d\t%s\t%d\t%d\n", i, str_bytes(f->local_vars[i].name),
           f->local_vars[i].start_pc + 1, f->local_vars[i].end_pc + 1);
  }
  n = f->size_upvalues;
  printf("upvalues (%d) for %p:\n", n, static_cast<const void *>(f));
  for (int i = 0; i < n; i++) {
    printf("\t%d\t%s\t%d\t%d\n", i, upvalname(f, i), f->upvalues[i].in_stack,
           f->upvalues[i].index);
  }
}

// Prints a function before its nested ones, recursively.
static void PrintFunction(const Proto *f, int full) {
  PrintHeader(f);
  PrintCode(f);
  if (full) PrintDebug(f);
  for (int i = 0; i < f->size_protos; i++) PrintFunction(f->protos[i], full);
}

/* ------------------------------------------------------------------ main */

static int pmain(kiv_State *L) {
  int argc = static_cast<int>(kiv_tointeger(L, 1));
  char **argv = static_cast<char **>(kiv_touserdata(L, 2));
  // Each loaded file leaves one closure on the stack until combine runs.
  if (!kiv_checkstack(L, argc)) fatal("too many input files");
  for (int i = 0; i < argc; i++) {
    // "-" becomes a null file name, which selects stdin.
    const char *filename = IS("-") ? nullptr : argv[i];
    if (kivL_loadfile(L, filename) != KIV_OK) fatal(kiv_tostring(L, -1));
  }
  const Proto *f = combine(L, argc, argv);
  // Stripping applies only to the dump, so the listing still shows the debug information that was
  // loaded.
  if (listing) PrintFunction(f, listing > 1);
  if (dumping) {
    FILE *D = (output == nullptr) ? stdout : fopen(output, "wb");
    if (D == nullptr) cannot("open");
    kivU_dump(L, f, writer, D, stripping);
    // The dump's own result is not used; the stream's error flag reports failed writes, and fclose
    // catches those that surface only when buffers are flushed.
    if (ferror(D)) cannot("write");
    if (fclose(D)) cannot("close");
  }
  return 0;
}

int main(int argc, char *argv[]) {
  int i = doargs(argc, argv);
  // After the shift argv[0] is the first file, as pmain and combine expect.
  argc -= i;
  argv += i;
  if (argc <= 0) usage("no input files given");
  kiv_State *L = kivL_newstate();
  if (L == nullptr) fatal("cannot create state: not enough memory");
  // Running pmain under kiv_pcall lets errors such as the one in combine arrive here as a message
  // on the stack.
  kiv_pushcfunction(L, &pmain);
  kiv_pushinteger(L, argc);
  kiv_pushlightuserdata(L, argv);
  if (kiv_pcall(L, 2, 0, 0) != KIV_OK) fatal(kiv_tostring(L, -1));
  kiv_close(L);
  return EXIT_SUCCESS;
}
