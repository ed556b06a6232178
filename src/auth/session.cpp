/*
 * Keeps login sessions in one mutex-guarded map and gives the time and id helpers that go with
 * them. Lookups copy out, while Touch changes the stored session in place. A session ends either
 * through Del, which closes its connection and tells the listeners itself, or through TakeExpired,
 * which leaves both to its caller. The listeners sit under a mutex of their own, and neither mutex
 * is held while Close or a listener is called.
 */
#include "auth/session.hpp"

#include <charconv>

#include "config/settings.hpp"
#include "json/writer.hpp"
#include "logger/logger.hpp"
#include "seam/seam.hpp"
#include "text/text.hpp"
#include "utils/base64.hpp"
#include "utils/random.hpp"

namespace quellis::auth {

std::string SessionJson(const Session& s) {
  std::string out;
  json::Writer w(out);
  w.BeginObject()
      .StringField("dn", s.DN)
      .StringField("end_time", logger::FormatRfc3339Nano(s.TimeOut))
      .StringField("treeName", s.TreeName)
      .BoolField("isAdmin", s.IsAdmin)
      .EndObject();
  return out;
}

int64_t UnixSeconds(TimePoint t) {
  // floor rounds towards the past even before 1970, where a plain cast would cut towards zero:
  // half a second before the epoch gives -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

TimePoint Now() { return seam::Now(); }

// Both sides are cut to whole seconds before they are compared: a TimeOut of 1000.3 s is still
// good at 1000.999 s and has expired from 1001.0 s on.
bool IdleExpired(const Session& s, TimePoint now) { return UnixSeconds(s.TimeOut) < UnixSeconds(now); }
bool HardExpired(const Session& s, TimePoint now) { return UnixSeconds(s.HardTimeOut) < UnixSeconds(now); }

void SessionMap::Put(const Session& s) {
  std::lock_guard lock(mu_);
  map_.insert_or_assign(s.ID, s);
}

SessionMap::Counts SessionMap::CountSessions(
    std::string_view host, const std::function<bool(std::string_view)>& isConfiguredServer) const {
  Counts counts;
  std::lock_guard lock(mu_);
  // One session can raise both counts. The predicate runs with mu_ held, so it must not call back
  // into this map: the mutex is not recursive.
  for (const auto& [id, s] : map_) {
    if (!host.empty() && s.ClientHost == host) ++counts.ofHost;
    if (!isConfiguredServer(s.LDAPServer)) ++counts.onOtherServers;
  }
  return counts;
}

std::pair<Session, bool> SessionMap::PutIfAbsent(const Session& s) {
  std::lock_guard lock(mu_);
  // Lookup and insertion share one lock, so of two callers racing with the same id just one gets
  // true; the other gets the session that was stored first.
  auto [it, inserted] = map_.try_emplace(s.ID, s);
  return {it->second, inserted};
}

std::expected<Session, std::string> SessionMap::Get(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(id);
  if (it == map_.end()) return std::unexpected("Session Not Found");
  return it->second;
}

bool SessionMap::Holds(std::string_view id, bool fromBearerToken, std::optional<TimePoint> liveAt) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(id);
  if (it == map_.end() || it->second.FromBearerToken != fromBearerToken) return false;
  // Without liveAt, a session past its expiry still counts as held until a sweep or Del takes it
  // out.
  return !liveAt || (!IdleExpired(it->second, *liveAt) && !HardExpired(it->second, *liveAt));
}

bool SessionMap::Touch(std::string_view id, TimePoint timeOut, int64_t lastUpdateTime) {
  std::lock_guard lock(mu_);
  auto it = map_.find(id);
  if (it == map_.end() || it->second.FromBearerToken) return false;
  it->second.TimeOut = timeOut;
  it->second.LastUpdateTime = lastUpdateTime;
  return true;
}

void SessionMap::Del(std::string_view id) {
  ldapclient::ConnPtr conn;
  std::string key(id);
  {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    // Of two calls racing to delete one id, the later finds nothing and returns here, so one
    // stored session is closed and announced by one of them.
    if (it == map_.end()) return;
    // Taken out before the erase, which would otherwise drop the map's reference while the lock is
    // held.
    conn = std::move(it->second.Conn);
    map_.erase(it);
  }
  // Closing waits for the TLS shutdown: done outside the lock so that other lookups go on.
  if (conn) conn->Close();
  NotifyEnded(key);
}

std::vector<Session> SessionMap::TakeExpired(TimePoint now) {
  std::vector<Session> removed;
  std::lock_guard lock(mu_);
  for (auto it = map_.begin(); it != map_.end();) {
    // A session whose directory connection has died serves nothing more: it ends too, rather than
    // keep its tree's place and its poller until its expiry.
    const bool dead = it->second.Conn && it->second.Conn->IsClosing();
    if (dead || HardExpired(it->second, now) || IdleExpired(it->second, now)) {
      // The map key is a string of its own, so moving the session out leaves the entry fit to
      // erase. erase then gives the next position, from which the loop goes on.
      removed.push_back(std::move(it->second));
      it = map_.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

void SessionMap::NotifyEnded(const std::string& id) const {
  // The calls work on a copy, so a listener may itself add or remove listeners without a deadlock.
  // A listener removed during a round that has already copied it can still be called once more.
  std::vector<EndListener> listeners;
  {
    std::lock_guard lock(listenersMu_);
    for (const auto& entry : listeners_) listeners.push_back(entry.second);
  }
  for (const auto& l : listeners) l(id);
}

int SessionMap::AddEndListener(EndListener listener) {
  std::lock_guard lock(listenersMu_);
  const int handle = nextListener_++;
  listeners_.emplace_back(handle, std::move(listener));
  return handle;
}

void SessionMap::RemoveEndListener(int handle) {
  std::lock_guard lock(listenersMu_);
  std::erase_if(listeners_, [handle](const auto& entry) { return entry.first == handle; });
}

std::size_t SessionMap::Size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

void SessionMap::ClearForTest() {
  std::lock_guard lock(mu_);
  map_.clear();
}

SessionMap& SessionCache() {
  // Never destroyed: request threads may still look sessions up while the process ends.
  static SessionMap* cache = new SessionMap();
  return *cache;
}

std::pair<TimePoint, int64_t> getTimeout() {
  const TimePoint now = Now();
  // One clock reading serves both results: at 1000.3 s with a setting of 900 they are 1900.3 s and
  // 1000.
  const int64_t idle = getSessionParsedTimeout(config::SessionIdleTimeout());
  return {now + std::chrono::seconds(idle), UnixSeconds(now)};
}

int64_t getSessionParsedTimeout(std::string_view text) {
  // Only a whole decimal number, as the setting's documentation gives it, counts.
  auto parsed = text::ParseWholeNumber<int64_t>(text);
  // Text that does not parse gives no extra lifetime: with 0 the expiry is the present moment. A
  // negative number does parse and puts the expiry in the past.
  int64_t seconds = parsed.value_or(0);
  if (!parsed) {
    logger::LogEventError("", {{"errorMessage", "Invaid Session hard or idle timeout value passed"}});
  }
  logger::LogEventInfo(
      "Session hard or idle timeout",
      {{"Session Time out Limit Message", "Session hard or idle timeout value =" + std::string(text)}});
  return seconds;
}

std::expected<std::string, std::string> getSessionId() {
  auto bytes = utils::GenerateRandomBytes(config::KeySize);
  if (!bytes) return std::unexpected(bytes.error());
  // A source may report success and still hand back fewer bytes, so the count is checked apart
  // from the error.
  if (bytes->size() != static_cast<std::size_t>(config::KeySize)) {
    return std::unexpected("random source gave too few bytes");
  }
  return utils::Base64UrlEncode(*bytes);
}

}  // namespace quellis::auth
