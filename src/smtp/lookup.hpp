#pragma once
// Name lookup with a deadline, for the SMTP test. The system's resolver (getaddrinfo) cannot be
// interrupted, so a lookup of a name runs on a thread of its own, owned by this module: a caller whose
// deadline passes goes on without it, and the lookup's late answer is dropped. At most kMaxLookups
// run at a time, so a resolver that never answers holds a bounded number of threads; a caller that
// finds them all busy waits for one until its deadline. Numeric addresses are read on the caller's
// thread and need no slot. The threads are joined when they end, and at the latest at process exit.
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

inline constexpr std::size_t kMaxLookups = 4;

// getaddrinfo: "lookup <host>: <reason>" on failure.
std::expected<Addresses, std::string> SystemResolve(const std::string& host, const std::string& port);

// The addresses of host:port from `resolve`, or "i/o timeout" once `deadline` has passed.
std::expected<Addresses, std::string> Lookup(const std::string& host, const std::string& port,
                                             std::chrono::steady_clock::time_point deadline,
                                             const Resolver& resolve = SystemResolve);

}  // namespace quellis::smtp
