/*
** kivapi.h - the public embedding API of Kiv.
**
** A host works on a thread's value stack through these functions, addressing
** slots by integer index (1 is the first slot of the current call, -1 the top,
** KIV_REGISTRY_INDEX the registry, kiv_upvalueindex(k) the upvalues of the
** running C function). The API does not validate its arguments; builds with
** KIV_DEBUG_CHECKS catch the common host mistakes with assertions.
*/
#ifndef KIVAPI_H
#define KIVAPI_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#define KIV_VERSION_MAJOR "5"
#define KIV_VERSION_MINOR "2"
#define KIV_VERSION_RELEASE "3"
#define KIV_VERSION_NUM 502

#define KIV_VERSION "Kiv " KIV_VERSION_MAJOR "." KIV_VERSION_MINOR
#define KIV_RELEASE KIV_VERSION "." KIV_VERSION_RELEASE
#define KIV_COPYRIGHT KIV_RELEASE "  Copyright (C) 2026 the Kiv developers"
#define KIV_AUTHORS "the Kiv developers"

/* mark for precompiled code ('<esc>Kiv') */
#define KIV_SIGNATURE "\033Kiv"

/* option for multiple returns in 'kiv_pcall' and 'kiv_call' */
#define KIV_ALL_RESULTS (-1)

/* limits the host can rely on */
#define KIV_MAXSTACK 1000000
#define KIV_IDSIZE 60
#define KIV_MINSTACK 20

/* pseudo-indices */
#define KIV_REGISTRY_INDEX (-KIV_MAXSTACK - 1000)
#define kiv_upvalueindex(i) (KIV_REGISTRY_INDEX - (i))

/* thread status; 0 is OK */
#define KIV_OK 0
#define KIV_YIELD 1
#define KIV_ERR_RUN 2
#define KIV_ERR_SYNTAX 3
#define KIV_ERR_MEM 4
#define KIV_ERR_GCMM 5
#define KIV_ERR_ERR 6

/* basic types */
#define KIV_TYPE_NONE (-1)
#define KIV_TYPE_NIL 0
#define KIV_TYPE_BOOLEAN 1
#define KIV_TYPE_LIGHTUSERDATA 2
#define KIV_TYPE_NUMBER 3
#define KIV_TYPE_STRING 4
#define KIV_TYPE_TABLE 5
#define KIV_TYPE_FUNCTION 6
#define KIV_TYPE_USERDATA 7
#define KIV_TYPE_THREAD 8
#define KIV_NUM_TYPES 9

/* predefined values in the registry */
#define KIV_RIDX_MAINTHREAD 1
#define KIV_RIDX_GLOBALS 2
#define KIV_RIDX_LAST KIV_RIDX_GLOBALS

/* arithmetic and comparison operations */
#define KIV_OP_ADD 0
#define KIV_OP_SUB 1
#define KIV_OP_MUL 2
#define KIV_OP_DIV 3
#define KIV_OP_MOD 4
#define KIV_OP_POW 5
#define KIV_OP_UNM 6

#define KIV_OP_EQ 0
#define KIV_OP_LT 1
#define KIV_OP_LE 2

/* garbage-collection options */
#define KIV_GC_STOP 0
#define KIV_GC_RESTART 1
#define KIV_GC_COLLECT 2
#define KIV_GC_COUNT 3
#define KIV_GC_COUNTB 4
#define KIV_GC_STEP 5
#define KIV_GC_SETPAUSE 6
#define KIV_GC_SETSTEPMUL 7
#define KIV_GC_SETMAJORINC 8
#define KIV_GC_ISRUNNING 9
#define KIV_GC_GEN 10
#define KIV_GC_INC 11

/* event codes and masks of hooks */
#define KIV_HOOK_CALL 0
#define KIV_HOOK_RET 1
#define KIV_HOOK_LINE 2
#define KIV_HOOK_COUNT 3
#define KIV_HOOK_TAILCALL 4

#define KIV_MASK_CALL (1 << KIV_HOOK_CALL)
#define KIV_MASK_RET (1 << KIV_HOOK_RET)
#define KIV_MASK_LINE (1 << KIV_HOOK_LINE)
#define KIV_MASK_COUNT (1 << KIV_HOOK_COUNT)

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kiv_State kiv_State;

typedef double kiv_Number;
typedef int64_t kiv_Integer;
typedef uint32_t kiv_Unsigned;

typedef int (*kiv_CFunction)(kiv_State *L);

/* functions that read/write blocks when loading/dumping chunks */
typedef const char *(*kiv_Reader)(kiv_State *L, void *ud, size_t *sz);
typedef int (*kiv_Writer)(kiv_State *L, const void *p, size_t sz, void *ud);

/* memory-allocation function */
typedef void *(*kiv_Alloc)(void *ud, void *ptr, size_t osize, size_t nsize);

