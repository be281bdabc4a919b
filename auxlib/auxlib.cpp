/*
** auxlib.cpp - the auxiliary library: argument checks with uniform error
** messages, positions and tracebacks, named metatables, string buffers,
** references, chunk loading from files and memory, and state creation.
**
** Everything here goes through the public API only. Errors are non-local
** jumps that may cross any frame, so nothing in this unit owns a resource
** that only its own frame would release: buffers grow into userdata boxes
** on the stack and are reclaimed by the collector if an error strikes.
*/
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if KIV_USE_MIMALLOC
#include <dlfcn.h>
#include <mimalloc.h> /* the signatures of what is looked up */

#include <atomic>
#endif

#include "kivapi.h"
#include "kivaux.h"

/* a traceback is shortened only when deeper than this */
static constexpr int TRACE_THRESHOLD = 22;
/* levels shown before the ellipsis (the mark is the level after them) */
static constexpr int TRACE_HEAD = 12;
/* levels shown after the ellipsis */
static constexpr int TRACE_TAIL = 10;

/*
** {======================================================
** Traceback and function names
** =======================================================
*/

/*
** Search the table on the top for a field whose value is raw-equal to the
** object at 'objidx', descending 'level' tables deep. On success the dotted
** name is left on the top (above the table) and 1 is returned. A field that
** holds the searched table itself (the globals' _G) is not searched again:
** otherwise 'load' would be named '_G.load' whenever the traversal meets
** "_G" first, which changes with the hash seed.
*/
static int findfield(kiv_State *L, int objidx, int level) {
  if (level == 0 || !kiv_istable(L, -1)) return 0;
  kiv_pushnil(L);
  while (kiv_next(L, -2)) {
    if (kiv_type(L, -2) == KIV_TYPE_STRING) {
      if (kiv_rawequal(L, objidx, -1)) {
        kiv_pop(L, 1); /* keep the key: it is the name */
        return 1;
      } else if (!kiv_rawequal(L, -1, -3) && findfield(L, objidx, level - 1)) {
        kiv_remove(L, -2); /* drop the inner table */
        kiv_pushliteral(L, ".");
        kiv_insert(L, -2);
        kiv_concat(L, 3); /* key "." innername */
        return 1;
      }
    }
    kiv_pop(L, 1);
  }
  return 0;
}

/* Name of the function of 'ar' as found in the global table (depth 2). */
static int pushglobalfuncname(kiv_State *L, kiv_Debug *ar) {
  int top = kiv_gettop(L);
  kiv_getinfo(L, "f", ar); /* pushes the function */
  kiv_pushglobaltable(L);
  if (findfield(L, top + 1, 2)) {
    kiv_copy(L, -1, top + 1); /* the name takes the function's slot */
    kiv_pop(L, 2);
    return 1;
  }
  kiv_settop(L, top);
  return 0;
}

static void pushfuncname(kiv_State *L, kiv_Debug *ar) {
  if (*ar->namewhat != '\0') {
    kiv_pushfstring(L, "function '%s'", ar->name);
  } else if (*ar->what == 'm') {
    kiv_pushliteral(L, "main chunk");
  } else if (*ar->what == 'C') {
    if (pushglobalfuncname(L, ar)) {
      kiv_pushfstring(L, "function '%s'", kiv_tostring(L, -1));
      kiv_remove(L, -2);
    } else {
      kiv_pushliteral(L, "?");
    }
  } else {
    kiv_pushfstring(L, "function <%s:%d>", ar->short_src, ar->linedefined);
  }
}

/* Deepest existing level of L: doubling probe, then bisection. */
static int countlevels(kiv_State *L) {
  kiv_Debug ar;
  int li = 1, le = 1;
  while (kiv_getstack(L, le, &ar)) {
    li = le;
    le *= 2;
  }
  while (li < le) {
    int m = (li + le) / 2;
    if (kiv_getstack(L, m, &ar))
      li = m + 1;
    else
      le = m;
  }
  return le - 1;
}

