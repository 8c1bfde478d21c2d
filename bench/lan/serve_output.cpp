// Runs the LAN file server on the working directory's "output" folder for
// the benchmark script: prints the port on one line, then serves until the
// process is terminated.
#include <unistd.h>

#include <cstdio>

#include "lan/file_server.h"

int main() {
  zembra::lan::FileServer server(0);
  server.start();
  std::printf("%d\n", server.get_port());
  std::fflush(stdout);
  for (;;) ::pause();
}
