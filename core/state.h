/*
** state.h - the global state, threads and call records.
**
** The main thread and the GlobalState are one allocation (StateBlock).
** Pointers into a thread's stack (top, CallInfo.func/top/base) are fixed up
** by kivD_reallocstack whenever the stack moves; anything else that must
** survive a possible reallocation is kept as an offset (savestack/restorestack).
*/
#ifndef KIV_STATE_H
#define KIV_STATE_H

#include "object.h"
#include "tm.h"
#include "zio.h"

constexpr int EXTRA_STACK = 5;
constexpr int BASIC_STACK_SIZE = 2 * KIV_MINSTACK;
constexpr int MIN_STRTAB_SIZE = 32;

/* kinds of garbage collection */
constexpr int GC_KIND_NORMAL = 0;
constexpr int GC_KIND_EMERGENCY = 1; /* gc was forced by an allocation failure */
constexpr int GC_KIND_GENERATIONAL = 2;       /* generational collection */

struct StringTable {
  GCObject **buckets;
  uint32_t count; /* number of short strings */
  int size;       /* number of buckets, a power of 2 */
};

/* CallInfo.call_status bits */
constexpr int CALL_KIV = 1 << 0;             /* running a Kiv function */
constexpr int CALL_HOOKED = 1 << 1;          /* running a debug hook */
constexpr int CALL_REENTRY = 1 << 2;         /* called by the interpreter without leaving it */
constexpr int CALL_YIELDED = 1 << 3;         /* re-entered after a yield or error */
constexpr int CALL_YIELDABLE_PCALL = 1 << 4; /* inside a yieldable protected call */
constexpr int CALL_ERROR_STATUS = 1 << 5;    /* CallInfo.u.c.status holds an error */
constexpr int CALL_TAIL = 1 << 6;            /* made as a tail call */
constexpr int CALL_HOOK_YIELD = 1 << 7;      /* the last hook of this frame yielded */

struct CallInfo {
  StkId func; /* function slot */
  StkId top;  /* top for this function */
  CallInfo *previous;
  CallInfo *next;
  short nresults;
  kiv_byte call_status;
  ptrdiff_t extra;
  union {
    struct { /* Kiv functions */
      StkId base;
      const Instruction *saved_pc;
    } k;
    struct { /* C functions */
      int ctx;
      kiv_CFunction cont;
      ptrdiff_t old_err_func;
      kiv_byte old_allow_hook;
      kiv_byte status;
    } c;
  } u;
};

static inline bool is_kiv_call(const CallInfo *ci) { return (ci->call_status & CALL_KIV) != 0; }

struct GlobalState {
  kiv_Alloc alloc_fn;
  void *alloc_ud;
  kiv_umem total_bytes; /* bytes in use minus gc_debt */
  kiv_mem gc_debt;      /* allocated bytes not yet paid for by collector work */
  kiv_umem gc_mem_traversed;
  kiv_umem gc_estimate;
  StringTable string_table;
  Value registry;
  unsigned int seed;
  kiv_byte current_white;
  kiv_byte gc_state;
  kiv_byte gc_kind;
  kiv_byte gc_running;
  int sweep_string_pos;
  GCObject *all_gc;
  GCObject *finobj;
  GCObject **sweep_gc;
  GCObject **sweep_fin;
  GCObject *gray;
  GCObject *gray_again;
  GCObject *weak;
  GCObject *ephemeron;
  GCObject *all_weak;
  GCObject *to_be_finalized;
  UpVal upvalue_head; /* sentinel of the list of all open upvalues */
  GrowBuffer scratch_buffer;
  int gc_pause;
  int gc_major_inc;
  int gc_step_mul;
  kiv_CFunction panic;
  kiv_State *main_thread;
  const kiv_Number *version;
  StringObj *mem_err_msg;
  StringObj *tm_names[TM_N];
  Table *base_metatables[KIV_NUM_TYPES];
};

struct RecoveryPoint; /* do.cpp */

struct kiv_State {
  KIV_GCHEADER;
  kiv_byte status;
  StkId top;
  GlobalState *global;
  CallInfo *ci;
  const Instruction *old_pc;
  StkId stack_last; /* last usable slot */
  StkId stack;
  int stack_size;
  unsigned short non_yieldable;
  unsigned short c_calls;
  kiv_byte hook_mask;
  kiv_byte allow_hook;
  unsigned short resume_c_calls; /* c_calls of the running resume (a yield at that level returns) */
  int base_hook_count;
  int hook_count;
  kiv_Hook hook;
  GCObject *open_upvalues;
  GCObject *gc_list;
  RecoveryPoint *error_jump;
  ptrdiff_t err_func;
  CallInfo base_ci;
};

static inline GlobalState *G(kiv_State *L) { return L->global; }

