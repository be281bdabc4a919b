/*
** gc.h - the incremental/generational collector's marks, barriers and entry
** points. Invariant while marking: no black object points to a white one,
** except where a barrier will be applied (backward barrier for tables,
** upvalue and prototype barriers). Allocation points call kivC_checkGC.
*/
#ifndef KIV_GC_H
#define KIV_GC_H

#include "mem.h"
#include "object.h"
#include "state.h"

/* collector phases (GlobalState.gc_state) */
constexpr int GC_PROPAGATE = 0;
constexpr int GC_ATOMIC = 1;
constexpr int GC_SWEEP_STRINGS = 2;
constexpr int GC_SWEEP_FINOBJ = 3;
constexpr int GC_SWEEP_ALL = 4;
constexpr int GC_PAUSE = 5;

static inline bool issweepphase(const GlobalState *g) {
  return GC_SWEEP_STRINGS <= g->gc_state && g->gc_state <= GC_SWEEP_ALL;
}
static inline bool isgenerational(const GlobalState *g) { return g->gc_kind == GC_KIND_GENERATIONAL; }
/* while marking, the invariant holds; generational mode keeps it always */
static inline bool keepinvariant(const GlobalState *g) {
  return isgenerational(g) || g->gc_state <= GC_ATOMIC;
}

/* mark bits */
constexpr int WHITE0_BIT = 0;
constexpr int WHITE1_BIT = 1;
constexpr int BLACK_BIT = 2;
constexpr int FINALIZED_BIT = 3;
constexpr int SEPARATED_BIT = 4;
constexpr int FIXED_BIT = 5;
constexpr int OLD_BIT = 6;
constexpr int WHITE_BITS = (1 << WHITE0_BIT) | (1 << WHITE1_BIT);

/* pacing constants */
constexpr int GC_STEP_SIZE = 2400;    /* debt granularity, in work units */
constexpr int GC_SWEEP_MAX = 85;      /* objects or string buckets per sweep step */
constexpr int GC_SWEEP_COST = 7;      /* work units per swept object or bucket */
constexpr int GC_FINALIZE_NUM = 4;    /* finalizers run after one step */
constexpr int PAUSE_ADJUST = 100;     /* estimate / 100 * pause percentage */
constexpr int STEPMUL_ADJUST = 200;   /* debt bytes / 200 = work */
constexpr int GC_MIN_STEPMUL = 40;    /* smaller step multipliers count as this */
constexpr kiv_mem MAX_SIGNED_MEM = PTRDIFF_MAX - 3; /* 2^63 - 4: saturation of pacing products */
constexpr int GCSTEPSIZE = GC_STEP_SIZE;
constexpr int STEPMULADJ = STEPMUL_ADJUST;
constexpr int PAUSEADJ = PAUSE_ADJUST;

/* one bit per collector phase, for kivC_runtilstate */
static inline int gcstatebit(int s) { return 1 << s; }

static inline bool testbit(kiv_byte x, int b) { return (x & (1 << b)) != 0; }
static inline void setbit(kiv_byte &x, int b) { x = static_cast<kiv_byte>(x | (1 << b)); }
static inline void resetbit(kiv_byte &x, int b) { x = static_cast<kiv_byte>(x & ~(1 << b)); }

static inline bool iswhite(const GCObject *o) { return (o->gch.marked & WHITE_BITS) != 0; }
static inline bool isblack(const GCObject *o) { return testbit(o->gch.marked, BLACK_BIT); }
static inline bool isgray(const GCObject *o) { return !isblack(o) && !iswhite(o); }
static inline bool isold(const GCObject *o) { return testbit(o->gch.marked, OLD_BIT); }
static inline int otherwhite(const GlobalState *g) { return g->current_white ^ WHITE_BITS; }
static inline bool isdeadm(int ow, int m) { return ((m ^ WHITE_BITS) & ow) == 0; }
static inline bool isdead(const GlobalState *g, const GCObject *v) {
  return isdeadm(otherwhite(g), v->gch.marked);
}
static inline void changewhite(GCObject *o) { o->gch.marked ^= WHITE_BITS; }
static inline void gray2black(GCObject *o) { setbit(o->gch.marked, BLACK_BIT); }
static inline bool valiswhite(const Value *v) { return is_collectable(v) && iswhite(gc_value(v)); }
static inline kiv_byte kivC_white(const GlobalState *g) {
  return static_cast<kiv_byte>(g->current_white & WHITE_BITS);
}

