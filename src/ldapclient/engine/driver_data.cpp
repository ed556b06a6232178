/*
 * Builds the extended requests that read from or write to a driver, and turns the replies into
 * records. Each Handle function appends its fields in wire order, which is the order of the
 * statements and not that of the record, and sends them under the OID the caller chose. Statistics
 * and commands go through ReplyThenFetch, which may follow the first reply with a chunked fetch;
 * the others read the response values from ExchangeForValues directly. Server-specific values are
 * read as text or as name and value elements, depending on a syntax that is not sent.
 */
#include "ldapclient/engine/driver_data.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "ldapclient/extended.hpp"
#include "text/text.hpp"

namespace quellis::ldapclient::engine {
namespace {

using ldapclient::IntegerField;
using ldapclient::NewExtendedRequest;
using ldapclient::TextField;

// Text mode: the value is the text behind the first name, less the one separator octet the engine puts
// there, without the line feeds and tabs it wraps the value with.
std::optional<ServerSpecificResponse> StreamPair(std::string_view value,
                                                 const std::vector<std::string>& names) {
  // Nothing to read or nothing to look for is an ordinary outcome here, not an error; the caller
  // then adds no pair.
  if (value.empty() || names.empty()) return std::nullopt;
  // Further names in the request play no part in this mode.
  const std::string& name = names.front();
  size_t at = value.find(name);
  // At least the separator must follow the name, which also keeps the substr below within range.
  // With "xxName" the name starts at 2 and ends at 6, the size of the value, so there is no pair;
  // "Name=" passes and gives an empty value.
  if (at == std::string_view::npos || at + name.size() >= value.size()) return std::nullopt;
  ServerSpecificResponse pair{.AttrName = name, .AttrValue = ""};
  // The octet behind the name is skipped whatever it is. In "xxName=\n\tab" the name starts at 2,
  // reading resumes at 7 and "ab" is left. Line feeds and tabs are dropped anywhere in the text,
  // not just at its ends, while carriage returns stay.
  for (char c : value.substr(at + name.size() + 1)) {
    if (c != '\n' && c != '\t') pair.AttrValue.push_back(c);
  }
  return pair;
}

// Pair mode over one response value: calls `take` with each pair, building nothing. A name that was
// not asked for is no answer to the request and, like a value that does not read, the decoding error.
std::optional<Error> WalkPairs(std::string_view value, const std::vector<std::string>& asked,
                               const std::function<void(std::string_view, std::string_view)>& take) {
  // One error for every way the walk can fail, named after the public operation so that the caller
  // sees the call it made.
  auto fail = [] { return ReplyValueDecodingError("HandleServerSpecificAttrArr"); };
  auto seq = ElementHeaderAt(value, 0);
  // A response value whose outer header cannot be read gives no pairs and no error; the decoding
  // error is kept for elements behind that header.
  if (!seq) return std::nullopt;
  // A view into the response value, carried from one round to the next. The views given to `take`
  // are of the same kind, so the callback has to copy what it wants to keep.
  std::string_view name;
  bool expectName = true;
  // Only the start of the content is taken from the header. For 30 84 00 00 00 0C it is 6, and the
  // walk goes on to the end of the value whatever length was announced.
  size_t pos = seq->contentStart;
  while (pos < value.size()) {
    auto header = ElementHeaderAt(value, pos);
    size_t next = 0;
    auto content = ElementContentAt(value, pos, &next);
    // This check comes before the special setting below, so that setting's first element must also
    // fit in the value before the rest is handed over.
    if (!header || !content) return fail();
    if (expectName) {
      name = *content;
      const bool wasAsked =
          std::ranges::any_of(asked, [&](const std::string& a) { return text::EqualFoldAscii(a, name); });
      // The check runs when the name is read, so a name that was not asked for fails the reply
      // even if no value follows it.
      if (!wasAsked) return fail();
    } else if (text::EqualFoldAscii(name, kShimAuthServerAttr)) {
      // This setting's value is made of elements the engine does not wrap: the rest of the reply is it.
      take(name, value.substr(header->contentStart));
      // Stopping here keeps the octets just handed over from being walked again as further names
      // and values.
      return std::nullopt;
    } else {
      take(name, *content);
    }
    // Flipped for empty elements too, so an empty value still uses up its turn. A last name
    // without a value ends the loop with no pair and no error.
    expectName = !expectName;
    pos = next;
  }
  return std::nullopt;
}

// Pair mode over one response value; appends to `pairs`, checked and counted against the request's
// budget before the first pair is built.
std::optional<Error> ReadPairs(std::string_view value, const std::vector<std::string>& asked,
                               std::vector<ServerSpecificResponse>& pairs) {
  // The first walk counts and also finds any decoding error, so a bad value is rejected before
  // anything is charged, reserved or copied.
  uint64_t count = 0;
  uint64_t bytes = 0;
  if (auto err = WalkPairs(value, asked, [&](std::string_view name, std::string_view v) {
        ++count;
        bytes += name.size() + v.size();
      })) {
    return err;
  }
  // The charge covers the records and the text they will hold: two pairs of one-octet names and
  // values cost twice the record size plus 4. A refusal leaves `pairs` as it was.
  if (auto err = ldapclient::ChargeReply("HandleServerSpecificAttrArr",
                                         count * sizeof(ServerSpecificResponse) + bytes)) {
    return err;
  }
  // The pairs of earlier response values are already in the vector, so their number is added to
  // the new count.
  pairs.reserve(pairs.size() + static_cast<size_t>(count));
  (void)WalkPairs(value, asked, [&](std::string_view name, std::string_view v) {
    // This walk sees the same value and names as the first, which ended without an error, so its
    // result can be dropped. The views become owned strings here, as the response values do not
    // outlive the request.
    pairs.push_back({std::string(name), std::string(v)});
  });
  return std::nullopt;
}

}  // namespace

DriverStatsRequest NewDriverStatsRequest(std::string driverdn, int64_t timeout, int64_t typeOfCache,
                                         std::string serverdn, std::string reqoid) {
  return DriverStatsRequest{.DriverDN = std::move(driverdn),
                            .Timeout = timeout,
                            .Type = typeOfCache,
                            .ServerDN = std::move(serverdn),
                            .ReqTypeOID = std::move(reqoid)};
}

// `count` is kept in the record, but HandleDriverCache does not send it.
DriverCacheRequest NewDriverCacheRequest(std::string driverdn, int64_t timeout, int64_t position,
                                         int64_t count, int64_t typeOfCache, std::string serverdn,
                                         std::string reqoid) {
  return DriverCacheRequest{.DriverDN = std::move(driverdn),
                            .Timeout = timeout,
                            .Position = position,
                            .Count = count,
                            .Type = typeOfCache,
                            .ServerDN = std::move(serverdn),
                            .ReqTypeOID = std::move(reqoid)};
}

DelDriverCacheRequest NewDelDriverCacheRequest(std::string driverdn, std::string eventId, int64_t version,
                                               std::string serverdn, std::string reqoid) {
  return DelDriverCacheRequest{.DriverDN = std::move(driverdn),
                               .EventId = std::move(eventId),
                               .Version = version,
                               .ServerDN = std::move(serverdn),
                               .ReqTypeOID = std::move(reqoid)};
}

// The OID comes before the server name here, the reverse of the other New functions. Both are
// strings, so swapped arguments still compile.
DriverCommandEventRequest NewDriverCommandEventRequest(std::string driverdn, int64_t timeout, std::string doc,
                                                       std::string reqoid, std::string serverdn) {
  return DriverCommandEventRequest{.DriverDN = std::move(driverdn),
                                   .Timeout = timeout,
                                   .Doc = std::move(doc),
                                   .ReqTypeOID = std::move(reqoid),
                                   .ServerDN = std::move(serverdn)};
}

ServerSpecificAttrRequestArr NewServerSpecificAttrRequestArr(std::string driverdn, std::string serverdn,
                                                             int64_t timeout, int64_t typeOfCache,
                                                             int64_t count, std::vector<std::string> attrname,
                                                             int64_t attrSyntax, std::string reqoid) {
  return ServerSpecificAttrRequestArr{.DriverDN = std::move(driverdn),
                                      .ServerDN = std::move(serverdn),
                                      .Timeout = timeout,
                                      .Type = typeOfCache,
                                      .Count = count,
                                      .AttrNames = std::move(attrname),
                                      .AttrSyntax = attrSyntax,
                                      .ReqTypeOID = std::move(reqoid)};
}

std::expected<std::optional<ChunkedresultResponse>, Error> HandleDriverStats(
    Conn& conn, const DriverStatsRequest& request) {
  std::vector<ber::Packet> fields;
  // For "d", "s", 5 and 0 the value is 04 01 64 04 01 73 02 01 05 02 01 00: both names go before
  // the integers, although the record keeps ServerDN last but one.
  AddTextUnlessEmpty(fields, request.DriverDN);
  AddTextUnlessEmpty(fields, request.ServerDN);
  AddIntegerUnlessUnset(fields, request.Timeout);
  AddIntegerUnlessUnset(fields, request.Type);
  return ReplyThenFetch(
      conn, NewExtendedRequest(request.ReqTypeOID, std::move(fields)),
      request.ReqTypeOID != kDriverStatsUnreadOID, request.ServerDN, "HandleDriverStats",
      [](const std::vector<int64_t>& numbers) -> std::expected<std::optional<FetchTarget>, Error> {
        // Integers after the second are ignored, so 5, 300, 9 fetches the same document as 5, 300.
        // Zeros are passed on as they are, whereas the command handler treats them as no answer.
        if (numbers.size() < 2) return std::unexpected(ReplyValueDecodingError("HandleDriverStats"));
        return FetchTarget{numbers[0], numbers[1]};
      });
}

std::expected<DriverCacheResponse, Error> HandleDriverCache(Conn& conn, const DriverCacheRequest& request) {
  std::vector<ber::Packet> fields;
  AddTextUnlessEmpty(fields, request.DriverDN);
  AddIntegerUnlessUnset(fields, request.Timeout);
  fields.push_back(IntegerField(request.Position));
  fields.push_back(IntegerField(IntegerMaxVal));
  // A type of -1 becomes 0 rather than being left out, so three integers always follow the
  // optional time-out.
  fields.push_back(IntegerField(request.Type == -1 ? 0 : request.Type));
  AddTextUnlessEmpty(fields, request.ServerDN);
  auto values = ExchangeForValues(conn, NewExtendedRequest(request.ReqTypeOID, std::move(fields)));
  if (!values) return std::unexpected(std::move(values.error()));
  // Stays at this default when the reply carries no response value.
  DriverCacheResponse result;
  for (const auto& v : *values) {
    auto numbers = getChunkedResultHandles(v);
    if (!numbers) return std::unexpected(ReplyValueDecodingError("HandleDriverCache"));
    // Each response value replaces the result of the one before, so the last one counts; if that
    // one has other than three integers, the result is back to zeros.
    result = numbers->size() == 3 ? DriverCacheResponse{(*numbers)[0], (*numbers)[1], (*numbers)[2]}
                                  : DriverCacheResponse{};
  }
  return result;
}

std::expected<void, Error> HandleDelDriverCache(Conn& conn, const DelDriverCacheRequest& request) {
  std::vector<ber::Packet> fields;
  AddTextUnlessEmpty(fields, request.DriverDN);
  fields.push_back(IntegerField(0));  // position
  fields.push_back(IntegerField(1));  // count: the one event
  // Not left out when empty, unlike the driver and server names: an empty id goes out as 04 00.
  fields.push_back(TextField(request.EventId));
  fields.push_back(IntegerField(request.Version));
  AddTextUnlessEmpty(fields, request.ServerDN);
  auto values = ExchangeForValues(conn, NewExtendedRequest(request.ReqTypeOID, std::move(fields)));
  // The exchange is made for its failure alone; the values of a successful reply are dropped.
  if (!values) return std::unexpected(std::move(values.error()));
  return {};
}

std::expected<std::optional<ChunkedresultResponse>, Error> HandleDriverCommandEvent(
    Conn& conn, const DriverCommandEventRequest& request) {
  std::vector<ber::Packet> fields;
  AddTextUnlessEmpty(fields, request.DriverDN);
  AddTextUnlessEmpty(fields, request.ServerDN);
  AddIntegerUnlessUnset(fields, request.Timeout);
  AddTextUnlessEmpty(fields, request.Doc);
  return ReplyThenFetch(conn, NewExtendedRequest(request.ReqTypeOID, std::move(fields)),
                        request.ReqTypeOID != kQueueEventOID, request.ServerDN, "HandleDriverCommandEvent",
                        FetchWhenBothGiven);
}

std::expected<std::vector<ServerSpecificResponse>, Error> HandleServerSpecificAttrArr(
    Conn& conn, const ServerSpecificAttrRequestArr& request) {
  std::vector<ber::Packet> fields;
  AddTextUnlessEmpty(fields, request.DriverDN);
  AddTextUnlessEmpty(fields, request.ServerDN);
  AddIntegerUnlessUnset(fields, request.Timeout);
  AddIntegerUnlessUnset(fields, request.Type);
  AddIntegerUnlessUnset(fields, request.Count);
  // The names a and b go out as one set, 31 06 04 01 61 04 01 62. Count is sent as the caller gave
  // it and is not compared with the size of this list.
  if (!request.AttrNames.empty()) fields.push_back(TextListField(request.AttrNames));
  auto values = ExchangeForValues(conn, NewExtendedRequest(request.ReqTypeOID, std::move(fields)));
  if (!values) return std::unexpected(std::move(values.error()));
  // Collects over all response values. An error in a later value returns the error alone, without
  // the pairs read before it.
  std::vector<ServerSpecificResponse> pairs;
  for (const auto& v : *values) {
    if (request.AttrSyntax == kStreamAttrSyntax) {
      // A text value without the name is passed over silently, whereas in pair mode an unreadable
      // element ends the whole call with an error.
      if (auto pair = StreamPair(v, request.AttrNames)) pairs.push_back(std::move(*pair));
    } else if (auto err = ReadPairs(v, request.AttrNames, pairs)) {
      return std::unexpected(std::move(*err));
    }
  }
  return pairs;
}

}  // namespace quellis::ldapclient::engine
