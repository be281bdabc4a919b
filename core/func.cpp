/*
** func.cpp - prototypes, closures and upvalues.
**
** An open upvalue points at a stack slot and sits on two lists: its thread's
** open list (singly linked through 'next', sorted by slot address, highest
** first, one UpVal per slot) and the global circular list headed by
** GlobalState.upvalue_head, which lets the collector find open upvalues of
** unmarked threads. Closing copies the slot into the UpVal, takes it off
** both lists and moves it to all_gc, where it is an ordinary object.
*/
#include "func.h"

#include "gc.h"
#include "mem.h"
#include "state.h"

CClosure *kivF_newCclosure(kiv_State *L, int n) {
  kiv_assert(n <= MAXUPVAL);
  Closure *c = &kivC_newobj(L, TAG_CCLOSURE, sizeof_cclosure(n), nullptr, 0)->cl;
  c->c.num_upvalues = static_cast<kiv_byte>(n);
  return &c->c;
}

KClosure *kivF_newKclosure(kiv_State *L, int n) {
  kiv_assert(n <= MAXUPVAL); /* the count is a byte: the loader refuses more */
  Closure *c = &kivC_newobj(L, TAG_KCLOSURE, sizeof_kclosure(n), nullptr, 0)->cl;
  c->k.proto = nullptr;
  c->k.num_upvalues = static_cast<kiv_byte>(n);
  while (n--) c->k.upvals[n] = nullptr;
  return &c->k;
}

UpVal *kivF_newupval(kiv_State *L) {
  UpVal *uv = &kivC_newobj(L, TYPE_UPVAL, sizeof(UpVal), nullptr, 0)->uv;
  uv->v = &uv->u.closed_value;
  set_nil(uv->v);
  return uv;
}

UpVal *kivF_findupval(kiv_State *L, StkId level) {
  GlobalState *g = G(L);
  for (GCObject *o = L->open_upvalues; o != nullptr; o = o->gch.next) {
    UpVal *p = gco2upval(o);
    if (p->v < level) break;
    if (p->v == level) {
      if (isdead(g, o)) changewhite(o); /* captured again before sweep */
      return p;
    }
  }
  /* Not found. The allocation may run an emergency collection, whose sweep
     frees the dead upvalues of this very list, so the place that keeps the
     list sorted is looked for only once the object exists. */
  GCObject *fresh = nullptr;
  UpVal *uv = &kivC_newobj(L, TYPE_UPVAL, sizeof(UpVal), &fresh, 0)->uv;
  GCObject **pp = &L->open_upvalues;
  while (*pp != nullptr && gco2upval(*pp)->v > level) pp = &(*pp)->gch.next;
  uv->next = *pp;
  *pp = obj2gco(uv);
  uv->v = level;
  uv->u.l.open_prev = &g->upvalue_head;
  uv->u.l.open_next = g->upvalue_head.u.l.open_next;
  uv->u.l.open_next->u.l.open_prev = uv;
  g->upvalue_head.u.l.open_next = uv;
  return uv;
}

static void unlinkupval(UpVal *uv) {
  uv->u.l.open_next->u.l.open_prev = uv->u.l.open_prev;
  uv->u.l.open_prev->u.l.open_next = uv->u.l.open_next;
}

void kivF_freeupval(kiv_State *L, UpVal *uv) {
  if (upval_is_open(uv)) unlinkupval(uv);
  kivM_free(L, uv);
}

void kivF_close(kiv_State *L, StkId level) {
  GlobalState *g = G(L);
  UpVal *uv;
  while (L->open_upvalues != nullptr && (uv = gco2upval(L->open_upvalues))->v >= level) {
    GCObject *o = obj2gco(uv);
    L->open_upvalues = uv->next;
    if (isdead(g, o)) {
      kivF_freeupval(L, uv);
    } else {
      unlinkupval(uv);
      set_obj(&uv->u.closed_value, uv->v);
      uv->v = &uv->u.closed_value;
      uv->next = g->all_gc;
      g->all_gc = o;
      kivC_checkupvalcolor(g, uv);
    }
  }
}

Proto *kivF_newproto(kiv_State *L) {
  Proto *f = &kivC_newobj(L, TYPE_PROTO, sizeof(Proto), nullptr, 0)->p;
  f->constants = nullptr;
  f->size_constants = 0;
  f->protos = nullptr;
  f->size_protos = 0;
  f->code = nullptr;
  f->cache = nullptr;
  f->size_code = 0;
  f->line_info = nullptr;
  f->size_line_info = 0;
  f->upvalues = nullptr;
  f->size_upvalues = 0;
  f->num_params = 0;
  f->is_vararg = 0;
  f->max_stack_size = 0;
  f->local_vars = nullptr;
  f->size_local_vars = 0;
  f->line_defined = 0;
  f->last_line_defined = 0;
  f->source = nullptr;
  f->gc_list = nullptr;
  return f;
}

void kivF_freeproto(kiv_State *L, Proto *f) {
  kivM_freearray(L, f->code, static_cast<size_t>(f->size_code));
  kivM_freearray(L, f->protos, static_cast<size_t>(f->size_protos));
  kivM_freearray(L, f->constants, static_cast<size_t>(f->size_constants));
  kivM_freearray(L, f->line_info, static_cast<size_t>(f->size_line_info));
  kivM_freearray(L, f->local_vars, static_cast<size_t>(f->size_local_vars));
  kivM_freearray(L, f->upvalues, static_cast<size_t>(f->size_upvalues));
  kivM_free(L, f);
}

/* The n-th local active at instruction 'pc', counting in declaration order. */
const char *kivF_getlocalname(const Proto *f, int local_number, int pc) {
  for (int i = 0; i < f->size_local_vars && f->local_vars[i].start_pc <= pc; i++) {
    if (pc < f->local_vars[i].end_pc) {
      local_number--;
      if (local_number == 0) return str_bytes(f->local_vars[i].name);
    }
  }
  return nullptr;
}
