/*
** gc.cpp - the collector: tri-colour incremental mark and sweep with an
** optional generational mode, write barriers, weak tables and ephemerons,
** finalizers, pacing from allocation debt, and freeing everything at close.
**
** Two ideas keep it safe to change:
** - While marking (and always in generational mode) no black object refers
**   to a white one; the barriers restore this after every store into a
**   black object. Every gray object with a gc_list field sits on exactly one
**   gray list, so an object may only be pushed on a list while it is white.
** - Collector work proper never allocates and never raises errors. It runs
**   with gc_running cleared, so an allocation failure inside it (a shrink
**   that the memory unit keeps) cannot start an emergency collection inside
**   the collection. Finalizers, which run arbitrary code, run only outside
**   those sections, with gc_running restored.
**
** Any allocation that grows a block may run an emergency full collection
** (mem.cpp), and its sweep frees every dead object, the dead open upvalues
** of each thread included. So no code may hold a pointer into a collectable
** object's fields (a 'next' link of a list, a table node, a slot of an
** object's array) across an allocation unless that object is anchored
** (reachable from a root). A position inside a list of possibly dead objects
** (a thread's open upvalues, a string-table chain, the node that a new key
** will take) is found after the allocation, never before. kivC_newobj reads
** the head of its list only once the block exists, so a head that is no
** dead object's field may be given: a bucket of the string table (an
** emergency collection never resizes that table) or a root. A dead open
** upvalue that a thread is capturing again is revived before it is stored
** in the new closure, which is itself anchored in its register first;
** closing upvalues allocates nothing, so it may free dead ones as it walks.
** An emergency collection shrinks no stack and resizes no buffer, so
** pointers into stacks and buffers survive it; it frees a thread's spare
** CallInfo records, which nobody holds (next_ci reads the link afresh).
*/
#include "gc.h"

#include <stdlib.h>

#include "debug.h"
#include "do.h"
#include "func.h"
#include "mem.h"
#include "state.h"
#include "kstring.h"
#include "table.h"
#include "tm.h"

/* ------------------------------------------------------------ stress mode */

/* KIV_GC_STRESS=step or =full in the environment makes every allocation
   point run one collector step or a full collection; read once. */
constexpr int STRESS_NONE = 0;
constexpr int STRESS_STEP = 1;
constexpr int STRESS_FULL = 2;

static int readstressmode() {
  const char *s = getenv("KIV_GC_STRESS");
  if (s == nullptr) return STRESS_NONE;
  if (strcmp(s, "step") == 0) return STRESS_STEP;
  if (strcmp(s, "full") == 0) return STRESS_FULL;
  return STRESS_NONE;
}

static int stressmode() {
  static const int mode = readstressmode();
  return mode;
}

/* Pacing goes through here: under run-time stress the debt stays positive,
   so the next allocation point comes back to the collector. */
static void setdebt(GlobalState *g, kiv_mem debt) {
  if (stressmode() != STRESS_NONE && debt <= 0) debt = 1;
  kivE_setdebt(g, debt);
}

/* ------------------------------------------------------- re-entry guard */

/* Marks the start of collector work that must not be re-entered. */
static inline kiv_byte enterwork(GlobalState *g) {
  kiv_byte running = g->gc_running;
  g->gc_running = 0;
  return running;
}
static inline void leavework(GlobalState *g, kiv_byte running) { g->gc_running = running; }

/* ---------------------------------------------------------- mark helpers */

constexpr int MASK_COLORS = ~((1 << BLACK_BIT) | WHITE_BITS | (1 << OLD_BIT)) & 0xFF; /* 0xB8 */

static inline void makewhite(GlobalState *g, GCObject *o) {
  o->gch.marked = static_cast<kiv_byte>((o->gch.marked & MASK_COLORS) | kivC_white(g));
}
static inline void white2gray(GCObject *o) {
  o->gch.marked = static_cast<kiv_byte>(o->gch.marked & ~WHITE_BITS);
}
static inline void black2gray(GCObject *o) { resetbit(o->gch.marked, BLACK_BIT); }
static inline int statebit(const GlobalState *g) { return gcstatebit(g->gc_state); }

/* the gc_list field of the objects that can be gray on a list */
static GCObject **gclistof(GCObject *o) {
  switch (o->gch.tag) {
    case TAG_TABLE: return &o->h.gc_list;
    case TAG_KCLOSURE: return &o->cl.k.gc_list;
    case TAG_CCLOSURE: return &o->cl.c.gc_list;
    case TAG_THREAD: return &o->th.gc_list;
    case TYPE_PROTO: return &o->p.gc_list;
    default: kiv_assert(0); return nullptr;
  }
}

static inline void linkgclist(GCObject *o, GCObject **list) {
  *gclistof(o) = *list;
  *list = o;
}

static void reallymarkobject(GlobalState *g, GCObject *o);

/* an object with nothing left to traverse goes from white to black at once */
static inline void white2black(GCObject *o) {
  o->gch.marked = static_cast<kiv_byte>((o->gch.marked & ~WHITE_BITS) | (1 << BLACK_BIT));
}

/* A white string has nothing to traverse: it turns black at once. */
static inline void markstring(GlobalState *g, GCObject *o) {
  white2black(o);
  g->gc_mem_traversed += sizestring(o->ts.len);
}

/* A white table turns gray; its nodes are read soon, when the gray list
   comes back to it. */
static inline void marktable(GlobalState *g, GCObject *o) {
  white2gray(o);
  __builtin_prefetch(o->h.node);
  o->h.gc_list = g->gray;
  g->gray = o;
}

/* Strings and tables, the common values, are marked without the call. */
static inline void markvalue(GlobalState *g, const Value *v) {
  if (valiswhite(v)) {
    GCObject *o = gc_value(v);
    if ((v->tag & 0x0F) == KIV_TYPE_STRING)
      markstring(g, o);
    else if (v->tag == (TAG_TABLE | TAG_COLLECTABLE))
      marktable(g, o);
    else
      reallymarkobject(g, o);
  }
}
template <typename T>
static inline void markobject(GlobalState *g, T *p) {
  if (p != nullptr && iswhite(obj2gco(p))) reallymarkobject(g, obj2gco(p));
}

/* ---------------------------------------------------------------- sizes */

