// Tolbrin: certificate and key tool (see tools/tolbrin/tolbrin.hpp).
#include <csignal>

#include "tools/tolbrin/tolbrin.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  return quellis::tolbrin::RunTolbrin(argc, argv);
}
