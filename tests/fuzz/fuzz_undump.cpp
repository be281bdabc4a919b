// Feeds arbitrary bytes to the binary chunk loader and runs whatever loads,
// under limits on memory and instructions, with the debug library (less the
// functions that would take the host's hook or metatable checks away) to
// reach closures built from loaded data. Nothing may crash or touch memory
// it should not.
#include <cstddef>
#include <cstdint>

#include "fuzz_host.h"
#include "kivlibs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kiv_State *L = fuzz_newstate(16 * 1024 * 1024, 200000);
  if (L == nullptr) return 0;
  kivL_requiref(L, KIV_DBLIBNAME, kivopen_debug, 1);
  static const char *const taken[] = {"sethook", "debug", "setmetatable"};
  for (const char *name : taken) {
    kiv_pushnil(L);
    kiv_setfield(L, -2, name);
  }
  kiv_pop(L, 1);
  // the loader sees the escape byte first, as with any binary chunk
  kivL_Buffer b;
  kivL_buffinit(L, &b);
  kivL_addchar(&b, '\x1b');
  kivL_addlstring(&b, reinterpret_cast<const char *>(data), size);
  kivL_pushresult(&b);
  size_t len;
  const char *chunk = kiv_tolstring(L, -1, &len);
  if (kivL_loadbufferx(L, chunk, len, "=fuzz", "b") == KIV_OK) kiv_pcall(L, 0, 0, 0);
  kiv_close(L);
  return 0;
}
