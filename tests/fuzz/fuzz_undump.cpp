// Feeds arbitrary bytes to the binary chunk loader and runs whatever loads,
// with an instruction budget. Nothing may crash or touch memory it should not.
#include <cstddef>
#include <cstdint>

#include "kivapi.h"
#include "kivaux.h"

static void limit(kiv_State *L, kiv_Debug *) {
  kiv_pushliteral(L, "instruction limit");
  kiv_error(L);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kiv_State *L = kivL_newstate();
  if (L == nullptr) return 0;
  kivL_openlibs(L);
  // the loader sees the escape byte first, as with any binary chunk
  kivL_Buffer b;
  kivL_buffinit(L, &b);
  kivL_addchar(&b, '\x1b');
  kivL_addlstring(&b, reinterpret_cast<const char *>(data), size);
  kivL_pushresult(&b);
  size_t len;
  const char *chunk = kiv_tolstring(L, -1, &len);
  if (kivL_loadbufferx(L, chunk, len, "=fuzz", "b") == KIV_OK) {
    kiv_sethook(L, limit, KIV_MASK_COUNT, 20000);
    kiv_pcall(L, 0, 0, 0);
  }
  kiv_close(L);
  return 0;
}
