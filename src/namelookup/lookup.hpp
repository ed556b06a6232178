#pragma once
// Name lookup with a deadline. The system's resolver (getaddrinfo) cannot be interrupted, so a lookup
// of a name runs on a thread of its own, owned by this module: a caller whose deadline passes goes on
// without it, and the lookup's late answer is dropped. Numeric addresses are read on the caller's
// thread and need no thread. The threads are joined when they end, and at the latest at process exit.
//
// Two sets of threads, each bounded:
// - The SMTP test's lookups (Lookup): each owner (the session that asked) holds at most
//   kLookupsPerOwner, the process at most kMaxLookups, each until the resolver returns. A lookup that
//   finds no place is answered at once that lookups are busy, so that names whose servers never
//   answer cost their asker its own tests only.
// - The directory dials' lookups (DialLookup). The configured server's name has kReservedDialLookups
//   places of its own that no other name can take. Any other name is looked up for a client: the one
//   whose login is running on the calling thread (ClientScope), else the name itself. A client holds
//   at most kDialLookupsPerClient threads until its resolvers return; while its callers wait it also
//   holds places of kSharedDialLookups, which it gives back at its callers' deadlines, so that names
//   whose resolvers never answer hold up their own client's logins only. A caller that finds no place
//   waits for one until its deadline. All clients' threads together are at most kDialLookupThreads.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quellis::namelookup {

// A socket address's bytes (a sockaddr_in or sockaddr_in6).
using Address = std::vector<std::uint8_t>;
using Addresses = std::vector<Address>;
// Looks up a host and a port for a TCP connection; the error is the text to report.
using Resolver =
    std::function<std::expected<Addresses, std::string>(const std::string& host, const std::string& port)>;

inline constexpr std::size_t kMaxLookups = 16;
inline constexpr std::size_t kLookupsPerOwner = 2;

inline constexpr std::size_t kReservedDialLookups = 8;
inline constexpr std::size_t kSharedDialLookups = 16;
inline constexpr std::size_t kDialLookupsPerClient = 2;
inline constexpr std::size_t kDialLookupThreads = 64;

// getaddrinfo: "lookup <host>: <reason>" on failure.
std::expected<Addresses, std::string> SystemResolve(const std::string& host, const std::string& port);

// The addresses of host:port from `resolve`, or "i/o timeout" once `deadline` has passed, or at once
// "lookup <host>: name lookups are busy" when no place is free for `owner`.
std::expected<Addresses, std::string> Lookup(const std::string& host, const std::string& port,
                                             std::chrono::steady_clock::time_point deadline,
                                             const Resolver& resolve = SystemResolve,
                                             const std::string& owner = {});

// For dialling a directory server: the addresses of host:port from `resolve`, on the dials' own
// lookup threads; a caller that finds no place waits for one, and gets "i/o timeout" once `deadline`
// has passed, waiting or looking up.
std::expected<Addresses, std::string> DialLookup(const std::string& host, const std::string& port,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 const Resolver& resolve = SystemResolve);

// While one lives, the calling thread's dial lookups are made for `client` (the client key of the
// login it runs). Scopes nest; the innermost holds.
class ClientScope {
 public:
  explicit ClientScope(std::string client);
  ~ClientScope();
  ClientScope(const ClientScope&) = delete;
  ClientScope& operator=(const ClientScope&) = delete;

 private:
  std::string previous_;
};

// Which host names have the reserved places (the configured directory server's); asked at each dial
// lookup, so it may read settings that change. Unset: none.
void SetReservedHost(std::function<bool(std::string_view host)> isReserved);

}  // namespace quellis::namelookup
