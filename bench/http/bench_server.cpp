// Serves the router's cheapest answer (404 "404 page not found\n") for every request, through the
// http module with its usual worker pool, for run.sh to measure against nginx.
//
// Usage: http_bench_server --cert chain.pem --key key.pem [--listen 127.0.0.1:0] [--io-threads N]
//        [--workers N]. Prints "listening <port>" and serves until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "http/server.hpp"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::string cert, key, listen = "127.0.0.1:0";
  quellis::http::ServerOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "--cert") {
      cert = value;
    } else if (flag == "--key") {
      key = value;
    } else if (flag == "--listen") {
      listen = value;
    } else if (flag == "--io-threads") {
      options.ioThreads = static_cast<unsigned>(std::stoul(value));
    } else if (flag == "--workers") {
      options.workerThreads = static_cast<unsigned>(std::stoul(value));
    } else {
      std::cerr << "unknown flag " << flag << "\n";
      return 2;
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // every thread started below inherits the mask

  auto tls = quellis::http::TlsContext::Create(ReadFile(cert), ReadFile(key));
  if (!tls) {
    std::cerr << tls.error().message << "\n";
    return 1;
  }
  quellis::http::Server server(
      *tls,
      [](quellis::http::Request&, quellis::http::Response& res) {
        res.SetStatus(404);
        res.Header().Set("Content-Type", "text/plain; charset=utf-8");
        res.Header().Set("X-Content-Type-Options", "nosniff");
        res.Write("404 page not found\n");
      },
      options);
  if (auto ok = server.Listen(listen); !ok) {
    std::cerr << ok.error().message << "\n";
    return 1;
  }
  if (auto ok = server.Start(); !ok) {
    std::cerr << ok.error().message << "\n";
    return 1;
  }
  std::cout << "listening " << server.Port() << std::endl;
  int sig = 0;
  sigwait(&stopSignals, &sig);
  server.Stop(std::chrono::seconds(1));
  return 0;
}
