// The CA object's configuration (a rights level and a Suite B mode, read and written as attributes of
// the object) and the CRL listing, which hands the tree's CRL configuration objects to the server's
// "getCRLs" verb.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "handlers/ldap_extensions/pki_admin.hpp"
#include "handlers/ldap_extensions/pki_frame.hpp"
#include "json/writer.hpp"
#include "ldapclient/search.hpp"
#include "ldapclient/update.hpp"
#include "logger/logger.hpp"
#include "models/entry.hpp"
#include "utils/ldap_error.hpp"

namespace quellis::ldap_extensions {

namespace {

using ldap::LDAPInter;

// Rights bits of the CA object's rights level.
constexpr int64_t CA_RIGHTS_READ_CORVEL = 1;
constexpr int64_t CA_RIGHTS_WRITE_ALL = 2;
constexpr int64_t CA_RIGHTS_SELF_PROVISION_SERVER = 4;
constexpr int64_t CA_RIGHTS_SELF_PROVISION_USER = 8;
constexpr int64_t CA_RIGHTS_ISSUE_CRL_ALL = 16;
constexpr int64_t CA_CHANGE_HEALTH_CHECK_FORCE = 32;

constexpr std::string_view kRightsLevel = "skarnpkiSecurityRightsLevel";
constexpr std::string_view kSuiteBMode = "skarnPKISuiteBMode";
constexpr std::string_view kCAFilter = "(objectclass=skarnPKICertificateAuthority)";

struct CAConfiguration {
  bool requireReadRights = false;
  bool requireWriteRights = false;
  bool enableServerSelfProvisioning = false;
  bool enableUserSelfProvisioning = false;
  bool forceHealthCheck = false;
  bool allowUserToIssueEmergencyCRL = false;
  bool enableSuiteBMode = false;
  bool isEnabled = false;
};

std::string Answer(const CAConfiguration& r) {
  std::string out;
  json::Writer w(out);
  w.BeginObject()
      .BoolField("requireReadRights", r.requireReadRights)
      .BoolField("requireWriteRights", r.requireWriteRights)
      .BoolField("enableServerSelfProvisioning", r.enableServerSelfProvisioning)
      .BoolField("enableUserSelfProvisioning", r.enableUserSelfProvisioning)
      .BoolField("forceHealthCheck", r.forceHealthCheck)
      .BoolField("allowUserToIssueEmergencyCRL", r.allowUserToIssueEmergencyCRL)
      .BoolField("enableSuiteBMode", r.enableSuiteBMode)
      .BoolField("isEnabled", r.isEnabled)
      .EndObject()
      .Finish();
  return out;
}

struct UpdateCAConfigurationRequest {
  bool requireReadRights = false;
  bool requireWriteRights = false;
  bool enableServerSelfProvisioning = false;
  bool forceHealthCheck = false;
  bool enableUserSelfProvisioning = false;
  bool allowUserToIssueEmergencyCRL = false;
  bool enableSuiteBMode = false;
};

// The rights level as a decimal numeral and the Suite B mode as "1" or "0".
std::pair<std::string, std::string> ParseUpdateCAConfigRequest(const UpdateCAConfigurationRequest& r) {
  int64_t level = 0;
  if (r.requireReadRights) level += CA_RIGHTS_READ_CORVEL;
  if (r.requireWriteRights) level += CA_RIGHTS_WRITE_ALL;
  if (r.enableServerSelfProvisioning) level += CA_RIGHTS_SELF_PROVISION_SERVER;
  if (r.enableUserSelfProvisioning) level += CA_RIGHTS_SELF_PROVISION_USER;
  if (r.allowUserToIssueEmergencyCRL) level += CA_RIGHTS_ISSUE_CRL_ALL;
  if (r.forceHealthCheck) level += CA_CHANGE_HEALTH_CHECK_FORCE;
  return {std::to_string(level), r.enableSuiteBMode ? "1" : "0"};
}

// An attribute's value as the codec wrote it, when it is one whole number. A list, a text or a
// fraction (a schema that does not hold the attribute as a single-valued integer) counts as absent.
std::optional<int64_t> WholeNumber(const models::ObjectType& item, std::string_view name) {
  auto it = item.attributes.find(std::string(name));
  if (it == item.attributes.end()) return std::nullopt;
  const auto v = nlohmann::json::parse(it->second, nullptr, false);
  if (v.is_number_unsigned()) {
    const uint64_t n = v.get<uint64_t>();
    if (n > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

logger::Fields SessionFields(const frame::Caller& c) {
  return {{"treeName", c.session.TreeName}, {"ldapServer", c.session.LDAPServer}};
}

// The searches of the two reading resources: the whole tree, never dereferencing aliases.
std::optional<ldapclient::SearchResult> SearchTree(frame::Caller& c, std::string filter,
                                                   std::vector<std::string> attributes) {
  const auto request = ldapclient::NewSearchRequest(
      "", ldapclient::ScopeWholeSubtree, ldapclient::NeverDerefAliases, ldapclient::SearchBound::Collected(),
      0, false, std::move(filter), std::move(attributes), c.controls);
  auto [result, err] = c.ldap.SearchUsingConnection(c.Conn(), request, "Search");
  // A failure without a result code (a response control that does not decode) leaves the entries
  // received usable.
  if (err && utils::ParseErrorToJson(err).Code != 0) {
    frame::AnswerError(c, *err);
    return std::nullopt;
  }
  return std::move(result);
}

// The values of "cn" taken from the entry's first RDN: the pieces after the first "=" split.
std::string CnFromDN(std::string_view dn) {
  const std::string_view rdn = dn.substr(0, dn.find(','));
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  size_t pos = rdn.find('=');
  while (pos != std::string_view::npos) {
    const size_t next = rdn.find('=', pos + 1);
    w.String(rdn.substr(pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1));
    pos = next;
  }
  w.EndArray();
  return out;
}

}  // namespace

void GetCRLs(frame::Caller& c) {
  auto result = SearchTree(c, "(|(objectclass=cRLDistributionPoint)(objectclass=skarnpkiCRLConfiguration))",
                           {"structuralObjectClass", "cn", "certificateRevocationList",
                            "skarnpkiDistributionPoints", "skarnpkiCRLFileName"});
  if (!result) return;
  models::VlvSearchOutput output = models::ParseVlvSearch(c.session.CacheKey(), *result);
  if (output.items.empty()) return frame::AnswerJson(c.response, 200, R"({"CRLs":[]})");

  // Only an administrator sees the CRLs' names as stored; others get them from the entries' DNs.
  if (!CheckIfAdmin(c)) {
    for (size_t i = 0; i < output.items.size() && i < result->Entries.size(); ++i) {
      output.items[i].attributes["cn"] = CnFromDN(result->Entries[i].DN);
    }
  }
  std::string payload;
  json::Writer w(payload);
  models::WriteJson(w, output);
  SendAndAnswer<ldapclient::GetCRLsRequest>(c, {.verb = "getCRLs"}, std::move(payload),
                                            Via(&LDAPInter::GetCRLs));
}

void GetCAConfiguration(frame::Caller& c) {
  auto result = SearchTree(c, std::string(kCAFilter), {std::string(kRightsLevel), std::string(kSuiteBMode)});
  if (!result) return;
  const models::VlvSearchOutput output = models::ParseVlvSearch(c.session.CacheKey(), *result);
  if (output.items.empty()) {
    return frame::AnswerJson(c.response, 200,
                             utils::ErrorResponseAnswer({ERR_SKARN_OBJECT_NOT_FOUND, "No Such Entry"}));
  }

  // One record serves every CA entry: an entry without a rights level keeps the flags of the one
  // before it.
  std::string body;
  CAConfiguration record;
  std::optional<bool> admin;
  for (const auto& item : output.items) {
    if (item.attributes.empty()) {
      CAConfiguration bare;
      bare.isEnabled = true;
      body += Answer(bare);
      break;
    }
    if (auto level = WholeNumber(item, kRightsLevel)) {
      record.requireReadRights = (*level & CA_RIGHTS_READ_CORVEL) != 0;
      record.requireWriteRights = (*level & CA_RIGHTS_WRITE_ALL) != 0;
      record.enableServerSelfProvisioning = (*level & CA_RIGHTS_SELF_PROVISION_SERVER) != 0;
      record.enableUserSelfProvisioning = (*level & CA_RIGHTS_SELF_PROVISION_USER) != 0;
      record.allowUserToIssueEmergencyCRL = (*level & CA_RIGHTS_ISSUE_CRL_ALL) != 0;
      record.forceHealthCheck = (*level & CA_CHANGE_HEALTH_CHECK_FORCE) != 0;
      const auto suiteB = WholeNumber(item, kSuiteBMode);
      record.enableSuiteBMode = suiteB.has_value() && *suiteB != 0;
      record.isEnabled = true;
    } else {
      if (!admin) admin = CheckIfAdmin(c);
      record.isEnabled = *admin;
    }
    body += Answer(record);
  }
  frame::AnswerJson(c.response, 200, std::move(body));
}

void UpdateCAConfiguration(frame::Caller& c) {
  const auto search = ldapclient::NewSearchRequest("", ldapclient::ScopeWholeSubtree, ldapclient::DerefAlways,
                                                   ldapclient::SearchBound::Collected(), 0, false,
                                                   std::string(kCAFilter), {"entryDN"}, c.controls);
  auto [result, err] = c.ldap.Search(c.Conn(), search, "getRdn");
  if (err) return frame::AnswerError(c, *err);

  // Of several CA objects, the one returned last is changed.
  std::map<std::string, std::string> firstValues;
  for (const auto& entry : result.Entries) {
    for (const auto& attribute : entry.Attributes) {
      if (!attribute.Values.empty()) firstValues[attribute.Name] = attribute.Values.front();
    }
  }
  auto dn = firstValues.find("entryDN");
  if (dn == firstValues.end()) {
    const auto missing = ldapclient::NewError(ldapclient::LDAPResultNoSuchObject, "No Such Object");
    frame::AnswerFromTable(c.response, missing);
    logger::LogEventError(missing.Text(), SessionFields(c));
    return;
  }

  UpdateCAConfigurationRequest r;
  auto decoded = frame::DecodeBody(c.request,
                                   {{"requireReadRights", &r.requireReadRights},
                                    {"requireWriteRights", &r.requireWriteRights},
                                    {"enableServerSelfProvisioning", &r.enableServerSelfProvisioning},
                                    {"forceHealthCheck", &r.forceHealthCheck},
                                    {"enableUserSelfProvisioning", &r.enableUserSelfProvisioning},
                                    {"allowUserToIssueEmergencyCRL", &r.allowUserToIssueEmergencyCRL},
                                    {"enableSuiteBMode", &r.enableSuiteBMode}},
                                   frame::Keys::Lenient);
  if (!decoded) return frame::AnswerEmpty(c.response, 400);

  auto [level, suiteB] = ParseUpdateCAConfigRequest(r);
  auto modify = ldapclient::NewModifyRequest(dn->second, c.controls);
  modify.Replace(std::string(kRightsLevel), {std::move(level)});
  modify.Replace(std::string(kSuiteBMode), {std::move(suiteB)});
  if (auto modified = c.ldap.Modify(c.Conn(), modify, "updateRdn"); !modified) {
    // Answered from the result-code table alone, so a lost connection is a 500 here and never
    // "Invalid Session"; a broken socket is the network error it stands for.
    const ldapclient::Error& e = modified.error();
    const ldapclient::Error failure =
        e.IsLDAPError() ? e : ldapclient::NewError(ldapclient::ErrorNetwork, e.Err);
    frame::AnswerFromTable(c.response, failure);
    logger::LogEventError(failure.Text(), SessionFields(c));
    return;
  }
  frame::AnswerEmpty(c.response, 200);
}

}  // namespace quellis::ldap_extensions
