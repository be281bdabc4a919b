#include <kivapi.h>
#include <kivaux.h>
#include <cstdio>
int main() {
  kiv_State *L = kivL_newstate();
  kivL_openlibs(L);
  if (kivL_dostring(L, "print('hello from an embedded Kiv', 6 * 7)") != KIV_OK)
    std::fprintf(stderr, "%s\n", kiv_tostring(L, -1));
  kiv_close(L);
}