typedef struct kiv_Debug kiv_Debug;
typedef void (*kiv_Hook)(kiv_State *L, kiv_Debug *ar);

struct CallInfo;

struct kiv_Debug {
  int event;
  const char *name;     /* (n) */
  const char *namewhat; /* (n) "global", "local", "field", "method", ... */
  const char *what;     /* (S) "Kiv", "C", "main" */
  const char *source;   /* (S) */
  int currentline;      /* (l) */
  int linedefined;      /* (S) */
  int lastlinedefined;  /* (S) */
  unsigned char nups;   /* (u) number of upvalues */
  unsigned char nparams; /* (u) number of parameters */
  char isvararg;        /* (u) */
  char istailcall;      /* (t) */
  char short_src[KIV_IDSIZE]; /* (S) */
  /* private part */
  struct CallInfo *active_call;
};

/* state manipulation */
kiv_State *kiv_newstate(kiv_Alloc f, void *ud);
void kiv_close(kiv_State *L);
kiv_State *kiv_newthread(kiv_State *L);
kiv_CFunction kiv_atpanic(kiv_State *L, kiv_CFunction panicf);
const kiv_Number *kiv_version(kiv_State *L);

/* basic stack manipulation */
int kiv_absindex(kiv_State *L, int idx);
int kiv_gettop(kiv_State *L);
void kiv_settop(kiv_State *L, int idx);
void kiv_pushvalue(kiv_State *L, int idx);
void kiv_remove(kiv_State *L, int idx);
void kiv_insert(kiv_State *L, int idx);
void kiv_replace(kiv_State *L, int idx);
void kiv_copy(kiv_State *L, int fromidx, int toidx);
int kiv_checkstack(kiv_State *L, int sz);
void kiv_xmove(kiv_State *from, kiv_State *to, int n);

/* access functions (stack -> host) */
int kiv_isnumber(kiv_State *L, int idx);
int kiv_isstring(kiv_State *L, int idx);
int kiv_iscfunction(kiv_State *L, int idx);
int kiv_isuserdata(kiv_State *L, int idx);
int kiv_type(kiv_State *L, int idx);
const char *kiv_typename(kiv_State *L, int tp);

kiv_Number kiv_tonumberx(kiv_State *L, int idx, int *isnum);
kiv_Integer kiv_tointegerx(kiv_State *L, int idx, int *isnum);
kiv_Unsigned kiv_tounsignedx(kiv_State *L, int idx, int *isnum);
int kiv_toboolean(kiv_State *L, int idx);
const char *kiv_tolstring(kiv_State *L, int idx, size_t *len);
size_t kiv_rawlen(kiv_State *L, int idx);
kiv_CFunction kiv_tocfunction(kiv_State *L, int idx);
void *kiv_touserdata(kiv_State *L, int idx);
kiv_State *kiv_tothread(kiv_State *L, int idx);
const void *kiv_topointer(kiv_State *L, int idx);

/* comparison and arithmetic */
void kiv_arith(kiv_State *L, int op);
int kiv_rawequal(kiv_State *L, int idx1, int idx2);
int kiv_compare(kiv_State *L, int idx1, int idx2, int op);

/* push functions (host -> stack) */
void kiv_pushnil(kiv_State *L);
void kiv_pushnumber(kiv_State *L, kiv_Number n);
void kiv_pushinteger(kiv_State *L, kiv_Integer n);
void kiv_pushunsigned(kiv_State *L, kiv_Unsigned n);
const char *kiv_pushlstring(kiv_State *L, const char *s, size_t l);
const char *kiv_pushstring(kiv_State *L, const char *s);
const char *kiv_pushvfstring(kiv_State *L, const char *fmt, va_list argp);
const char *kiv_pushfstring(kiv_State *L, const char *fmt, ...);
void kiv_pushcclosure(kiv_State *L, kiv_CFunction fn, int n);
void kiv_pushboolean(kiv_State *L, int b);
void kiv_pushlightuserdata(kiv_State *L, void *p);
int kiv_pushthread(kiv_State *L);

/* get functions (Kiv -> stack) */
void kiv_getglobal(kiv_State *L, const char *var);
void kiv_gettable(kiv_State *L, int idx);
void kiv_getfield(kiv_State *L, int idx, const char *k);
void kiv_rawget(kiv_State *L, int idx);
void kiv_rawgeti(kiv_State *L, int idx, int n);
void kiv_rawgetp(kiv_State *L, int idx, const void *p);
void kiv_createtable(kiv_State *L, int narr, int nrec);
void *kiv_newuserdata(kiv_State *L, size_t sz);
int kiv_getmetatable(kiv_State *L, int objindex);
void kiv_getuservalue(kiv_State *L, int idx);

