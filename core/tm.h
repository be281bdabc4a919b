/*
** tm.h - metamethod events, their interned names and the absent-event cache.
** Event numbers index GlobalState.tm_names and the bits of Table.flags; the
** arithmetic events 6..12 follow the order of the arithmetic opcodes.
*/
#ifndef KIV_TM_H
#define KIV_TM_H

#include "object.h"

/* The one list of events, in order. */
#define KIV_TM_LIST(X)                                                                  \
  X(INDEX, "__index") X(NEWINDEX, "__newindex") X(GC, "__gc") X(MODE, "__mode")         \
  X(LEN, "__len") X(EQ, "__eq") X(ADD, "__add") X(SUB, "__sub") X(MUL, "__mul")         \
  X(DIV, "__div") X(MOD, "__mod") X(POW, "__pow") X(UNM, "__unm") X(LT, "__lt")         \
  X(LE, "__le") X(CONCAT, "__concat") X(CALL, "__call")

enum TMS {
#define KIV_TM_ENUM(name, text) TM_##name,
  KIV_TM_LIST(KIV_TM_ENUM)
#undef KIV_TM_ENUM
  TM_N /* number of events */
};
static_assert(TM_N == 17 && TM_EQ == 5 && TM_ADD == 6 && TM_CALL == 16, "event order");

extern const char *const kivT_typenames_[KIV_TOTALTAGS];
extern const char *const kivT_eventnames_[TM_N];

static inline const char *ttypename(int t) { return kivT_typenames_[t + 1]; }

const Value *kivT_gettm(Table *events, TMS event, StringObj *ename);
const Value *kivT_gettmbyobj(kiv_State *L, const Value *o, TMS event);
void kivT_init(kiv_State *L);

/* Cached lookup for events 0..5: NULL when absent, without a hash lookup
   when the metatable's flags already say so. */
static inline const Value *kivT_cachedtm(Table *mt, TMS e, StringObj *const *names) {
  if (mt == nullptr) return nullptr;
  if (mt->flags & (1u << e)) return nullptr;
  return kivT_gettm(mt, e, names[e]);
}

#endif
