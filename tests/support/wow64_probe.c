/* The WOW64 probe: a 32-bit Windows program that writes one line and ends.
 *
 *   wow64-probe LINE_FILE
 *
 * Writes "bits 32" (its pointer width) to LINE_FILE. The WOW64 test runs it
 * once before its 32-bit cases: a Wine without its 32-bit half starts a
 * 32-bit program and lets it end at once with exit code 0 and nothing done,
 * so only the line tells that the system really runs one. */
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  FILE* out = fopen(argv[1], "w");
  if (!out) return 3;
  fprintf(out, "bits %u\n", (unsigned)(sizeof(void*) * 8));
  return fclose(out) == 0 ? 0 : 4;
}
