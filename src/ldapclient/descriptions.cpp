/*
 * Writes human-readable descriptions into a decoded LDAP message, in place. addLDAPDescriptions is
 * the general entry: it labels the envelope, then picks a path by the operation's tag, and the
 * request, result and search entry paths hand a third envelope child to addControlDescriptions.
 * Paging and password policy values are also decoded, which replaces their raw bytes by a child
 * element. Work stops at the first error, and the descriptions set up to then stay in the packet.
 */
#include "ldapclient/descriptions.hpp"

#include "ldapclient/control.hpp"

namespace quellis::ldapclient {

namespace {

using ber::Packet;

// Used where an element has too few children or a result code is not an integer. Control count and
// value decoding failures are reported with PlainError instead.
Error ShapeError() { return NewError(ErrorDebugging, "ldap: cannot process packet to add descriptions"); }

std::string ApplicationName(uint32_t tag) {
  const auto& table = ApplicationMap();
  // The map's key is eight bits wide, so larger tags must be kept out before the cast: tag 259
  // would otherwise turn into 3 and take that operation's name.
  auto it = tag <= 0xFF ? table.find(static_cast<uint8_t>(tag)) : table.end();
  return it == table.end() ? std::string() : it->second;
}

// Replaces a control value's raw content by the one element it encodes, and returns that element.
std::optional<Error> Expand(Packet& value) {
  // Children mean the value is already expanded, so a second pass does not try to decode its
  // emptied data. On success value.children.front() exists, which the callers rely on; on failure
  // the raw data is left untouched.
  if (!value.children.empty()) return std::nullopt;
  ber::DecodeResult d = ber::Decode(value.data);
  if (!d.ok()) return PlainError("failed to decode data bytes: " + d.error);
  value.data.clear();
  value.children.push_back(std::move(d.packet));
  return std::nullopt;
}

// Decides whether addLDAPDescriptions passes the message on to addRequestDescriptions. A tag not
// listed here is handled as a response.
bool IsRequestTag(uint32_t tag) {
  switch (tag) {
    case ApplicationBindRequest:
    case ApplicationUnbindRequest:
    case ApplicationSearchRequest:
    case ApplicationModifyRequest:
    case ApplicationAddRequest:
    case ApplicationDelRequest:
    case ApplicationModifyDNRequest:
    case ApplicationCompareRequest:
    case ApplicationAbandonRequest:
    case ApplicationExtendedRequest:
      return true;
    default:
      return false;
  }
}

std::optional<Error> PagingDescriptions(Packet& value) {
  value.description += " (Paging)";
  if (auto err = Expand(value)) return err;
  Packet& inner = value.children.front();
  inner.description = "Real Search Control Value";
  // The value is a sequence of size and cookie, and both are indexed below, so a shorter one has
  // to be refused first.
  if (inner.children.size() < 2) return ShapeError();
  inner.children[0].description = "Paging Size";
  Packet& cookie = inner.children[1];
  cookie.description = "Cookie";
  // Cookies are opaque octets, so the value is set to the raw bytes without any interpretation.
  cookie.value = cookie.data;
  return std::nullopt;
}

std::optional<Error> PasswordPolicyDescriptions(Packet& value) {
  value.description += " (Password Policy - Behera Draft)";
  if (auto err = Expand(value)) return err;
  Packet& inner = value.children.front();
  // Elements are told apart by tag number alone, and both are optional: an empty sequence passes
  // without adding anything. For A0 03 81 01 07 the outer tag 0 leads to the inner element with
  // tag 1, whose value becomes 7, and the control value's description gains "
  // (GraceAuthNsRemaining)".
  for (Packet& child : inner.children) {
    if (child.tag == 0) {
      if (child.children.empty()) return ShapeError();
      Packet& warning = child.children[0];
      int64_t v = 0;
      // The context tag replaces the INTEGER tag, so the element does not show its own type and
      // its octets have to be parsed as an integer here.
      if (!ber::ParseInteger(warning.data, v)) {
        return PlainError("failed to decode data bytes: invalid password policy warning");
      }
      warning.value = v;
      if (warning.tag == 0) value.description += " (TimeBeforeExpiration)";
      if (warning.tag == 1) value.description += " (GraceAuthNsRemaining)";
    } else if (child.tag == 1) {
      child.description = "Error";
      int64_t v = 0;
      if (!ber::ParseInteger(child.data, v)) {
        return PlainError("failed to decode data bytes: invalid password policy error");
      }
      child.value = v;
    }
  }
  return std::nullopt;
}

}  // namespace

const std::map<uint8_t, std::string>& ApplicationMap() {
  // Built on the first call and kept until the program ends, so the returned reference and
  // iterators into the table stay valid.
  static const std::map<uint8_t, std::string> table = {
      {ApplicationBindRequest, "Bind Request"},
      {ApplicationBindResponse, "Bind Response"},
      {ApplicationUnbindRequest, "Unbind Request"},
      {ApplicationSearchRequest, "Search Request"},
      {ApplicationSearchResultEntry, "Search Result Entry"},
      {ApplicationSearchResultDone, "Search Result Done"},
      {ApplicationModifyRequest, "Modify Request"},
      {ApplicationModifyResponse, "Modify Response"},
      {ApplicationAddRequest, "Add Request"},
      {ApplicationAddResponse, "Add Response"},
      {ApplicationDelRequest, "Del Request"},
      {ApplicationDelResponse, "Del Response"},
      {ApplicationModifyDNRequest, "Modify DN Request"},
      {ApplicationModifyDNResponse, "Modify DN Response"},
      {ApplicationCompareRequest, "Compare Request"},
      {ApplicationCompareResponse, "Compare Response"},
      {ApplicationAbandonRequest, "Abandon Request"},
      {ApplicationSearchResultReference, "Search Result Reference"},
      {ApplicationExtendedRequest, "Extended Request"},
      {ApplicationExtendedResponse, "Extended Response"},
  };
  return table;
}

std::optional<Error> addControlDescriptions(Packet& packet) {
  packet.description = "Controls";
  for (Packet& control : packet.children) {
    control.description = "Control";
    auto& kids = control.children;
    Packet* value = nullptr;
    // A control is a type, an optional criticality and an optional value. With two children only
    // the tag tells which one is present: a BOOLEAN is the criticality, anything else the value.
    // With three, position decides. The empty case must return, because kids[0] is read after the
    // switch.
    switch (kids.size()) {
      case 0:
        return PlainError("at least one child is required for control type");
      case 1:
        break;
      case 2:
        if (kids[1].Is(ber::Class::Universal, ber::TagBoolean)) {
          kids[1].description = "Criticality";
        } else {
          kids[1].description = "Control Value";
          value = &kids[1];
        }
        break;
      case 3:
        kids[1].description = "Criticality";
        kids[2].description = "Control Value";
        value = &kids[2];
        break;
      default:
        return PlainError("more than 3 children for control packet found");
    }
    const std::string& type = kids[0].Text();
    kids[0].description = "Control Type (" + ControlTypeName(type) + ")";
    // A control without a value is complete at this point, whatever its type, so a paging control
    // that has only its OID is no error here.
    if (!value) continue;
    std::optional<Error> err;
    // Values of other control types keep their raw content and the plain "Control Value" label.
    if (type == ControlTypePaging) err = PagingDescriptions(*value);
    if (type == ControlTypeBeheraPasswordPolicy) err = PasswordPolicyDescriptions(*value);
    if (err) return err;
  }
  return std::nullopt;
}

std::optional<Error> addRequestDescriptions(Packet& packet) {
  // Replaces the "LDAP Response" label when the call comes from addLDAPDescriptions. Of the
  // operation only the name is set; its own fields get no descriptions.
  packet.description = "LDAP Request";
  if (packet.children.size() < 2) return ShapeError();
  packet.children[0].description = "Message ID";
  packet.children[1].description = ApplicationName(packet.children[1].tag);
  if (packet.children.size() > 2) return addControlDescriptions(packet.children[2]);
  return std::nullopt;
}

std::optional<Error> addDefaultLDAPResponseDescriptions(Packet& packet) {
  if (packet.children.size() < 2) return ShapeError();
  Packet& result = packet.children[1];
  // Result code, matched DN and error message are mandatory and are indexed below; a fourth child
  // is labelled as the referral.
  if (result.children.size() < 3) return ShapeError();
  int64_t code = 0;
  ber::Packet& codeElement = result.children[0];
  // A code element that already holds an integer is accepted as it is; otherwise its octets must
  // parse as one.
  if (!std::holds_alternative<int64_t>(codeElement.value) && !ber::ParseInteger(codeElement.data, code)) {
    return ShapeError();
  }
  const auto& codes = LDAPResultCodeMap();
  auto it = codes.find(static_cast<uint16_t>(codeElement.Int()));
  // A code missing from the table is not an error and gives "Result Code ()".
  codeElement.description = "Result Code (" + (it == codes.end() ? std::string() : it->second) + ")";
  result.children[1].description = "Matched DN (" + result.children[1].Text() + ")";
  result.children[2].description = "Error Message";
  if (result.children.size() > 3) result.children[3].description = "Referral";
  if (packet.children.size() > 2) return addControlDescriptions(packet.children[2]);
  return std::nullopt;
}

std::optional<Error> addLDAPDescriptions(Packet& packet) {
  packet.description = "LDAP Response";
  if (packet.children.size() < 2) return ShapeError();
  packet.children[0].description = "Message ID";
  Packet& op = packet.children[1];
  op.description = ApplicationName(op.tag);
  // Has to come before the switch, whose default would accept a request without describing its
  // controls.
  if (IsRequestTag(op.tag)) return addRequestDescriptions(packet);
  switch (op.tag) {
    case ApplicationBindResponse:
    case ApplicationSearchResultDone:
      return addDefaultLDAPResponseDescriptions(packet);
    case ApplicationSearchResultEntry: {
      if (op.children.size() < 2) return ShapeError();
      op.children[0].description = "Object Name";
      Packet& attributes = op.children[1];
      attributes.description = "Attributes";
      for (Packet& attribute : attributes.children) {
        attribute.description = "Attribute";
        // Each attribute needs both a name and a set of values, but the set may be empty, in which
        // case the loop below does nothing.
        if (attribute.children.size() < 2) return ShapeError();
        attribute.children[0].description = "Attribute Name";
        attribute.children[1].description = "Attribute Values";
        for (Packet& value : attribute.children[1].children) value.description = "Attribute Value";
      }
      if (packet.children.size() > 2) return addControlDescriptions(packet.children[2]);
      return std::nullopt;
    }
    // Other operations are accepted with just the envelope, message ID and operation name
    // described; their result fields and controls are left as they are.
    default:
      return std::nullopt;
  }
}

}  // namespace quellis::ldapclient
