// The executable's entry: everything the program does starts in run.
#include <cstdio>
#include <cstdlib>

#include "app.h"

int main(int argc, char** argv) {
  const int code = korvanel::run(argc, argv);
  // Background threads are detached and may still be running: ending without static destructors
  // keeps them from touching torn-down globals. Nothing is buffered but stdio.
  std::fflush(nullptr);
  std::_Exit(code);
}
