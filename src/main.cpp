/*
 * Hands the whole program to mavren::run and returns 0 afterwards.
 */
#include "startup/run.h"

int main() {
  mavren::run();
}
