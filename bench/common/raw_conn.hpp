#pragma once
// What the raw side of the side-by-side benchmarks shares: reading a secret file as the shell scripts
// write it, and one of our connections dialled with the test CA and bound, or the reason it is not.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "ldapclient/conn.hpp"

namespace quellis::bench {

// The file's text without its trailing line breaks.
inline std::string ReadFile(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// A connection to `address` that trusts the CA in `caFile`, bound as `dn`; on a failure the reason goes to
// standard error and the program ends with status 1.
inline ldapclient::ConnPtr DialAndBind(const std::string& address, const char* caFile, const std::string& dn,
                                       const std::string& password) {
  auto ctx = ldapclient::NewClientContext({ReadFile(caFile)});
  if (!ctx) {
    std::fprintf(stderr, "trust: %s\n", ctx.error().c_str());
    std::exit(1);
  }
  auto conn = ldapclient::DialTLS("tcp", address, ldapclient::TLSConfig{*ctx, ""});
  if (!conn) {
    std::fprintf(stderr, "dial: %s\n", conn.error().Text().c_str());
    std::exit(1);
  }
  if (auto r = (*conn)->Bind(dn, password); !r) {
    std::fprintf(stderr, "bind: %s\n", r.error().Text().c_str());
    std::exit(1);
  }
  return *conn;
}

}  // namespace quellis::bench
