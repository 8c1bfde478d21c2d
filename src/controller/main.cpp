#include <cstdio>
#include <cstdlib>

#include "controller/zembra.h"

int main() {
  int status = zembra::controller::main_entry();
  // Detached threads (event handlers, sleeping delayed pushes, the servers)
  // may still run: end without running static destructors under them.
  std::fflush(nullptr);
  std::_Exit(status);
}