void kivL_traceback(kiv_State *L, kiv_State *L1, const char *msg, int level) {
  kiv_Debug ar;
  int top = kiv_gettop(L);
  int last = countlevels(L1);
  int mark = (last > TRACE_THRESHOLD) ? TRACE_HEAD : 0;
  if (msg) kiv_pushfstring(L, "%s\n", msg);
  kiv_pushliteral(L, "stack traceback:");
  while (kiv_getstack(L1, level, &ar)) {
    if (level + 1 == mark) {
      kiv_pushliteral(L, "\n\t...");
      level = last - TRACE_TAIL;
    } else {
      kiv_getinfo(L1, "Slnt", &ar);
      kiv_pushfstring(L, "\n\t%s:", ar.short_src);
      if (ar.currentline > 0) kiv_pushfstring(L, "%d:", ar.currentline);
      kiv_pushliteral(L, " in ");
      pushfuncname(L, &ar);
      if (ar.istailcall) kiv_pushliteral(L, "\n\t(...tail calls...)");
      kiv_concat(L, kiv_gettop(L) - top);
      level++;
    }
  }
  kiv_concat(L, kiv_gettop(L) - top);
}

/* }====================================================== */

/*
** {======================================================
** Error reporting
** =======================================================
*/

int kivL_argerror(kiv_State *L, int narg, const char *extramsg) {
  kiv_Debug ar;
  if (!kiv_getstack(L, 0, &ar)) /* no stack frame? */
    return kivL_error(L, "bad argument #%d (%s)", narg, extramsg);
  kiv_getinfo(L, "n", &ar);
  if (strcmp(ar.namewhat, "method") == 0) {
    narg--; /* the hidden self is not counted */
    if (narg == 0)
      return kivL_error(L, "calling '%s' on bad self (%s)", ar.name, extramsg);
  }
  if (ar.name == NULL) ar.name = pushglobalfuncname(L, &ar) ? kiv_tostring(L, -1) : "?";
  return kivL_error(L, "bad argument #%d to '%s' (%s)", narg, ar.name, extramsg);
}

static int typeerror(kiv_State *L, int narg, const char *tname) {
  const char *msg = kiv_pushfstring(L, "%s expected, got %s", tname, kivL_typename(L, narg));
  return kivL_argerror(L, narg, msg);
}

static void tag_error(kiv_State *L, int narg, int tag) {
  typeerror(L, narg, kiv_typename(L, tag));
}

void kivL_where(kiv_State *L, int level) {
  kiv_Debug ar;
  if (kiv_getstack(L, level, &ar)) {
    kiv_getinfo(L, "Sl", &ar);
    if (ar.currentline > 0) {
      kiv_pushfstring(L, "%s:%d: ", ar.short_src, ar.currentline);
      return;
    }
  }
  kiv_pushliteral(L, "");
}

int kivL_error(kiv_State *L, const char *fmt, ...) {
  va_list argp;
  va_start(argp, fmt);
  kivL_where(L, 1);
  kiv_pushvfstring(L, fmt, argp);
  va_end(argp);
  kiv_concat(L, 2);
  return kiv_error(L);
}

int kivL_fileresult(kiv_State *L, int stat, const char *fname) {
  int en = errno; /* later calls may change it */
  if (stat) {
    kiv_pushboolean(L, 1);
    return 1;
  }
  kiv_pushnil(L);
  if (fname)
    kiv_pushfstring(L, "%s: %s", fname, strerror(en));
  else
    kiv_pushstring(L, strerror(en));
  kiv_pushinteger(L, en);
  return 3;
}

int kivL_execresult(kiv_State *L, int stat) {
  if (stat == -1) return kivL_fileresult(L, 0, NULL);
  if (stat == 0)
    kiv_pushboolean(L, 1);
  else
    kiv_pushnil(L);
  kiv_pushliteral(L, "exit");
  kiv_pushinteger(L, stat);
  return 3;
}

/* }====================================================== */

/*
** {======================================================
** Userdata's metatable manipulation
** =======================================================
*/

int kivL_newmetatable(kiv_State *L, const char *tname) {
  kivL_getmetatable(L, tname);
  if (!kiv_isnil(L, -1)) return 0; /* already registered: leave it */
  kiv_pop(L, 1);
  kiv_newtable(L);
  kiv_pushvalue(L, -1);
  kiv_setfield(L, KIV_REGISTRY_INDEX, tname);
  return 1;
}

void kivL_setmetatable(kiv_State *L, const char *tname) {
  kivL_getmetatable(L, tname);
  kiv_setmetatable(L, -2);
}

