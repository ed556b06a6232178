#pragma once
// JSON forms of the directory request records for log records: each record with its fields under
// their own names, in declaration order. Controls appear as {"ControlType", "Description"}; a list
// that was not given is null.
#include <string>

#include "ldapclient/passwd.hpp"
#include "ldapclient/search.hpp"
#include "ldapclient/update.hpp"

namespace quellis::ldap {

std::string SearchRequestJson(const ldapclient::SearchRequest& r);
std::string AddRequestJson(const ldapclient::AddRequest& r);
std::string ModifyRequestJson(const ldapclient::ModifyRequest& r);
std::string DelRequestJson(const ldapclient::DelRequest& r);
std::string CompareRequestJson(const ldapclient::CompareRequest& r);
std::string ModifyDNRequestJson(const ldapclient::ModifyDNRequest& r);
// Writes the passwords exactly as given: pass only masked copies.
std::string PasswordModifyRequestJson(const ldapclient::PasswordModifyRequest& r);

}  // namespace quellis::ldap
