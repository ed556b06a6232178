// The dials' name lookups under clients whose names never resolve: one client's many slow names, then
// many clients' slow names filling every lookup thread; meanwhile how long the configured server's
// name, another client's name and a name looked up outside any login take. The resolvers are stand-ins
// (a slow one that answers only when the run ends, a quick one that answers at once), so nothing is
// looked up for real.
//
// Usage: login_lookups_bench [slow names of one client, default 16] [deadline ms, default 2000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "namelookup/lookup.hpp"

using namespace quellis::namelookup;
using Clock = std::chrono::steady_clock;

namespace {

// A resolver that answers only once the run ends.
struct Slow {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Resolver resolver() {
    return [r = released](const std::string&, const std::string&) -> std::expected<Addresses, std::string> {
      r.wait();
      return std::unexpected(std::string("released"));
    };
  }
};

Resolver Quick() {
  return [](const std::string&, const std::string&) -> std::expected<Addresses, std::string> {
    return Addresses{Address(16, 0)};
  };
}

void Timed(const char* what, const std::string& client, const std::string& host,
           std::chrono::milliseconds deadline) {
  std::optional<ClientScope> scope;
  if (!client.empty()) scope.emplace(client);
  const auto start = Clock::now();
  auto r = DialLookup(host, "636", start + deadline, Quick());
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::printf("  %-44s %-14s %10.3f ms\n", what, r ? "answered" : r.error().c_str(), ms);
}

}  // namespace

int main(int argc, char** argv) {
  const int slowNames = argc > 1 ? std::atoi(argv[1]) : 16;
  const std::chrono::milliseconds deadline(argc > 2 ? std::atoi(argv[2]) : 2000);
  SetReservedHost([](std::string_view host) { return host == "dir.configured.example"; });
  auto slow = std::make_unique<Slow>();

  std::printf("one client (192.0.2.1) looking up %d slow names at once, each with a %lld ms deadline:\n",
              slowNames, static_cast<long long>(deadline.count()));
  std::vector<std::future<void>> callers;
  for (int i = 0; i < slowNames; ++i) {
    callers.push_back(std::async(std::launch::async, [&, i] {
      ClientScope scope("192.0.2.1");
      (void)DialLookup("slow" + std::to_string(i) + ".example", "636", Clock::now() + deadline,
                       slow->resolver());
    }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the slow lookups are under way
  Timed("the configured server's name, in a login", "192.0.2.1", "dir.configured.example", deadline);
  Timed("another client's name", "198.51.100.1", "dir.example", deadline);
  Timed("the same client's next name", "192.0.2.1", "next.example", std::chrono::milliseconds(200));
  for (auto& c : callers) c.get();

  std::printf("then clients 203.0.113.0 .. 203.0.113.99 each leaving 2 slow names at their deadline:\n");
  for (int c = 0; c < 100; ++c) {
    ClientScope scope("203.0.113." + std::to_string(c));
    for (int i = 0; i < 2; ++i) (void)DialLookup("slow.example", "636", Clock::now(), slow->resolver());
  }
  Timed("the configured server's name, in a login", "198.51.100.2", "dir.configured.example", deadline);
  Timed("the configured server's name, no login", "", "dir.configured.example", deadline);
  Timed("a new client's name", "198.51.100.3", "dir.example", std::chrono::milliseconds(200));
  slow->release.set_value();
  return 0;
}