void *kivL_testudata(kiv_State *L, int ud, const char *tname) {
  /* only a full userdata carries a metatable of its own; a light one never
     passes, whatever the metatable shared by all light userdata says */
  if (kiv_type(L, ud) != KIV_TYPE_USERDATA) return NULL;
  void *p = kiv_touserdata(L, ud);
  if (p != NULL && kiv_getmetatable(L, ud)) {
    kivL_getmetatable(L, tname);
    if (!kiv_rawequal(L, -1, -2)) p = NULL;
    kiv_pop(L, 2);
    return p;
  }
  return NULL;
}

void *kivL_checkudata(kiv_State *L, int ud, const char *tname) {
  void *p = kivL_testudata(L, ud, tname);
  if (p == NULL) typeerror(L, ud, tname);
  return p;
}

/* }====================================================== */

/*
** {======================================================
** Argument check functions
** =======================================================
*/

int kivL_checkoption(kiv_State *L, int narg, const char *def, const char *const lst[]) {
  const char *name = def ? kivL_optstring(L, narg, def) : kivL_checkstring(L, narg);
  for (int i = 0; lst[i]; i++)
    if (strcmp(lst[i], name) == 0) return i;
  return kivL_argerror(L, narg, kiv_pushfstring(L, "invalid option '%s'", name));
}

void kivL_checkstack(kiv_State *L, int space, const char *msg) {
  if (!kiv_checkstack(L, space + KIV_MINSTACK)) {
    if (msg)
      kivL_error(L, "stack overflow (%s)", msg);
    else
      kivL_error(L, "stack overflow");
  }
}

void kivL_checktype(kiv_State *L, int narg, int t) {
  if (kiv_type(L, narg) != t) tag_error(L, narg, t);
}

void kivL_checkany(kiv_State *L, int narg) {
  if (kiv_type(L, narg) == KIV_TYPE_NONE) kivL_argerror(L, narg, "value expected");
}

const char *kivL_checklstring(kiv_State *L, int narg, size_t *len) {
  const char *s = kiv_tolstring(L, narg, len);
  if (s == NULL) tag_error(L, narg, KIV_TYPE_STRING);
  return s;
}

const char *kivL_optlstring(kiv_State *L, int narg, const char *def, size_t *len) {
  if (kiv_isnoneornil(L, narg)) {
    if (len) *len = def ? strlen(def) : 0;
    return def;
  }
  return kivL_checklstring(L, narg, len);
}

kiv_Number kivL_checknumber(kiv_State *L, int narg) {
  int isnum;
  kiv_Number d = kiv_tonumberx(L, narg, &isnum);
  if (!isnum) tag_error(L, narg, KIV_TYPE_NUMBER);
  return d;
}

kiv_Number kivL_optnumber(kiv_State *L, int narg, kiv_Number def) {
  return kivL_opt(L, kivL_checknumber, narg, def);
}

kiv_Integer kivL_checkinteger(kiv_State *L, int narg) {
  int isnum;
  kiv_Integer d = kiv_tointegerx(L, narg, &isnum);
  if (!isnum) tag_error(L, narg, KIV_TYPE_NUMBER);
  return d;
}

kiv_Integer kivL_optinteger(kiv_State *L, int narg, kiv_Integer def) {
  return kivL_opt(L, kivL_checkinteger, narg, def);
}

kiv_Unsigned kivL_checkunsigned(kiv_State *L, int narg) {
  int isnum;
  kiv_Unsigned d = kiv_tounsignedx(L, narg, &isnum);
  if (!isnum) tag_error(L, narg, KIV_TYPE_NUMBER);
  return d;
}

kiv_Unsigned kivL_optunsigned(kiv_State *L, int narg, kiv_Unsigned def) {
  return kivL_opt(L, kivL_checkunsigned, narg, def);
}

/* }====================================================== */

/*
** {======================================================
** Generic buffer manipulation
** =======================================================
*/

/* the contents moved out of the record into a userdata box on the stack */
static inline bool buffonstack(const kivL_Buffer *B) {
  return B->data != B->inline_storage;
}

