/*
 * Builds the extended requests that control a synchronization driver and turns the replies into
 * small result structs. The New functions only fill a request struct; the matching Handle function
 * lists its fields in wire order, wraps them under the request's OID and sends them over the
 * connection. All but the resync wait in ExchangeForValues, pass its error on unchanged and
 * otherwise read the first element of the returned values. The resync goes through
 * SendWithoutWaiting and has no reply to read. Nothing is kept here between calls, so what a
 * request means rests on its OID and the order of its fields.
 */
#include "ldapclient/engine/driver_state.hpp"

#include <utility>

#include "ldapclient/engine/engine.hpp"
#include "ldapclient/extended.hpp"
#include "text/text.hpp"

namespace quellis::ldapclient::engine {
namespace {

using ldapclient::IntegerField;
using ldapclient::IntegerUnderTag4;
using ldapclient::NewExtendedRequest;
using ldapclient::TextField;

// The time a resync starts from: text that is no whole decimal number of the 64-bit range counts as
// not given.
int64_t ModTimeNumber(const std::string& modTime) {
  return text::ParseWholeNumber<int64_t>(modTime).value_or(0);
}

}  // namespace

// The designated initializers here and below must follow the order in which the struct declares
// its members, so reordering a struct in the header breaks its constructor function.
DriverStateRequest NewDriverStateRequest(std::string driverdn, std::string serverDN, std::string reqoid) {
  return DriverStateRequest{
      .DriverDN = std::move(driverdn), .ServerDN = std::move(serverDN), .ReqTypeOID = std::move(reqoid)};
}

// Passing -1 for `startoption` or `suppressResync` keeps that integer out of the request; 0 is a
// real value and is sent.
DriverStartOptionRequest NewDriverStartOptionRequest(std::string driverdn, int64_t startoption,
                                                     int64_t suppressResync, std::string serverdn,
                                                     std::string reqoid) {
  return DriverStartOptionRequest{.DriverDN = std::move(driverdn),
                                  .StartOption = startoption,
                                  .SuppressResync = suppressResync,
                                  .ServerDN = std::move(serverdn),
                                  .ReqTypeOID = std::move(reqoid)};
}

DriverResyncRequest NewDriverResyncRequest(std::string driverdn, std::string serverDN, std::string modtime,
                                           std::string reqoid) {
  return DriverResyncRequest{.DriverDN = std::move(driverdn),
                             .ServerDN = std::move(serverDN),
                             .ModTime = std::move(modtime),
                             .ReqTypeOID = std::move(reqoid)};
}

// The parameters follow the struct, not the wire: HandleDriverCacheLimitCall puts the limit
// between the two DNs.
DriverCacheLimitRequest NewDriverCacheLimitRequest(std::string driverdn, std::string serverdn,
                                                   int64_t cacheLimit, std::string reqoid) {
  return DriverCacheLimitRequest{.DriverDN = std::move(driverdn),
                                 .ServerDN = std::move(serverdn),
                                 .CacheLimit = cacheLimit,
                                 .ReqTypeOID = std::move(reqoid)};
}

// The read and clear requests both carry just the server's DN, so the OID set here is all that
// tells them apart.
DriverSetAssociationRequest NewGetDriverSetAssociationRequest(std::string serverDN) {
  return DriverSetAssociationRequest{
      .DriverSetDN = "", .ServerDN = std::move(serverDN), .ReqTypeOID = kGetDriverSetAssociationOID};
}

DriverSetAssociationRequest NewSetDriverSetAssociationRequest(std::string driverSetDN, std::string serverDN) {
  return DriverSetAssociationRequest{.DriverSetDN = std::move(driverSetDN),
                                     .ServerDN = std::move(serverDN),
                                     .ReqTypeOID = kSetDriverSetAssociationOID};
}

DriverSetAssociationRequest NewClearDriverSetAssociationRequest(std::string serverDN) {
  return DriverSetAssociationRequest{
      .DriverSetDN = "", .ServerDN = std::move(serverDN), .ReqTypeOID = kClearDriverSetAssociationOID};
}

EntryInfoRequest NewEntryInfoRequest(std::string driverdn, std::string serverdn, std::string reqoid) {
  return EntryInfoRequest{
      .DriverDN = std::move(driverdn), .ServerDN = std::move(serverdn), .ReqTypeOID = std::move(reqoid)};
}

LogEventsRequest NewSetLogEventsRequest(std::string driverdn, std::vector<int64_t> logevents,
                                        std::string reqoid) {
  return LogEventsRequest{
      .DriverDN = std::move(driverdn), .LogEvents = std::move(logevents), .ReqTypeOID = std::move(reqoid)};
}

// The result equals a set request with an empty list except for the OID, because an empty list
// adds no field.
LogEventsRequest NewClearLogEventsRequest(std::string driverdn, std::string reqoid) {
  return LogEventsRequest{.DriverDN = std::move(driverdn), .LogEvents = {}, .ReqTypeOID = std::move(reqoid)};
}

std::expected<std::optional<DriverStateResponse>, Error> HandleDriver(Conn& conn,
                                                                      const DriverStateRequest& driverstate) {
  std::vector<ber::Packet> fields;
  // Added even when empty, as 04 00, so that a ServerDN stays the second field.
  fields.push_back(TextField(driverstate.DriverDN));
  AddTextUnlessEmpty(fields, driverstate.ServerDN);
  auto values = ExchangeForValues(conn, NewExtendedRequest(driverstate.ReqTypeOID, std::move(fields)));
  if (!values) return std::unexpected(std::move(values.error()));
  // Compares the whole text, not a prefix. It stands after the error check so that a failed state
  // change is still reported as an error instead of as an empty result.
  if (driverstate.ReqTypeOID != kDriverStateOID) return std::nullopt;
  DriverStateResponse result;
  for (const auto& v : *values) {
    // A value without an octet leaves the status as it was; with several values the last octet
    // found stands.
    if (auto octet = FirstElementOctet(v)) result.DriverStatus = *octet;
  }
  return result;
}

std::expected<DriverStartOptionResponse, Error> HandleDriverStartOption(
    Conn& conn, const DriverStartOptionRequest& driverstartoption) {
  std::vector<ber::Packet> fields;
  fields.push_back(TextField(driverstartoption.DriverDN));
  // Both integers go out as plain INTEGERs, told apart by their order alone: options 2 and 0
  // become 02 01 02 02 01 00.
  AddIntegerUnlessUnset(fields, driverstartoption.StartOption);
  AddIntegerUnlessUnset(fields, driverstartoption.SuppressResync);
  AddTextUnlessEmpty(fields, driverstartoption.ServerDN);
  auto values = ExchangeForValues(conn, NewExtendedRequest(driverstartoption.ReqTypeOID, std::move(fields)));
  if (!values) return std::unexpected(std::move(values.error()));
  DriverStartOptionResponse result;
  for (const auto& v : *values) {
    if (auto octet = FirstElementOctet(v)) result.DriverStartOption = *octet;
  }
  return result;
}

// Success means only that the request was handed over; a caller who needs to know whether the
// resync took place must find out by another call.
std::expected<void, Error> HandleDriverResync(Conn& conn, const DriverResyncRequest& driverresync) {
  std::vector<ber::Packet> fields;
  AddTextUnlessEmpty(fields, driverresync.DriverDN);
  AddTextUnlessEmpty(fields, driverresync.ServerDN);
  fields.push_back(IntegerUnderTag4(ModTimeNumber(driverresync.ModTime)));
  // Tests whether a time was given, not whether it could be read: "abc" sends 0 as the time and
  // still 1 here, while an empty text sends 0 and 0.
  fields.push_back(IntegerUnderTag4(driverresync.ModTime.empty() ? 0 : 1));
  // The sense is reversed from the other handlers: a value returned here is the failure.
  if (auto err = SendWithoutWaiting(conn, NewExtendedRequest(driverresync.ReqTypeOID, std::move(fields)))) {
    return std::unexpected(std::move(*err));
  }
  return {};
}

std::expected<DriverCacheLimitResponse, Error> HandleDriverCacheLimitCall(
    Conn& conn, const DriverCacheLimitRequest& request) {
  std::vector<ber::Packet> fields;
  AddTextUnlessEmpty(fields, request.DriverDN);
  // Leaving the limit at -1 drops this field, so a read of driver "d" on server "s" sends just the
  // two DNs.
  AddIntegerUnlessUnset(fields, request.CacheLimit);
  AddTextUnlessEmpty(fields, request.ServerDN);
  auto values = ExchangeForValues(conn, NewExtendedRequest(request.ReqTypeOID, std::move(fields)));
  if (!values) return std::unexpected(std::move(values.error()));
  DriverCacheLimitResponse result;
  for (const auto& v : *values) {
    auto octets = FirstElementText(v);
    // Without octets there is no number to read, so `Value` keeps its 0 instead of the call
    // failing.
    if (!octets || octets->empty()) continue;
    // A cache limit is a signed 32-bit number: its width is checked before it is read, and a value that
    // does not fit is a reply that does not decode, never the session's failure.
    auto n = ReadNumberOfWidth(*octets, "HandleDriverCacheLimitCall", "cache limit");
    // The first value that does not fit ends the call, and nothing read before it is returned.
    if (!n) return std::unexpected(std::move(n.error()));
    result.Value = static_cast<int64_t>(*n);
  }
  return result;
}

std::expected<DriverSetAssociationResponse, Error> HandleDriverSetAssociation(
    Conn& conn, const DriverSetAssociationRequest& driverset) {
  std::vector<ber::Packet> fields;
  AddTextUnlessEmpty(fields, driverset.DriverSetDN);
  AddTextUnlessEmpty(fields, driverset.ServerDN);
  auto values = ExchangeForValues(conn, NewExtendedRequest(driverset.ReqTypeOID, std::move(fields)));
  if (!values) return std::unexpected(std::move(values.error()));
  DriverSetAssociationResponse result;
  for (const auto& v : *values) {
    // The engine's shortest answer is its SEQUENCE header with one element header; a short-form value
    // that is shorter still is no answer of the engine's.
    if (!v.empty() && v.size() < 8)
      return std::unexpected(ReplyValueDecodingError("HandleDriverSetAssociation"));
    // Builds a string of its own, so the result does not depend on `values`, which ends with this
    // function.
    if (auto text = FirstElementText(v)) result.DriverSetDN = std::string(*text);
  }
  return result;
}

std::expected<UIntegerResponse, Error> HandleEntryInfoCall(Conn& conn, const EntryInfoRequest& request) {
  std::vector<ber::Packet> fields;
  AddTextUnlessEmpty(fields, request.DriverDN);
  AddTextUnlessEmpty(fields, request.ServerDN);
  auto values = ExchangeForValues(conn, NewExtendedRequest(request.ReqTypeOID, std::move(fields)));
  if (!values) return std::unexpected(std::move(values.error()));
  UIntegerResponse result;
  for (const auto& v : *values) {
    auto text = FirstElementText(v);
    if (!text || text->empty()) continue;
    // These octets are decimal digits, unlike the binary cache limit: 34 32 is the text "42" and
    // gives 42. The local `text` does not hide the namespace, since a name before `::` is looked
    // up without regard to variables.
    result.Value = text::ParseWholeNumber<int64_t>(*text).value_or(0);
  }
  return result;
}

std::expected<void, Error> HandleLogEvents(Conn& conn, const LogEventsRequest& logevents) {
  std::vector<ber::Packet> fields;
  AddTextUnlessEmpty(fields, logevents.DriverDN);
  // An empty list adds no field at all, not an empty SET.
  if (!logevents.LogEvents.empty()) fields.push_back(IntegerListField(logevents.LogEvents));
  // The exchange is awaited only for its error; the values are dropped unread.
  auto values = ExchangeForValues(conn, NewExtendedRequest(logevents.ReqTypeOID, std::move(fields)));
  if (!values) return std::unexpected(std::move(values.error()));
  return {};
}

}  // namespace quellis::ldapclient::engine
