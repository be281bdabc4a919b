/*
** init.cpp - the standard library set opened by kivL_openlibs.
**
** The order of the list matters: the base library fills the globals first,
** and every later library is stored both in the registry's "_LOADED" table
** and in a global of its own name. Libraries that should load only on first
** 'require' go in the preload list instead.
** The set for untrusted scripts is in limits.cpp.
*/
#include <stddef.h>

#include "kivapi.h"
#include "kivaux.h"
#include "kivlibs.h"

static const kivL_Reg loadedlibs[] = {
    {"_G", kivopen_base},
    {KIV_LOADLIBNAME, kivopen_package},
    {KIV_COLIBNAME, kivopen_coroutine},
    {KIV_TABLIBNAME, kivopen_table},
    {KIV_IOLIBNAME, kivopen_io},
    {KIV_OSLIBNAME, kivopen_os},
    {KIV_STRLIBNAME, kivopen_string},
    {KIV_BITLIBNAME, kivopen_bit32},
    {KIV_MATHLIBNAME, kivopen_math},
    {KIV_DBLIBNAME, kivopen_debug},
    {NULL, NULL},
};

/* opened on first 'require'; none in this build */
static const kivL_Reg preloadedlibs[] = {
    {NULL, NULL},
};

void kivL_openlibs(kiv_State *L) {
  for (const kivL_Reg *lib = loadedlibs; lib->func; lib++) {
    kivL_requiref(L, lib->name, lib->func, 1);
    kiv_pop(L, 1);
  }
  kivL_getsubtable(L, KIV_REGISTRY_INDEX, KIV_PRELOAD_TABLE);
  for (const kivL_Reg *lib = preloadedlibs; lib->func; lib++) {
    kiv_pushcfunction(L, lib->func);
    kiv_setfield(L, -2, lib->name);
  }
  kiv_pop(L, 1);
}