/* The state block: the main thread and the global state in one allocation. */
struct StateBlock {
  kiv_State l;
  GlobalState g;
};

/* Every collectable object, seen through its header or as its own type. */
union GCObject {
  GCHeader gch;
  StringObj ts;
  Udata u;
  Closure cl;
  Table h;
  Proto p;
  UpVal uv;
  kiv_State th;
};

/* conversions between objects and the union */
template <typename T>
static inline GCObject *obj2gco(T *o) {
  return reinterpret_cast<GCObject *>(o);
}
static inline StringObj *gco2str(GCObject *o) {
  kiv_assert((o->gch.tag & 0x0F) == KIV_TYPE_STRING);
  return &o->ts;
}
static inline Udata *gco2udata(GCObject *o) {
  kiv_assert(o->gch.tag == TAG_USERDATA);
  return &o->u;
}
static inline Closure *gco2closure(GCObject *o) {
  kiv_assert((o->gch.tag & 0x0F) == KIV_TYPE_FUNCTION);
  return &o->cl;
}
static inline KClosure *gco2kclosure(GCObject *o) {
  kiv_assert(o->gch.tag == TAG_KCLOSURE);
  return &o->cl.k;
}
static inline CClosure *gco2cclosure(GCObject *o) {
  kiv_assert(o->gch.tag == TAG_CCLOSURE);
  return &o->cl.c;
}
static inline Table *gco2table(GCObject *o) {
  kiv_assert(o->gch.tag == TAG_TABLE);
  return &o->h;
}
static inline Proto *gco2proto(GCObject *o) {
  kiv_assert(o->gch.tag == TYPE_PROTO);
  return &o->p;
}
static inline UpVal *gco2upval(GCObject *o) {
  kiv_assert(o->gch.tag == TYPE_UPVAL);
  return &o->uv;
}
static inline kiv_State *gco2thread(GCObject *o) {
  kiv_assert(o->gch.tag == TAG_THREAD);
  return &o->th;
}
static inline GCObject *gcnext(GCObject *o) { return o->gch.next; }

/* typed value access (the caller has checked the tag) */
static inline StringObj *str_value(const Value *o) { return gco2str(o->payload.gc); }
static inline Udata *udata_value(const Value *o) { return gco2udata(o->payload.gc); }
static inline Table *table_value(const Value *o) { return gco2table(o->payload.gc); }
static inline Closure *closure_value(const Value *o) { return gco2closure(o->payload.gc); }
static inline KClosure *kclosure_value(const Value *o) { return gco2kclosure(o->payload.gc); }
static inline CClosure *cclosure_value(const Value *o) { return gco2cclosure(o->payload.gc); }
static inline kiv_State *thread_value(const Value *o) { return gco2thread(o->payload.gc); }
static inline const char *svalue(const Value *o) { return str_bytes(str_value(o)); }

static inline void set_string(Value *o, StringObj *s) { set_gcobject(o, obj2gco(s)); }
static inline void set_udata(Value *o, Udata *u) { set_gcobject(o, obj2gco(u)); }
static inline void set_table(Value *o, Table *t) { set_gcobject(o, obj2gco(t)); }
static inline void set_kclosure(Value *o, KClosure *cl) { set_gcobject(o, obj2gco(cl)); }
static inline void set_cclosure(Value *o, CClosure *cl) { set_gcobject(o, obj2gco(cl)); }
static inline void set_thread(Value *o, kiv_State *th) { set_gcobject(o, obj2gco(th)); }

/* the thread's stack ("tostate" helpers) */
static inline ptrdiff_t savestack(kiv_State *L, const Value *p) {
  return reinterpret_cast<const char *>(p) - reinterpret_cast<const char *>(L->stack);
}
static inline StkId restorestack(kiv_State *L, ptrdiff_t n) {
  return reinterpret_cast<StkId>(reinterpret_cast<char *>(L->stack) + n);
}

/* Bytes in use. */
static inline kiv_umem gettotalbytes(const GlobalState *g) {
  return g->total_bytes + static_cast<kiv_umem>(g->gc_debt);
}

void kivE_setdebt(GlobalState *g, kiv_mem debt);
void kivE_freethread(kiv_State *L, kiv_State *L1);
CallInfo *kivE_extendCI(kiv_State *L);
void kivE_freeCI(kiv_State *L);

/* the next CallInfo of a call, reused when the list already has one */
static inline CallInfo *next_ci(kiv_State *L) {
  return L->ci = (L->ci->next ? L->ci->next : kivE_extendCI(L));
}



/* absent-event cache through the state's names */
static inline const Value *gfasttm(GlobalState *g, Table *mt, TMS e) {
  return kivT_cachedtm(mt, e, g->tm_names);
}
static inline const Value *fasttm(kiv_State *L, Table *mt, TMS e) {
  return gfasttm(G(L), mt, e);
}

#endif
