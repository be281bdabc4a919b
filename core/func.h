/*
** func.h - prototypes, closures and upvalues. Open upvalues point at stack
** slots and sit on their thread's list (highest slot first) and on the global
** doubly linked list; closing copies the value into the upvalue itself.
*/
#ifndef KIV_FUNC_H
#define KIV_FUNC_H

#include "object.h"

Proto *kivF_newproto(kiv_State *L);
CClosure *kivF_newCclosure(kiv_State *L, int nelems);
KClosure *kivF_newKclosure(kiv_State *L, int nelems);
UpVal *kivF_newupval(kiv_State *L);
UpVal *kivF_findupval(kiv_State *L, StkId level);
void kivF_close(kiv_State *L, StkId level);
void kivF_freeproto(kiv_State *L, Proto *f);
void kivF_freeupval(kiv_State *L, UpVal *uv);
const char *kivF_getlocalname(const Proto *func, int local_number, int pc);

#endif
