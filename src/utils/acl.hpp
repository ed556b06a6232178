#pragma once
// ACL values: the directory's "#"-separated text form of one access-control entry
// ("<rights>#<scope>#<trustee>#<attribute>") and its JSON form `ACLType`.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "json/writer.hpp"

namespace quellis::utils {

// Rights of an ACL value whose attribute is "[Entry Rights]". JSON members in declaration order.
struct EntryPrivilege {
  bool Browse = false;      // "browse", 1
  bool Create = false;      // "create", 2
  bool Delete = false;      // "delete", 4
  bool Rename = false;      // "rename", 8
  bool Supervisor = false;  // "supervisor", 16
  bool InheritACL = false;  // "inheritACL", 64
  bool Dynamic = false;     // "dynamic", 1 << 29
  bool Nested = false;      // "nested", 1 << 31
  bool EntryRBS = false;    // "entryRBS", 1 << 30
};

// Rights of an ACL value for any other attribute. Note that supervisor is 32 here, 16 on the entry.
struct Privilege {
  bool Compare = false;     // "compare", 1
  bool Read = false;        // "read", 2
  bool Write = false;       // "write", 4
  bool Self = false;        // "self", 8
  bool Supervisor = false;  // "supervisor", 32
  bool InheritACL = false;  // "inheritACL", 64
  bool Dynamic = false;     // "dynamic", 1 << 29
  bool Nested = false;      // "nested", 1 << 31
  bool AttrRBS = false;     // "attrRBS", 1 << 30
};

// The attribute name that makes an ACL value's rights entry rights.
inline constexpr std::string_view EntryRightsAttribute = "[Entry Rights]";

// JSON form of an ACL value: {"privileges", "scope", "trusteeDN", "attribute"}; privileges null when
// none were read.
struct ACLType {
  std::variant<std::monostate, EntryPrivilege, Privilege> Privileges;
  std::string Scope;
  std::string TrusteeDN;  // a link, or a special trustee such as "[Public]"
  std::string Attribute;
};

// Rights number <-> records.
EntryPrivilege EntryPrivilegeFromRights(int64_t rights);
Privilege PrivilegeFromRights(int64_t rights);
int64_t RightsOf(const EntryPrivilege& p);
int64_t RightsOf(const Privilege& p);

// Whether `trustee` is one of the special trustees ("[Self]", "[Creator]", "[Public]",
// "[Inheritance Mask]", "[Root]", "[This]", "[Root Template]").
bool IsSpecialTrustee(std::string_view trustee);

// The `ACLType` of an ACL value. Fewer than four "#"-separated fields give an empty record; fields
// after the fourth are not used. A rights field that is not a decimal number counts as 0. A trustee
// that is not special becomes the link of its REST path, with `linkPrefix` (LinkPrefix of the tree)
// in front when that is not empty: cn=admin,o=org with /Quellis/v1/t1 gives
// /Quellis%2Fv1%2Ft1%2Fo=org%2Fcn=admin, without prefix /o=org%2Fcn=admin.
ACLType ParseACL(std::string_view aclValue, std::string_view linkPrefix);

// The ACL value of the four members of an `ACLType`. `privileges` is the JSON value as received (null
// when absent): an object whose members are matched by name without regard to case, read as an
// `EntryPrivilege` when `attribute` is "[Entry Rights]", else as a `Privilege`; anything that does
// not read that way (not an object, a member that is not a boolean) gives rights 0. A trustee that is
// not special may be a link or a REST path: it is percent-decoded, `linkPrefix` is cut off its front
// when there, and the rest becomes a comma-form DN.
std::string FormACL(const nlohmann::json& privileges, std::string_view scope, std::string_view trustee,
                    std::string_view attribute, std::string_view linkPrefix);

// Writers of the JSON records (declared member order).
void WriteJson(json::Writer& w, const EntryPrivilege& p);
void WriteJson(json::Writer& w, const Privilege& p);
void WriteJson(json::Writer& w, const ACLType& acl);

}  // namespace quellis::utils
