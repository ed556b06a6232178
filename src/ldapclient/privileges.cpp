/*
 * Builds and performs two extended operations, one reading a trustee's effective rights and one
 * triggering a server process. Each call turns its request record into a packet, hands it to
 * PerformExtended with the optional controls, and passes any error straight back. For the rights,
 * the first tagged value of the reply then goes to DecodeEffectivePrivileges, which reads fixed
 * offsets and pairs each rights octet with the requested name at the same position. The names must
 * therefore reach the decoder in the order they were sent.
 */
#include "ldapclient/privileges.hpp"

#include <utility>

#include "ldapclient/extended.hpp"

namespace quellis::ldapclient {

namespace {

Error Unexpected() { return NewError(ErrorUnexpectedResponse, "Unexpected Response"); }

// Where the answer keeps what is read of it.
constexpr size_t kCountOffset = 14;
// Octets 15 to 20, between the count and the first entry, are skipped unread.
constexpr size_t kFirstEntryOffset = 21;
// With the rights in the last octet of an entry, name 0 is read at 21 + 8 = 29 and name 1 at 38.
constexpr size_t kEntrySize = 9;
// Only the last octet of each nine-octet rights entry is read.
constexpr size_t kRightsOctet = kEntrySize - 1;

}  // namespace

GetEffectivePrivilegesRequest NewGetEffetctivePrivilegesRequest(std::string trusteeDN, std::string dn,
                                                                std::vector<std::string> attrNames,
                                                                std::optional<ControlList> controls) {
  return GetEffectivePrivilegesRequest{std::move(trusteeDN), std::move(dn), std::move(attrNames),
                                       std::move(controls)};
}

// Bits without a flag here are ignored: 32 sets nothing, while 0x1F sets the first five flags.
EntryPrivilege EntryPrivilegeOf(uint32_t rights) {
  EntryPrivilege p;
  p.Browse = (rights & LDAP_DS_ENTRY_BROWSE) != 0;
  p.Create = (rights & LDAP_DS_ENTRY_ADD) != 0;
  p.Delete = (rights & LDAP_DS_ENTRY_DELETE) != 0;
  p.Rename = (rights & LDAP_DS_ENTRY_RENAME) != 0;
  p.Supervisor = (rights & LDAP_DS_ENTRY_SUPERVISOR) != 0;
  p.InheritACL = (rights & LDAP_DS_ENTRY_INHERIT_CTL) != 0;
  p.EntryRBS = (rights & LDAP_DS_ENTRY_RBS) != 0;
  return p;
}

// Supervisor is bit 32 here but 16 for an entry, so the two mappings can't be swapped: 0x23 gives
// Compare, Read and Supervisor.
Privilege PrivilegeOf(uint32_t rights) {
  Privilege p;
  p.Compare = (rights & LDAP_DS_ATTR_COMPARE) != 0;
  p.Read = (rights & LDAP_DS_ATTR_READ) != 0;
  p.Write = (rights & LDAP_DS_ATTR_WRITE) != 0;
  p.Self = (rights & LDAP_DS_ATTR_SELF) != 0;
  p.Supervisor = (rights & LDAP_DS_ATTR_SUPERVISOR) != 0;
  p.InheritACL = (rights & LDAP_DS_ATTR_INHERIT_CTL) != 0;
  p.AttrRBS = (rights & LDAP_DS_ATTR_RBS) != 0;
  return p;
}

ber::Packet EffectivePrivilegesRequestPacket(const GetEffectivePrivilegesRequest& request) {
  std::vector<ber::Packet> fields;
  fields.push_back(TextField(request.TrusteeDN));
  fields.push_back(TextField(request.DN));
  // Without names the sequence is left out altogether instead of being sent empty.
  if (!request.AttrNames.empty()) {
    ber::Packet names = ber::Packet::Sequence("Attribute Names");
    for (const auto& name : request.AttrNames) names.Append(TextField(name));
    fields.push_back(std::move(names));
  }
  return NewExtendedRequest(GetEffectivePrivilegesOID, std::move(fields));
}

std::expected<std::vector<EffectivePrivilegesItem>, Error> DecodeEffectivePrivileges(
    std::string_view value, const std::vector<std::string>& attrNames) {
  if (value.size() <= kCountOffset) return std::unexpected(Unexpected());
  // The cast to uint8_t matters where char is signed: a count of 200 would otherwise turn negative
  // and become a huge size_t.
  const size_t n = static_cast<uint8_t>(value[kCountOffset]);
  // Both tests protect the indexing in the loop: two entries need 21 + 18 = 39 octets and at least
  // two names. An n below the number of names is accepted, and the names after the first n get no
  // record.
  if (value.size() < kFirstEntryOffset + kEntrySize * n || n > attrNames.size()) {
    return std::unexpected(Unexpected());
  }
  std::vector<EffectivePrivilegesItem> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const auto rights = static_cast<uint8_t>(value[kFirstEntryOffset + kEntrySize * i + kRightsOctet]);
    const std::string& name = attrNames[i];
    if (name == EntryRightsName) {
      out.emplace_back(GetEffectivePrivilegesEntryResponse{name, EntryPrivilegeOf(rights)});
    } else {
      out.emplace_back(GetEffectivePrivilegesResponse{name, PrivilegeOf(rights)});
    }
  }
  return out;
}

std::expected<std::vector<EffectivePrivilegesItem>, Error> GetEffectivePrivileges(
    Conn& conn, const GetEffectivePrivilegesRequest& request) {
  auto message = PerformExtended(conn, EffectivePrivilegesRequestPacket(request),
                                 request.Controls ? &*request.Controls : nullptr);
  if (!message) return std::unexpected(std::move(message.error()));
  // The first element of the reply tagged 11 is the response value.
  auto values = TaggedValues(*message);
  // Guards front(), which is undefined on an empty list.
  if (values.empty()) return std::unexpected(Unexpected());
  return DecodeEffectivePrivileges(values.front(), request.AttrNames);
}

TriggerQuandleRequest NewTriggerQuandleRequest(std::string serverdn, std::optional<ControlList> Controls) {
  return TriggerQuandleRequest{std::move(serverdn), std::move(Controls)};
}

ber::Packet TriggerQuandleRequestPacket(const TriggerQuandleRequest& request) {
  std::vector<ber::Packet> fields;
  if (!request.ServerDN.empty()) fields.push_back(TextField(request.ServerDN));
  return NewExtendedRequest(TriggerQuandleOID, std::move(fields));
}

// A reply without a value is a success here, unlike in GetEffectivePrivileges.
std::expected<void, Error> TriggerQuandle(Conn& conn, const TriggerQuandleRequest& request) {
  auto message = PerformExtended(conn, TriggerQuandleRequestPacket(request),
                                 request.Controls ? &*request.Controls : nullptr);
  if (!message) return std::unexpected(std::move(message.error()));
  return {};
}

}  // namespace quellis::ldapclient
