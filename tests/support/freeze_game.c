/* The frozen test game: a 32-bit program (built with -m32) whose main thread
 * blocks for good inside a known call chain, with three more threads blocked
 * in chains of their own and a known byte pattern at an address it reports.
 *
 *   freeze-game REPORT_FILE
 *   freeze-game --probe     prints "bits 32" (its pointer width) and ends:
 *                           tells whether this machine runs the program
 *
 * Once every thread is blocked it writes REPORT_FILE (beside it, then moved
 * into place), one "key value..." line each:
 *   pid P / main T / threads T1 T2 T3 / pattern ADDRESS SIZE
 *   chain NAME ADDRESS   (the start of each function of the call chains)
 * Addresses are lower-case hex without 0x. The pattern byte i is (i * 7 + 3)
 * mod 256; a pointer to it stays on the main thread's stack. Ends by itself
 * after 120 s (SIGALRM). */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#define PATTERN_SIZE 4096
#define WORKERS 3

static unsigned char pattern[PATTERN_SIZE] __attribute__((aligned(4096)));
static int never[2];
static volatile pid_t worker_tids[WORKERS];
static volatile int workers_ready;
static pthread_mutex_t ready_lock = PTHREAD_MUTEX_INITIALIZER;

static pid_t current_tid(void) {
  return (pid_t)syscall(SYS_gettid);
}

/* Blocks for good: nobody ever writes to the pipe. */
__attribute__((noinline)) static void block_forever(void) {
  char c;
  for (;;) {
    if (read(never[0], &c, 1) <= 0) usleep(1000);
  }
}

__attribute__((noinline)) static void worker_inner(int index) {
  pthread_mutex_lock(&ready_lock);
  worker_tids[index] = current_tid();
  ++workers_ready;
  pthread_mutex_unlock(&ready_lock);
  block_forever();
  __asm__ volatile("" ::: "memory");
}

__attribute__((noinline)) static void worker_outer(int index) {
  worker_inner(index);
  __asm__ volatile("" ::: "memory");
}

static void* worker(void* arg) {
  worker_outer((int)(intptr_t)arg);
  return NULL;
}

static void main_inner(const char* file);
static void main_outer(const char* file);

static int write_report(const char* file) {
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.tmp", file);
  FILE* out = fopen(tmp, "w");
  if (!out) return 0;
  fprintf(out, "pid %d\nmain %d\nthreads %d %d %d\n", (int)getpid(), (int)current_tid(), (int)worker_tids[0],
          (int)worker_tids[1], (int)worker_tids[2]);
  fprintf(out, "pattern %lx %d\n", (unsigned long)(uintptr_t)pattern, PATTERN_SIZE);
  fprintf(out, "chain block_forever %lx\n", (unsigned long)(uintptr_t)&block_forever);
  fprintf(out, "chain worker_inner %lx\n", (unsigned long)(uintptr_t)&worker_inner);
  fprintf(out, "chain worker_outer %lx\n", (unsigned long)(uintptr_t)&worker_outer);
  fprintf(out, "chain main_inner %lx\n", (unsigned long)(uintptr_t)&main_inner);
  fprintf(out, "chain main_outer %lx\n", (unsigned long)(uintptr_t)&main_outer);
  if (fclose(out) != 0) return 0;
  return rename(tmp, file) == 0;
}

__attribute__((noinline)) static void main_inner(const char* file) {
  /* Kept on this stack so a focused dump takes the pattern's first bytes too. */
  unsigned char* volatile held = pattern;
  if (!write_report(file)) exit(3);
  block_forever();
  held[0] = held[0];
}

__attribute__((noinline)) static void main_outer(const char* file) {
  main_inner(file);
  __asm__ volatile("" ::: "memory");
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (strcmp(argv[1], "--probe") == 0) {
    printf("bits %u\n", (unsigned)(sizeof(void*) * 8));
    return fflush(stdout) == 0 ? 0 : 7;
  }
  alarm(120);
  for (int i = 0; i < PATTERN_SIZE; ++i) pattern[i] = (unsigned char)(i * 7 + 3);
  if (pipe(never) != 0) return 4;
  for (int i = 0; i < WORKERS; ++i) {
    pthread_t t;
    if (pthread_create(&t, NULL, worker, (void*)(intptr_t)i) != 0) return 5;
  }
  for (int spins = 0;; ++spins) {
    pthread_mutex_lock(&ready_lock);
    const int ready = workers_ready;
    pthread_mutex_unlock(&ready_lock);
    if (ready == WORKERS) break;
    if (spins > 10000) return 6;
    usleep(1000);
  }
  /* Let the workers reach their read(). */
  usleep(50000);
  main_outer(argv[1]);
  return 0;
}
