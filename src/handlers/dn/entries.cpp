#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "config/settings.hpp"
#include "handlers/dn/dn.hpp"
#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"
#include "ldapclient/search.hpp"
#include "ldapclient/update.hpp"
#include "logger/logger.hpp"
#include "models/codec.hpp"
#include "models/ldap_defaults.hpp"
#include "models/rdn_patch.hpp"
#include "utils/dn.hpp"
#include "utils/ldap_error.hpp"

namespace quellis::dn {

namespace {

constexpr std::string_view kContainerNotFound = "Container not found";
constexpr std::string_view kOperationNotValid = "operation is not valid";
constexpr std::string_view kPopulateDefault = "populateDefault";

logger::Fields SessionFields(const frame::Caller& c) {
  return {{"treeName", c.session.TreeName}, {"ldapServer", c.session.LDAPServer}};
}

// The entry the URL addresses: the route's "DN" variable (already percent-decoded by the router).
std::string TargetDN(const frame::Caller& c) { return utils::RestToTarnRdn(c.request.RouteVar("DN")); }

// Whether `dn` may be created below the entry `container` the URL names: its own container must be
// that entry, byte for byte, so a POST creates direct children only.
bool IsChildOf(const std::string& dn, const std::string& container) {
  return ExtractContainerDN(dn) == container && dn.ends_with(container) && container.size() < dn.size();
}

// The one access-control value a new group gets: read rights of "[Root]" on "Member".
nlohmann::json GroupACLTemplate() {
  const nlohmann::json privileges = {{"compare", false}, {"read", true},        {"write", false},
                                     {"self", false},    {"supervisor", false}, {"inheritACL", false},
                                     {"dynamic", false}, {"nested", false},     {"attrRBS", false}};
  return nlohmann::json::array(
      {{{"privileges", privileges}, {"scope", "entry"}, {"trusteeDN", "[Root]"}, {"attribute", "Member"}}});
}

std::vector<std::string> Texts(std::span<const std::string_view> texts) {
  return {texts.begin(), texts.end()};
}

void AppendSettings(ldapclient::AddRequest& add,
                    std::span<const std::pair<std::string_view, std::string_view>> settings) {
  for (const auto& [name, value] : settings) add.Attribute(std::string(name), {std::string(value)});
}

bool HasValue(const std::vector<std::string>& values, std::string_view value) {
  for (const auto& v : values) {
    if (v == value) return true;
  }
  return false;
}

// The attributes the server expects beside a new entry's object classes: the group's access-control
// template always, the LDAP group and server settings when the client asks for them. The message of
// a value that does not convert, or "".
std::string AppendDefaults(ldapclient::AddRequest& add, const std::vector<std::string>& classes,
                           bool populate, std::string_view treeKey) {
  if (HasValue(classes, "groupOfNames")) {
    auto acl = models::FormComplexAttributes(treeKey, "ACL", GroupACLTemplate());
    // Sending "ACL" without a value would only earn the server's refusal; say why instead.
    if (!acl) return acl.error();
    add.Attribute("ACL", std::move(*acl));
  }
  if (!populate) return "";
  if (HasValue(classes, "ldapGroup")) {
    add.Attribute("ldapClassList", Texts(models::ldapClassListArray()));
    add.Attribute("ldapAttributeList", Texts(models::ldapAttributeListArray()));
    AppendSettings(add, models::LdapGroupSettings());
  }
  if (HasValue(classes, "ldapServer")) AppendSettings(add, models::LdapServerSettings());
  return "";
}

}  // namespace

std::string ExtractContainerDN(std::string_view dn) {
  std::string container;
  bool first = true;
  size_t start = 0;
  auto piece = [&](size_t end) {
    const std::string_view rdn = dn.substr(start, end - start);
    if (first) {
      first = false;
    } else if (!rdn.empty()) {
      if (!container.empty()) container.push_back(',');
      container.append(rdn);
    }
    start = end + 1;
  };
  for (size_t i = 0; i < dn.size(); ++i) {
    if (dn[i] == '\\') {
      ++i;  // the escaped character belongs to the RDN, a comma included
    } else if (dn[i] == ',') {
      piece(i);
    }
  }
  piece(dn.size());
  return container;
}

void getRdn(frame::Caller& c) {
  const std::string_view path = c.request.RouteVar("DN");
  if (path.empty()) return ListRdn(c, "/");
  if (path.ends_with('/')) return ListRdn(c, path.substr(0, path.size() - 1));
  // One entry is read: a server that sends more is not read further.
  const auto request = ldapclient::NewSearchRequest(utils::RestToTarnRdn(path), ldapclient::ScopeBaseObject,
                                                    ldapclient::DerefAlways, ldapclient::SearchBound::UpTo(1),
                                                    0, false, "(objectclass=*)", {"*", "+"}, c.controls);
  auto [result, err] = c.ldap.Search(c.Conn(), request, "getRdn");
  if (err) return frame::AnswerError(c, *err);
  std::map<std::string, std::vector<std::string>> attributes;
  for (auto& entry : result.Entries) {
    for (auto& attribute : entry.Attributes) attributes[attribute.Name] = std::move(attribute.Values);
  }
  std::string body;
  json::Writer w(body);
  models::WriteJson(w, models::GetRdnJson(c.session.CacheKey(), attributes));
  frame::AnswerJson(c.response, 200, std::move(body));
}

void ListRdn(frame::Caller& c, std::string_view dnPath) {
  const auto request = ldapclient::NewSearchRequest(
      utils::RestToTarnRdn(dnPath), ldapclient::ScopeSingleLevel, ldapclient::DerefAlways,
      ldapclient::SearchBound::Collected(), 0, false, "(objectClass=*)", {"dn"}, c.controls);
  auto [result, err] = c.ldap.Search(c.Conn(), request, "getRdn");
  if (err) return frame::AnswerError(c, *err);
  std::string body;
  json::Writer w(body);
  w.BeginArray();
  for (const auto& entry : result.Entries) w.String(utils::EntryLink(c.session.TreeName, entry.DN));
  w.EndArray();
  frame::AnswerJson(c.response, 200, std::move(body));
}

void addRdn(frame::Caller& c) {
  std::string link;
  nlohmann::json attributes;
  auto decoded = frame::DecodeBody(
      c.request,
      {{"dn", &link},
       frame::Field("attributes",
                    [&](const nlohmann::json& v, frame::Keys) -> std::expected<void, json::DecodeError> {
                      if (!v.is_object()) return std::unexpected(frame::WrongKind("attributes", "object"));
                      attributes = v;
                      return {};
                    })});
  if (!decoded) return frame::AnswerEmpty(c.response, 400);

  const std::string dn = utils::LinkToDN(link, utils::LinkPrefix(c.session.TreeName));
  if (!IsChildOf(dn, TargetDN(c))) return frame::AnswerString(c.response, 400, kContainerNotFound);

  // Server defaults only on an explicit JSON true: the string "true" is no request for them.
  const auto populate = attributes.find(std::string(kPopulateDefault));
  const bool populateDefaults =
      populate != attributes.end() && populate->is_boolean() && populate->get<bool>();

  auto add = ldapclient::NewAddRequest(dn, c.controls);
  for (const auto& [name, value] : attributes.items()) {
    if (name == kPopulateDefault) continue;
    auto values = models::FormComplexAttributes(c.session.CacheKey(), name, value);
    if (!values) return frame::AnswerString(c.response, 400, values.error());
    add.Attribute(name, *values);
    if (name != "objectClass") continue;
    if (auto refused = AppendDefaults(add, *values, populateDefaults, c.session.CacheKey());
        !refused.empty()) {
      return frame::AnswerString(c.response, 400, refused);
    }
  }

  if (auto added = c.ldap.Add(c.Conn(), add, "addRDN"); !added) return frame::AnswerError(c, added.error());

  utils::SchemaError success;
  success.Message = "Creation Success";
  frame::AnswerJson(c.response, 201, utils::SchemaErrorAnswer(success));
  std::string record;
  json::Writer w(record);
  utils::WriteJson(w, success);
  logger::Fields fields = SessionFields(c);
  fields.push_back({"successMessage", logger::RawJson{std::move(record)}});
  logger::LogEventError("", fields);
}

void updateRdn(frame::Caller& c) {
  auto body = c.request.Body();
  if (!body) return frame::AnswerEmpty(c.response, 400);
  // A body that is no list of change records is refused where it first shows, before it is built.
  auto parsed =
      json::Parse(*body, json::Expect::AnyValue, json::Buffers::Plain, &models::RdnPatchListShape());
  if (!parsed) return frame::AnswerEmpty(c.response, 400);
  auto patches = models::DecodeRdnPatchRequests(*parsed);
  if (!patches) return frame::AnswerEmpty(c.response, 400);

  auto modify = ldapclient::NewModifyRequest(TargetDN(c), c.controls);
  for (auto& patch : *patches) {
    std::vector<std::string> values;
    if (!patch.Value.is_null()) {
      auto converted = models::FormComplexAttributes(c.session.CacheKey(), patch.Path, patch.Value);
      if (!converted) return frame::AnswerString(c.response, 400, converted.error());
      values = std::move(*converted);
    }
    if (patch.Op == "add") {
      modify.Add(patch.Path, std::move(values));
    } else if (patch.Op == "delete") {
      modify.Delete(patch.Path, std::move(values));
    } else if (patch.Op == "replace") {
      modify.Replace(patch.Path, std::move(values));
    } else {
      logger::Fields fields = SessionFields(c);
      fields.push_back({"errorMessage", std::string(kOperationNotValid)});
      logger::LogEventError("", fields);
      return frame::AnswerString(c.response, 400, kOperationNotValid);
    }
  }

  if (auto modified = c.ldap.Modify(c.Conn(), modify, "updateRdn"); !modified) {
    // A modify's failure is answered from the result-code table alone: a dead connection is a 500
    // here, not the "Invalid Session" of the other entry operations. A broken socket is the network
    // error it stands for.
    const ldapclient::Error& e = modified.error();
    const ldapclient::Error err = e.IsLDAPError() ? e : ldapclient::NewError(ldapclient::ErrorNetwork, e.Err);
    frame::AnswerFromTable(c.response, err);
    logger::LogEventError(err.Text(), SessionFields(c));
    return;
  }
  frame::AnswerEmpty(c.response, 204);
}

void deleteRdn(frame::Caller& c) {
  const auto request = ldapclient::NewDelRequest(TargetDN(c), c.controls);
  if (auto deleted = c.ldap.Delete(c.Conn(), request, "deleteRdn"); !deleted) {
    return frame::AnswerError(c, deleted.error());
  }
  frame::AnswerEmpty(c.response, 204);
}

}  // namespace quellis::dn
