/*
** iolib.cpp - the io library: file handles over the C runtime's buffered
** streams, the read formats, line iterators and the default input/output.
**
** A handle is a kivL_Stream userdata with the metatable "FILE*"; a null
** closef marks it closed, so every method checks that before touching the
** stream. Any call here may end in a longjmp (argument errors, memory), so
** no function holds a resource across a call that can raise; the only
** stream lock (line reading) is taken and released around plain getc loops.
*/
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include "kivapi.h"
#include "kivaux.h"
#include "kivlibs.h"
#include "oslib.h"

/* registry keys of the default files; the text after the prefix names them
   in "standard %s file is closed" */
static constexpr const char IO_PREFIX[] = "_IO_";
static constexpr const char IO_INPUT[] = "_IO_input";
static constexpr const char IO_OUTPUT[] = "_IO_output";

/* most formats a line iterator may carry */
static constexpr int MAXARGLINE = 17;

/* ------------------------------------------------ platform stream access */

#if defined(__unix__) || defined(__APPLE__)
static inline void lock_stream(FILE *f) { flockfile(f); }
static inline void unlock_stream(FILE *f) { funlockfile(f); }
static inline int getc_locked(FILE *f) { return getc_unlocked(f); }
typedef off_t file_offset;
static inline int seek_stream(FILE *f, file_offset o, int w) { return fseeko(f, o, w); }
static inline file_offset tell_stream(FILE *f) { return ftello(f); }
#else
static inline void lock_stream(FILE *) {}
static inline void unlock_stream(FILE *) {}
static inline int getc_locked(FILE *f) { return getc(f); }
typedef long file_offset;
static inline int seek_stream(FILE *f, file_offset o, int w) { return fseek(f, o, w); }
static inline file_offset tell_stream(FILE *f) { return ftell(f); }
#endif

/* ------------------------------------------------------------ the handles */

static inline kivL_Stream *tolstream(kiv_State *L) {
  return static_cast<kivL_Stream *>(kivL_checkudata(L, 1, KIV_FILEHANDLE));
}

static inline bool isclosed(const kivL_Stream *p) { return p->closef == nullptr; }

static int io_type(kiv_State *L) {
  kivL_checkany(L, 1);
  kivL_Stream *p = static_cast<kivL_Stream *>(kivL_testudata(L, 1, KIV_FILEHANDLE));
  if (p == nullptr)
    kiv_pushnil(L);
  else if (isclosed(p))
    kiv_pushliteral(L, "closed file");
  else
    kiv_pushliteral(L, "file");
  return 1;
}

static int f_tostring(kiv_State *L) {
  kivL_Stream *p = tolstream(L);
  if (isclosed(p))
    kiv_pushliteral(L, "file (closed)");
  else
    kiv_pushfstring(L, "file (%p)", static_cast<void *>(p->f));
  return 1;
}

/* A handle whose open failed (null stream) is reachable only through the
   debug library, from the frame that made it; it counts as closed. */
static inline bool isusable(const kivL_Stream *p) { return !isclosed(p) && p->f != nullptr; }

static FILE *tofile(kiv_State *L) {
  kivL_Stream *p = tolstream(L);
  if (!isusable(p)) kivL_error(L, "attempt to use a closed file");
  return p->f;
}

/* A new handle starts closed, so that a failure before its stream is
   opened leaves nothing for __gc to close. */
static kivL_Stream *newprefile(kiv_State *L) {
  kivL_Stream *p = static_cast<kivL_Stream *>(kiv_newuserdata(L, sizeof(kivL_Stream)));
  p->closef = nullptr;
  kivL_setmetatable(L, KIV_FILEHANDLE);
  return p;
}

static int aux_close(kiv_State *L) {
  kivL_Stream *p = tolstream(L);
  kiv_CFunction cf = p->closef;
  p->closef = nullptr;
  return cf(L);
}

