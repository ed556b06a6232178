// The directory round trip of GET /Quellis/v1/session, done directly on one of our connections: a base
// search of the session's entry asking for "entryDN", then the effective-privileges request for
// "[Entry Rights]" on "t=<tree>". With an entry DN, the round trip of an entry read (GET
// /Quellis/v1/<tree>/<entry>) instead: one base search of that entry asking for "*" and "+". `clients`
// threads share one connection bound as the user, as the requests of one session share its connection.
// Prints "requests/s p50_ms p99_ms failures".
//
// Usage: session_raw_bench <host:port> <ca.pem> <dn> <password file> <tree> <clients> <seconds> [warm-up
// seconds [entry DN]]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/raw_conn.hpp"
#include "ldapclient/conn.hpp"
#include "ldapclient/privileges.hpp"

namespace {

using namespace quellis::ldapclient;
using Clock = std::chrono::steady_clock;

using quellis::bench::ReadFile;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8) {
    std::fprintf(stderr, "usage: %s host:port ca.pem dn password-file tree clients seconds [warm-up]\n",
                 argv[0]);
    return 2;
  }
  const std::string address = argv[1], dn = argv[3], password = ReadFile(argv[4]), tree = argv[5];
  const int clients = std::stoi(argv[6]);
  const auto duration = std::chrono::seconds(std::stoi(argv[7]));
  const auto warmup = std::chrono::seconds(argc > 8 ? std::stoi(argv[8]) : 1);
  const std::string entry = argc > 9 ? argv[9] : "";
  const quellis::ldapclient::ConnPtr conn = quellis::bench::DialAndBind(address, argv[2], dn, password);
  const SearchRequest search =
      entry.empty() ? NewSearchRequest(dn, ScopeBaseObject, DerefAlways, SearchBound::BaseRead(), 0, false,
                                       "(objectclass=*)", {"entryDN"}, {})
                    : NewSearchRequest(entry, ScopeBaseObject, DerefAlways, SearchBound::BaseRead(), 0, false,
                                       "(objectclass=*)", {"*", "+"}, {});
  const GetEffectivePrivilegesRequest privileges =
      NewGetEffetctivePrivilegesRequest(dn, "t=" + tree, {std::string(EntryRightsName)}, std::nullopt);

  std::atomic<bool> measuring{false}, stop{false};
  std::atomic<long> failures{0};
  std::vector<std::vector<double>> latencies(clients);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      while (!stop.load()) {
        const auto start = Clock::now();
        auto [result, err] = conn->Search(search);
        // The service answers "isAdmin" false when the directory refuses the request; it is made all
        // the same.
        if (entry.empty()) (void)GetEffectivePrivileges(*conn, privileges);
        if (!err && result.Entries.size() != 1) failures.fetch_add(1);
        const auto end = Clock::now();
        if (err) failures.fetch_add(1);
        if (measuring.load())
          latencies[i].push_back(std::chrono::duration<double, std::milli>(end - start).count());
      }
    });
  }
  std::this_thread::sleep_for(warmup);
  measuring = true;
  const auto begin = Clock::now();
  std::this_thread::sleep_for(duration);
  measuring = false;
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  stop = true;
  for (auto& t : threads) t.join();
  conn->Close();

  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto pct = [&all](double p) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, size_t(all.size() * p))];
  };
  std::printf("%.0f %.3f %.3f %ld\n", double(all.size()) / seconds, pct(0.50), pct(0.99), failures.load());
  return 0;
}