void kivC_freeallobjects(kiv_State *L);
void kivC_step(kiv_State *L);
void kivC_forcestep(kiv_State *L);
void kivC_runtilstate(kiv_State *L, int statesmask);
void kivC_fullgc(kiv_State *L, int isemergency);
void kivC_barrier_(kiv_State *L, GCObject *o, GCObject *v);
void kivC_barrierback_(kiv_State *L, GCObject *o);
void kivC_barrierproto_(kiv_State *L, Proto *p, KClosure *c);
void kivC_checkfinalizer(kiv_State *L, GCObject *o, Table *mt);
void kivC_checkupvalcolor(GlobalState *g, UpVal *uv);
void kivC_changemode(kiv_State *L, int mode);

/* A new object of 'sz' bytes at 'offset' in its block, white, at the head
   of 'list' (all_gc when null). The head is read only once the block
   exists: the allocation may collect. */
static inline GCObject *kivC_newobj(kiv_State *L, int tag, size_t sz, GCObject **list,
                                    int offset) {
  GlobalState *g = G(L);
  char *raw = static_cast<char *>(kivM_newobject(L, tag, sz));
  GCObject *o = reinterpret_cast<GCObject *>(raw + offset);
  if (list == nullptr) list = &g->all_gc;
  o->gch.marked = kivC_white(g);
  o->gch.tag = static_cast<kiv_byte>(tag);
  o->gch.next = *list;
  *list = o;
  return o;
}

#if defined(KIV_DEBUG_CHECKS)
void kivC_checkinvariants(kiv_State *L); /* colour and list consistency */
#endif

/* Runs a collector step when the debt is positive. Built with
   KIV_GC_STRESS, a full collection runs at every allocation point instead;
   the environment variable KIV_GC_STRESS=step or =full does the same at run
   time (one step or one full collection per allocation point) by keeping
   the debt positive. */
static inline void kivC_condGC(kiv_State *L) {
#if defined(KIV_GC_STRESS)
  if (G(L)->gc_running) kivC_fullgc(L, 0);
#else
  if (G(L)->gc_debt > 0) kivC_step(L);
#endif
}
static inline void kivC_checkGC(kiv_State *L) { kivC_condGC(L); }

/* The barriers test the object written to first: it is in the cache, where
   the value stored may be a miss, and is rarely black. */
/* forward barrier: a black object 'p' now refers to value 'v' */
static inline void kivC_barrier(kiv_State *L, GCObject *p, const Value *v) {
  if (is_collectable(v) && isblack(p) && iswhite(gc_value(v))) kivC_barrier_(L, p, gc_value(v));
}
/* backward barrier for tables: the table goes back to gray */
static inline void kivC_barrierback(kiv_State *L, GCObject *p, const Value *v) {
  if (is_collectable(v) && isblack(p) && iswhite(gc_value(v))) kivC_barrierback_(L, p);
}
static inline void kivC_objbarrier(kiv_State *L, GCObject *p, GCObject *o) {
  if (isblack(p) && iswhite(o)) kivC_barrier_(L, p, o);
}
static inline void kivC_objbarrierback(kiv_State *L, GCObject *p, GCObject *o) {
  if (isblack(p) && iswhite(o)) kivC_barrierback_(L, p);
}
static inline void kivC_barrierproto(kiv_State *L, Proto *p, KClosure *c) {
  if (isblack(obj2gco(p))) kivC_barrierproto_(L, p, c);
}

#endif