static int io_close(kiv_State *L) {
  if (kiv_isnone(L, 1)) kiv_getfield(L, KIV_REGISTRY_INDEX, IO_OUTPUT);
  tofile(L);
  return aux_close(L);
}

static int f_gc(kiv_State *L) {
  kivL_Stream *p = tolstream(L);
  if (!isclosed(p) && p->f != nullptr) aux_close(L);
  return 0;
}

static int io_fclose(kiv_State *L) {
  kivL_Stream *p = tolstream(L);
  int res = fclose(p->f);
  return kivL_fileresult(L, res == 0, nullptr);
}

static kivL_Stream *newfile(kiv_State *L) {
  kivL_Stream *p = newprefile(L);
  p->f = nullptr;
  p->closef = &io_fclose;
  return p;
}

static void opencheck(kiv_State *L, const char *fname, const char *mode) {
  kivL_Stream *p = newfile(L);
  p->f = fopen(fname, mode);
  if (p->f == nullptr) kivL_error(L, "cannot open file '%s' (%s)", fname, strerror(errno));
}

/* "r", "w" or "a", then an optional "+", then an optional "b" */
static bool checkmode(const char *mode) {
  if (*mode == '\0' || strchr("rwa", *mode) == nullptr) return false;
  mode++;
  if (*mode == '+') mode++;
  if (*mode == 'b') mode++;
  return *mode == '\0';
}

static int io_open(kiv_State *L) {
  const char *filename = kivL_checkstring(L, 1);
  const char *mode = kivL_optstring(L, 2, "r");
  kivL_Stream *p = newfile(L);
  kivL_argcheck(L, checkmode(mode), 2, "invalid mode");
  p->f = fopen(filename, mode);
  return (p->f == nullptr) ? kivL_fileresult(L, 0, filename) : 1;
}

#if defined(KIV_USE_POPEN)

/* Waits for the command; its end is reported as os.execute reports it. */
static int io_pclose(kiv_State *L) {
  kivL_Stream *p = tolstream(L);
  return kivOS_execresult(L, pclose(p->f));
}

static int io_popen(kiv_State *L) {
  const char *prog = kivL_checkstring(L, 1);
  const char *mode = kivL_optstring(L, 2, "r");
  kivL_Stream *p = newprefile(L);
  kivL_argcheck(L, (mode[0] == 'r' || mode[0] == 'w') && mode[1] == '\0', 2, "invalid mode");
  fflush(stdout); /* what the script wrote comes before the command's output */
  p->f = popen(prog, mode);
  if (p->f == nullptr) return kivL_fileresult(L, 0, prog);
  p->closef = &io_pclose;
  return 1;
}

#else

static int io_popen(kiv_State *L) {
  kivL_checkstring(L, 1);
  kivL_optstring(L, 2, "r");
  newprefile(L);
  return kivL_error(L, "'popen' not supported");
}

#endif

static int io_tmpfile(kiv_State *L) {
  kivL_Stream *p = newfile(L);
  p->f = tmpfile();
  return (p->f == nullptr) ? kivL_fileresult(L, 0, nullptr) : 1;
}

/* The default handle stays on the stack; io.write returns it. */
static FILE *getiofile(kiv_State *L, const char *findex) {
  kiv_getfield(L, KIV_REGISTRY_INDEX, findex);
  kivL_Stream *p = static_cast<kivL_Stream *>(kivL_testudata(L, -1, KIV_FILEHANDLE));
  if (p == nullptr || !isusable(p))
    kivL_error(L, "standard %s file is closed", findex + (sizeof(IO_PREFIX) - 1));
  return p->f;
}

static int g_iofile(kiv_State *L, const char *f, const char *mode) {
  if (!kiv_isnoneornil(L, 1)) {
    const char *filename = kiv_tostring(L, 1);
    if (filename != nullptr) {
      opencheck(L, filename, mode);
    } else {
      tofile(L);
      kiv_pushvalue(L, 1);
    }
    kiv_setfield(L, KIV_REGISTRY_INDEX, f);
  }
  kiv_getfield(L, KIV_REGISTRY_INDEX, f);
  return 1;
}

