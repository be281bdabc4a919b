/*
** kivaux.h - the auxiliary library: argument checks with uniform messages,
** error helpers, tracebacks, string buffers, references, chunk loading and
** state creation. Written only on the public API.
*/
#ifndef KIVAUX_H
#define KIVAUX_H

#include <stddef.h>
#include <stdio.h>

#include "kivapi.h"

/* extra error code for 'kivL_load' */
#define KIV_ERR_FILE (KIV_ERR_ERR + 1)

/* pre-defined references */
#define KIV_NOREF (-2)
#define KIV_NIL_REF (-1)

#define KIVL_BUFFER_SIZE 1024

/* key, in the registry, for the table of loaded modules */
#define KIV_LOADED_TABLE "_LOADED"
/* key, in the registry, for the table of preloaded loaders */
#define KIV_PRELOAD_TABLE "_PRELOAD"

/* metatable name of file handles */
#define KIV_FILEHANDLE "FILE*"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kivL_Reg {
  const char *name;
  kiv_CFunction func;
} kivL_Reg;

/* the block of a file handle userdata */
typedef struct kivL_Stream {
  FILE *f;              /* stream (NULL for incompletely created streams) */
  kiv_CFunction closef; /* to close stream (NULL for closed streams) */
} kivL_Stream;

typedef struct kivL_Buffer {
  char *data;
  size_t capacity;
  size_t length;
  kiv_State *state;
  char inline_storage[KIVL_BUFFER_SIZE];
} kivL_Buffer;

void kivL_checkversion_(kiv_State *L, kiv_Number ver);
int kivL_getmetafield(kiv_State *L, int obj, const char *e);
int kivL_callmeta(kiv_State *L, int obj, const char *e);
const char *kivL_tolstring(kiv_State *L, int idx, size_t *len);
int kivL_argerror(kiv_State *L, int numarg, const char *extramsg);
const char *kivL_checklstring(kiv_State *L, int numArg, size_t *l);
const char *kivL_optlstring(kiv_State *L, int numArg, const char *def, size_t *l);
kiv_Number kivL_checknumber(kiv_State *L, int numArg);
kiv_Number kivL_optnumber(kiv_State *L, int nArg, kiv_Number def);
kiv_Integer kivL_checkinteger(kiv_State *L, int numArg);
kiv_Integer kivL_optinteger(kiv_State *L, int nArg, kiv_Integer def);
kiv_Unsigned kivL_checkunsigned(kiv_State *L, int numArg);
kiv_Unsigned kivL_optunsigned(kiv_State *L, int numArg, kiv_Unsigned def);
void kivL_checkstack(kiv_State *L, int sz, const char *msg);
void kivL_checktype(kiv_State *L, int narg, int t);
void kivL_checkany(kiv_State *L, int narg);
int kivL_newmetatable(kiv_State *L, const char *tname);
void kivL_setmetatable(kiv_State *L, const char *tname);
void *kivL_testudata(kiv_State *L, int ud, const char *tname);
void *kivL_checkudata(kiv_State *L, int ud, const char *tname);
void kivL_where(kiv_State *L, int lvl);
int kivL_error(kiv_State *L, const char *fmt, ...);
int kivL_checkoption(kiv_State *L, int narg, const char *def, const char *const lst[]);
int kivL_fileresult(kiv_State *L, int stat, const char *fname);
int kivL_execresult(kiv_State *L, int stat);
int kivL_ref(kiv_State *L, int t);
void kivL_unref(kiv_State *L, int t, int ref);
int kivL_loadfilex(kiv_State *L, const char *filename, const char *mode);
int kivL_loadbufferx(kiv_State *L, const char *buff, size_t sz, const char *name,
                     const char *mode);
int kivL_loadstring(kiv_State *L, const char *s);
kiv_State *kivL_newstate(void);
int kivL_len(kiv_State *L, int idx);
const char *kivL_gsub(kiv_State *L, const char *s, const char *p, const char *r);
void kivL_setfuncs(kiv_State *L, const kivL_Reg *l, int nup);
int kivL_getsubtable(kiv_State *L, int idx, const char *fname);
void kivL_traceback(kiv_State *L, kiv_State *L1, const char *msg, int level);
void kivL_requiref(kiv_State *L, const char *modname, kiv_CFunction openf, int glb);

/* buffers */
void kivL_buffinit(kiv_State *L, kivL_Buffer *B);
char *kivL_prepbuffsize(kivL_Buffer *B, size_t sz);
void kivL_addlstring(kivL_Buffer *B, const char *s, size_t l);
void kivL_addstring(kivL_Buffer *B, const char *s);
void kivL_addvalue(kivL_Buffer *B);
void kivL_pushresult(kivL_Buffer *B);
void kivL_pushresultsize(kivL_Buffer *B, size_t sz);
char *kivL_buffinitsize(kiv_State *L, kivL_Buffer *B, size_t sz);

/* the standard library set */
void kivL_openlibs(kiv_State *L);