/* the shared empty hash part costs a table nothing */
static inline kiv_umem tablesize(const Table *h) {
  return sizeof(Table) + sizeof(Value) * static_cast<size_t>(h->array_size) +
         (isdummy(h) ? 0 : sizeof(Node) * static_cast<size_t>(size_node(h)));
}
static inline kiv_umem protosize(const Proto *f) {
  return sizeof(Proto) + sizeof(Instruction) * static_cast<size_t>(f->size_code) +
         sizeof(Proto *) * static_cast<size_t>(f->size_protos) +
         sizeof(Value) * static_cast<size_t>(f->size_constants) +
         sizeof(int) * static_cast<size_t>(f->size_line_info) +
         sizeof(LocalVarInfo) * static_cast<size_t>(f->size_local_vars) +
         sizeof(UpvalueDesc) * static_cast<size_t>(f->size_upvalues);
}

/* -------------------------------------------------------------- marking */

/* 'o' is white: make it gray, and black at once when it has no list */
static void reallymarkobject(GlobalState *g, GCObject *o) {
  kiv_assert(iswhite(o) && !isdead(g, o));
  switch (o->gch.tag) {
    case TAG_SHORT_STRING:
    case TAG_LONG_STRING: markstring(g, o); return;
    case TAG_TABLE: marktable(g, o); return;
    case TAG_USERDATA: {
      white2gray(o);
      Udata *u = &o->u;
      markobject(g, u->metatable);
      markobject(g, u->user_value);
      gray2black(o);
      g->gc_mem_traversed += sizeudata(u->len);
      return;
    }
    case TYPE_UPVAL: {
      white2gray(o);
      UpVal *uv = &o->uv;
      markvalue(g, uv->v);
      if (!upval_is_open(uv)) { /* open upvalues stay gray, on no list */
        gray2black(o);
        g->gc_mem_traversed += sizeof(UpVal);
      }
      return;
    }
    case TAG_KCLOSURE:
    case TAG_CCLOSURE:
    case TAG_THREAD:
    case TYPE_PROTO:
      white2gray(o);
      linkgclist(o, &g->gray);
      return;
    default:
      kiv_assert(0);
      return;
  }
}

/* metatables of the basic types */
static void markmt(GlobalState *g) {
  for (int i = 0; i < KIV_NUM_TYPES; i++) markobject(g, g->base_metatables[i]);
}

/* Objects waiting for their finalizer stay alive with everything they
   reach. At the start of a cycle their colours are stale (that list is not
   swept), so all are marked afresh; later in the cycle a gray one is
   already on a gray list and must not be pushed again. */
static void markbeingfnz(GlobalState *g, bool atrestart) {
  for (GCObject *o = g->to_be_finalized; o != nullptr; o = gcnext(o)) {
    if (!atrestart && isgray(o)) continue;
    makewhite(g, o);
    reallymarkobject(g, o);
  }
}

/* values of gray open upvalues, whose threads may not be marked */
static void remarkupvals(GlobalState *g) {
  for (UpVal *uv = g->upvalue_head.u.l.open_next; uv != &g->upvalue_head;
       uv = uv->u.l.open_next) {
    if (isgray(obj2gco(uv))) markvalue(g, uv->v);
  }
}

static void restartcollection(GlobalState *g) {
  g->gray = g->gray_again = nullptr;
  g->weak = g->all_weak = g->ephemeron = nullptr;
  markobject(g, g->main_thread);
  markvalue(g, &g->registry);
  markmt(g);
  markbeingfnz(g, true);
}

/* ------------------------------------------------------------- tables */

/* an absent entry drops its white key from marking (the pointer stays for
   'next', as a dead key) */
static inline void removeentry(Node *n) {
  if (valiswhite(gkey(n))) set_deadkey(gkey(n));
}

/* Whether a weak entry holding 'o' may be cleared. Strings are values, not
   objects, for weak tables: they are never cleared (marked here instead). */
static bool iscleared(GlobalState *g, const Value *o) {
  if (!is_collectable(o)) return false;
  if (is_string(o)) {
    markobject(g, str_value(o));
    return false;
  }
  return iswhite(gc_value(o));
}

static inline Node *nodeend(Table *h) { return h->node + size_node(h); }

static void traverseweakvalue(GlobalState *g, Table *h) {
  /* the array part is not examined: assume it has white values */
  bool hasclears = h->array_size > 0;
  for (Node *n = h->node, *lim = nodeend(h); n < lim; n++) {
    if (is_nil(gval(n))) {
      removeentry(n);
    } else {
      markvalue(g, gkey(n));
      if (!hasclears && iscleared(g, gval(n))) hasclears = true;
    }
  }
  linkgclist(obj2gco(h), hasclears ? &g->weak : &g->gray_again);
}

/* Returns whether anything was marked. */
static bool traverseephemeron(GlobalState *g, Table *h) {
  bool marked = false, hasclears = false, prop = false;
  for (int i = 0; i < h->array_size; i++) { /* array values are strong */
    if (valiswhite(&h->array[i])) {
      marked = true;
      reallymarkobject(g, gc_value(&h->array[i]));
    }
  }
  for (Node *n = h->node, *lim = nodeend(h); n < lim; n++) {
    if (is_nil(gval(n))) {
      removeentry(n);
    } else if (iscleared(g, gkey(n))) { /* key not marked (yet) */
      hasclears = true;
      if (valiswhite(gval(n))) prop = true; /* the value may need marking later */
    } else if (valiswhite(gval(n))) {
      marked = true;
      reallymarkobject(g, gc_value(gval(n)));
    }
  }
  if (prop)
    linkgclist(obj2gco(h), &g->ephemeron);
  else if (hasclears)
    linkgclist(obj2gco(h), &g->all_weak);
  else
    linkgclist(obj2gco(h), &g->gray_again);
  return marked;
}

/* A small array-only table without a metatable, found white in an array,
   is traversed where it is found: its header is in the cache then, and
   would be a miss again when the gray list came back to it. Its own
   values are marked the usual way, so this goes one level deep. */
constexpr int LEAF_SLOTS = 4;

static inline bool isleaf(const Table *t) {
  return t->metatable == nullptr && isdummy(t) && t->array_size <= LEAF_SLOTS;
}

static inline void markleaf(GlobalState *g, GCObject *o) {
  Table *t = &o->h;
  white2black(o); /* its values are marked right here */
  for (int i = 0; i < t->array_size; i++) markvalue(g, &t->array[i]);
  g->gc_mem_traversed += tablesize(t);
}

static inline void markslot(GlobalState *g, const Value *v) {
  if (v->tag == (TAG_TABLE | TAG_COLLECTABLE) && iswhite(gc_value(v)) && isleaf(table_value(v)))
    markleaf(g, gc_value(v));
  else
    markvalue(g, v);
}

