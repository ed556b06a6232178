#pragma once
// Two of the directory server's own extended operations: the effective rights of a trustee on one
// entry (its entry rights and its rights on named attributes), and the trigger that makes a server run
// its Quandle background process now. Both may run at the same time as any other request on the same
// connection; neither keeps anything on it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ber/ber.hpp"
#include "ldapclient/conn.hpp"
#include "ldapclient/control.hpp"
#include "ldapclient/error.hpp"

namespace quellis::ldapclient {

inline constexpr std::string_view GetEffectivePrivilegesOID = "2.16.840.1.113719.1.27.100.103";
inline constexpr std::string_view TriggerQuandleOID = "2.16.840.1.113719.1.27.100.49";

// The name that asks for the rights on the entry itself (compared exactly, letter case included).
inline constexpr std::string_view EntryRightsName = "[Entry Rights]";

// Rights bits of an entry.
enum : uint32_t {
  LDAP_DS_ENTRY_BROWSE = 1,
  LDAP_DS_ENTRY_ADD = 2,
  LDAP_DS_ENTRY_DELETE = 4,
  LDAP_DS_ENTRY_RENAME = 8,
  LDAP_DS_ENTRY_SUPERVISOR = 16,
  LDAP_DS_ENTRY_INHERIT_CTL = 64,
  LDAP_DS_ENTRY_RBS = 1073741824,
};
// Rights bits of an attribute.
enum : uint32_t {
  LDAP_DS_ATTR_COMPARE = 1,
  LDAP_DS_ATTR_READ = 2,
  LDAP_DS_ATTR_WRITE = 4,
  LDAP_DS_ATTR_SELF = 8,
  LDAP_DS_ATTR_SUPERVISOR = 32,
  LDAP_DS_ATTR_INHERIT_CTL = 64,
  LDAP_DS_ATTR_RBS = 1073741824,
};

struct GetEffectivePrivilegesRequest {
  std::string TrusteeDN;                // whose rights
  std::string DN;                       // on which entry
  std::vector<std::string> AttrNames;   // asked for, in order; EntryRightsName asks for the entry rights
  std::optional<ControlList> Controls;  // attached whenever present, even when empty
};

// Builds the record; checks nothing.
GetEffectivePrivilegesRequest NewGetEffetctivePrivilegesRequest(std::string trusteeDN, std::string dn,
                                                                std::vector<std::string> attrNames,
                                                                std::optional<ControlList> controls);

// Rights on an entry. The answer carries one octet of rights per name, which cannot hold the RBS bit
// (bit 30): EntryRBS is therefore always false.
struct EntryPrivilege {
  bool Browse = false;
  bool Create = false;
  bool Delete = false;
  bool Rename = false;
  bool Supervisor = false;
  bool InheritACL = false;
  bool EntryRBS = false;
};

// Rights on an attribute; AttrRBS is always false for the same reason as EntryRBS.
struct Privilege {
  bool Compare = false;
  bool Read = false;
  bool Write = false;
  bool Self = false;
  bool Supervisor = false;
  bool InheritACL = false;
  bool AttrRBS = false;
};

struct GetEffectivePrivilegesEntryResponse {
  std::string Attribute;  // EntryRightsName
  EntryPrivilege Privileges;
};

struct GetEffectivePrivilegesResponse {
  std::string Attribute;  // the attribute name asked for
  Privilege Privileges;
};

// One record per requested name, in the order of the answer.
using EffectivePrivilegesItem =
    std::variant<GetEffectivePrivilegesEntryResponse, GetEffectivePrivilegesResponse>;

EntryPrivilege EntryPrivilegeOf(uint32_t rights);
Privilege PrivilegeOf(uint32_t rights);

// The ExtendedRequest element: TrusteeDN and DN as OCTET STRINGs, then, when names are asked for, a
// SEQUENCE of one OCTET STRING per name.
ber::Packet EffectivePrivilegesRequestPacket(const GetEffectivePrivilegesRequest& request);

// Decodes a response value V: n at octet 14, the rights of name i at octet 29 + 9i. A value shorter
// than 15 or than 21 + 9n octets, or an n above the number of names asked for, gives `Error` 205
// "Unexpected Response" (never a partial list).
std::expected<std::vector<EffectivePrivilegesItem>, Error> DecodeEffectivePrivileges(
    std::string_view value, const std::vector<std::string>& attrNames);

// Sends the request (with its controls) and decodes the answer. Failures: the exchange's error, a
// reply of another kind (`Error` 205 "Unexpected Response: %d"), the server's result, no response value
// or a value that does not decode (`Error` 205 "Unexpected Response").
std::expected<std::vector<EffectivePrivilegesItem>, Error> GetEffectivePrivileges(
    Conn& conn, const GetEffectivePrivilegesRequest& request);

struct TriggerQuandleRequest {
  std::string ServerDN;                 // left out of the request value when empty
  std::optional<ControlList> Controls;  // attached whenever present, even when empty
};

TriggerQuandleRequest NewTriggerQuandleRequest(std::string serverdn, std::optional<ControlList> Controls);

ber::Packet TriggerQuandleRequestPacket(const TriggerQuandleRequest& request);

// Sends the trigger; success or the error (a response value, if any, is ignored).
std::expected<void, Error> TriggerQuandle(Conn& conn, const TriggerQuandleRequest& request);

}  // namespace quellis::ldapclient
