// Compiles arbitrary text and runs whatever compiles, as a host running an
// untrusted script would: the safe library set, a memory limit and an
// instruction limit. Nothing may crash, hang or outgrow the limit.
#include <cstddef>
#include <cstdint>

#include "fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kiv_State *L = fuzz_newstate(16 * 1024 * 1024, 200000);
  if (L == nullptr) return 0;
  if (kivL_loadbufferx(L, reinterpret_cast<const char *>(data), size, "=fuzz", "t") == KIV_OK)
    kiv_pcall(L, 0, 0, 0);
  kiv_close(L);
  return 0;
}