/* A long array is marked in a pipeline: the objects of the slots FAR
   ahead are prefetched, and the values of small tables NEAR ahead (their
   headers have arrived by then), so that the misses overlap. */
constexpr int MARK_FAR = 16;
constexpr int MARK_NEAR = 8;

static inline void prefetchslot(const Value *v) {
  if (!is_collectable(v)) return;
  const char *o = reinterpret_cast<const char *>(gc_value(v));
  __builtin_prefetch(o, 1);
  if (v->tag == (TAG_TABLE | TAG_COLLECTABLE)) __builtin_prefetch(o + 64, 1);
}

static inline void prefetchleaf(const Value *v) {
  if (v->tag != (TAG_TABLE | TAG_COLLECTABLE)) return;
  const Table *t = table_value(v);
  if (!isleaf(t)) return;
  for (int i = 0; i < t->array_size; i++)
    if (is_collectable(&t->array[i])) __builtin_prefetch(gc_value(&t->array[i]), 1);
}

static void markarray(GlobalState *g, const Value *a, int n) {
  int i = 0;
  for (; i < n - MARK_FAR; i++) {
    prefetchslot(&a[i + MARK_FAR]);
    prefetchleaf(&a[i + MARK_NEAR]);
    markslot(g, &a[i]);
  }
  for (; i < n; i++) markslot(g, &a[i]);
}

static void traversestrongtable(GlobalState *g, Table *h) {
  markarray(g, h->array, h->array_size);
  if (isdummy(h)) return; /* an array alone */
  for (Node *n = h->node, *lim = nodeend(h); n < lim; n++) {
    if (is_nil(gval(n))) {
      removeentry(n);
    } else {
      markvalue(g, gkey(n));
      markvalue(g, gval(n));
    }
  }
}

static kiv_umem traversetable(GlobalState *g, Table *h) {
  if (h->metatable == nullptr) { /* no metatable, so strong: the usual case */
    traversestrongtable(g, h);
    return tablesize(h);
  }
  const Value *mode = gfasttm(g, h->metatable, TM_MODE);
  markobject(g, h->metatable);
  bool weakkey = false, weakvalue = false;
  if (mode != nullptr && is_string(mode)) {
    const StringObj *ms = str_value(mode);
    weakkey = memchr(str_bytes(ms), 'k', ms->len) != nullptr;
    weakvalue = memchr(str_bytes(ms), 'v', ms->len) != nullptr;
  }
  if (weakkey || weakvalue) {
    black2gray(obj2gco(h)); /* weak tables stay gray */
    if (!weakkey)
      traverseweakvalue(g, h);
    else if (!weakvalue)
      traverseephemeron(g, h);
    else
      linkgclist(obj2gco(h), &g->all_weak); /* nothing to traverse */
  } else {
    traversestrongtable(g, h);
  }
  return tablesize(h);
}

/* ------------------------------------------------------ other traversals */

static kiv_umem traverseproto(GlobalState *g, Proto *f) {
  if (f->cache != nullptr && iswhite(obj2gco(f->cache))) f->cache = nullptr; /* weak */
  markobject(g, f->source);
  for (int i = 0; i < f->size_constants; i++) markvalue(g, &f->constants[i]);
  for (int i = 0; i < f->size_upvalues; i++) markobject(g, f->upvalues[i].name);
  for (int i = 0; i < f->size_protos; i++) markobject(g, f->protos[i]);
  for (int i = 0; i < f->size_local_vars; i++) markobject(g, f->local_vars[i].name);
  return protosize(f);
}

static kiv_umem traversekclosure(GlobalState *g, KClosure *cl) {
  markobject(g, cl->proto);
  for (int i = 0; i < cl->num_upvalues; i++) markobject(g, cl->upvals[i]);
  return sizeof_kclosure(cl->num_upvalues);
}

static kiv_umem traversecclosure(GlobalState *g, CClosure *cl) {
  for (int i = 0; i < cl->num_upvalues; i++) markvalue(g, &cl->upvalues[i]);
  return sizeof_cclosure(cl->num_upvalues);
}

static kiv_umem traversethread(GlobalState *g, kiv_State *th) {
  StkId o = th->stack;
  if (o == nullptr) return 1; /* stack not allocated yet */
  for (; o < th->top; o++) markvalue(g, o);
  size_t n = 0;
  if (g->gc_state == GC_ATOMIC) { /* the dead part must not keep anything */
    for (StkId lim = th->stack + th->stack_size; o < lim; o++) set_nil(o);
  } else {
    for (CallInfo *ci = &th->base_ci; ci != th->ci; ci = ci->next) n++;
  }
  return sizeof(kiv_State) + sizeof(Value) * static_cast<size_t>(th->stack_size) +
         sizeof(CallInfo) * n;
}

/* Traverses the head of 'gray'. Threads go to gray_again, still gray: they
   are traversed once more in the atomic step. */
static void propagatemark(GlobalState *g) {
  GCObject *o = g->gray;
  kiv_assert(isgray(o));
  gray2black(o);
  kiv_umem size = 0;
  switch (o->gch.tag) {
    case TAG_TABLE:
      g->gray = o->h.gc_list;
      size = traversetable(g, &o->h);
      break;
    case TAG_KCLOSURE:
      g->gray = o->cl.k.gc_list;
      size = traversekclosure(g, &o->cl.k);
      break;
    case TAG_CCLOSURE:
      g->gray = o->cl.c.gc_list;
      size = traversecclosure(g, &o->cl.c);
      break;
    case TAG_THREAD:
      g->gray = o->th.gc_list;
      linkgclist(o, &g->gray_again);
      black2gray(o);
      size = traversethread(g, &o->th);
      break;
    case TYPE_PROTO:
      g->gray = o->p.gc_list;
      size = traverseproto(g, &o->p);
      break;
    default:
      kiv_assert(0);
      return;
  }
  g->gc_mem_traversed += size;
}

static void propagateall(GlobalState *g) {
  while (g->gray != nullptr) propagatemark(g);
}

static void propagatelist(GlobalState *g, GCObject *l) {
  kiv_assert(g->gray == nullptr);
  g->gray = l;
  propagateall(g);
}

/* Traverses again everything that may have changed since it was traversed:
   barrier victims, threads and weak tables (all_weak too: a gray ephemeron
   there gets no barrier on stores, so its new strong values must be found
   here). */