/*
** Limits for untrusted scripts.
**
** kivL_opensafelibs opens, in place of kivL_openlibs, the libraries fit for
** text a host does not trust: base without 'dofile' and 'loadfile' and with
** a 'load' that accepts text chunks only (a binary chunk, or a mode without
** "t", fails as a mode mismatch), coroutine, string, table, math, bit32, and
** an os table with only clock, date, difftime and time. No io, debug,
** package or 'require'. Finalizers and message handlers of errors raised
** by a hook run with hooks off, out of reach of the instruction limit, so
** its 'setmetatable' refuses a metatable with a __gc field (the error "__gc
** metamethods are not available") and its 'xpcall' calls no handler once
** the instruction limit is spent.
**
** kivL_setmemlimit bounds the bytes that the allocator of a state made by
** kivL_newstate may hold; 0 removes the bound. It returns the previous limit
** (0 for a state with another allocator, which it leaves alone). An
** allocation that would pass the limit fails like any other: after an
** emergency collection the script gets "not enough memory", which pcall can
** catch, and the state works again once memory is let go. A limit below what
** the state holds already is accepted: growth fails until use falls under
** it. All threads of a state share its limit. Each failed allocation costs
** a full collection, which the instruction limit does not count.
**
** kivL_setinstrlimit allows about count more VM instructions, counted over
** all threads that carry the limit; then the running script gets the error
** "instruction limit reached" (a string without position), and so does
** every instruction after that, so a script that catches it with pcall
** cannot go on. Setting a limit again (0 removes it) starts afresh. Work
** inside library functions counts where it can take far longer than the
** instructions around it: each step of the pattern matcher and each element
** table.insert or table.remove moves count as an instruction (through
** kiv_chargecount). Other time in library and host functions is not counted.
**   The limit is a count hook (KIV_MASK_COUNT, with a period of at most
** 1000 instructions) set with kiv_sethook on the calling thread and on the
** main thread; coroutines created afterwards inherit it, as they inherit
** any hook. It replaces any hook those threads had, and a later kiv_sethook
** (or debug.sethook) on a thread replaces it there, so a host cannot have
** both on one thread. Removing the limit leaves a hook of the host alone.
** In the safe set, coroutine.resume and the functions coroutine.wrap makes
** give the limit to a coroutine created before it was set; with other
** library sets such a coroutine does not carry it.
** The budget lives in a small userdata of the registry, made by the first
** call that sets a limit (which can thus fail for lack of memory).
** Both limits take effect at once, also when set by a host function that a
** running script called.
*/
void kivL_opensafelibs(kiv_State *L);
size_t kivL_setmemlimit(kiv_State *L, size_t bytes);
void kivL_setinstrlimit(kiv_State *L, unsigned long count);

#ifdef __cplusplus
}
#endif

#define kivL_checkversion(L) kivL_checkversion_(L, KIV_VERSION_NUM)

#define kivL_newlibtable(L, l) kiv_createtable(L, 0, sizeof(l) / sizeof((l)[0]) - 1)
#define kivL_newlib(L, l) (kivL_newlibtable(L, l), kivL_setfuncs(L, l, 0))

#define kivL_argcheck(L, cond, numarg, extramsg) \
  ((void)((cond) || kivL_argerror(L, (numarg), (extramsg))))
#define kivL_checkstring(L, n) (kivL_checklstring(L, (n), NULL))
#define kivL_optstring(L, n, d) (kivL_optlstring(L, (n), (d), NULL))
#define kivL_checkint(L, n) ((int)kivL_checkinteger(L, (n)))
#define kivL_optint(L, n, d) ((int)kivL_optinteger(L, (n), (d)))
#define kivL_checklong(L, n) ((long)kivL_checkinteger(L, (n)))
#define kivL_optlong(L, n, d) ((long)kivL_optinteger(L, (n), (d)))

#define kivL_typename(L, i) kiv_typename(L, kiv_type(L, (i)))

#define kivL_dofile(L, fn) (kivL_loadfile(L, fn) || kiv_pcall(L, 0, KIV_ALL_RESULTS, 0))
#define kivL_dostring(L, s) (kivL_loadstring(L, s) || kiv_pcall(L, 0, KIV_ALL_RESULTS, 0))

#define kivL_getmetatable(L, n) (kiv_getfield(L, KIV_REGISTRY_INDEX, (n)))

#define kivL_opt(L, f, n, d) (kiv_isnoneornil(L, (n)) ? (d) : f(L, (n)))

#define kivL_loadbuffer(L, s, sz, n) kivL_loadbufferx(L, s, sz, n, NULL)
#define kivL_loadfile(L, f) kivL_loadfilex(L, f, NULL)

#define kivL_addchar(B, c)                                     \
  ((void)((B)->length < (B)->capacity || kivL_prepbuffsize((B), 1)), \
   ((B)->data[(B)->length++] = (c)))
#define kivL_appendchar kivL_addchar
#define kivL_addsize(B, s) ((B)->length += (s))
#define kivL_addlength kivL_addsize
#define kivL_buffsub(B, s) ((B)->length -= (s))
#define kivL_prepbuffer(B) kivL_prepbuffsize(B, KIVL_BUFFER_SIZE)

#endif