/* set functions (stack -> Kiv) */
void kiv_setglobal(kiv_State *L, const char *var);
void kiv_settable(kiv_State *L, int idx);
void kiv_setfield(kiv_State *L, int idx, const char *k);
void kiv_rawset(kiv_State *L, int idx);
void kiv_rawseti(kiv_State *L, int idx, int n);
void kiv_rawsetp(kiv_State *L, int idx, const void *p);
int kiv_setmetatable(kiv_State *L, int objindex);
void kiv_setuservalue(kiv_State *L, int idx);

/* load and call functions */
void kiv_callk(kiv_State *L, int nargs, int nresults, int ctx, kiv_CFunction k);
int kiv_getctx(kiv_State *L, int *ctx);
int kiv_pcallk(kiv_State *L, int nargs, int nresults, int errfunc, int ctx,
               kiv_CFunction k);
int kiv_load(kiv_State *L, kiv_Reader reader, void *dt, const char *chunkname,
             const char *mode);
int kiv_dump(kiv_State *L, kiv_Writer writer, void *data);

/* coroutine functions */
int kiv_yieldk(kiv_State *L, int nresults, int ctx, kiv_CFunction k);
int kiv_resume(kiv_State *L, kiv_State *from, int narg);
int kiv_status(kiv_State *L);

/* garbage-collection function */
int kiv_gc(kiv_State *L, int what, int data);

/* miscellaneous functions */
int kiv_error(kiv_State *L);
int kiv_next(kiv_State *L, int idx);
void kiv_concat(kiv_State *L, int n);
void kiv_len(kiv_State *L, int idx);
kiv_Alloc kiv_getallocf(kiv_State *L, void **ud);
void kiv_setallocf(kiv_State *L, kiv_Alloc f, void *ud);

/* debug API */
int kiv_getstack(kiv_State *L, int level, kiv_Debug *ar);
int kiv_getinfo(kiv_State *L, const char *what, kiv_Debug *ar);
const char *kiv_getlocal(kiv_State *L, const kiv_Debug *ar, int n);
const char *kiv_setlocal(kiv_State *L, const kiv_Debug *ar, int n);
const char *kiv_getupvalue(kiv_State *L, int funcindex, int n);
const char *kiv_setupvalue(kiv_State *L, int funcindex, int n);
void *kiv_upvalueid(kiv_State *L, int fidx, int n);
void kiv_upvaluejoin(kiv_State *L, int fidx1, int n1, int fidx2, int n2);
int kiv_sethook(kiv_State *L, kiv_Hook func, int mask, int count);
kiv_Hook kiv_gethook(kiv_State *L);
int kiv_gethookmask(kiv_State *L);
int kiv_gethookcount(kiv_State *L);
void kiv_chargecount(kiv_State *L, int n);

#ifdef __cplusplus
}
#endif

/* Convenience forms. Macros, so that C hosts can use them too. */
#define kiv_call(L, n, r) kiv_callk(L, (n), (r), 0, NULL)
#define kiv_pcall(L, n, r, f) kiv_pcallk(L, (n), (r), (f), 0, NULL)
#define kiv_yield(L, n) kiv_yieldk(L, (n), 0, NULL)

#define kiv_tonumber(L, i) kiv_tonumberx(L, i, NULL)
#define kiv_tointeger(L, i) kiv_tointegerx(L, i, NULL)
#define kiv_tounsigned(L, i) kiv_tounsignedx(L, i, NULL)

#define kiv_pop(L, n) kiv_settop(L, -(n)-1)
#define kiv_newtable(L) kiv_createtable(L, 0, 0)
#define kiv_register(L, n, f) (kiv_pushcfunction(L, (f)), kiv_setglobal(L, (n)))
#define kiv_pushcfunction(L, f) kiv_pushcclosure(L, (f), 0)

#define kiv_isfunction(L, n) (kiv_type(L, (n)) == KIV_TYPE_FUNCTION)
#define kiv_istable(L, n) (kiv_type(L, (n)) == KIV_TYPE_TABLE)
#define kiv_islightuserdata(L, n) (kiv_type(L, (n)) == KIV_TYPE_LIGHTUSERDATA)
#define kiv_isnil(L, n) (kiv_type(L, (n)) == KIV_TYPE_NIL)
#define kiv_isboolean(L, n) (kiv_type(L, (n)) == KIV_TYPE_BOOLEAN)
#define kiv_isthread(L, n) (kiv_type(L, (n)) == KIV_TYPE_THREAD)
#define kiv_isnone(L, n) (kiv_type(L, (n)) == KIV_TYPE_NONE)
#define kiv_isnoneornil(L, n) (kiv_type(L, (n)) <= 0)

#define kiv_pushliteral(L, s) kiv_pushlstring(L, "" s, (sizeof(s) / sizeof(char)) - 1)
#define kiv_pushglobaltable(L) kiv_rawgeti(L, KIV_REGISTRY_INDEX, KIV_RIDX_GLOBALS)
#define kiv_tostring(L, i) kiv_tolstring(L, (i), NULL)

#endif