static void retraversegrays(GlobalState *g) {
  GCObject *weak = g->weak;
  GCObject *grayagain = g->gray_again;
  GCObject *ephemeron = g->ephemeron;
  GCObject *allweak = g->all_weak;
  g->weak = g->gray_again = g->ephemeron = g->all_weak = nullptr;
  propagateall(g);
  propagatelist(g, grayagain);
  propagatelist(g, weak);
  propagatelist(g, ephemeron);
  propagatelist(g, allweak);
}

static void convergeephemerons(GlobalState *g) {
  bool changed;
  do {
    GCObject *next = g->ephemeron;
    g->ephemeron = nullptr;
    changed = false;
    while (next != nullptr) {
      Table *h = &next->h;
      next = h->gc_list;
      if (traverseephemeron(g, h)) {
        propagateall(g);
        changed = true;
      }
    }
  } while (changed);
}

/* ------------------------------------------------------------- clearing */

/* entries with unmarked keys, for the tables of 'l' up to 'f' */
static void clearkeys(GlobalState *g, GCObject *l, GCObject *f) {
  for (; l != f; l = l->h.gc_list) {
    Table *h = &l->h;
    for (Node *n = h->node, *lim = nodeend(h); n < lim; n++) {
      if (!is_nil(gval(n)) && iscleared(g, gkey(n))) {
        set_nil(gval(n));
        removeentry(n);
      }
    }
  }
}

/* entries with unmarked values, for the tables of 'l' up to 'f' */
static void clearvalues(GlobalState *g, GCObject *l, GCObject *f) {
  for (; l != f; l = l->h.gc_list) {
    Table *h = &l->h;
    for (int i = 0; i < h->array_size; i++) {
      if (iscleared(g, &h->array[i])) set_nil(&h->array[i]);
    }
    for (Node *n = h->node, *lim = nodeend(h); n < lim; n++) {
      if (!is_nil(gval(n)) && iscleared(g, gval(n))) {
        set_nil(gval(n));
        removeentry(n);
      }
    }
  }
}

/* -------------------------------------------------------------- barriers */

void kivC_barrier_(kiv_State *L, GCObject *o, GCObject *v) {
  GlobalState *g = G(L);
  kiv_assert(isblack(o) && iswhite(v) && !isdead(g, v) && !isdead(g, o));
  if (keepinvariant(g))
    reallymarkobject(g, v); /* restore the invariant */
  else
    makewhite(g, o); /* sweeping: no need to keep 'o' black */
}

void kivC_barrierback_(kiv_State *L, GCObject *o) {
  GlobalState *g = G(L);
  kiv_assert(isblack(o) && !isdead(g, o) && o->gch.tag == TAG_TABLE);
  black2gray(o); /* traversed again in the atomic step, however many stores */
  linkgclist(o, &g->gray_again);
}

void kivC_barrierproto_(kiv_State *L, Proto *p, KClosure *c) {
  GlobalState *g = G(L);
  kiv_assert(isblack(obj2gco(p)));
  if (p->cache == nullptr) { /* first closure: a plain forward barrier */
    kivC_objbarrier(L, obj2gco(p), obj2gco(c));
  } else { /* the cache rule applies when 'p' is traversed again */
    black2gray(obj2gco(p));
    linkgclist(obj2gco(p), &g->gray_again);
  }
}

void kivC_checkupvalcolor(GlobalState *g, UpVal *uv) {
  GCObject *o = obj2gco(uv);
  kiv_assert(!isblack(o)); /* open upvalues are never black */
  if (isgray(o)) {
    if (keepinvariant(g)) {
      resetbit(o->gch.marked, OLD_BIT);
      gray2black(o);
      markvalue(g, uv->v);
    } else {
      makewhite(g, o);
    }
  }
}

/* -------------------------------------------------------------- sweeping */

static inline void freeshortstring(kiv_State *L, GCObject *o) {
  G(L)->string_table.count--;
  kivM_freemem(L, o, sizestring(o->ts.len));
}

static void freeobj(kiv_State *L, GCObject *o) {
  switch (o->gch.tag) {
    case TYPE_PROTO: kivF_freeproto(L, &o->p); break;
    case TAG_KCLOSURE: kivM_freemem(L, o, sizeof_kclosure(o->cl.k.num_upvalues)); break;
    case TAG_CCLOSURE: kivM_freemem(L, o, sizeof_cclosure(o->cl.c.num_upvalues)); break;
    case TYPE_UPVAL: kivF_freeupval(L, &o->uv); break;
    case TAG_TABLE: kivH_free(L, &o->h); break;
    case TAG_THREAD: kivE_freethread(L, &o->th); break;
    case TAG_USERDATA: kivM_freemem(L, o, sizeudata(o->u.len)); break;
    case TAG_SHORT_STRING: freeshortstring(L, o); break;
    case TAG_LONG_STRING: kivM_freemem(L, o, sizestring(o->ts.len)); break;
    default: kiv_assert(0);
  }
}

static GCObject **sweeplist(kiv_State *L, GCObject **p, kiv_umem count);

static inline GCObject **sweepwholelist(kiv_State *L, GCObject **p) {
  return sweeplist(L, p, MAX_UMEM);
}

static void sweepthread(kiv_State *L, kiv_State *L1) {
  if (L1->stack == nullptr) return; /* stack not allocated yet */
  sweepwholelist(L, &L1->open_upvalues);
  kivE_freeCI(L1);
  if (G(L)->gc_kind != GC_KIND_EMERGENCY) kivD_shrinkstack(L1);
}

/* What a sweep does to the marks of a live object: clear 'toclear',
   set 'toset'; a generational sweep stops at an object with 'tostop'. */
struct SweepMasks {
  int toclear, toset, tostop;
};

static inline SweepMasks sweepmasks(const GlobalState *g) {
  if (isgenerational(g)) return {0xFF, 1 << OLD_BIT, 1 << OLD_BIT};
  return {MASK_COLORS, kivC_white(g), 0};
}

/* Sweeps up to 'count' objects from position 'p': frees the dead, gives the
   live the current white (normal mode) or the old bit (generational mode,
   which stops at the first old object). Returns where to go on, or null. */
