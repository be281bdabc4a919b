/*
** tm.cpp - metamethod events: their interned names, the lookup of an event
** in a metatable and the metatable of any value.
**
** Table.flags caches absent events 0..5 of a metatable: kivT_gettm sets the
** bit of an event it did not find, and every assignment into the table
** clears all bits (done by the assigning callers). A set bit must only ever
** stand for a field that is really absent.
*/
#include "tm.h"

#include "gc.h"
#include "state.h"
#include "kstring.h"
#include "table.h"

static const char udatatypename[] = "userdata";

const char *const kivT_typenames_[KIV_TOTALTAGS] = {
    "no value", "nil",   "boolean",     udatatypename, "number", "string",
    "table",    "function", udatatypename, "thread",  "proto",  "upval"};

const char *const kivT_eventnames_[TM_N] = {
#define KIV_TM_NAME(name, text) text,
    KIV_TM_LIST(KIV_TM_NAME)
#undef KIV_TM_NAME
};

void kivT_init(kiv_State *L) {
  GlobalState *g = G(L);
  for (int i = 0; i < TM_N; i++) {
    g->tm_names[i] = kivS_new(L, kivT_eventnames_[i]);
    setbit(g->tm_names[i]->marked, FIXED_BIT); /* never collected */
  }
}

const Value *kivT_gettm(Table *events, TMS event, StringObj *ename) {
  const Value *tm = kivH_getstr(events, ename);
  kiv_assert(event <= TM_EQ);
  if (is_nil(tm)) {
    events->flags = static_cast<kiv_byte>(events->flags | (1u << event));
    return nullptr;
  }
  return tm;
}

const Value *kivT_gettmbyobj(kiv_State *L, const Value *o, TMS event) {
  Table *mt;
  switch (basic_type(o)) {
    case KIV_TYPE_TABLE: mt = table_value(o)->metatable; break;
    case KIV_TYPE_USERDATA: mt = udata_value(o)->metatable; break;
    default: mt = G(L)->base_metatables[basic_type(o)];
  }
  return mt ? kivH_getstr(mt, G(L)->tm_names[event]) : kivO_nilobject;
}
