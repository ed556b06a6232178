#pragma once
// JSON form of an effective-privileges answer: an array of {"attribute", "privileges"}, where the
// privileges of "[Entry Rights]" are {"browse","create","delete","rename","supervisor","inheritACL",
// "entryRBS"} and those of an attribute {"compare","read","write","self","supervisor","inheritACL",
// "attrRBS"}, in that order.
#include <string>
#include <vector>

#include "json/writer.hpp"
#include "ldapclient/privileges.hpp"

namespace quellis::ldap {

void WriteJson(json::Writer& w, const std::vector<ldapclient::EffectivePrivilegesItem>& items);
// The array as an answer body (with its line feed).
std::string EffectivePrivilegesAnswer(const std::vector<ldapclient::EffectivePrivilegesItem>& items);

}  // namespace quellis::ldap