static GCObject **sweeplist(kiv_State *L, GCObject **p, kiv_umem count) {
  GlobalState *g = G(L);
  int ow = otherwhite(g);
  SweepMasks m = sweepmasks(g);
  while (*p != nullptr && count-- > 0) {
    GCObject *curr = *p;
    int marked = curr->gch.marked;
    if (isdeadm(ow, marked)) {
      *p = curr->gch.next; /* unlink before freeing */
      if (curr->gch.tag == TAG_TABLE) /* the most common, freed here without a call */
        kivH_free(L, &curr->h);
      else
        freeobj(L, curr);
    } else {
      if (marked & m.tostop) return nullptr; /* the old generation is not swept */
      if (curr->gch.tag == TAG_THREAD) sweepthread(L, &curr->th);
      curr->gch.marked = static_cast<kiv_byte>((marked & m.toclear) | m.toset);
      p = &curr->gch.next;
    }
  }
  return (*p == nullptr) ? nullptr : p;
}

/* Sweeps the string-table buckets from..to-1 of 'size': sweeplist for
   chains of short strings alone, in one loop. Strings sit in their buckets
   in hash order, so each chain head is a miss at a random address: the
   heads a few buckets ahead are prefetched, past 'to' as well, where the
   next step goes on, so that the misses overlap across steps too. */
constexpr int SWEEP_PREFETCH = 16;

static void sweepbuckets(kiv_State *L, GCObject **buckets, int from, int to, int size) {
  GlobalState *g = G(L);
  int ow = otherwhite(g);
  SweepMasks m = sweepmasks(g);
  if (from == 0)
    for (int i = 0; i < size && i < SWEEP_PREFETCH; i++) __builtin_prefetch(buckets[i], 1);
  for (int i = from; i < to; i++) {
    if (i + SWEEP_PREFETCH < size) __builtin_prefetch(buckets[i + SWEEP_PREFETCH], 1);
    GCObject **p = &buckets[i];
    GCObject *curr;
    while ((curr = *p) != nullptr) {
      int marked = curr->gch.marked;
      kiv_assert(curr->gch.tag == TAG_SHORT_STRING);
      if (isdeadm(ow, marked)) {
        *p = curr->gch.next;
        freeshortstring(L, curr);
      } else {
        if (marked & m.tostop) break;
        curr->gch.marked = static_cast<kiv_byte>((marked & m.toclear) | m.toset);
        p = &curr->gch.next;
      }
    }
  }
}

/* Sweeps until the position moves past a live object; counts the calls. */
static GCObject **sweeptolive(kiv_State *L, GCObject **p, int *n) {
  GCObject **old = p;
  int i = 0;
  do {
    i++;
    p = sweeplist(L, p, 1);
  } while (p == old);
  if (n != nullptr) *n += i;
  return p;
}

/* Shrinks the string table and frees the concatenation buffer. */
static void checksizes(kiv_State *L) {
  GlobalState *g = G(L);
  if (g->gc_kind == GC_KIND_EMERGENCY) return;
  int hs = g->string_table.size / 2;
  if (g->string_table.count < static_cast<uint32_t>(hs)) kivS_resize(L, hs);
  kivZ_freebuffer(L, &g->scratch_buffer);
}

static int entersweep(kiv_State *L) {
  GlobalState *g = G(L);
  int n = 0;
  g->gc_state = GC_SWEEP_STRINGS;
  g->sweep_string_pos = 0;
  g->sweep_fin = sweeptolive(L, &g->finobj, &n);
  g->sweep_gc = sweeptolive(L, &g->all_gc, &n);
  return n;
}

/* ------------------------------------------------------------ finalizers */

/* Moves unreachable objects with finalizers (all of them, with 'all') to
   the end of to_be_finalized, keeping the order of finobj. */
static void separatetobefnz(kiv_State *L, bool all) {
  GlobalState *g = G(L);
  GCObject **p = &g->finobj;
  GCObject **lastnext = &g->to_be_finalized;
  while (*lastnext != nullptr) lastnext = &(*lastnext)->gch.next;
  GCObject *curr;
  while ((curr = *p) != nullptr) {
    kiv_assert(testbit(curr->gch.marked, SEPARATED_BIT) &&
               !testbit(curr->gch.marked, FINALIZED_BIT));
    if (!(iswhite(curr) || all)) {
      p = &curr->gch.next;
    } else {
      setbit(curr->gch.marked, FINALIZED_BIT);
      *p = curr->gch.next;
      curr->gch.next = *lastnext;
      *lastnext = curr;
      lastnext = &curr->gch.next;
    }
  }
}

void kivC_checkfinalizer(kiv_State *L, GCObject *o, Table *mt) {
  GlobalState *g = G(L);
  if (testbit(o->gch.marked, SEPARATED_BIT) || testbit(o->gch.marked, FINALIZED_BIT) ||
      gfasttm(g, mt, TM_GC) == nullptr)
    return;
  if (g->sweep_gc == &o->gch.next) { /* do not unlink the sweep position */
    kiv_assert(issweepphase(g));
    kiv_byte running = enterwork(g);
    g->sweep_gc = sweeptolive(L, g->sweep_gc, nullptr);
    leavework(g, running);
  }
  GCObject **p = &g->all_gc;
  while (*p != o) p = &(*p)->gch.next;
  *p = o->gch.next;
  o->gch.next = g->finobj;
  g->finobj = o;
  setbit(o->gch.marked, SEPARATED_BIT);
  if (!keepinvariant(g))
    makewhite(g, o);
  else
    resetbit(o->gch.marked, OLD_BIT);
}

/* the first object waiting for its finalizer, back on all_gc */
static GCObject *udata2finalize(GlobalState *g) {
  GCObject *o = g->to_be_finalized;
  kiv_assert(testbit(o->gch.marked, FINALIZED_BIT));
  g->to_be_finalized = o->gch.next;
  o->gch.next = g->all_gc;
  g->all_gc = o;
  resetbit(o->gch.marked, SEPARATED_BIT);
  resetbit(o->gch.marked, OLD_BIT); /* moved: it must not stay old */
  if (!keepinvariant(g)) makewhite(g, o); /* an ordinary object again */
  return o;
}

static void dothecall(kiv_State *L, void *ud) {
  UNUSED(ud);
  kivD_call(L, L->top - 2, 0, 0);
}

