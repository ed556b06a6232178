// The values of role assignments read back: ancestors of a user, typed names, interval numbering and
// pairing, and the per-role lock of the read-then-write changes.
#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "blocking/blocking.hpp"
#include "handlers/rbs/rbs.hpp"

namespace quellis::rbs {

// The result runs from the outermost ancestor down to the DN itself. For "cn=u,ou=a,o=b" the
// starts are 0, 5 and 10; walked backwards they give "o=b", "ou=a,o=b" and the whole DN.
std::vector<std::string> AncestorDNs(std::string_view dn) {
  // Where each RDN starts, in order; a backslash makes the next character ordinary.
  std::vector<size_t> starts{0};
  for (size_t i = 0; i < dn.size(); ++i) {
    if (dn[i] == '\\') {
      ++i;
    } else if (dn[i] == ',') {
      starts.push_back(i + 1);
    }
  }
  std::vector<std::string> out;
  // The list of starts holds 0 even for an empty DN, which would otherwise yield one empty name.
  if (dn.empty()) return out;
  for (auto it = starts.rbegin(); it != starts.rend(); ++it) out.emplace_back(dn.substr(*it));
  return out;
}

// Splits "dn#level#interval" at the first two '#': "ou=a#2#5" gives "ou=a", "2" and 5. A value cut
// short keeps the parts it has and leaves the interval unset.
TypedValue ParseTypedValue(std::string_view value) {
  TypedValue out;
  const size_t first = value.find('#');
  out.dn = std::string(value.substr(0, first));
  if (first == std::string_view::npos) return out;
  std::string_view rest = value.substr(first + 1);
  const size_t second = rest.find('#');
  out.level = std::string(rest.substr(0, second));
  if (second == std::string_view::npos) return out;
  rest = rest.substr(second + 1);
  rest = rest.substr(0, rest.find('#'));
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  // The number must fill its whole part: "7x" stops the parse early and an overflow sets ec, so
  // both leave the interval unset.
  if (!rest.empty() && ec == std::errc() && end == rest.data() + rest.size()) out.interval = n;
  return out;
}

// With last trustee value "#0#0", held numbers {0, 1, 3} and count 3, the start 1 is taken, so the
// result is 4, 5, 6.
std::optional<std::vector<uint64_t>> NextIntervals(const std::vector<std::string>& trusteeOf,
                                                   const std::vector<std::string>& members, size_t count) {
  uint64_t last = 0;
  if (!trusteeOf.empty()) {
    const auto interval = ParseTypedValue(trusteeOf.back()).interval;
    if (!interval) return std::nullopt;
    last = *interval;
  }
  std::set<uint64_t> held;
  for (const auto* values : {&trusteeOf, &members}) {
    for (const auto& v : *values) {
      if (auto n = ParseTypedValue(v).interval) held.insert(*n);
    }
  }
  std::vector<uint64_t> out;
  uint64_t next = last + 1;
  for (size_t i = 0; i < count; ++i) {
    // Past the largest held number everything is free, so one jump is enough.
    if (held.contains(next)) next = *held.rbegin() + 1;
    out.push_back(next);
    held.insert(next);
    ++next;
  }
  return out;
}

std::optional<size_t> PartnerOf(const std::vector<std::string>& trusteeOf, std::string_view memberValue) {
  const auto interval = ParseTypedValue(memberValue).interval;
  if (!interval) return std::nullopt;
  std::optional<size_t> found;
  for (size_t i = 0; i < trusteeOf.size(); ++i) {
    // A trustee value without an interval never matches, since the wanted interval is known to be
    // set.
    if (ParseTypedValue(trusteeOf[i]).interval != interval) continue;
    // A second match makes the pairing ambiguous, so no partner is given.
    if (found) return std::nullopt;
    found = i;
  }
  return found;
}

namespace {

// The roles being changed now; a role is in the set only while a request holds it.
struct RoleLocks {
  std::mutex mutex;
  std::condition_variable released;
  std::set<std::string, std::less<>> held;
};

RoleLocks& Locks() {
  static RoleLocks locks;
  return locks;
}

}  // namespace

// Not reentrant: a thread that already holds the role would wait for itself forever.
RoleLock::RoleLock(std::string_view roleDN) : key_(roleDN) {
  RoleLocks& locks = Locks();
  std::unique_lock lock(locks.mutex);
  if (locks.held.contains(key_)) {
    // The mutex is given up around WillBlock so that other roles can be locked and released
    // meanwhile; the wait then checks the set afresh.
    lock.unlock();
    blocking::WillBlock();
    lock.lock();
  }
  locks.released.wait(lock, [&] { return !locks.held.contains(key_); });
  locks.held.insert(key_);
}

RoleLock::~RoleLock() {
  RoleLocks& locks = Locks();
  {
    std::lock_guard lock(locks.mutex);
    locks.held.erase(key_);
  }
  // Waiters for different roles share one condition variable, so all are woken and each checks its
  // own key.
  locks.released.notify_all();
}

}  // namespace quellis::rbs
