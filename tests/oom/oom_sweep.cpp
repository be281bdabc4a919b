// Allocation-failure sweep of one script: a first run counts the allocations
// that grow a block, then each selected one of them is made to fail in a
// run of its own. Every run must end in a status (any status: the script
// may catch the memory error or not), leave no block allocated after
// kiv_close, and survive a full collection after the script. Built with the
// sanitizers, a write or read after free or a leak of the host's runtime
// aborts the sweep and names the position.
//
// The library this links has a fixed hash seed, so a run repeats: a finding
// at position K is reproduced with --from K --to K.
//
//   oom_sweep [--from K] [--to K] [--stride S] [--fail N] [--kiv PATH]
//             [--count] SCRIPT
//
// runs positions from, from + stride, ... up to 'to' (default: all counted).
// --fail 2 fails the retry after the emergency collection too, so that the
// memory error is raised there (the default 1 fails only the first try).
// --count only counts, and prints the counting run's status. --kiv sets
// arg[-1], as the interpreter does, for scripts that start it. The script
// runs in its own folder with standard input and output on /dev/null.
#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "kivapi.h"
#include "kivaux.h"
#include "kivlibs.h"

/* in sanitizer builds, a sanitizer's report ends with the position */
#if defined(__SANITIZE_ADDRESS__)
#define OOM_HAVE_SANITIZER_CALLBACK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OOM_HAVE_SANITIZER_CALLBACK 1
#endif
#endif
#if defined(OOM_HAVE_SANITIZER_CALLBACK)
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

// Set by the timer of a run that went on too long.
volatile sig_atomic_t g_runaway = 0;
kiv_State *g_running = nullptr;

struct Heap {
  long count = 0;    // allocations that grew a block
  long fail_at = 0;  // the first one that fails (0: none)
  long fails = 1;    // how many fail from there on
  bool failed = false;
  long blocks = 0;  // live blocks
  size_t bytes = 0;
};

void *sweep_alloc(void *ud, void *p, size_t osize, size_t nsize) {
  Heap *h = static_cast<Heap *>(ud);
  size_t old = p ? osize : 0;
  if (nsize == 0) {
    if (p) {
      h->blocks--;
      h->bytes -= old;
    }
    free(p);
    return nullptr;
  }
  if (nsize > old) {
    ++h->count;
    if (h->fail_at > 0 && h->count >= h->fail_at && h->count < h->fail_at + h->fails) {
      h->failed = true;
      return nullptr;
    }
    if (g_runaway) return nullptr;
  }
  void *q = realloc(p, nsize);
  if (q == nullptr) return nullptr;
  if (!p) h->blocks++;
  h->bytes += nsize - old;
  return q;
}

// What the crash handlers print: set before each run.
char g_where[512];

void say_where() {
  ssize_t r = write(2, g_where, strlen(g_where));
  (void)r;
}

void on_signal(int sig) {
  say_where();
  signal(sig, SIG_DFL);
  raise(sig);
}

[[noreturn]] void finding(const char *what) {
  fprintf(stderr, "%s", g_where);
  fprintf(stderr, "oom_sweep: %s\n", what);
  exit(1);
}

int on_panic(kiv_State *L) {
  const char *msg = kiv_tostring(L, -1);
  std::string s = std::string("unprotected error: ") + (msg ? msg : "(not a string)");
  finding(s.c_str());
}

const char *g_script;  // base name, the script runs in its folder
const char *g_kiv;     // arg[-1], or null

int pmain(kiv_State *L) {
  kivL_openlibs(L);
  kiv_createtable(L, 0, 2);
  kiv_pushstring(L, g_script);
  kiv_rawseti(L, -2, 0);
  if (g_kiv != nullptr) {
    kiv_pushstring(L, g_kiv);
    kiv_rawseti(L, -2, -1);
  }
  kiv_setglobal(L, "arg");
  if (kivL_loadfilex(L, g_script, nullptr) != KIV_OK) return kiv_error(L);
  kiv_call(L, 0, 0);
  return 0;
}

int collect(kiv_State *L) {
  kiv_gc(L, KIV_GC_COLLECT, 0);
  return 0;
}

struct Outcome {
  bool refused = false;  // kiv_newstate returned null
  bool runaway = false;  // stopped by the timer
  int status = 0;
};

// Stops a runaway as the interpreter stops a script on an interrupt: each
// instruction raises an error, so no handler in the script gets far.
void stop_hook(kiv_State *L, kiv_Debug *) { kivL_error(L, "run stopped: it went on too long"); }

void on_timer(int) {
  g_runaway = 1;
  if (g_running != nullptr)
    kiv_sethook(g_running, stop_hook, KIV_MASK_CALL | KIV_MASK_RET | KIV_MASK_COUNT, 1);
}

void set_timer(double seconds) {
  struct itimerval it = {};
  it.it_value.tv_sec = static_cast<time_t>(seconds);
  it.it_value.tv_usec =
      static_cast<suseconds_t>((seconds - static_cast<double>(it.it_value.tv_sec)) * 1e6);
  setitimer(ITIMER_REAL, &it, nullptr);
}