static void GCTM(kiv_State *L, bool propagateerrors) {
  GlobalState *g = G(L);
  Value v;
  set_gcobject(&v, udata2finalize(g));
  const Value *tm = kivT_gettmbyobj(L, &v, TM_GC);
  if (tm == nullptr || !is_function(tm)) return;
  kiv_byte oldah = L->allow_hook;
  kiv_byte running = g->gc_running;
  L->allow_hook = 0; /* no hooks and no collector steps inside a finalizer */
  g->gc_running = 0;
  /* the stack always has EXTRA_STACK slots beyond stack_last */
  set_obj(L->top, tm);
  set_obj(L->top + 1, &v);
  L->top += 2;
  int status = kivD_pcall(L, dothecall, nullptr, savestack(L, L->top - 2), 0);
  L->allow_hook = oldah;
  g->gc_running = running;
  if (status != KIV_OK) {
    if (!propagateerrors) {
      L->top--; /* ignored (state closing): drop the error value */
      return;
    }
    if (status == KIV_ERR_RUN) {
      const char *msg = is_string(L->top - 1) ? svalue(L->top - 1) : "no message";
      kivO_pushfstring(L, "error in __gc metamethod (%s)", msg);
      status = KIV_ERR_GCMM;
    }
    kivD_throw(L, status);
  }
}

static void callallpendingfinalizers(kiv_State *L, bool propagateerrors) {
  GlobalState *g = G(L);
  while (g->to_be_finalized != nullptr) {
    resetbit(g->to_be_finalized->gch.marked, OLD_BIT);
    GCTM(L, propagateerrors);
  }
}

/* ---------------------------------------------------- invariant checks */

#if defined(KIV_DEBUG_CHECKS)
#define checkinvariants(L) kivC_checkinvariants(L)
#else
#define checkinvariants(L) ((void)0)
#endif

/* --------------------------------------------------------------- cycle */

static kiv_umem atomic(kiv_State *L) {
  GlobalState *g = G(L);
  kiv_umem work = 0;
  kiv_umem start;
  kiv_assert(!iswhite(obj2gco(g->main_thread)));
  g->gc_state = GC_ATOMIC;
  /* 1: roots the program may have changed (counted) */
  start = g->gc_mem_traversed;
  markobject(g, L);
  markvalue(g, &g->registry);
  markmt(g);
  remarkupvals(g);
  propagateall(g);
  work += g->gc_mem_traversed - start;
  /* 2: objects caught by barriers, threads and weak tables (not counted) */
  retraversegrays(g);
  /* 3: weak tables (counted) */
  start = g->gc_mem_traversed;
  convergeephemerons(g);
  clearvalues(g, g->weak, nullptr);
  clearvalues(g, g->all_weak, nullptr);
  GCObject *origweak = g->weak;
  GCObject *origall = g->all_weak;
  work += g->gc_mem_traversed - start;
  /* 4: resurrect what finalizers will need (not counted) */
  separatetobefnz(L, false);
  markbeingfnz(g, false);
  propagateall(g);
  /* 5: weak tables again (counted) */
  start = g->gc_mem_traversed;
  convergeephemerons(g);
  clearkeys(g, g->ephemeron, nullptr);
  clearkeys(g, g->all_weak, nullptr);
  clearvalues(g, g->weak, origweak);
  clearvalues(g, g->all_weak, origall);
  work += g->gc_mem_traversed - start;
  checkinvariants(L);
  /* 6: what is still white is dead */
  g->current_white = static_cast<kiv_byte>(otherwhite(g));
  return work;
}

static kiv_umem singlestep(kiv_State *L) {
  GlobalState *g = G(L);
  switch (g->gc_state) {
    case GC_PAUSE:
      g->gc_mem_traversed = static_cast<kiv_umem>(g->string_table.size) * sizeof(GCObject *);
      restartcollection(g);
      g->gc_state = GC_PROPAGATE;
      checkinvariants(L);
      return g->gc_mem_traversed;
    case GC_PROPAGATE:
      if (g->gray != nullptr) {
        kiv_umem old = g->gc_mem_traversed;
        propagatemark(g);
        return g->gc_mem_traversed - old;
      } else {
        g->gc_state = GC_ATOMIC;
        g->gc_estimate = g->gc_mem_traversed;
        kiv_umem work = atomic(L);
        g->gc_estimate += work;
        int n = entersweep(L);
        return work + static_cast<kiv_umem>(n) * GC_SWEEP_COST;
      }
    case GC_SWEEP_STRINGS: {
      StringTable *st = &g->string_table;
      int i = st->size - g->sweep_string_pos;
      if (i > GC_SWEEP_MAX) i = GC_SWEEP_MAX;
      if (i < 0) i = 0;
      sweepbuckets(L, st->buckets, g->sweep_string_pos, g->sweep_string_pos + i, st->size);
      g->sweep_string_pos += i;
      if (g->sweep_string_pos >= st->size) g->gc_state = GC_SWEEP_FINOBJ;
      return static_cast<kiv_umem>(i) * GC_SWEEP_COST;
    }
    case GC_SWEEP_FINOBJ:
      if (g->sweep_fin != nullptr) {
        g->sweep_fin = sweeplist(L, g->sweep_fin, GC_SWEEP_MAX);
        return GC_SWEEP_MAX * GC_SWEEP_COST;
      }
      g->gc_state = GC_SWEEP_ALL;
      return 0;
    case GC_SWEEP_ALL:
      if (g->sweep_gc != nullptr) {
        g->sweep_gc = sweeplist(L, g->sweep_gc, GC_SWEEP_MAX);
        return GC_SWEEP_MAX * GC_SWEEP_COST;
      } else {
        /* the main thread is on no list: sweep it alone */
        GCObject *mt = obj2gco(g->main_thread);
        sweeplist(L, &mt, 1);
        checksizes(L);
        g->gc_state = GC_PAUSE;
        checkinvariants(L);
        return GC_SWEEP_COST;
      }
    default:
      kiv_assert(0);
      return 0;
  }
}

void kivC_runtilstate(kiv_State *L, int statesmask) {
  GlobalState *g = G(L);
  kiv_byte running = enterwork(g);
  while (!(statesmask & statebit(g))) singlestep(L);
  leavework(g, running);
}

/* The next cycle starts when memory in use reaches gc_pause percent of the
   estimate of live memory. */
static void setpause(GlobalState *g, kiv_umem estimate) {
  kiv_mem e = static_cast<kiv_mem>(estimate / PAUSE_ADJUST);
  if (e <= 0) e = 1;
  kiv_mem threshold = (g->gc_pause < MAX_SIGNED_MEM / e) ? e * g->gc_pause : MAX_SIGNED_MEM;
  setdebt(g, static_cast<kiv_mem>(gettotalbytes(g)) - threshold);
}

