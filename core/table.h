/*
** table.h - tables: an array part for keys 1..n and a hash part of nodes
** chained inside one vector. Lookups never fail and never allocate; an
** absent key yields kivO_nilobject. Storing through kivH_set/newkey leaves
** the value and its collector barrier to the caller.
*/
#ifndef KIV_TABLE_H
#define KIV_TABLE_H

#include "gc.h"
#include "mem.h"
#include "object.h"

static inline Node *gnode(Table *t, int i) { return &t->node[i]; }
static inline Value *gval(Node *n) { return &n->value; }
static inline Value *gkey(Node *n) { return &n->key; }
static inline Node *gnext(Node *n) { return n->nk.next != 0 ? n + n->nk.next : nullptr; }
/* link 'n' to 'to' (NULL ends the chain) */
static inline void setnext(Node *n, Node *to) {
  n->nk.next = to != nullptr ? static_cast<int>(to - n) : 0;
}
/* writes a key without touching the chain link beside it */
static inline void setnodekey(Node *n, const Value *key) {
  n->nk.payload = key->payload;
  n->nk.tag = key->tag;
}

/* the shared empty hash part; never written */
extern const Node kivH_dummynode_;
static inline bool isdummy(const Table *t) { return t->node == &kivH_dummynode_; }

/* the node vector allocated in one block with the header, if any */
static inline Node *inlinenodes(Table *t) { return reinterpret_cast<Node *>(t + 1); }
static inline bool isinline(Table *t) { return t->inline_log2 != 0 && t->node == inlinenodes(t); }

static inline size_t inlinenodebytes(int inline_log2) {
  return inline_log2 != 0 ? sizeof(Node) * static_cast<size_t>(twoto(inline_log2 - 1)) : 0;
}

/* Table.parts: the node vector and the array vector that were allocated on
   their own, so that freeing a table whose parts live in its block (or are
   absent) reads nothing beyond the first bytes of its header */
constexpr int PART_NODES = 1; /* node vector of its own */
constexpr int PART_ARRAY = 2; /* array vector of its own */
constexpr int PART_ROOMY = 4; /* that array vector has MIN_ARRAY_ROOM slots */
static inline size_t tableblocksize(const Table *t) {
  return sizeof(Table) + inlinenodebytes(t->inline_log2) +
         sizeof(Value) * static_cast<size_t>(t->inline_asize);
}

/*
** An array part that a rehash makes smaller than MIN_ARRAY_ROOM slots gets
** a vector of that many all the same (PART_ROOMY), so that a table
** filled one element at a time reallocates once on its way to 4 slots
** instead of three times. array_size keeps the size the rehash chose.
*/
constexpr int MIN_ARRAY_ROOM = 4;

/* slots of the array's own vector */
static inline int arrayroom(const Table *t) {
  return (t->parts & PART_ROOMY) ? MIN_ARRAY_ROOM : t->array_size;
}

/* inline: the sweep frees most tables, and most have no vector of their own */
static inline void kivH_free(kiv_State *L, Table *t) {
  int parts = t->parts;
  if (parts != 0) {
    if (parts & PART_NODES) kivM_freearray<Node>(L, t->node, static_cast<size_t>(size_node(t)));
    if (parts & PART_ARRAY) kivM_freearray<Value>(L, t->array, static_cast<size_t>(arrayroom(t)));
  }
  kivM_freemem(L, t, tableblocksize(t));
}

/* t[key] with the key outside the array part */
const Value *kivH_getint_(Table *t, int key);
/* t[key]; a key of the array part is read without a call */
static inline const Value *kivH_getint(Table *t, int key) {
  if (static_cast<unsigned int>(key) - 1u < static_cast<unsigned int>(t->array_size))
    return &t->array[key - 1];
  return kivH_getint_(t, key);
}
void kivH_setint_(kiv_State *L, Table *t, int key, const Value *value);
/* t[key] = value; a key of the array part is stored without a call */
static inline void kivH_setint(kiv_State *L, Table *t, int key, const Value *value) {
  if (static_cast<unsigned int>(key) - 1u < static_cast<unsigned int>(t->array_size))
    t->array[key - 1] = *value;
  else
    kivH_setint_(L, t, key, value);
}
/* kivH_setint with the back barrier, as a raw store from outside the core
   makes it */
static inline void kivH_rawsetint(kiv_State *L, Table *t, int key, const Value *value) {
  kivH_setint(L, t, key, value);
  kivC_barrierback(L, obj2gco(t), value);
}
const Value *kivH_getstr(Table *t, StringObj *key);
const Value *kivH_get(Table *t, const Value *key);
Value *kivH_newkey(kiv_State *L, Table *t, const Value *key);
Value *kivH_set(kiv_State *L, Table *t, const Value *key);
Table *kivH_new(kiv_State *L);
Table *kivH_newsized(kiv_State *L, StkId anchor, int nasize, int nhsize);
void kivH_resize(kiv_State *L, Table *t, int nasize, int nhsize);
void kivH_resizearray(kiv_State *L, Table *t, int nasize);
int kivH_next(kiv_State *L, Table *t, StkId key);
int kivH_getn(Table *t);

#if defined(KIV_DEBUG_CHECKS)
Node *kivH_mainposition(const Table *t, const Value *key);
#endif

#endif