char *kivL_prepbuffsize(kivL_Buffer *B, size_t sz) {
  kiv_State *L = B->state;
  if (B->capacity - B->length < sz) {
    size_t newsize = B->capacity * 2;
    if (newsize - B->length < sz) newsize = B->length + sz;
    if (newsize < B->length || newsize - B->length < sz) kivL_error(L, "buffer too large");
    char *newbuff = static_cast<char *>(kiv_newuserdata(L, newsize));
    if (B->length > 0) memcpy(newbuff, B->data, B->length);
    if (buffonstack(B)) kiv_remove(L, -2); /* the old box */
    B->data = newbuff;
    B->capacity = newsize;
  }
  return &B->data[B->length];
}

void kivL_addlstring(kivL_Buffer *B, const char *s, size_t l) {
  if (l == 0) return;
  char *b = kivL_prepbuffsize(B, l);
  memcpy(b, s, l);
  kivL_addsize(B, l);
}

void kivL_addstring(kivL_Buffer *B, const char *s) {
  kivL_addlstring(B, s, strlen(s));
}

void kivL_pushresult(kivL_Buffer *B) {
  kiv_State *L = B->state;
  kiv_pushlstring(L, B->data, B->length);
  if (buffonstack(B)) kiv_remove(L, -2); /* the string takes the box's place */
}

void kivL_pushresultsize(kivL_Buffer *B, size_t sz) {
  kivL_addsize(B, sz);
  kivL_pushresult(B);
}

void kivL_addvalue(kivL_Buffer *B) {
  kiv_State *L = B->state;
  size_t l;
  const char *s = kiv_tolstring(L, -1, &l);
  if (buffonstack(B)) kiv_insert(L, -2); /* the box stays on the top */
  kivL_addlstring(B, s, l);
  kiv_remove(L, buffonstack(B) ? -2 : -1);
}

void kivL_buffinit(kiv_State *L, kivL_Buffer *B) {
  B->state = L;
  B->data = B->inline_storage;
  B->length = 0;
  B->capacity = KIVL_BUFFER_SIZE;
}

char *kivL_buffinitsize(kiv_State *L, kivL_Buffer *B, size_t sz) {
  kivL_buffinit(L, B);
  return kivL_prepbuffsize(B, sz);
}

/* }====================================================== */

/*
** {======================================================
** Reference system
** =======================================================
*/

/* t[0] heads the free list of released slots */
static constexpr int FREELIST = 0;

int kivL_ref(kiv_State *L, int t) {
  if (kiv_isnil(L, -1)) {
    kiv_pop(L, 1);
    return KIV_NIL_REF;
  }
  t = kiv_absindex(L, t);
  kiv_rawgeti(L, t, FREELIST);
  int ref = static_cast<int>(kiv_tointeger(L, -1));
  kiv_pop(L, 1);
  if (ref != 0) { /* reuse a released slot */
    kiv_rawgeti(L, t, ref);
    kiv_rawseti(L, t, FREELIST);
  } else {
    ref = static_cast<int>(kiv_rawlen(L, t)) + 1;
  }
  kiv_rawseti(L, t, ref);
  return ref;
}

void kivL_unref(kiv_State *L, int t, int ref) {
  if (ref >= 0) {
    t = kiv_absindex(L, t);
    kiv_rawgeti(L, t, FREELIST);
    kiv_rawseti(L, t, ref); /* t[ref] = t[0] */
    kiv_pushinteger(L, ref);
    kiv_rawseti(L, t, FREELIST); /* t[0] = ref */
  }
}

/* }====================================================== */

/*
** {======================================================
** Load functions
** =======================================================
*/

struct FileReaderState {
  int pending; /* bytes already in 'buff' that the next read delivers */
  FILE *f;
  char buff[KIVL_BUFFER_SIZE];
};

static const char *getF(kiv_State *L, void *ud, size_t *size) {
  FileReaderState *lf = static_cast<FileReaderState *>(ud);
  (void)L;
  if (lf->pending > 0) {
    *size = static_cast<size_t>(lf->pending);
    lf->pending = 0;
  } else {
    if (feof(lf->f)) return NULL;
    *size = fread(lf->buff, 1, sizeof(lf->buff), lf->f);
  }
  return lf->buff;
}

static int errfile(kiv_State *L, const char *what, int fnameindex) {
  const char *serr = strerror(errno);
  const char *filename = kiv_tostring(L, fnameindex) + 1;
  kiv_pushfstring(L, "cannot %s %s: %s", what, filename, serr);
  kiv_remove(L, fnameindex);
  return KIV_ERR_FILE;
}