static int io_input(kiv_State *L) { return g_iofile(L, IO_INPUT, "r"); }

static int io_output(kiv_State *L) { return g_iofile(L, IO_OUTPUT, "w"); }

/* ---------------------------------------------------------------- reading */

static int test_eof(kiv_State *L, FILE *f) {
  int c = getc(f);
  ungetc(c, f);
  kiv_pushliteral(L, "");
  return c != EOF;
}

static int read_number(kiv_State *L, FILE *f) {
  kiv_Number d;
  if (fscanf(f, "%lf", &d) == 1) {
    kiv_pushnumber(L, d);
    return 1;
  }
  kiv_pushnil(L);
  return 0;
}

/* Byte by byte rather than fgets, so zero bytes inside a line survive. The
   stream lock covers only the copy loop, which cannot raise. */
static int read_line(kiv_State *L, FILE *f, int chop) {
  kivL_Buffer b;
  kivL_buffinit(L, &b);
  int c = '\0';
  while (c != EOF && c != '\n') {
    char *buff = kivL_prepbuffer(&b);
    size_t i = 0;
    lock_stream(f);
    while (i < KIVL_BUFFER_SIZE && (c = getc_locked(f)) != EOF && c != '\n')
      buff[i++] = static_cast<char>(c);
    unlock_stream(f);
    kivL_addsize(&b, i);
  }
  if (!chop && c == '\n') kivL_addchar(&b, static_cast<char>(c));
  kivL_pushresult(&b);
  return c == '\n' || kiv_rawlen(L, -1) > 0;
}

static void read_all(kiv_State *L, FILE *f) {
  size_t rlen = KIVL_BUFFER_SIZE;
  kivL_Buffer b;
  kivL_buffinit(L, &b);
  for (;;) {
    char *p = kivL_prepbuffsize(&b, rlen);
    size_t nr = fread(p, 1, rlen, f);
    kivL_addsize(&b, nr);
    if (nr < rlen) break;
    if (rlen <= SIZE_MAX / 4) rlen *= 2;
  }
  kivL_pushresult(&b);
}

static int read_chars(kiv_State *L, FILE *f, size_t n) {
  kivL_Buffer b;
  kivL_buffinit(L, &b);
  char *p = kivL_prepbuffsize(&b, n);
  size_t nr = fread(p, 1, n, f);
  kivL_addsize(&b, nr);
  kivL_pushresult(&b);
  return nr > 0;
}

static int g_read(kiv_State *L, FILE *f, int first) {
  int nargs = kiv_gettop(L) - 1;
  int success;
  int n;
  clearerr(f);
  if (nargs == 0) {
    success = read_line(L, f, 1);
    n = first + 1;
  } else {
    kivL_checkstack(L, nargs + KIV_MINSTACK, "too many arguments");
    success = 1;
    for (n = first; nargs-- && success; n++) {
      if (kiv_type(L, n) == KIV_TYPE_NUMBER) {
        size_t l = static_cast<size_t>(kiv_tointeger(L, n));
        success = (l == 0) ? test_eof(L, f) : read_chars(L, f, l);
      } else {
        const char *p = kiv_tostring(L, n);
        kivL_argcheck(L, p != nullptr && p[0] == '*', n, "invalid option");
        switch (p[1]) {
          case 'n':
            success = read_number(L, f);
            break;
          case 'l':
            success = read_line(L, f, 1);
            break;
          case 'L':
            success = read_line(L, f, 0);
            break;
          case 'a':
            read_all(L, f);
            success = 1;
            break;
          default:
            return kivL_argerror(L, n, "invalid format");
        }
      }
    }
  }
  if (ferror(f)) return kivL_fileresult(L, 0, nullptr);
  if (!success) {
    kiv_pop(L, 1);
    kiv_pushnil(L);
  }
  return n - first;
}

