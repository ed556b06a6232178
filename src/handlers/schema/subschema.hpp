#pragma once
// What the schema handlers share (this folder only): the searches of "cn=schema", the pick of one
// description, and the answers and records of the resources.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/frame/frame.hpp"
#include "ldapclient/search.hpp"
#include "utils/ldap_error.hpp"

namespace quellis::schema::detail {

inline constexpr std::string_view kSubschemaDN = "cn=schema";

// A base search of "cn=schema" (aliases always dereferenced, no limits) with the caller's controls.
ldapclient::SearchRequest SubschemaSearch(const frame::Caller& c, std::string filter,
                                          std::vector<std::string> attributes);

// The equality filter "(<attribute>=<value>)" with the value escaped as an assertion value.
std::string EqualityFilter(std::string_view attribute, std::string_view value);

using ldapclient::AllValues;

// The first value of the attribute `type` (any letter case) that `matches`; none when no value does.
// Only values of that attribute are looked at: a server may return the subschema entry with other
// attributes, whose values describe nothing.
std::optional<std::string> PickValue(const ldapclient::SearchResult& result, std::string_view type,
                                     const std::function<bool(const std::string&)>& matches);

// The link prefix of the caller's tree.
std::string Prefix(const frame::Caller& c);

// The `SchemaError` {"code": code, "message": message}.
utils::SchemaError Status(uint16_t code, std::string_view message);

// An error-level record with an empty message, `key` holding `body`, and the session's "treeName" and
// "ldapServer".
void LogAnswer(const frame::Caller& c, std::string_view key, const utils::SchemaError& body);

// Answers `body` with `status`, and logs it under "errorMessage" when `log` is set.
void AnswerStatus(frame::Caller& c, int status, const utils::SchemaError& body, bool log);

// The JSON list of items already written as JSON ("[a,b]").
std::string JsonList(const std::vector<std::string>& items);

}  // namespace quellis::schema::detail
