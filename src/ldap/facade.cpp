/*
 * Writes an info record of a directory request and then performs the request on the given
 * connection. Each logged operation hands LogRequest a function that builds the JSON, usually from
 * a masked copy, and then calls the client with the original request, so masking never reaches the
 * directory. The record comes before the call and therefore tells what was asked, not whether it
 * succeeded. The masking functions share one test for the password attribute, so filters, changes,
 * attributes and compares agree on what is hidden.
 */
#include "ldap/facade.hpp"

#include "ldap/request_json.hpp"
#include "logger/logger.hpp"
#include "text/text.hpp"

namespace quellis::ldap {
namespace {

// The password attribute is known by its identity, not by one spelling: its descriptor in any letter
// case or its OID, with or without options ("userPassword;x-opt", "2.5.4.35;binary"). The directory
// treats all of these as the one attribute, so the log must too.
bool IsUserPassword(std::string_view description) {
  const std::string_view type = description.substr(0, description.find(';'));
  return text::EqualFoldAscii(type, "userPassword") || type == "2.5.4.35";
}

// The request's record is built only when info records are written: most deployments log at error
// level, and writing a search request as JSON costs about as much as the rest of a small handler.
template <class MakeJson>
void LogRequest(std::string_view message, std::string_view field, MakeJson&& makeJson) {
  // The level is tested before makeJson runs, so the masked copies made inside it are saved as
  // well.
  if (!logger::Logs(logger::Level::Info)) return;
  logger::LogEventInfo(message, {{std::string(field), logger::RawJson{makeJson()}}});
}

}  // namespace

// Copies the filter character by character and looks for an item after each "(". In
// "(&(userPassword=abc)(cn=x))" the first "(" is followed by the name "&", which is no password,
// so copying goes on; the second one gives "userPassword", and the result is
// "(&(userPassword=********)(cn=x))".
std::string MaskPasswordInFilter(std::string_view filter) {
  std::string out;
  out.reserve(filter.size());
  size_t i = 0;
  while (i < filter.size()) {
    out.push_back(filter[i]);
    if (filter[i++] != '(') continue;
    // An item: attribute description, then the operator ("=", "~=", ">=", "<=", or ":...:=").
    const size_t nameEnd = filter.find_first_of("=~<>:;()", i);
    // Nothing has been consumed beyond the "(", so an item that is not masked is simply copied by
    // the following rounds.
    if (nameEnd == std::string_view::npos || !IsUserPassword(filter.substr(i, nameEnd - i))) continue;
    // The search starts at the operator's first character, so it passes over "~", ">" or "<" and
    // over a matching rule: in "userPassword:dn:=abc" it stops at the "=" after the second colon.
    const size_t equals = filter.find('=', nameEnd);
    if (equals == std::string_view::npos) continue;
    // Values write ")" as \29, so the item's value ends at the next ")".
    const size_t close = filter.find(')', equals);
    // Without a closing parenthesis the value reaches to the end of the text, so the password in
    // an unfinished filter is masked too.
    const size_t valueEnd = close == std::string_view::npos ? filter.size() : close;
    const std::string_view value = filter.substr(equals + 1, valueEnd - equals - 1);
    // Everything up to and including "=" is kept as written, with options, matching rule and
    // operator.
    out.append(filter.substr(i, equals + 1 - i));
    // Only a lone "*" is a presence test. A substring value such as "ab*cd" contains parts of the
    // password and is replaced as a whole.
    out.append(value == "*" ? value : MaskedPassword);
    // Continues at the ")" itself, which the next round copies, or at the end of the text.
    i = valueEnd;
  }
  return out;
}

namespace {

// The logged copy of a search: its filter masked, the request itself unchanged.
ldapclient::SearchRequest MaskedSearch(const ldapclient::SearchRequest& request) {
  ldapclient::SearchRequest copy = request;
  copy.Filter = MaskPasswordInFilter(request.Filter);
  return copy;
}

}  // namespace

std::optional<ldapclient::ModifyRequest> MaskPasswordInModifyRequest(
    const ldapclient::ModifyRequest* request) {
  if (request == nullptr) return std::nullopt;
  // Filled field by field, so the real password values are never copied into it. A field added to
  // the request type appears in the log only once it is copied here too.
  ldapclient::ModifyRequest copy;
  copy.DN = request->DN;
  copy.Controls = request->Controls;
  for (const auto& change : request->Changes) {
    if (IsUserPassword(change.Modification.Type)) {
      // One mask stands for any number of values, none included, so the record does not tell how
      // many there were.
      copy.Changes.push_back(ldapclient::Change{
          change.Operation,
          ldapclient::PartialAttribute{change.Modification.Type, {std::string(MaskedPassword)}}});
    } else {
      copy.Changes.push_back(change);
    }
  }
  return copy;
}

ldapclient::AddRequest MaskPasswordInAddRequest(const ldapclient::AddRequest& request) {
  ldapclient::AddRequest copy;
  copy.DN = request.DN;
  copy.Controls = request.Controls;
  for (const auto& a : request.Attributes) {
    if (IsUserPassword(a.Type)) {
      copy.Attributes.push_back(ldapclient::Attribute{a.Type, {std::string(MaskedPassword)}});
    } else {
      copy.Attributes.push_back(a);
    }
  }
  return copy;
}

std::expected<void, Error> LDAP::Add(Conn& conn, const ldapclient::AddRequest& request, std::string_view) {
  LogRequest("ldap add request", "AddRequest",
             [&] { return AddRequestJson(MaskPasswordInAddRequest(request)); });
  return conn.Add(request);
}

std::expected<bool, Error> LDAP::Compare(Conn& conn, const ldapclient::CompareRequest& request,
                                         std::string_view) {
  LogRequest("ldap compare request", "CompareRequest", [&] {
    // The masked copy is made only for the password attribute; other compares are written straight
    // from the request.
    if (!IsUserPassword(request.Attribute)) return CompareRequestJson(request);
    ldapclient::CompareRequest masked = request;
    masked.Values = std::string(MaskedPassword);
    return CompareRequestJson(masked);
  });
  return conn.Compare(request);
}

std::expected<void, Error> LDAP::Delete(Conn& conn, const ldapclient::DelRequest& request, std::string_view) {
  LogRequest("ldap delete request", "DelRequest", [&] { return DelRequestJson(request); });
  return conn.Del(request);
}

std::expected<void, Error> LDAP::ModRDN(Conn& conn, const ldapclient::ModifyDNRequest& request,
                                        std::string_view) {
  LogRequest("ldap modify dn request", "ModifyDNRequest", [&] { return ModifyDNRequestJson(request); });
  return conn.ModifyDN(request);
}

std::expected<void, Error> LDAP::Modify(Conn& conn, const ldapclient::ModifyRequest& request,
                                        std::string_view) {
  // Dereferenced without a test, because only a null pointer gives no copy and the address of a
  // reference is not null.
  LogRequest("ldap modify request", "ModifyRequest",
             [&] { return ModifyRequestJson(*MaskPasswordInModifyRequest(&request)); });
  return conn.Modify(request);
}

std::pair<std::optional<ldapclient::PasswordModifyResult>, std::optional<Error>>
LDAP::PasswordModifyExtendedUsingConnection(Conn& conn, const ldapclient::PasswordModifyRequest& request,
                                            std::string_view) {
  LogRequest("ldap password modify extended request", "PasswordModifyExtendedRequest", [&] {
    // Starts empty and takes over only the identity, so the record has no controls. An empty
    // password stays empty, which lets the log show whether one was given.
    ldapclient::PasswordModifyRequest masked;
    masked.UserIdentity = request.UserIdentity;
    if (!request.OldPassword.empty()) masked.OldPassword = std::string(MaskedPassword);
    if (!request.NewPassword.empty()) masked.NewPassword = std::string(MaskedPassword);
    return PasswordModifyRequestJson(masked);
  });
  return conn.PasswordModify(request);
}

std::pair<ldapclient::SearchResult, std::optional<Error>> LDAP::Search(
    Conn& conn, const ldapclient::SearchRequest& request, std::string_view) {
  LogRequest("ldap search request", "SearchRequest",
             [&] { return SearchRequestJson(MaskedSearch(request)); });
  return conn.Search(request);
}

std::pair<ldapclient::SearchResult, std::optional<Error>> LDAP::SearchUsingConnection(
    Conn& conn, const ldapclient::SearchRequest& request, std::string_view) {
  // The field name begins with a small letter here and with a capital in Search; a log query has
  // to look for both.
  LogRequest("ldap search request", "searchRequest",
             [&] { return SearchRequestJson(MaskedSearch(request)); });
  return conn.Search(request);
}

// Builds the streamed form on the virtual SearchUsingConnection. Two entries, one referral and a
// non-empty set of controls make four calls of deliver, in that order.
std::expected<void, Error> LDAPInter::SearchWithCallbackUsingConnection(
    Conn& conn, const ldapclient::SearchRequest& request, std::string_view label,
    const std::function<bool(ldapclient::SearchResult&&)>& deliver) {
  // The error is held back, so that whatever was collected before a failure is still delivered
  // first.
  auto [result, err] = SearchUsingConnection(conn, request, label);
  // The collected form keeps no order between entries and referrals: entries first.
  for (auto& entry : result.Entries) {
    ldapclient::SearchResult one;
    one.Entries.push_back(std::move(entry));
    // A refusal ends the call as a success, without looking at the error of the search.
    if (!deliver(std::move(one))) return {};
  }
  for (auto& uri : result.Referrals) {
    ldapclient::SearchResult one;
    one.Referrals.push_back(std::move(uri));
    if (!deliver(std::move(one))) return {};
  }
  if (err) return std::unexpected(std::move(*err));
  // Controls come last, in a result without entries, and only after a search without error. The
  // answer of deliver is not needed, since nothing follows.
  if (!result.Controls.empty()) {
    ldapclient::SearchResult last;
    last.Controls = std::move(result.Controls);
    deliver(std::move(last));
  }
  return {};
}

std::expected<void, Error> LDAP::SearchWithCallbackUsingConnection(
    Conn& conn, const ldapclient::SearchRequest& request, std::string_view,
    const std::function<bool(ldapclient::SearchResult&&)>& deliver) {
  LogRequest("ldap search request", "searchRequest",
             [&] { return SearchRequestJson(MaskedSearch(request)); });
  // Hands deliver itself to the client, so results are not collected here first.
  return conn.SearchWithCallback(request, deliver);
}

}  // namespace quellis::ldap
