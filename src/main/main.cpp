// The program's entry point. Closing the window ends the process at once:
// background threads are never joined, so no destructor may race them.
#include <unistd.h>

#include <cstdio>

#include "main/app_main.h"

int main(int argc, char** argv) {
  const int code = vantrel::main::app_main(argc, argv);
  std::fflush(nullptr);
  _exit(code);
}
