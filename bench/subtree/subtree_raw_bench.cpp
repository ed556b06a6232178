// The directory side of POST /Quellis/v1/<tree>/deleteRecursive, done directly on one of our
// connections bound as the user: the same one-level searches ("(objectClass=*)", attribute "dn") and
// deletes, in the same order (the service's own walk, with steps that call the Conn without the
// facade). Prints "seconds searches deletes".
//
// Usage: subtree_raw_bench <host:port> <ca.pem> <dn> <password file> <subtree DN>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "../common/raw_conn.hpp"
#include "ldapclient/conn.hpp"
#include "ldapclient/search.hpp"
#include "ldapclient/update.hpp"
#include "models/subtree_delete.hpp"

namespace {

using namespace quellis::ldapclient;

using quellis::bench::ReadFile;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s host:port ca.pem dn password-file subtree-dn\n", argv[0]);
    return 2;
  }
  const quellis::ldapclient::ConnPtr conn =
      quellis::bench::DialAndBind(argv[1], argv[2], argv[3], ReadFile(argv[4]));
  long searches = 0, deletes = 0;
  quellis::models::SubtreeSteps steps{
      .children =
          [&](const std::string& dn) {
            ++searches;
            auto [result, err] = conn->Search(NewSearchRequest(dn, ScopeSingleLevel, NeverDerefAliases,
                                                               SearchBound::Collected(), 0, false,
                                                               "(objectClass=*)", {"dn"}, {}));
            std::vector<std::string> children;
            for (auto& e : result.Entries) children.push_back(std::move(e.DN));
            return std::pair{std::move(children), std::move(err)};
          },
      .remove =
          [&](const std::string& dn) {
            ++deletes;
            return conn->Del(NewDelRequest(dn, {}));
          },
  };
  const auto start = std::chrono::steady_clock::now();
  auto done = quellis::models::DeleteSubtree(argv[5], steps);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  conn->Close();
  if (!done) {
    std::fprintf(stderr, "delete: %s\n", done.error().Text().c_str());
    return 1;
  }
  std::printf("%.3f %ld %ld\n", seconds, searches, deletes);
  return 0;
}