static int io_read(kiv_State *L) { return g_read(L, getiofile(L, IO_INPUT), 1); }

static int f_read(kiv_State *L) { return g_read(L, tofile(L), 2); }

/* ---------------------------------------------------------- line iterators */

static int io_readline(kiv_State *L);

/* Upvalues: the handle, the format count, the toclose flag, the formats. */
static void aux_lines(kiv_State *L, int toclose) {
  int n = kiv_gettop(L) - 1;
  kivL_argcheck(L, n <= MAXARGLINE, MAXARGLINE, "too many options");
  kiv_pushvalue(L, 1);
  kiv_insert(L, 2);
  kiv_pushinteger(L, n);
  kiv_insert(L, 3);
  kiv_pushboolean(L, toclose);
  kiv_insert(L, 4);
  kiv_pushcclosure(L, io_readline, 3 + n);
}

static int f_lines(kiv_State *L) {
  tofile(L);
  aux_lines(L, 0);
  return 1;
}

static int io_lines(kiv_State *L) {
  int toclose;
  if (kiv_isnone(L, 1)) kiv_pushnil(L);
  if (kiv_isnil(L, 1)) {
    kiv_getfield(L, KIV_REGISTRY_INDEX, IO_INPUT);
    kiv_replace(L, 1);
    tofile(L);
    toclose = 0;
  } else {
    const char *filename = kivL_checkstring(L, 1);
    opencheck(L, filename, "r");
    kiv_replace(L, 1);
    toclose = 1;
  }
  aux_lines(L, toclose);
  return 1;
}

/* debug.setupvalue can replace any upvalue, so the iterator trusts none of
   them: the handle must still be a handle and the count must match formats
   that really exist. */
static int io_readline(kiv_State *L) {
  kivL_Stream *p =
      static_cast<kivL_Stream *>(kivL_testudata(L, kiv_upvalueindex(1), KIV_FILEHANDLE));
  int isnum = 0;
  kiv_Integer n = kiv_tointegerx(L, kiv_upvalueindex(2), &isnum);
  if (p == nullptr || !isnum || n < 0 || n > MAXARGLINE ||
      (n > 0 && kiv_isnone(L, kiv_upvalueindex(3 + static_cast<int>(n)))))
    return kivL_error(L, "corrupted line iterator");
  if (!isusable(p)) return kivL_error(L, "file is already closed");
  kiv_settop(L, 1);
  kivL_checkstack(L, static_cast<int>(n), "too many arguments");
  for (int i = 1; i <= n; i++) kiv_pushvalue(L, kiv_upvalueindex(3 + i));
  int nr = g_read(L, p->f, 2);
  if (!kiv_isnil(L, -nr)) return nr;
  if (nr > 1) return kivL_error(L, "%s", kiv_tostring(L, -nr + 1));
  if (kiv_toboolean(L, kiv_upvalueindex(3))) {
    kiv_settop(L, 0);
    kiv_pushvalue(L, kiv_upvalueindex(1));
    aux_close(L);
  }
  return 0;
}

/* ---------------------------------------------------------------- writing */

static int g_write(kiv_State *L, FILE *f, int arg) {
  int nargs = kiv_gettop(L) - arg;
  bool status = true;
  for (; nargs--; arg++) {
    if (kiv_type(L, arg) == KIV_TYPE_NUMBER) {
      /* only the first failure matters; later values are still checked */
      int len = fprintf(f, "%.14g", kiv_tonumber(L, arg));
      status = status && len > 0;
    } else {
      size_t l;
      const char *s = kivL_checklstring(L, arg, &l);
      status = status && fwrite(s, 1, l, f) == l;
    }
  }
  if (status) return 1; /* the handle is on top */
  return kivL_fileresult(L, 0, nullptr);
}

static int io_write(kiv_State *L) { return g_write(L, getiofile(L, IO_OUTPUT), 1); }

static int f_write(kiv_State *L) {
  FILE *f = tofile(L);
  kiv_pushvalue(L, 1);
  return g_write(L, f, 2);
}

