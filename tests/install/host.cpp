#include <kivapi.h>
#include <kivaux.h>
#include <cstdio>
// Runs its argument as a chunk, or greets.
int main(int argc, char **argv) {
  kiv_State *L = kivL_newstate();
  kivL_openlibs(L);
  const char *code = argc > 1 ? argv[1] : "print('hello from an embedded Kiv', 6 * 7)";
  int status = kivL_dostring(L, code);
  if (status != KIV_OK) std::fprintf(stderr, "%s\n", kiv_tostring(L, -1));
  kiv_close(L);
  return status == KIV_OK ? 0 : 1;
}
