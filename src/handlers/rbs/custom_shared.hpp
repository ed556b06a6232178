#pragma once
// What the custom-content handlers (owners, custom roles, custom tasks) share: value records for the
// codec, the two directory-error answers and the success record. Only the rbs folder includes this.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/rbs/rbs.hpp"
#include "logger/logger.hpp"

namespace quellis::rbs::custom {

// Attribute values through the tree's value codec: the directory strings, or the codec's refusal.
std::expected<std::vector<std::string>, std::string> Convert(const auth::Session& session,
                                                             std::string_view attribute,
                                                             const nlohmann::json& value);

// The typed-name record {level, interval, entryDN}.
nlohmann::json TypedName(std::string_view dn, uint32_t level = 0, uint32_t interval = 0);
// An ACL record with entry rights ("[Entry Rights]") or attribute rights (any other attribute); the
// rights are one of the numbers this subsystem writes, given as their bits.
nlohmann::json Acl(int64_t rights, std::string_view scope, std::string_view trustee,
                   std::string_view attribute);

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// {"treeName", "ldapServer"} of the session.
logger::Fields SessionFields(const auth::Session& session);
// The error record of a failed step: the error with the session's fields.
void LogFailure(const frame::Caller& c, const ldapclient::Error& error);
// The error record of a refusal: no error, the fields "errorMessage", "treeName" and "ldapServer".
void LogRefusal(const frame::Caller& c, std::string_view message);

// The DN of a task id's task in a collection: "cn=" + task name + ",cn=" + module id + "," + the
// collection, each name escaped once.
std::string TaskDN(std::string_view taskId, std::string_view collectionDN);

}  // namespace quellis::rbs::custom