static void generationalcollection(kiv_State *L) {
  GlobalState *g = G(L);
  kiv_assert(g->gc_state == GC_PROPAGATE);
  if (g->gc_estimate == 0) { /* a major collection was requested */
    kivC_fullgc(L, 0);
    g->gc_estimate = gettotalbytes(g);
  } else {
    kiv_umem estimate = g->gc_estimate;
    kivC_runtilstate(L, gcstatebit(GC_PAUSE)); /* one minor collection */
    g->gc_state = GC_PROPAGATE; /* old objects stay black: no restart */
    checkinvariants(L);
    if (gettotalbytes(g) > (estimate / 100) * static_cast<kiv_umem>(g->gc_major_inc))
      g->gc_estimate = 0; /* grown too much: the next one is major */
    else
      g->gc_estimate = estimate;
  }
  setpause(g, gettotalbytes(g));
}

static void incstep(kiv_State *L) {
  GlobalState *g = G(L);
  kiv_byte running = enterwork(g);
  kiv_mem stepmul = g->gc_step_mul < GC_MIN_STEPMUL ? GC_MIN_STEPMUL : g->gc_step_mul;
  kiv_mem debt = g->gc_debt / STEPMUL_ADJUST + 1;
  debt = (debt < MAX_SIGNED_MEM / stepmul) ? debt * stepmul : MAX_SIGNED_MEM;
  bool onestep = stressmode() == STRESS_STEP;
  do {
    if (g->gc_state == GC_PROPAGATE && g->gray != nullptr && !onestep) {
      /* what singlestep does for each gray object, in a loop of its own */
      do {
        kiv_umem old = g->gc_mem_traversed;
        propagatemark(g);
        debt -= static_cast<kiv_mem>(g->gc_mem_traversed - old);
      } while (g->gray != nullptr && debt > -GC_STEP_SIZE);
      continue;
    }
    debt -= static_cast<kiv_mem>(singlestep(L));
  } while (!onestep && debt > -GC_STEP_SIZE && g->gc_state != GC_PAUSE);
  if (g->gc_state == GC_PAUSE)
    setpause(g, g->gc_estimate);
  else
    setdebt(g, (debt / stepmul) * STEPMUL_ADJUST); /* credit until the next step */
  leavework(g, running);
}

void kivC_forcestep(kiv_State *L) {
  GlobalState *g = G(L);
  if (isgenerational(g))
    generationalcollection(L);
  else
    incstep(L);
  /* a few finalizers; all of them when a cycle just ended */
  for (int i = 0; g->to_be_finalized != nullptr &&
                  (i < GC_FINALIZE_NUM || g->gc_state == GC_PAUSE);
       i++)
    GCTM(L, true);
}

void kivC_step(kiv_State *L) {
  GlobalState *g = G(L);
  if (!g->gc_running) {
    kivE_setdebt(g, -GC_STEP_SIZE);
    return;
  }
  if (stressmode() == STRESS_FULL)
    kivC_fullgc(L, 0);
  else
    kivC_forcestep(L);
}

void kivC_fullgc(kiv_State *L, int isemergency) {
  GlobalState *g = G(L);
  if (isemergency && !g->gc_running) return; /* never inside the collector */
  if (!isemergency) callallpendingfinalizers(L, true);
  int origkind = g->gc_kind;
  kiv_assert(origkind != GC_KIND_EMERGENCY);
  g->gc_kind = static_cast<kiv_byte>(isemergency ? GC_KIND_EMERGENCY : GC_KIND_NORMAL);
  kiv_byte running = enterwork(g);
  if (g->gc_state <= GC_ATOMIC) /* black objects may exist: whiten them all */
    entersweep(L);
  kivC_runtilstate(L, gcstatebit(GC_PAUSE));   /* finish any sweep */
  kivC_runtilstate(L, ~gcstatebit(GC_PAUSE));  /* start a new cycle */
  kivC_runtilstate(L, gcstatebit(GC_PAUSE));   /* run it whole */
  if (origkind == GC_KIND_GENERATIONAL) kivC_runtilstate(L, gcstatebit(GC_PROPAGATE));
  g->gc_kind = static_cast<kiv_byte>(origkind);
  setpause(g, gettotalbytes(g));
  leavework(g, running);
  if (!isemergency) callallpendingfinalizers(L, true);
}

void kivC_changemode(kiv_State *L, int mode) {
  GlobalState *g = G(L);
  if (mode == g->gc_kind) return;
  kiv_byte running = enterwork(g);
  if (mode == GC_KIND_GENERATIONAL) {
    kivC_runtilstate(L, gcstatebit(GC_PROPAGATE)); /* start a cycle in normal mode */
    g->gc_estimate = gettotalbytes(g);
    g->gc_kind = GC_KIND_GENERATIONAL;
  } else {
    /* sweeping whitens every object; the white has not changed, so nothing
       extra is collected */
    g->gc_kind = GC_KIND_NORMAL;
    entersweep(L);
    kivC_runtilstate(L, ~(gcstatebit(GC_SWEEP_STRINGS) | gcstatebit(GC_SWEEP_FINOBJ) |
                          gcstatebit(GC_SWEEP_ALL)));
  }
  leavework(g, running);
}

void kivC_freeallobjects(kiv_State *L) {
  GlobalState *g = G(L);
  /* finish a sweep in progress: its positions point into finobj */
  if (issweepphase(g)) kivC_runtilstate(L, gcstatebit(GC_PAUSE));
  separatetobefnz(L, true);
  kiv_assert(g->finobj == nullptr);
  callallpendingfinalizers(L, false);
  kiv_byte running = enterwork(g);
  g->current_white = WHITE_BITS; /* no fixed bit: every object looks dead */
  g->gc_kind = GC_KIND_NORMAL;
  sweepwholelist(L, &g->finobj); /* finalizers may have made new ones */
  sweepwholelist(L, &g->all_gc);
  sweepbuckets(L, g->string_table.buckets, 0, g->string_table.size, g->string_table.size);
  kiv_assert(g->string_table.count == 0);
  leavework(g, running);
}

/* ------------------------------------------------------ debug checking */

#if defined(KIV_DEBUG_CHECKS)

/* bit 7 of 'marked' is free: used here only, as "seen on a gray list" */
constexpr int CHECK_BIT = 7;

/* 'parent' is black: none of its references may be white */
static void checkref(GlobalState *g, GCObject *parent, GCObject *child) {
  if (child == nullptr) return;
  kiv_assert(!isdead(g, child));
  kiv_assert(!(isblack(parent) && iswhite(child)));
  UNUSED(g);
  UNUSED(parent);
}
static void checkvalue(GlobalState *g, GCObject *parent, const Value *v) {
  if (is_collectable(v)) checkref(g, parent, gc_value(v));
}

