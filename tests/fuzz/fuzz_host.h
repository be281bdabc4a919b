// The host the fuzz targets share: a state with the library set for
// untrusted scripts, a print without output, and limits on memory and
// instructions, so that what a target runs can neither hang nor exhaust
// the machine, and reaches no file, process or hook of the host.
#ifndef KIV_FUZZ_HOST_H
#define KIV_FUZZ_HOST_H

#include <cstddef>

#include "kivapi.h"
#include "kivaux.h"

// print that converts its arguments but writes nothing
static int fuzz_quietprint(kiv_State *L) {
  int n = kiv_gettop(L);
  for (int i = 1; i <= n; i++) {
    kivL_tolstring(L, i, nullptr);
    kiv_pop(L, 1);
  }
  return 0;
}

// a limited state, or NULL; mem is the room given above what the libraries take
static kiv_State *fuzz_newstate(size_t mem, unsigned long instructions) {
  kiv_State *L = kivL_newstate();
  if (L == nullptr) return nullptr;
  kivL_opensafelibs(L);
  kiv_register(L, "print", fuzz_quietprint);
  size_t used = static_cast<size_t>(kiv_gc(L, KIV_GC_COUNT, 0)) * 1024 + 1024;
  kivL_setmemlimit(L, used + mem);
  kivL_setinstrlimit(L, instructions);
  return L;
}

#endif
