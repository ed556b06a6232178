#pragma once
// Default attributes the service writes into a new LDAP group or LDAP server object of the directory
// server when a client asks for them: the class and attribute maps and the settings, in the order the
// server's tools write them.
#include <span>
#include <string_view>
#include <utility>

namespace quellis::models {

// "SkarnName=<native name>$LDAPNames=<name>[\24<name>...]": 27 class rows, 105 attribute rows.
std::span<const std::string_view> ldapClassListArray();
std::span<const std::string_view> ldapAttributeListArray();

// Attribute -> its one value, in writing order ("ldapClassList" and "ldapAttributeList" come first for
// a group and are not in this list).
std::span<const std::pair<std::string_view, std::string_view>> LdapGroupSettings();   // 5 rows
std::span<const std::pair<std::string_view, std::string_view>> LdapServerSettings();  // 29 rows

}  // namespace quellis::models