static void checkobject(GlobalState *g, GCObject *o) {
  kiv_assert(!isdead(g, o));
  if (!isblack(o)) return;
  switch (o->gch.tag) {
    case TAG_TABLE: {
      Table *h = &o->h;
      checkref(g, o, obj2gco(h->metatable));
      for (int i = 0; i < h->array_size; i++) checkvalue(g, o, &h->array[i]);
      for (Node *n = h->node, *lim = nodeend(h); n < lim; n++) {
        if (is_nil(gval(n))) continue;
        checkvalue(g, o, gkey(n));
        checkvalue(g, o, gval(n));
      }
      break;
    }
    case TAG_USERDATA:
      checkref(g, o, obj2gco(o->u.metatable));
      checkref(g, o, obj2gco(o->u.user_value));
      break;
    case TYPE_UPVAL:
      kiv_assert(!upval_is_open(&o->uv));
      checkvalue(g, o, o->uv.v);
      break;
    case TAG_KCLOSURE:
      checkref(g, o, obj2gco(o->cl.k.proto));
      for (int i = 0; i < o->cl.k.num_upvalues; i++) checkref(g, o, obj2gco(o->cl.k.upvals[i]));
      break;
    case TAG_CCLOSURE:
      for (int i = 0; i < o->cl.c.num_upvalues; i++) checkvalue(g, o, &o->cl.c.upvalues[i]);
      break;
    case TYPE_PROTO: { /* 'cache' is weak */
      Proto *f = &o->p;
      checkref(g, o, obj2gco(f->source));
      for (int i = 0; i < f->size_constants; i++) checkvalue(g, o, &f->constants[i]);
      for (int i = 0; i < f->size_upvalues; i++) checkref(g, o, obj2gco(f->upvalues[i].name));
      for (int i = 0; i < f->size_protos; i++) checkref(g, o, obj2gco(f->protos[i]));
      for (int i = 0; i < f->size_local_vars; i++)
        checkref(g, o, obj2gco(f->local_vars[i].name));
      break;
    }
    case TAG_THREAD:
      for (StkId s = o->th.stack; s != nullptr && s < o->th.top; s++) checkvalue(g, o, s);
      break;
    default:
      break;
  }
}

/* a gray object of a listed type must be on a gray list (seen) */
static void checkgraylisted(GCObject *o) {
  if (!isgray(o)) return;
  switch (o->gch.tag) {
    case TAG_TABLE: case TAG_KCLOSURE: case TAG_CCLOSURE: case TAG_THREAD: case TYPE_PROTO:
      kiv_assert(testbit(o->gch.marked, CHECK_BIT));
      break;
    case TYPE_UPVAL:
      kiv_assert(upval_is_open(&o->uv));
      break;
    default:
      kiv_assert(0); /* strings and userdata are never gray */
  }
}

static size_t countlist(GCObject *o) {
  size_t n = 0;
  for (; o != nullptr; o = gcnext(o)) n++;
  return n;
}

/* marks each member of a gray list as seen; checks it is gray, listed once,
   and that the list ends */
static void checkgraylist(GCObject *o, size_t limit) {
  size_t n = 0;
  for (; o != nullptr; o = *gclistof(o)) {
    kiv_assert(++n <= limit);
    kiv_assert(isgray(o));
    kiv_assert(!testbit(o->gch.marked, CHECK_BIT));
    setbit(o->gch.marked, CHECK_BIT);
  }
  UNUSED(limit);
}
static void uncheckgraylist(GCObject *o) {
  for (; o != nullptr; o = *gclistof(o)) resetbit(o->gch.marked, CHECK_BIT);
}

/* visits every object of the state but the main thread */
template <typename F>
static void foreachobject(GlobalState *g, F f) {
  for (GCObject *o = g->all_gc; o != nullptr; o = gcnext(o)) f(o);
  for (GCObject *o = g->finobj; o != nullptr; o = gcnext(o)) f(o);
  for (GCObject *o = g->to_be_finalized; o != nullptr; o = gcnext(o)) f(o);
  for (int i = 0; i < g->string_table.size; i++)
    for (GCObject *o = g->string_table.buckets[i]; o != nullptr; o = gcnext(o)) f(o);
}

void kivC_checkinvariants(kiv_State *L) {
  GlobalState *g = G(L);
  GCObject *mainth = obj2gco(g->main_thread);
  size_t total = 1;
  foreachobject(g, [&](GCObject *o) {
    total++;
    if (o->gch.tag == TAG_THREAD) total += countlist(o->th.open_upvalues);
  });
  total += countlist(g->main_thread->open_upvalues);
  /* string count */
  uint32_t nstr = 0;
  for (int i = 0; i < g->string_table.size; i++)
    nstr += static_cast<uint32_t>(countlist(g->string_table.buckets[i]));
  kiv_assert(nstr == g->string_table.count);
  UNUSED(nstr);
  if (keepinvariant(g)) {
    GCObject *lists[] = {g->gray, g->gray_again, g->weak, g->ephemeron, g->all_weak};
    for (GCObject *l : lists) checkgraylist(l, total);
    auto check = [&](GCObject *o) {
      checkobject(g, o);
      checkgraylisted(o);
      if (o->gch.tag == TAG_THREAD) {
        for (GCObject *u = o->th.open_upvalues; u != nullptr; u = gcnext(u)) {
          /* a thread's list is sorted by slot, not by age: a generational
             sweep stops at an old upvalue and leaves dead ones behind it
             (unreferenced; closing or capturing handles them) */
          kiv_assert(!isblack(u) && (isgenerational(g) || !isdead(g, u)));
          checkgraylisted(u);
        }
      }
    };
    foreachobject(g, check);
    check(mainth);
    for (GCObject *l : lists) uncheckgraylist(l);
  } else if (g->gc_state == GC_PAUSE && !isgenerational(g)) {
    /* after a normal sweep every swept object has the current white */
    auto check = [&](GCObject *o) {
      kiv_assert(iswhite(o) && !isdead(g, o));
      if (o->gch.tag == TAG_THREAD)
        for (GCObject *u = o->th.open_upvalues; u != nullptr; u = gcnext(u))
          kiv_assert(iswhite(u) && !isdead(g, u));
    };
    for (GCObject *o = g->all_gc; o != nullptr; o = gcnext(o)) check(o);
    for (GCObject *o = g->finobj; o != nullptr; o = gcnext(o)) check(o);
    for (int i = 0; i < g->string_table.size; i++)
      for (GCObject *o = g->string_table.buckets[i]; o != nullptr; o = gcnext(o)) check(o);
  }
}

#endif
