/*
 * Asks an engine for its version and turns the number in the reply into dotted text.
 * `HandleVersion` sends the request and passes each response value to `VersionFromValue`, which
 * checks the width, splits the number into bit fields and may add the suffix from
 * `getEditionFromInt`. The first failure on this path ends the call and goes back to the caller.
 */
#include "ldapclient/engine/version.hpp"

#include <utility>
#include <vector>

#include "ldapclient/engine/engine.hpp"
#include "ldapclient/extended.hpp"

namespace quellis::ldapclient::engine {

VersionRequest NewVersionRequest(std::string reqoid) { return NewVersionRequestV2("", std::move(reqoid)); }

VersionRequest NewVersionRequestV2(std::string serverdn, std::string reqoid) {
  return VersionRequest{.ServerDN = std::move(serverdn), .ReqTypeOID = std::move(reqoid)};
}

std::string getEditionFromInt(uint32_t edition) {
  switch (edition) {
    case 1:
      return " AE";
    case 2:
      return " SE";
    case 3:
      return " BE";
    default:
      return " UE";
  }
}

std::expected<std::string, ldapclient::Error> VersionFromValue(std::string_view value) {
  auto digits = FirstElementText(value);
  if (!digits) return std::unexpected(ReplyValueDecodingError("HandleVersion"));
  // A version is four octets (leading zeros allowed): the width is checked before anything is made of
  // the value, and the error shows no more than eight of its octets.
  auto number = ReadNumberOfWidth(*digits, "HandleVersion", "version number");
  if (!number) return std::unexpected(std::move(number.error()));
  const uint64_t n = *number;
  const uint64_t major = (n >> 28) & 0xF;
  const uint64_t minor = (n >> 24) & 0xF;
  const uint64_t patch = (n >> 16) & 0xFF;
  const uint64_t build = (n >> 4) & 0xFFF;
  const auto edition = static_cast<uint32_t>(n & 0xF);
  std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) + "." +
                     std::to_string(build);
  if (major >= 4 && digits->size() == 4) text += getEditionFromInt(edition);
  return text;
}

std::expected<VersionResponse, ldapclient::Error> HandleVersion(ldapclient::Conn& conn,
                                                                const VersionRequest& request) {
  std::vector<ber::Packet> fields;
  if (!request.ServerDN.empty()) fields.push_back(ldapclient::TextField(request.ServerDN));
  auto values =
      ExchangeForValues(conn, ldapclient::NewExtendedRequest(request.ReqTypeOID, std::move(fields)));
  if (!values) return std::unexpected(std::move(values.error()));
  VersionResponse result;
  // With several values the last one wins, but an earlier one that cannot be decoded still fails
  // the whole call.
  for (const auto& v : *values) {
    auto text = VersionFromValue(v);
    if (!text) return std::unexpected(std::move(text.error()));
    result.Version = std::move(*text);
  }
  return result;
}

}  // namespace quellis::ldapclient::engine
