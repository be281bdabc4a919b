/*
** state.cpp - opening and closing states, threads and their call records.
**
** The main thread and the GlobalState are one block (StateBlock) that the
** allocator hands out first and takes back last; every other thread is an
** ordinary collectable object. A state is built inside a protected run with
** the collector off, and close_state copes with every partly built state, so
** a failure at any point of kiv_newstate leaves nothing allocated.
*/
#include <stdio.h>
#include <string.h>
#include <time.h>
#if defined(__linux__)
#include <sys/random.h>
#endif

#include "state.h"

#include "api.h"
#include "do.h"
#include "func.h"
#include "gc.h"
#include "lex.h"
#include "mem.h"
#include "kstring.h"
#include "table.h"
#include "tm.h"

/* ------------------------------------------------------------- accounting */

void kivE_setdebt(GlobalState *g, kiv_mem debt) {
  g->total_bytes -= static_cast<kiv_umem>(debt - g->gc_debt);
  g->gc_debt = debt;
}

/* ------------------------------------------------------------ call records */

CallInfo *kivE_extendCI(kiv_State *L) {
  CallInfo *ci = static_cast<CallInfo *>(kivM_malloc(L, sizeof(CallInfo)));
  kiv_assert(L->ci->next == nullptr);
  L->ci->next = ci;
  ci->previous = L->ci;
  ci->next = nullptr;
  return ci;
}

void kivE_freeCI(kiv_State *L) {
  CallInfo *ci = L->ci;
  CallInfo *next = ci->next;
  ci->next = nullptr;
  while ((ci = next) != nullptr) {
    next = ci->next;
    kivM_free(L, ci);
  }
}

/* ------------------------------------------------------------------ stacks */

/* stack of thread L1, allocated through (and charged to) thread L */
static void stack_init(kiv_State *L1, kiv_State *L) {
  L1->stack = kivM_newvector<Value>(L, BASIC_STACK_SIZE);
  L1->stack_size = BASIC_STACK_SIZE;
  static_assert(TAG_NIL == 0, "a zeroed slot is nil");
  memset(static_cast<void *>(L1->stack), 0, BASIC_STACK_SIZE * sizeof(Value));
  L1->top = L1->stack;
  L1->stack_last = L1->stack + L1->stack_size - EXTRA_STACK;
  CallInfo *ci = &L1->base_ci;
  ci->next = ci->previous = nullptr;
  ci->call_status = 0;
  ci->nresults = 0;
  ci->extra = 0;
  ci->func = L1->top;
  set_nil(L1->top++); /* the "function" of the host's level */
  ci->top = L1->top + KIV_MINSTACK;
  L1->ci = ci;
}

static void freestack(kiv_State *L) {
  if (L->stack == nullptr) return; /* never built */
  L->ci = &L->base_ci;
  kivE_freeCI(L);
  kivM_freearray<Value>(L, L->stack, static_cast<size_t>(L->stack_size));
  L->stack = nullptr;
  L->stack_size = 0;
}

/* ------------------------------------------------------------------ states */

static void preinit_state(kiv_State *L, GlobalState *g) {
  L->global = g;
  L->stack = nullptr;
  L->top = nullptr;
  L->stack_last = nullptr;
  L->ci = nullptr;
  L->old_pc = nullptr;
  L->stack_size = 0;
  L->error_jump = nullptr;
  L->c_calls = 0;
  L->resume_c_calls = 0;
  L->hook = nullptr;
  L->hook_mask = 0;
  L->base_hook_count = 0;
  L->allow_hook = 1;
  L->hook_count = L->base_hook_count;
  L->open_upvalues = nullptr;
  L->gc_list = nullptr;
  L->non_yieldable = 1; /* yieldable only once a resume clears it */
  L->status = KIV_OK;
  L->err_func = 0;
}

template <typename T>
static void addbuff(char *buff, size_t &p, T v) {
  memcpy(buff + p, &v, sizeof(v));
  p += sizeof(v);
}

/* Bytes from the system's random source, or 0 when it has none: the seed
   must not be guessable by a script that wants its strings to collide. */
static size_t osrandom() {
  size_t r = 0;
#if defined(__linux__)
  if (getrandom(&r, sizeof r, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof r)) return r;
#endif
  FILE *f = fopen("/dev/urandom", "rb");
  if (f != nullptr) {
    if (fread(&r, 1, sizeof r, f) != sizeof r) r = 0;
    fclose(f);
  }
  return r;
}

/* The time, a few addresses and the system's randomness: two states differ
   when their addresses do, even when created in the same second. */
static unsigned int makeseed(kiv_State *L) {
  char buff[5 * sizeof(size_t)];
  unsigned int h = static_cast<unsigned int>(time(nullptr));
  size_t p = 0;
  addbuff(buff, p, reinterpret_cast<size_t>(L));
  addbuff(buff, p, reinterpret_cast<size_t>(&h));
  addbuff(buff, p, reinterpret_cast<size_t>(kivO_nilobject));
  addbuff(buff, p, reinterpret_cast<size_t>(&kiv_newstate));
  addbuff(buff, p, osrandom());
  static_assert(sizeof(buff) == 5 * sizeof(size_t), "five pointer-sized values");
  return kivS_hash(buff, p, h);
}