/* ------------------------------------------------------- seek, buffering */

static int f_seek(kiv_State *L) {
  static const int mode[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  static const char *const modenames[] = {"set", "cur", "end", nullptr};
  FILE *f = tofile(L);
  int op = kivL_checkoption(L, 2, "cur", modenames);
  kiv_Number p3 = kivL_optnumber(L, 3, 0);
  /* range test first: converting an out-of-range double is undefined */
  bool fits = p3 >= -9223372036854775808.0 && p3 < 9223372036854775808.0;
  file_offset offset = fits ? static_cast<file_offset>(p3) : 0;
  kivL_argcheck(L, fits && static_cast<kiv_Number>(offset) == p3, 3,
                "not an integer in proper range");
  if (seek_stream(f, offset, mode[op]) != 0) return kivL_fileresult(L, 0, nullptr);
  kiv_pushnumber(L, static_cast<kiv_Number>(tell_stream(f)));
  return 1;
}

static int f_setvbuf(kiv_State *L) {
  static const int mode[] = {_IONBF, _IOFBF, _IOLBF};
  static const char *const modenames[] = {"no", "full", "line", nullptr};
  FILE *f = tofile(L);
  int op = kivL_checkoption(L, 2, nullptr, modenames);
  kiv_Integer sz = kivL_optinteger(L, 3, KIVL_BUFFER_SIZE);
  int res = setvbuf(f, nullptr, mode[op], static_cast<size_t>(sz));
  return kivL_fileresult(L, res == 0, nullptr);
}

static int io_flush(kiv_State *L) {
  return kivL_fileresult(L, fflush(getiofile(L, IO_OUTPUT)) == 0, nullptr);
}

static int f_flush(kiv_State *L) { return kivL_fileresult(L, fflush(tofile(L)) == 0, nullptr); }

/* ---------------------------------------------------------------- opening */

static const kivL_Reg iolib[] = {
    {"close", io_close}, {"flush", io_flush},     {"input", io_input}, {"lines", io_lines},
    {"open", io_open},   {"output", io_output},   {"popen", io_popen}, {"read", io_read},
    {"tmpfile", io_tmpfile}, {"type", io_type},   {"write", io_write}, {nullptr, nullptr}};

static const kivL_Reg flib[] = {
    {"close", io_close}, {"flush", f_flush},         {"lines", f_lines},
    {"read", f_read},    {"seek", f_seek},           {"setvbuf", f_setvbuf},
    {"write", f_write},  {"__gc", f_gc},             {"__tostring", f_tostring},
    {nullptr, nullptr}};

static void createmeta(kiv_State *L) {
  kivL_newmetatable(L, KIV_FILEHANDLE);
  kiv_pushvalue(L, -1);
  kiv_setfield(L, -2, "__index");
  kivL_setfuncs(L, flib, 0);
  kiv_pop(L, 1);
}

/* Standard handles keep their stream: closing one only reinstalls this. */
static int io_noclose(kiv_State *L) {
  kivL_Stream *p = tolstream(L);
  p->closef = &io_noclose;
  kiv_pushnil(L);
  kiv_pushliteral(L, "cannot close standard file");
  return 2;
}

static void createstdfile(kiv_State *L, FILE *f, const char *k, const char *fname) {
  kivL_Stream *p = newprefile(L);
  p->f = f;
  p->closef = &io_noclose;
  if (k != nullptr) {
    kiv_pushvalue(L, -1);
    kiv_setfield(L, KIV_REGISTRY_INDEX, k);
  }
  kiv_setfield(L, -2, fname);
}

extern "C" int kivopen_io(kiv_State *L) {
  kivL_newlib(L, iolib);
  createmeta(L);
  createstdfile(L, stdin, IO_INPUT, "stdin");
  createstdfile(L, stdout, IO_OUTPUT, "stdout");
  createstdfile(L, stderr, nullptr, "stderr");
  return 1;
}
