#include "lib/run.h"

int main() {
  mavren::run();
}
