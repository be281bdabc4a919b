/* spawn ROUNDS -- prog args... [-- prog args...]: runs each command in turn,
   ROUNDS times, by fork and exec with its output thrown away, and prints the
   median wall time of each and its ratio to the first's. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec * 1e-6;
}

static int cmp(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: spawn ROUNDS -- prog args... [-- prog args...]\n");
    return 2;
  }
  int rounds = atoi(argv[1]);
  char **cmds[16];
  int n = 0;
  for (int i = 2; i < argc && n < 16; i++)
    if (strcmp(argv[i], "--") == 0) {
      argv[i] = NULL;
      cmds[n++] = &argv[i + 1];
    }
  if (rounds < 1 || n == 0) return 2;
  double *t = malloc(sizeof(double) * (size_t)rounds * (size_t)n);
  int devnull = open("/dev/null", O_WRONLY);
  if (t == NULL || devnull < 0) return 1;
  for (int r = 0; r < rounds; r++)
    for (int k = 0; k < n; k++) {
      double a = now_ms();
      pid_t p = fork();
      if (p == 0) {
        dup2(devnull, 1);
        execv(cmds[k][0], cmds[k]);
        _exit(127);
      }
      int st;
      waitpid(p, &st, 0);
      if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        fprintf(stderr, "%s failed\n", cmds[k][0]);
        return 1;
      }
      t[k * rounds + r] = now_ms() - a;
    }
  double base = 0;
  for (int k = 0; k < n; k++) {
    qsort(t + k * rounds, (size_t)rounds, sizeof(double), cmp);
    double med = t[k * rounds + rounds / 2];
    if (k == 0) base = med;
    printf("%-32s median %.3f ms  (%.2fx the first)\n", cmds[k][0], med, med / base);
  }
  return 0;
}