/*
** Skip a UTF-8 byte-order mark. A partial match stays in the buffer as
** chunk data; returns the first character after it.
*/
static int skipBOM(FileReaderState *lf) {
  const char *p = "\xEF\xBB\xBF";
  int c;
  lf->pending = 0;
  do {
    c = getc(lf->f);
    if (c == EOF || c != *reinterpret_cast<const unsigned char *>(p++)) return c;
    lf->buff[lf->pending++] = static_cast<char>(c);
  } while (*p != '\0');
  lf->pending = 0; /* a full mark is dropped */
  return getc(lf->f);
}

/*
** Skip a first line starting with '#' (a "#!" line of a runnable script).
** '*cp' receives the first character of the chunk proper; returns whether
** a line was skipped.
*/
static int skipcomment(FileReaderState *lf, int *cp) {
  int c = *cp = skipBOM(lf);
  if (c == '#') {
    do {
      c = getc(lf->f);
    } while (c != EOF && c != '\n');
    *cp = getc(lf->f);
    return 1;
  }
  return 0;
}

int kivL_loadfilex(kiv_State *L, const char *filename, const char *mode) {
  FileReaderState lf;
  int c;
  int fnameindex = kiv_gettop(L) + 1; /* slot of the chunk name */
  if (filename == NULL) {
    kiv_pushliteral(L, "=stdin");
    lf.f = stdin;
  } else {
    kiv_pushfstring(L, "@%s", filename);
    lf.f = fopen(filename, "r");
    if (lf.f == NULL) return errfile(L, "open", fnameindex);
  }
  int skipped = skipcomment(&lf, &c);
  if (c == KIV_SIGNATURE[0] && filename) { /* binary chunk: reread raw bytes */
    lf.f = freopen(filename, "rb", lf.f);
    if (lf.f == NULL) return errfile(L, "reopen", fnameindex);
    skipped = skipcomment(&lf, &c);
  }
  /* a skipped line is replaced by a newline so that line numbers stay
     right; a binary chunk must begin with its signature byte, so it gets
     none */
  if (skipped && c != KIV_SIGNATURE[0]) lf.buff[lf.pending++] = '\n';
  if (c != EOF) lf.buff[lf.pending++] = static_cast<char>(c);
  int status = kiv_load(L, getF, &lf, kiv_tostring(L, -1), mode);
  int readstatus = ferror(lf.f);
  if (filename) fclose(lf.f);
  if (readstatus) {
    kiv_settop(L, fnameindex); /* drop the load result */
    return errfile(L, "read", fnameindex);
  }
  kiv_remove(L, fnameindex);
  return status;
}

struct StringReaderState {
  const char *s;
  size_t size;
};

static const char *getS(kiv_State *L, void *ud, size_t *size) {
  StringReaderState *ls = static_cast<StringReaderState *>(ud);
  (void)L;
  if (ls->size == 0) return NULL;
  *size = ls->size;
  ls->size = 0;
  return ls->s;
}

int kivL_loadbufferx(kiv_State *L, const char *buff, size_t size, const char *name,
                     const char *mode) {
  StringReaderState ls;
  ls.s = buff;
  ls.size = size;
  return kiv_load(L, getS, &ls, name, mode);
}

int kivL_loadstring(kiv_State *L, const char *s) {
  return kivL_loadbuffer(L, s, strlen(s), s);
}

/* }====================================================== */

int kivL_getmetafield(kiv_State *L, int obj, const char *event) {
  if (!kiv_getmetatable(L, obj)) return 0;
  kiv_pushstring(L, event);
  kiv_rawget(L, -2);
  if (kiv_isnil(L, -1)) {
    kiv_pop(L, 2); /* field and metatable */
    return 0;
  }
  kiv_remove(L, -2);
  return 1;
}

int kivL_callmeta(kiv_State *L, int obj, const char *event) {
  obj = kiv_absindex(L, obj);
  if (!kivL_getmetafield(L, obj, event)) return 0;
  kiv_pushvalue(L, obj);
  kiv_call(L, 1, 1);
  return 1;
}

