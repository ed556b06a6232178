#pragma once
// Log events and the log level page of a driver or driver set: the engine's list of logged event
// numbers (set and cleared through the engine), and the page that shows and writes level, size limit
// and events as one record, translating between the predefined levels and their event lists.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "auth/session.hpp"
#include "http/server.hpp"
#include "ldapclient/error.hpp"

namespace quellis::trell_extensions {

// What a route names: whether a request is for a driver or a driver set is decided by the route it
// matched, never by letters somewhere in its path.
enum class RouteObject { Driver, DriverSet };

// The page's record, the answer of the read and the body of the write.
struct LogLevelPageResponse {
  bool useDriverSetLogSettingsFlag = false;
  bool turnOffLoggingToDSetFlag = false;
  int64_t logLimit = 0;
  int64_t logLevel = 0;
  // None when the body had no list (or null); the read always answers a list.
  std::optional<std::vector<int64_t>> logEvents;
};

// The event list of a level (0, 1, 2, 3, 5); none for any other level.
std::optional<std::vector<int64_t>> LogLevelEvents(int64_t level);

// True when both lists are present and every number of `list` occurs in `levelList`; sorts both lists
// ascending in place.
bool areEventIdListsEqual(std::optional<std::vector<int64_t>>& list,
                          std::optional<std::vector<int64_t>>& levelList);

// The level a list of events shows: 7 for an empty list, else the first of 0, 1, 2, 3, 5 whose list it
// fits, else 7. Leaves the list sorted ascending.
int64_t getLogLevelFromLogEvents(std::vector<int64_t>& events);

// The event list to send for a level: for 0 to 3 the given list (sorted) when it fits the level, else
// the level's list; for 5 the given list (sorted) when it fits, else none; none for any other level.
std::optional<std::vector<int64_t>> validateLogLevel(int64_t level,
                                                     std::optional<std::vector<int64_t>> events);

// The integer value of `attribute` on the entry `dn` that `classFilter` finds (base search): -1 when
// no entry came back, the attribute is absent or its value is no decimal integer; a failed search
// gives its error.
std::expected<int64_t, ldapclient::Error> searchIntAttr(const std::string& dn, const std::string& classFilter,
                                                        const std::string& attribute,
                                                        const auth::Session& session);

// The route handlers of the driver routes and the driver-set routes.
http::Handler LogEventsHandler(RouteObject object);
http::Handler LogLevelPageHandler(RouteObject object);

}  // namespace quellis::trell_extensions
