#pragma once
// Labels for the elements of directory messages, so that a dump of any message reads as annotated LDAP.
// Labelling a received message also expands the values of paging and password-policy controls into
// elements; DecodeControl reads either form.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "ber/ber.hpp"
#include "ldapclient/error.hpp"

namespace quellis::ldapclient {

// Application tags of the protocol operations.
enum : uint8_t {
  ApplicationBindRequest = 0,
  ApplicationBindResponse = 1,
  ApplicationUnbindRequest = 2,
  ApplicationSearchRequest = 3,
  ApplicationSearchResultEntry = 4,
  ApplicationSearchResultDone = 5,
  ApplicationModifyRequest = 6,
  ApplicationModifyResponse = 7,
  ApplicationAddRequest = 8,
  ApplicationAddResponse = 9,
  ApplicationDelRequest = 10,
  ApplicationDelResponse = 11,
  ApplicationModifyDNRequest = 12,
  ApplicationModifyDNResponse = 13,
  ApplicationCompareRequest = 14,
  ApplicationCompareResponse = 15,
  ApplicationAbandonRequest = 16,
  ApplicationSearchResultReference = 19,
  ApplicationExtendedRequest = 23,
  ApplicationExtendedResponse = 24,
};

// Application tag -> operation name; built once, never changed. Unknown tags have no entry.
const std::map<uint8_t, std::string>& ApplicationMap();

// Labels a whole message. Errors: `Error` 203 when the message does not have the shape its operation
// needs, or a plain error from the controls; the labels set before the failure stay.
std::optional<Error> addLDAPDescriptions(ber::Packet& packet);
std::optional<Error> addRequestDescriptions(ber::Packet& packet);
std::optional<Error> addDefaultLDAPResponseDescriptions(ber::Packet& packet);
std::optional<Error> addControlDescriptions(ber::Packet& packet);

}  // namespace quellis::ldapclient