int kivL_len(kiv_State *L, int idx) {
  int isnum;
  kiv_len(L, idx);
  int l = static_cast<int>(kiv_tointegerx(L, -1, &isnum));
  if (!isnum) kivL_error(L, "object length is not a number");
  kiv_pop(L, 1);
  return l;
}

const char *kivL_tolstring(kiv_State *L, int idx, size_t *len) {
  if (!kivL_callmeta(L, idx, "__tostring")) {
    switch (kiv_type(L, idx)) {
      case KIV_TYPE_NUMBER:
      case KIV_TYPE_STRING:
        kiv_pushvalue(L, idx);
        break;
      case KIV_TYPE_BOOLEAN:
        kiv_pushstring(L, kiv_toboolean(L, idx) ? "true" : "false");
        break;
      case KIV_TYPE_NIL:
        kiv_pushliteral(L, "nil");
        break;
      default:
        kiv_pushfstring(L, "%s: %p", kivL_typename(L, idx), kiv_topointer(L, idx));
        break;
    }
  }
  /* NULL when '__tostring' gave neither a string nor a number */
  return kiv_tolstring(L, -1, len);
}

const char *kivL_gsub(kiv_State *L, const char *s, const char *p, const char *r) {
  const char *wild;
  size_t l = strlen(p);
  kivL_Buffer b;
  kivL_buffinit(L, &b);
  while ((wild = strstr(s, p)) != NULL) {
    kivL_addlstring(&b, s, static_cast<size_t>(wild - s));
    kivL_addstring(&b, r);
    s = wild + l;
  }
  kivL_addstring(&b, s);
  kivL_pushresult(&b);
  return kiv_tostring(L, -1);
}

/*
** Register the functions of 'l' into the table below the 'nup' upvalues
** on the top; each function gets its own copies of those upvalues.
*/
void kivL_setfuncs(kiv_State *L, const kivL_Reg *l, int nup) {
  kivL_checkversion(L);
  kivL_checkstack(L, nup, "too many upvalues");
  for (; l->name != NULL; l++) {
    for (int i = 0; i < nup; i++) kiv_pushvalue(L, -nup);
    kiv_pushcclosure(L, l->func, nup);
    kiv_setfield(L, -(nup + 2), l->name);
  }
  kiv_pop(L, nup);
}

int kivL_getsubtable(kiv_State *L, int idx, const char *fname) {
  idx = kiv_absindex(L, idx);
  kiv_getfield(L, idx, fname);
  if (kiv_istable(L, -1)) return 1;
  kiv_pop(L, 1);
  kiv_newtable(L);
  kiv_pushvalue(L, -1);
  kiv_setfield(L, idx, fname);
  return 0;
}

void kivL_requiref(kiv_State *L, const char *modname, kiv_CFunction openf, int glb) {
  kiv_pushcfunction(L, openf);
  kiv_pushstring(L, modname);
  kiv_call(L, 1, 1);
  kivL_getsubtable(L, KIV_REGISTRY_INDEX, KIV_LOADED_TABLE);
  kiv_pushvalue(L, -2);
  kiv_setfield(L, -2, modname); /* _LOADED[modname] = module */
  kiv_pop(L, 1);
  if (glb) {
    kiv_pushvalue(L, -1);
    kiv_setglobal(L, modname);
  }
}

/*
** {======================================================
** State creation
** =======================================================
*/

/*
** The allocator of kivL_newstate keeps count of what the state holds, so
** that a limit can be put on it. Its record is made before the state and
** freed with the state block, the first block the allocator hands out and
** the last it takes back. Either backend below fails by returning NULL.
**
** A script makes and drops many small blocks (table headers, node vectors,
** strings, closures), which an allocator built for that (mimalloc, where the
** build found it) keeps dense and fast. But a shared library costs every
** start, and its constructor runs even for `kiv -v`, while small scripts
** gain nothing from it. So blocks come from the C library until some state
** has asked for FAST_BUDGET bytes in all (`kiv -e ""` asks for about 30 KB;
** allocation-heavy programs get there within their first milliseconds, also
** those that hold little at a time); then the library is opened, once for
** the process, and every state's new blocks come from it. Blocks made
** before stay with the C library, which also reallocates them: a state
** keeps the span of addresses its C blocks came from, and the owner of a
** block inside it is asked of mimalloc when it is freed or reallocated
** (mimalloc's own blocks lie outside it in practice: it maps its memory
** apart from the C library's heap). If the library cannot be opened or
** lacks a function, the C library serves for good.
*/
static constexpr size_t FAST_BUDGET = 1024 * 1024;

