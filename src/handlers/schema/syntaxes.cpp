// Syntax resources: the "ldapSyntaxes" values of cn=schema.
#include <algorithm>
#include <string>

#include "handlers/frame/answer.hpp"
#include "handlers/schema/schema.hpp"
#include "handlers/schema/subschema.hpp"
#include "ldap/connections.hpp"
#include "schemacache/links.hpp"
#include "schemacache/syntax.hpp"
#include "text/text.hpp"

namespace quellis::schema {

namespace {

using namespace detail;

constexpr std::string_view kLdapSyntaxes = "ldapSyntaxes";

// The OID of a syntax description: its second token between single blanks, as the syntax parser
// reads it.
std::string_view OidToken(std::string_view value) {
  const size_t first = value.find(' ');
  if (first == std::string_view::npos) return {};
  const size_t second = value.find(' ', first + 1);
  return value.substr(first + 1,
                      second == std::string_view::npos ? std::string_view::npos : second - first - 1);
}

ldapclient::SearchRequest ListingSearch(const frame::Caller& c) {
  return SubschemaSearch(c, "(objectclass=*)", {std::string(kLdapSyntaxes)});
}

}  // namespace

void GetAllSyntaxes(frame::Caller& c) {
  auto [result, err] = c.ldap.Search(c.Conn(), ListingSearch(c), "GetAllSyntaxes");
  if (err) return frame::AnswerError(c, *err);
  const std::string prefix = Prefix(c);
  std::vector<std::string> items;
  schemacache::UnreadableSyntaxTally tally("GetAllSyntaxes");
  for (const auto& value : AllValues(result)) {
    // A value without a readable description is left out (the parser has logged why).
    if (auto syntax = schemacache::ParseSyntaxToJson(value, prefix)) {
      items.push_back(schemacache::SchemaSyntaxToJson(*syntax));
    }
  }
  frame::AnswerJson(c.response, 200, items.empty() ? "null" : JsonList(items));
}

void GetSyntax(frame::Caller& c) {
  const std::string id(c.request.RouteVar("id"));
  const bool digits =
      !id.empty() && std::all_of(id.begin(), id.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  std::optional<std::string> value;
  if (digits) {
    const auto key = text::ParseWholeNumber<int64_t>(id);
    if (key) {
      // Key 0 holds the OIDs whose id does not read: it names no syntax.
      const auto oid = *key != 0 ? ldap::OidMap().Lookup(c.session.CacheKey(), *key) : std::nullopt;
      if (oid) {
        auto [result, err] =
            c.ldap.Search(c.Conn(), SubschemaSearch(c, EqualityFilter(kLdapSyntaxes, *oid), {}), "GetSyntax");
        if (err) return frame::AnswerError(c, *err);
        value = PickValue(result, kLdapSyntaxes,
                          [&](const std::string& v) { return text::EqualFoldAscii(OidToken(v), *oid); });
      }
    } else {
      // An id beyond the 64-bit keys of the OID cache: found by its text among the tree's syntaxes, so
      // every id the listing shows reads back.
      auto [result, err] = c.ldap.Search(c.Conn(), ListingSearch(c), "GetSyntax");
      if (err) return frame::AnswerError(c, *err);
      value = PickValue(result, kLdapSyntaxes,
                        [&](const std::string& v) { return schemacache::SyntaxIdOf(OidToken(v)) == id; });
    }
  }
  std::optional<schemacache::SchemaSyntax> syntax;
  if (value) syntax = schemacache::ParseSyntaxToJson(*value, Prefix(c));
  if (!syntax) return AnswerStatus(c, 404, Status(32, "No Such Object"), true);
  frame::AnswerJson(c.response, 200, schemacache::SchemaSyntaxToJson(*syntax));
}

}  // namespace quellis::schema
