// Feeds arbitrary text to the source compiler: it must end in a function or
// a syntax error, never in a crash, a hang or unbounded memory.
#include <cstddef>
#include <cstdint>

#include "kivapi.h"
#include "kivaux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kiv_State *L = kivL_newstate();
  if (L == nullptr) return 0;
  kivL_loadbufferx(L, reinterpret_cast<const char *>(data), size, "=fuzz", "t");
  kiv_close(L);
  return 0;
}