// Runs the script once; a limit of 0 seconds means none.
Outcome run(Heap *h, double limit) {
  Outcome out;
  g_runaway = 0;
  kiv_State *L = kiv_newstate(sweep_alloc, h);
  if (L == nullptr) {
    out.refused = true;
    return out;
  }
  kiv_atpanic(L, on_panic);
  kiv_pushcfunction(L, pmain);
  g_running = L;
  if (limit > 0) set_timer(limit);
  out.status = kiv_pcall(L, 0, 0, 0);
  set_timer(0);
  g_running = nullptr;
  out.runaway = g_runaway != 0;
  g_runaway = 0;
  kiv_sethook(L, nullptr, 0, 0);
  if (out.status < KIV_OK || out.status > KIV_ERR_ERR) finding("status out of range");
  kiv_settop(L, 0);
  /* the state must still be sound after the error: walk all of it */
  kiv_pushcfunction(L, collect);
  kiv_pcall(L, 0, 0, 0);
  kiv_close(L);
  fflush(stdout);
  if (h->blocks != 0 || h->bytes != 0) {
    char msg[128];
    snprintf(msg, sizeof msg, "%ld blocks (%zu bytes) left after kiv_close", h->blocks, h->bytes);
    finding(msg);
  }
  return out;
}

void usage() {
  fprintf(stderr,
          "usage: oom_sweep [--from K] [--to K] [--stride S] [--fail N] [--kiv PATH] "
          "[--count] SCRIPT\n");
  exit(2);
}

}  // namespace

int main(int argc, char **argv) {
  long from = 1, to = -1, stride = 1, fails = 1;
  bool count_only = false;
  const char *path = nullptr;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto num = [&]() -> long {
      if (i + 1 >= argc) usage();
      return atol(argv[++i]);
    };
    if (a == "--from")
      from = num();
    else if (a == "--to")
      to = num();
    else if (a == "--stride")
      stride = num();
    else if (a == "--fail")
      fails = num();
    else if (a == "--count")
      count_only = true;
    else if (a == "--kiv") {
      if (i + 1 >= argc) usage();
      g_kiv = argv[++i];
    } else if (a[0] == '-')
      usage();
    else
      path = argv[i];
  }
  if (path == nullptr || stride < 1 || from < 1 || fails < 1) usage();

  std::string dir = path, base = path;
  size_t slash = dir.rfind('/');
  if (slash != std::string::npos) {
    base = dir.substr(slash + 1);
    dir = dir.substr(0, slash + 1);
    if (chdir(dir.c_str()) != 0) {
      perror(dir.c_str());
      return 2;
    }
  }
  g_script = base.c_str();

  /* the report goes to the real standard output; the scripts' to /dev/null */
  int report_fd = dup(1);
  FILE *report = fdopen(report_fd, "w");
  int null_fd = open("/dev/null", O_RDWR);
  if (report == nullptr || null_fd < 0) {
    perror("oom_sweep");
    return 2;
  }
  dup2(null_fd, 0);
  dup2(null_fd, 1);

  signal(SIGSEGV, on_signal);
  signal(SIGBUS, on_signal);
  signal(SIGABRT, on_signal);
  signal(SIGFPE, on_signal);
  signal(SIGALRM, on_timer);
#if defined(OOM_HAVE_SANITIZER_CALLBACK)
  __sanitizer_set_death_callback(say_where);
#endif

  snprintf(g_where, sizeof g_where, "oom_sweep: %s: in the counting run\n", path);
  Heap probe;
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  Outcome first = run(&probe, 0);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  double first_time = static_cast<double>(t1.tv_sec - t0.tv_sec) +
                      1e-9 * static_cast<double>(t1.tv_nsec - t0.tv_nsec);
  long total = probe.count;
  if (first.refused) finding("the counting run could not create a state");
  if (count_only) {
    fprintf(report, "%ld %d\n", total, first.status);
    return 0;
  }
  if (to < 0 || to > total) to = total;

  /* A script that does not expect the memory error may loop on it (say, on
     a coroutine that died of it, whose resume keeps failing): past twenty
     times the counting run's time, or ten seconds, the run is stopped. */
  double limit = 20 * first_time;
  if (limit < 10) limit = 10;
  long runs = 0, ok = 0, errors = 0, refused = 0, missed = 0, runaway = 0;
  for (long k = from; k <= to; k += stride) {
    snprintf(g_where, sizeof g_where, "oom_sweep: %s: failing allocation %ld\n", path, k);
    if (getenv("OOM_TRACE")) say_where();
    Heap h;
    h.fail_at = k;
    h.fails = fails;
    Outcome o = run(&h, limit);
    runs++;
    if (!h.failed) missed++; /* the run took another road and ended first */
    if (o.runaway) runaway++;
    if (o.refused)
      refused++;
    else if (o.status == KIV_OK)
      ok++;
    else
      errors++;
  }
  fprintf(
      report,
      "%s: %ld allocations; %ld runs (from %ld to %ld, stride %ld, failing %ld): %ld ended ok, "
      "%ld with an error, %ld states refused, %ld never reached the failing allocation, %ld ran "
      "away\n",
      path, total, runs, from, to, stride, fails, ok, errors, refused, missed, runaway);
  return 0;
}
