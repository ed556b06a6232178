#pragma once
// Data read out of a synchronization driver or handed to it: the driver's statistics, the events
// waiting in its cache (and the deletion of one), command and event documents with the driver's
// answer, and the values of the driver's server-specific settings.
//
// The wire order of a request's fields is not always the order of the record's fields; each function
// says what it sends. Integers of -1 and empty texts are left out where a field says so.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ldapclient/conn.hpp"
#include "ldapclient/engine/engine.hpp"
#include "ldapclient/error.hpp"

namespace quellis::ldapclient::engine {

// Statistics sent without reading the answer.
inline constexpr const char* kDriverStatsUnreadOID = "2.16.840.1.113719.1.14.100.85";
// An event document queued for a driver, with no answer.
inline constexpr const char* kQueueEventOID = "2.16.840.1.113719.1.14.100.27";
// The stream syntax: a server-specific value read as text rather than as name and value elements.
inline constexpr int64_t kStreamAttrSyntax = 21;
// The setting whose value is the rest of the reply, elements and all.
inline constexpr std::string_view kShimAuthServerAttr = "Velkor-ShimAuthServer";

struct DriverStatsRequest {
  std::string DriverDN;  // left out when empty
  int64_t Timeout = -1;  // left out when -1
  int64_t Type = -1;     // left out when -1
  std::string ServerDN;  // left out when empty
  std::string ReqTypeOID;
};

struct DriverCacheRequest {
  std::string DriverDN;  // left out when empty
  int64_t Timeout = -1;  // left out when -1
  int64_t Position = 0;  // where the read starts; always sent
  int64_t Count = 0;     // not sent: the request always asks for IntegerMaxVal entries
  int64_t Type = -1;     // cache type, sent as the version (0 when -1)
  std::string ServerDN;  // left out when empty
  std::string ReqTypeOID;
};

struct DelDriverCacheRequest {
  std::string DriverDN;  // left out when empty
  std::string EventId;   // the cached event's id; always sent
  int64_t Version = 0;   // always sent
  std::string ServerDN;  // left out when empty
  std::string ReqTypeOID;
};

struct DriverCommandEventRequest {
  std::string DriverDN;  // left out when empty
  int64_t Timeout = -1;  // left out when -1
  std::string Doc;       // the XML command or event document; left out when empty
  std::string ReqTypeOID;
  std::string ServerDN;  // left out when empty
};

struct ServerSpecificAttrRequestArr {
  std::string DriverDN;                // left out when empty
  std::string ServerDN;                // left out when empty
  int64_t Timeout = -1;                // left out when -1
  int64_t Type = -1;                   // left out when -1
  int64_t Count = -1;                  // number of names; left out when -1
  std::vector<std::string> AttrNames;  // setting names; left out when empty
  int64_t AttrSyntax = 0;              // how the reply is read; not sent
  std::string ReqTypeOID;
};

struct ServerSpecificResponse {
  std::string AttrName;
  std::string AttrValue;
};

DriverStatsRequest NewDriverStatsRequest(std::string driverdn, int64_t timeout, int64_t typeOfCache,
                                         std::string serverdn, std::string reqoid);
DriverCacheRequest NewDriverCacheRequest(std::string driverdn, int64_t timeout, int64_t position,
                                         int64_t count, int64_t typeOfCache, std::string serverdn,
                                         std::string reqoid);
DelDriverCacheRequest NewDelDriverCacheRequest(std::string driverdn, std::string eventId, int64_t version,
                                               std::string serverdn, std::string reqoid);
DriverCommandEventRequest NewDriverCommandEventRequest(std::string driverdn, int64_t timeout, std::string doc,
                                                       std::string reqoid, std::string serverdn);
ServerSpecificAttrRequestArr NewServerSpecificAttrRequestArr(std::string driverdn, std::string serverdn,
                                                             int64_t timeout, int64_t typeOfCache,
                                                             int64_t count, std::vector<std::string> attrname,
                                                             int64_t attrSyntax, std::string reqoid);

// Request value: DriverDN, ServerDN, Timeout, Type (INTEGERs). Reply then chunked fetch: with the OID
// kDriverStatsUnreadOID exactly there is no result and no error; otherwise the reply's integers must
// be at least two (fewer, or no value, is the reply-value decoding error), the data handle and size of
// the statistics document, which is fetched whole; that fetch's result or error is returned.
std::expected<std::optional<ChunkedresultResponse>, Error> HandleDriverStats(
    Conn& conn, const DriverStatsRequest& request);

// Request value: DriverDN, Timeout, Position (INTEGER, always), the count IntegerMaxVal (whatever `Count`
// holds), the version = `Type` (0 when -1), ServerDN. Exactly three integers in a response value give
// handle, total size and the next position; any other count gives all 0 and no error.
std::expected<DriverCacheResponse, Error> HandleDriverCache(Conn& conn, const DriverCacheRequest& request);

// Request value: DriverDN, position 0, count 1, EventId (also when empty), Version (INTEGER), ServerDN.
// The reply's value is not read.
std::expected<void, Error> HandleDelDriverCache(Conn& conn, const DelDriverCacheRequest& request);

// Request value: DriverDN, ServerDN, Timeout (INTEGER), Doc. Reply then chunked fetch: with the OID
// kQueueEventOID exactly there is no result and no error; otherwise exactly two integers, both not 0,
// are the handle and size of the driver's answer document, fetched whole; any other reply gives no
// result and no error.
std::expected<std::optional<ChunkedresultResponse>, Error> HandleDriverCommandEvent(
    Conn& conn, const DriverCommandEventRequest& request);

// Request value: DriverDN, ServerDN, Timeout, Type, Count (INTEGERs), a SET of the names. The pairs of
// every response value, in reply order:
// - `AttrSyntax` kStreamAttrSyntax (text mode): the whole value is text; the first name of the request
//   found in it, with what follows the name less one separator octet and without line feeds and tabs,
//   is one pair; nothing when the name is missing or nothing follows it.
// - otherwise (pair mode): the elements behind the SEQUENCE header (its length is not used) alternate
//   between a name and its value, each value making a pair with the name before it (an empty element
//   is an empty name or value). The value of kShimAuthServerAttr (any letter case) is the rest of the
//   response value from that element's content on, and ends the walk. An element running past the end
//   of the value is the reply-value decoding error.
std::expected<std::vector<ServerSpecificResponse>, Error> HandleServerSpecificAttrArr(
    Conn& conn, const ServerSpecificAttrRequestArr& request);

}  // namespace quellis::ldapclient::engine
