#pragma once
// Name lookup with a deadline, for the SMTP test. The system's resolver (getaddrinfo) cannot be
// interrupted, so a lookup of a name runs on a thread of its own, owned by this module: a caller whose
// deadline passes goes on without it, and the lookup's late answer is dropped. A lookup holds its
// place until the resolver returns, and places are bounded twice: each owner (the session that asked)
// holds at most kLookupsPerOwner, the process at most kMaxLookups. A lookup that finds its owner's
// share or the process's places all taken is answered at once that lookups are busy, so that names
// whose servers never answer cost their asker its own tests only. Numeric addresses are read on the
// caller's thread and need no place. The threads are joined when they end, and at the latest at
// process exit.
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace quellis::smtp {

using Addresses = std::vector<boost::asio::ip::tcp::endpoint>;
// Looks up a host and a port (or service name) for a TCP connection; the error is the text to report.
using Resolver =
    std::function<std::expected<Addresses, std::string>(const std::string& host, const std::string& port)>;

inline constexpr std::size_t kMaxLookups = 16;
inline constexpr std::size_t kLookupsPerOwner = 2;
// The directory dials' own lookups: a burst of logins to one server waits a moment for a place, while
// a name whose resolver never answers holds at most kDialLookupsPerHost threads until it does.
inline constexpr std::size_t kMaxDialLookups = 16;
inline constexpr std::size_t kDialLookupsPerHost = 4;

// getaddrinfo: "lookup <host>: <reason>" on failure.
std::expected<Addresses, std::string> SystemResolve(const std::string& host, const std::string& port);

// The addresses of host:port from `resolve`, or "i/o timeout" once `deadline` has passed, or at once
// "lookup <host>: name lookups are busy" when no place is free for `owner`.
std::expected<Addresses, std::string> Lookup(const std::string& host, const std::string& port,
                                             std::chrono::steady_clock::time_point deadline,
                                             const Resolver& resolve = SystemResolve,
                                             const std::string& owner = {});

// For dialling a directory server: the addresses of host:port from `resolve`, on the dials' own
// lookup threads (places per host name); a caller that finds no place waits for one, and gets
// "i/o timeout" once `deadline` has passed, waiting or looking up.
std::expected<Addresses, std::string> DialLookup(const std::string& host, const std::string& port,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 const Resolver& resolve = SystemResolve);

}  // namespace quellis::smtp