struct MemCount {
  size_t used;   /* bytes the state holds */
  size_t limit;  /* 0: none */
  void *block;   /* the state block */
  size_t budget; /* bytes it may still ask for before the switch; 0: asked */
  uintptr_t clo; /* every block it had from the C library lies in [clo, chi) */
  uintptr_t chi;
  int building; /* inside kivL_newstate, which frees the record on failure */
};

#if KIV_USE_MIMALLOC
struct FastAlloc {
  decltype(&mi_malloc) alloc;
  decltype(&mi_realloc) resize;
  decltype(&mi_free) release;
  decltype(&mi_is_in_heap_region) owns;
};

/* published once all the functions are found, never withdrawn */
static std::atomic<const FastAlloc *> fast_alloc{nullptr};

template <typename T>
static bool fast_symbol(void *lib, const char *name, T &p) {
  void *s = dlsym(lib, name);
  p = reinterpret_cast<T>(s);
  return s != NULL;
}

static const FastAlloc *fast_load(void) {
  static FastAlloc f;
  void *lib = dlopen(KIV_MIMALLOC_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) return NULL;
  /* a library lacking a function stays loaded all the same: its
     constructor has run and may have hooked thread exits */
  if (!fast_symbol(lib, "mi_malloc", f.alloc) || !fast_symbol(lib, "mi_realloc", f.resize) ||
      !fast_symbol(lib, "mi_free", f.release) || !fast_symbol(lib, "mi_is_in_heap_region", f.owns))
    return NULL;
  /* Large (2 MB) pages where the system gives them on request, unless the
     environment says otherwise: the collector walks a heap of small blocks
     in an order unrelated to their addresses, which with 4 KB pages misses
     the TLB at almost every object, and a growing heap faults once per
     2 MB instead of once per 4 KB. Set before the library's first block. */
  decltype(&mi_option_set) setoption;
  if (fast_symbol(lib, "mi_option_set", setoption) && getenv("MIMALLOC_LARGE_OS_PAGES") == NULL)
    setoption(mi_option_large_os_pages, 1);
  fast_alloc.store(&f, std::memory_order_release);
  return &f;
}

/* the first state to spend its budget opens the library; others wait for it */
static const FastAlloc *fast_open(void) {
  static const FastAlloc *const f = fast_load();
  return f;
}

/* whether a block of the state came from the C library, after the switch */
static inline bool from_clib(const MemCount *m, const FastAlloc *f, void *p) {
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  return a >= m->clo && a < m->chi && !f->owns(p);
}

static inline void block_free(MemCount *m, void *p) {
  const FastAlloc *f = fast_alloc.load(std::memory_order_acquire);
  if (f == NULL || from_clib(m, f, p))
    free(p);
  else
    f->release(p);
}

static inline void *block_realloc(MemCount *m, void *p, size_t n) {
  const FastAlloc *f = fast_alloc.load(std::memory_order_acquire);
  if (f == NULL && m->budget != 0) {
    if (m->budget > n) {
      m->budget -= n;
    } else {
      m->budget = 0;
      f = fast_open();
    }
  }
  if (f == NULL || (p != NULL && from_clib(m, f, p))) {
    void *q = (p == NULL) ? malloc(n) : realloc(p, n);
    if (q != NULL) {
      uintptr_t a = reinterpret_cast<uintptr_t>(q);
      if (a < m->clo) m->clo = a;
      if (a + n > m->chi) m->chi = a + n;
    }
    return q;
  }
  return p == NULL ? f->alloc(n) : f->resize(p, n);
}
#else
static inline void block_free(MemCount *, void *p) { free(p); }
static inline void *block_realloc(MemCount *, void *p, size_t n) {
  return (p == NULL) ? malloc(n) : realloc(p, n);
}
#endif

/* freeing the state block: the record goes with it */
[[gnu::noinline]] static void *free_stateblock(MemCount *m, void *ptr) {
  block_free(m, ptr);
  if (!m->building) free(m); /* the state is gone */
  return NULL;
}

