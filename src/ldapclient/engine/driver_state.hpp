#pragma once
// Control of one synchronization driver or one server's engine: a driver's running state and start
// option, a resynchronization, the cache limit, the driver set a server belongs to, a driver's entry
// id and the event numbers it logs.
//
// The caller chooses the OID of each call (engine.hpp); the constructors without an OID parameter set
// it themselves. Text fields are DNs in whichever form the caller chose. Integers of -1 and empty
// texts are left out of the request where a field says so.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ldapclient/conn.hpp"
#include "ldapclient/error.hpp"

namespace quellis::ldapclient::engine {

// Reads a driver's state; every other OID sent to HandleDriver is a state change.
inline constexpr const char* kDriverStateOID = "2.16.840.1.113719.1.14.100.167";
inline constexpr const char* kGetDriverSetAssociationOID = "2.16.840.1.113719.1.14.100.172";
inline constexpr const char* kSetDriverSetAssociationOID = "2.16.840.1.113719.1.14.100.173";
inline constexpr const char* kClearDriverSetAssociationOID = "2.16.840.1.113719.1.14.100.174";

struct DriverStateRequest {
  std::string DriverDN;  // always sent, also when empty
  std::string ServerDN;  // left out when empty
  std::string ReqTypeOID;
};

struct DriverStateResponse {
  uint8_t DriverStatus = 0;  // callers read 0 stopped, 1 starting, 2 running, 3 shutdown pending
};

struct DriverStartOptionRequest {
  std::string DriverDN;         // always sent
  int64_t StartOption = -1;     // left out when -1
  int64_t SuppressResync = -1;  // left out when -1
  std::string ServerDN;         // left out when empty
  std::string ReqTypeOID;
};

struct DriverStartOptionResponse {
  uint8_t DriverStartOption = 0;
};

struct DriverResyncRequest {
  std::string DriverDN;  // left out when empty
  std::string ServerDN;  // left out when empty
  std::string ModTime;   // decimal seconds since 1970-01-01 UTC, or empty
  std::string ReqTypeOID;
};

struct DriverCacheLimitRequest {
  std::string DriverDN;     // left out when empty
  std::string ServerDN;     // left out when empty
  int64_t CacheLimit = -1;  // left out when -1
  std::string ReqTypeOID;
};

struct DriverCacheLimitResponse {
  int64_t Value = 0;
};

struct DriverSetAssociationRequest {
  std::string DriverSetDN;  // left out when empty
  std::string ServerDN;     // left out when empty
  std::string ReqTypeOID;
};

struct DriverSetAssociationResponse {
  std::string DriverSetDN;
};

struct EntryInfoRequest {
  std::string DriverDN;  // left out when empty
  std::string ServerDN;  // left out when empty
  std::string ReqTypeOID;
};

struct UIntegerResponse {
  int64_t Value = 0;
};

struct LogEventsRequest {
  std::string DriverDN;            // left out when empty
  std::vector<int64_t> LogEvents;  // event numbers; left out when empty
  std::string ReqTypeOID;
};

DriverStateRequest NewDriverStateRequest(std::string driverdn, std::string serverDN, std::string reqoid);
DriverStartOptionRequest NewDriverStartOptionRequest(std::string driverdn, int64_t startoption,
                                                     int64_t suppressResync, std::string serverdn,
                                                     std::string reqoid);
DriverResyncRequest NewDriverResyncRequest(std::string driverdn, std::string serverDN, std::string modtime,
                                           std::string reqoid);
DriverCacheLimitRequest NewDriverCacheLimitRequest(std::string driverdn, std::string serverdn,
                                                   int64_t cacheLimit, std::string reqoid);
DriverSetAssociationRequest NewGetDriverSetAssociationRequest(std::string serverDN);
DriverSetAssociationRequest NewSetDriverSetAssociationRequest(std::string driverSetDN, std::string serverDN);
DriverSetAssociationRequest NewClearDriverSetAssociationRequest(std::string serverDN);
EntryInfoRequest NewEntryInfoRequest(std::string driverdn, std::string serverdn, std::string reqoid);
LogEventsRequest NewSetLogEventsRequest(std::string driverdn, std::vector<int64_t> logevents,
                                        std::string reqoid);
LogEventsRequest NewClearLogEventsRequest(std::string driverdn, std::string reqoid);

// Request value: DriverDN, ServerDN. With the OID kDriverStateOID exactly (a longer OID that begins
// with it is a state change too) the result is present: `DriverStatus` is the first-element octet of
// the response value, 0 without one. A state change has no answer to read: no result and no error
// once the exchange succeeded.
std::expected<std::optional<DriverStateResponse>, Error> HandleDriver(Conn& conn,
                                                                      const DriverStateRequest& driverstate);

// Request value: DriverDN, StartOption, SuppressResync (INTEGERs), ServerDN. `DriverStartOption` is
// the first-element octet of the response value, 0 without one.
std::expected<DriverStartOptionResponse, Error> HandleDriverStartOption(
    Conn& conn, const DriverStartOptionRequest& driverstartoption);

// Sent without waiting. Request value: DriverDN, ServerDN, then two integers under tag 4: the number in
// `ModTime` (0 when empty or not a whole decimal number of the signed 64-bit range) and a version, 1
// when `ModTime` is not empty, else 0. Success once the request is queued, whatever the engine answers
// later; the only failure is `Error` 200 "ldap: connection closed".
std::expected<void, Error> HandleDriverResync(Conn& conn, const DriverResyncRequest& driverresync);

// Request value: DriverDN, CacheLimit (INTEGER), ServerDN. `Value` is read from the octets behind the
// first element's header to the end of the response value, as one base-2 number of eight digits per
// octet (00 00 10 00 gives 4096); 0 without such octets. A number above 2147483647 is a plain error
// (no result code) "unable to read the cache limit \"<digits>\": value out of range".
std::expected<DriverCacheLimitResponse, Error> HandleDriverCacheLimitCall(
    Conn& conn, const DriverCacheLimitRequest& request);

// Request value: DriverSetDN, ServerDN. `DriverSetDN` is the first-element text of the response value,
// empty without a value; a value of 1 to 7 octets is the reply-value decoding error.
std::expected<DriverSetAssociationResponse, Error> HandleDriverSetAssociation(
    Conn& conn, const DriverSetAssociationRequest& driverset);

// Request value: DriverDN, ServerDN. `Value` is the first-element text read as a whole decimal number;
// text that is not one (or does not fit 64 bits) gives 0 and no error, as does a reply without text.
std::expected<UIntegerResponse, Error> HandleEntryInfoCall(Conn& conn, const EntryInfoRequest& request);

// Request value: DriverDN, then a SET of one INTEGER per event number when there are any. The reply's
// value is not read.
std::expected<void, Error> HandleLogEvents(Conn& conn, const LogEventsRequest& logevents);

}  // namespace quellis::ldapclient::engine
