#pragma once
// Driver lifecycle resources: a driver's state (read, start, stop, restart, also for every driver of a
// driver set), its start option and resynchronisation, its cache (read, delete events, clear), its
// entry id, the engine's version, a driver's statistics and a driver set's dashboard.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "auth/session.hpp"
#include "handlers/frame/frame.hpp"
#include "http/server.hpp"
#include "ldapclient/error.hpp"
#include "seam/seam.hpp"

namespace quellis::trell_extensions {

// Driver actions and the results of a state change that ends without a state.
inline constexpr int64_t kActionStop = 0;
inline constexpr int64_t kActionStart = 2;
inline constexpr int64_t kActionRestart = 9;
inline constexpr int kStartFailed = -1;
inline constexpr int kDriverDisabled = -3;

// Sends the state change `action` (0 stop, 2 start, 9 restart) of `driverDN` (LDAP form) on `serverDN`
// (typed dotted name) and polls the state once a second until the wanted state, or 60 polls (start,
// restart) or 45 (stop). `stateText` and `startOptionText` are the driver's "Velkor-State" and
// "Velkor-DriverStartOption" values as text (empty when absent). Result: the state reached, or -1
// (start failed) or -3 (disabled). Engine failures are logged, never returned. The caller checks rights.
// No poll starts at or after `pollDeadline` (the service's clock): the state last seen then stands, as
// when the polls run out.
int SetState(const std::string& driverDN, const std::string& serverDN, const std::string& stateText,
             const std::string& startOptionText, const auth::Session& session, int64_t action,
             seam::TimePoint pollDeadline = seam::TimePoint::max());
// The end of the state polling of a request that starts now (ENGINEPOLLTIMEOUT; none for 0).
seam::TimePoint PollDeadline();

// The wait before each poll of SetState: one second of real sleep unless a test sets its own.
using StateSleeper = std::function<void(std::chrono::seconds)>;
void SetStateSleeperForTest(StateSleeper sleeper);

// The engine's entry id of a driver (LDAP form) on a server (LDAP form, may be empty).
std::expected<int64_t, ldapclient::Error> GetEntryId(const std::string& driverDN, const std::string& serverDN,
                                                     const auth::Session& session);

// A local date and time "M/D/YYYY h:mm AM" read exactly, as seconds since 1970-01-01 UTC; none when the
// text does not match, names a day its month lacks, or a local time that a clock change skips.
std::optional<int64_t> ParseModTime(std::string_view text);

// The statistics text without its leading XML declaration (every copy of the declaration's text).
std::string removeXmlDeclaration(const std::string& text);
// The statistics clean-up: runs of line feeds and tabs removed, a first byte other than "<" dropped,
// then the declaration removed.
std::string CleanStatistics(std::string text);
// The cache text as shown: only tabs, line feeds and printable ASCII kept, everything before the first
// "<" dropped (all of it without one).
std::string FilterCacheText(std::string_view text);
void FilterCacheTextInPlace(std::string& text);

// The route handlers.
http::Handler DriverActionHandler();
http::Handler DriverSetActionHandler();
http::Handler DriverStartOptionHandler();
http::Handler DriverResyncHandler();
http::Handler DriverStatsHandler();
http::Handler DriverCacheHandler();
http::Handler EntryInfoHandler();
http::Handler GetVersion();

}  // namespace quellis::trell_extensions