/* a new block, or a block resized */
[[gnu::noinline]] static void *alloc_block(MemCount *m, void *ptr, size_t osize, size_t nsize) {
  size_t old = (ptr != NULL) ? osize : 0; /* without a block osize is a type code */
  if (m->limit != 0 && nsize > old) { /* growth fails past the limit; shrinking never does */
    size_t more = nsize - old;
    if (more > m->limit || m->used > m->limit - more) return NULL;
  }
  void *p = block_realloc(m, ptr, nsize);
  if (p == NULL) return NULL;
  if (m->block == NULL) m->block = p;
  m->used = m->used - old + nsize;
  return p;
}

/* A new block for a state without a limit, from the allocator that serves
   all its new blocks: the usual request, on a short path. */
[[gnu::noinline]] static void *new_block(MemCount *m, void *(*alloc)(size_t), size_t nsize) {
  void *p = alloc(nsize);
  if (p != NULL) {
    if (m->block == NULL) m->block = p;
    m->used += nsize;
  }
  return p;
}

/* Frees end in a tail call, and the rest is in new_block and alloc_block:
   this function keeps nothing across a call, so it needs no frame. */
static void *l_alloc(void *ud, void *ptr, size_t osize, size_t nsize) {
  MemCount *m = static_cast<MemCount *>(ud);
  if (nsize != 0) {
    if (ptr == NULL && m->limit == 0) {
#if KIV_USE_MIMALLOC
      const FastAlloc *f = fast_alloc.load(std::memory_order_acquire);
      if (f != NULL) return new_block(m, f->alloc, nsize);
#else
      return new_block(m, malloc, nsize);
#endif
    }
    return alloc_block(m, ptr, osize, nsize);
  }
  if (ptr != NULL) {
    m->used -= osize;
    if (ptr == m->block) return free_stateblock(m, ptr);
    block_free(m, ptr);
  }
  return NULL;
}

static int panic(kiv_State *L) {
  /* no allocation here: the error may well be a memory error */
  int t = kiv_type(L, -1);
  if (t == KIV_TYPE_STRING || t == KIV_TYPE_NUMBER)
    fprintf(stderr, "PANIC: unprotected error in call to Kiv API (%s)\n", kiv_tostring(L, -1));
  else /* no text to show: name the type of the error object */
    fprintf(stderr, "PANIC: unprotected error in call to Kiv API (error object is a %s value)\n",
            kiv_typename(L, t));
  fflush(stderr);
  return 0; /* the core aborts */
}

kiv_State *kivL_newstate(void) {
  MemCount *m = static_cast<MemCount *>(malloc(sizeof(MemCount)));
  if (m == NULL) return NULL;
  m->used = 0;
  m->limit = 0;
  m->block = NULL;
  m->clo = UINTPTR_MAX;
  m->chi = 0;
  m->building = 1;
  m->budget = FAST_BUDGET;
  kiv_State *L = kiv_newstate(l_alloc, m);
  if (L == NULL) { /* whatever was allocated has been given back */
    free(m);
    return NULL;
  }
  m->building = 0;
  kiv_atpanic(L, &panic);
  return L;
}

size_t kivL_setmemlimit(kiv_State *L, size_t bytes) {
  void *ud;
  if (kiv_getallocf(L, &ud) != l_alloc) return 0; /* not our allocator: no limit to set */
  MemCount *m = static_cast<MemCount *>(ud);
  size_t old = m->limit;
  m->limit = bytes;
  return old;
}

void kivL_checkversion_(kiv_State *L, kiv_Number ver) {
  const kiv_Number *v = kiv_version(L);
  if (v != kiv_version(NULL))
    kivL_error(L, "multiple Kiv VMs detected");
  else if (*v != ver)
    kivL_error(L, "version mismatch: app. needs %f, Kiv core provides %f", ver, *v);
  /* check the number conversions of the core */
  kiv_pushnumber(L, -static_cast<kiv_Number>(0x1234));
  if (kiv_tointeger(L, -1) != -0x1234 ||
      kiv_tounsigned(L, -1) != static_cast<kiv_Unsigned>(-0x1234))
    kivL_error(L, "bad conversion number->int; must recompile Kiv with proper settings");
  kiv_pop(L, 1);
}

/* }====================================================== */
