// Wendric: password tool (see tools/wendric/wendric.hpp).
#include <sys/prctl.h>
#include <sys/resource.h>

#include <csignal>

#include "tools/wendric/wendric.hpp"

int main(int argc, char** argv) {
  // A core of this run would hold the password: none is written, and nobody attaches.
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  std::signal(SIGPIPE, SIG_IGN);
  return quellis::wendric::RunWendric(argc, argv);
}
