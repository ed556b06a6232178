// Wendric: password tool (see tools/wendric/wendric.hpp).
#include <csignal>

#include "tools/wendric/wendric.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  return quellis::wendric::RunWendric(argc, argv);
}
