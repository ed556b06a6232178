#pragma once
// Login sessions and the process-wide session cache.
//
// A session ties a client (by its "RSESSIONID" cookie, or by its bearer token) to one directory
// connection that the session owns; the connection is closed when the session ends. The cache hands
// out copies: changing a copy changes nothing until it is stored again with Put.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ldapclient/conn.hpp"

namespace quellis::auth {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

struct Session {
  std::string DN;              // the user's DN, comma form
  TimePoint TimeOut{};         // idle expiry (a bearer session: the token's expiry)
  TimePoint HardTimeOut{};     // creation time plus SessionHardTimeout
  int64_t LastUpdateTime = 0;  // Unix seconds of the last setting of TimeOut
  std::string ID;              // cache key: a session id, or the bearer token itself
  ldapclient::ConnPtr Conn;    // owned by the session
  bool SimpleLogIn = false;    // Conn is bound as the user (else as the service account)
  std::string CorrelationID;   // the provider's transaction id of a bearer session
  std::string LDAPServer;      // "host:port"
  std::string TreeName;        // lower case: the tree in paths, links, DNs, answers and records
  // The key of the tree's caches (ldap::TreeKey of TreeName and LDAPServer); empty: TreeName, as for
  // every session on the configured server.
  std::string TreeKey;
  bool TrellInstalled = false;
  bool IsAdmin = false;
  // Made from a bearer token (ID is the token): found only through the "Authorization" header, never
  // through the session cookie, and its end is the token's expiry, which nothing moves.
  bool FromBearerToken = false;
  std::string ClientHost;  // the address of the client that logged in (no port); empty: not counted

  // What every cache of the session's tree is looked up by: a server that a client named has caches
  // of its own, whatever tree name it reports.
  const std::string& CacheKey() const { return TreeKey.empty() ? TreeName : TreeKey; }
};

// {"dn","end_time","treeName","isAdmin"}: end_time in RFC 3339 local time with the stored fraction.
std::string SessionJson(const Session& s);

// Whole Unix seconds of a time point (rounded down).
int64_t UnixSeconds(TimePoint t);

// The clock of every expiry decision: the service's one clock (seam::Now).
TimePoint Now();

// Whether the idle or the hard expiry of the session lies before the current second.
bool IdleExpired(const Session& s, TimePoint now);
bool HardExpired(const Session& s, TimePoint now);

class SessionMap {
 public:
  // Told the id of every session that ended (Del, the sweeper), outside the cache's lock.
  using EndListener = std::function<void(const std::string& id)>;

  // Stores a copy under s.ID, replacing any session stored under that id.
  void Put(const Session& s);
  // Stores a copy unless a session is already stored under s.ID. Gives the stored session and
  // whether it is the one given.
  std::pair<Session, bool> PutIfAbsent(const Session& s);
  // A copy of the session stored under the id, or "Session Not Found".
  std::expected<Session, std::string> Get(std::string_view id) const;
  // Whether a session is stored under the id and was made the given way (from a bearer token or
  // not); with `liveAt`, also whether its idle and hard expiry are not before that second. Copies
  // nothing: the check that every request meets on its way in.
  bool Holds(std::string_view id, bool fromBearerToken, std::optional<TimePoint> liveAt = std::nullopt) const;
  // Sets the idle expiry and LastUpdateTime of a stored cookie session; false (nothing changed) when
  // the session ended meanwhile, so a refresh never brings an ended session back, or when it was made
  // from a bearer token, whose end stays the token's.
  bool Touch(std::string_view id, TimePoint timeOut, int64_t lastUpdateTime);
  // Removes the session and closes its connection; an unknown id changes nothing.
  void Del(std::string_view id);
  // Removes every session whose idle or hard expiry lies before `now` (whole seconds), or whose
  // directory connection has died, and gives them;
  // the caller closes their connections (outside the lock) and calls NotifyEnded.
  std::vector<Session> TakeExpired(TimePoint now);
  void NotifyEnded(const std::string& id) const;
  // Gives a handle for RemoveEndListener.
  int AddEndListener(EndListener listener);
  void RemoveEndListener(int handle);

  std::size_t Size() const;
  // Sessions of the client host `host`, and sessions whose server `isConfiguredServer` does not take
  // for the configured one.
  struct Counts {
    std::size_t ofHost = 0;
    std::size_t onOtherServers = 0;
  };
  Counts CountSessions(std::string_view host,
                       const std::function<bool(std::string_view)>& isConfiguredServer) const;
  // Forgets every session without closing anything (tests).
  void ClearForTest();

 private:
  // Looked up by string_view without building a string.
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Session, IdHash, std::equal_to<>> map_;
  mutable std::mutex listenersMu_;
  std::vector<std::pair<int, EndListener>> listeners_;
  int nextListener_ = 1;
};

// The one cache of the process.
SessionMap& SessionCache();

// The idle expiry (now plus SessionIdleTimeout) and the current Unix second.
std::pair<TimePoint, int64_t> getTimeout();
// A timeout setting's text as seconds; not a number: 0 and an error record. Every call writes the
// info record "Session hard or idle timeout".
int64_t getSessionParsedTimeout(std::string_view text);
// A new session id: KeySize bytes of the service's random source, URL-safe base64 with padding (44
// characters); the random source's error when it fails (never a shorter id).
std::expected<std::string, std::string> getSessionId();

}  // namespace quellis::auth
