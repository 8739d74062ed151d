/* The WOW64 test game: a Windows program built 32-bit (i686, what csgo.exe
 * is) and 64-bit (the stand-in where the system runs no 32-bit program),
 * with one thread spinning in a known function and a known byte pattern at an
 * address it reports.
 *
 *   wow64-game REPORT_FILE
 *
 * Once the spinner runs it writes REPORT_FILE (beside it, then moved into
 * place), one "key value..." line each:
 *   bits 32|64 / pid P / main T / spinner T
 *   pattern ADDRESS SIZE    byte i is (i * 7 + 3) mod 256
 *   counter ADDRESS         a 32-bit count the spinner raises without end
 *   spin ADDRESS            the start of the function the spinner loops in
 *   stack BASE LIMIT        the spinner's stack, from its TEB
 *   teb ADDRESS             the spinner's TEB (the 32-bit one when 32-bit)
 * Addresses are lower-case hex without 0x. Ends by itself after 120 s. */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>

#define PATTERN_SIZE 4096

static unsigned char pattern[PATTERN_SIZE] __attribute__((aligned(4096)));
static volatile LONG counter;
static volatile LONG spinner_ready;
static uintptr_t spinner_stack_base, spinner_stack_limit, spinner_teb;

/* Loops here for good, raising the counter: a thread suspended at any moment
 * has its instruction pointer in this function (no call leaves it). */
__attribute__((noinline)) static void spin(void) {
  for (;;) {
    counter = counter + 1;
    YieldProcessor();
  }
}

static DWORD WINAPI spinner(void* arg) {
  (void)arg;
  NT_TIB* tib = (NT_TIB*)NtCurrentTeb();
  spinner_stack_base = (uintptr_t)tib->StackBase;
  spinner_stack_limit = (uintptr_t)tib->StackLimit;
  spinner_teb = (uintptr_t)tib->Self;
  InterlockedExchange(&spinner_ready, 1);
  spin();
  return 0;
}

static int write_report(const char* file, DWORD spinner_id) {
  char tmp[MAX_PATH + 8];
  if (snprintf(tmp, sizeof tmp, "%s.tmp", file) >= (int)sizeof tmp) return 0;
  FILE* out = fopen(tmp, "w");
  if (!out) return 0;
  fprintf(out, "bits %u\npid %lu\nmain %lu\nspinner %lu\n", (unsigned)(sizeof(void*) * 8),
          (unsigned long)GetCurrentProcessId(), (unsigned long)GetCurrentThreadId(),
          (unsigned long)spinner_id);
  fprintf(out, "pattern %llx %d\n", (unsigned long long)(uintptr_t)pattern, PATTERN_SIZE);
  fprintf(out, "counter %llx\n", (unsigned long long)(uintptr_t)&counter);
  fprintf(out, "spin %llx\n", (unsigned long long)(uintptr_t)&spin);
  fprintf(out, "stack %llx %llx\n", (unsigned long long)spinner_stack_base,
          (unsigned long long)spinner_stack_limit);
  fprintf(out, "teb %llx\n", (unsigned long long)spinner_teb);
  if (fclose(out) != 0) return 0;
  return MoveFileExA(tmp, file, MOVEFILE_REPLACE_EXISTING) != 0;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  for (int i = 0; i < PATTERN_SIZE; ++i) pattern[i] = (unsigned char)(i * 7 + 3);
  DWORD spinner_id = 0;
  HANDLE thread = CreateThread(NULL, 0, spinner, NULL, 0, &spinner_id);
  if (thread == NULL) return 5;
  for (int waits = 0; !spinner_ready; ++waits) {
    if (waits > 10000) return 6;
    Sleep(1);
  }
  if (!write_report(argv[1], spinner_id)) return 3;
  Sleep(120000);
  return 0;
}