static void init_registry(kiv_State *L, GlobalState *g) {
  Table *registry = kivH_new(L);
  set_table(&g->registry, registry);
  kivH_resize(L, registry, KIV_RIDX_LAST, 0);
  Value temp;
  set_thread(&temp, L);
  kivH_setint(L, registry, KIV_RIDX_MAINTHREAD, &temp);
  set_table(&temp, kivH_new(L));
  kivH_setint(L, registry, KIV_RIDX_GLOBALS, &temp);
}

/* the part of the opening that can fail (only for lack of memory) */
static void f_kivopen(kiv_State *L, void *ud) {
  UNUSED(ud);
  GlobalState *g = G(L);
  stack_init(L, L);
  init_registry(L, g);
  kivS_resize(L, MIN_STRTAB_SIZE);
  kivT_init(L);
  kivX_init(L);
  g->mem_err_msg = kivS_newliteral(L, "not enough memory");
  setbit(g->mem_err_msg->marked, FIXED_BIT); /* from here on a memory error needs no memory */
  g->gc_running = 1;
  g->version = kiv_version(nullptr);
}

/* Frees a state, complete or partly built. */
static void close_state(kiv_State *L) {
  GlobalState *g = G(L);
  if (L->stack != nullptr) kivF_close(L, L->stack); /* close all upvalues */
  kivC_freeallobjects(L); /* runs the pending finalizers first */
  kivM_freearray<GCObject *>(L, g->string_table.buckets,
                             static_cast<size_t>(g->string_table.size));
  g->string_table.buckets = nullptr;
  g->string_table.size = 0;
  kivZ_freebuffer(L, &g->scratch_buffer);
  freestack(L);
  g->alloc_fn(g->alloc_ud, reinterpret_cast<StateBlock *>(L), sizeof(StateBlock), 0);
}

kiv_State *kiv_newstate(kiv_Alloc f, void *ud) {
  void *block = f(ud, nullptr, KIV_TYPE_THREAD, sizeof(StateBlock));
  if (block == nullptr) return nullptr;
  memset(block, 0, sizeof(StateBlock));
  StateBlock *sb = static_cast<StateBlock *>(block);
  kiv_State *L = &sb->l;
  GlobalState *g = &sb->g;
  L->next = nullptr;
  L->tag = TAG_THREAD;
  g->current_white = static_cast<kiv_byte>((1 << WHITE0_BIT) | (1 << FIXED_BIT));
  L->marked = kivC_white(g);
  g->gc_kind = GC_KIND_NORMAL;
  preinit_state(L, g);
  g->alloc_fn = f;
  g->alloc_ud = ud;
  g->main_thread = L;
  g->seed = makeseed(L);
#if defined(KIV_FIXED_SEED)
  g->seed = KIV_FIXED_SEED; /* a build whose runs must repeat exactly */
#endif
  g->upvalue_head.u.l.open_prev = &g->upvalue_head;
  g->upvalue_head.u.l.open_next = &g->upvalue_head;
  g->gc_running = 0; /* no collection while the state is built */
  g->gc_estimate = 0;
  g->gc_mem_traversed = 0;
  g->string_table.buckets = nullptr;
  g->string_table.count = 0;
  g->string_table.size = 0;
  set_nil(&g->registry);
  kivZ_initbuffer(&g->scratch_buffer);
  g->panic = nullptr;
  g->version = nullptr;
  g->mem_err_msg = nullptr;
  g->gc_state = GC_PAUSE;
  g->sweep_string_pos = 0;
  g->all_gc = g->finobj = nullptr;
  g->sweep_gc = g->sweep_fin = nullptr;
  g->gray = g->gray_again = nullptr;
  g->weak = g->ephemeron = g->all_weak = nullptr;
  g->to_be_finalized = nullptr;
  g->total_bytes = sizeof(StateBlock);
  g->gc_debt = 0;
  g->gc_pause = 200;
  g->gc_major_inc = 200;
  g->gc_step_mul = 200;
  for (int i = 0; i < TM_N; i++) g->tm_names[i] = nullptr;
  for (int i = 0; i < KIV_NUM_TYPES; i++) g->base_metatables[i] = nullptr;
  if (kivD_rawrunprotected(L, f_kivopen, nullptr) != KIV_OK) {
    close_state(L); /* only a memory error can get here */
    L = nullptr;
  }
  return L;
}

void kiv_close(kiv_State *L) {
  close_state(G(L)->main_thread); /* whichever thread was given */
}

kiv_State *kiv_newthread(kiv_State *L) {
  kivC_checkGC(L);
  kiv_State *L1 = &kivC_newobj(L, TAG_THREAD, sizeof(kiv_State), nullptr, 0)->th;
  preinit_state(L1, G(L)); /* before anything can allocate: a stackless thread is valid */
  set_thread(L->top, L1);
  api_incr_top(L);
  L1->hook_mask = L->hook_mask;
  L1->base_hook_count = L->base_hook_count;
  L1->hook = L->hook;
  L1->hook_count = L1->base_hook_count;
  stack_init(L1, L);
  return L1;
}

void kivE_freethread(kiv_State *L, kiv_State *L1) {
  if (L1->stack != nullptr) kivF_close(L1, L1->stack); /* close all upvalues */
  kiv_assert(L1->open_upvalues == nullptr);
  freestack(L1);
  kivM_free(L, L1);
}
