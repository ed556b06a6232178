#include "handlers/entitlement/dynamic_page.hpp"

#include "handlers/entitlement/entitlement.hpp"
#include "handlers/entitlement/entitlements.hpp"
#include "handlers/entitlement/members.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "logger/logger.hpp"

namespace quellis::entitlement {

namespace {

const std::string kFilterXMLAttr = "Velkor-SPFilterXML";
const std::string kQueryURLAttr = "memberQueryURL";
const std::string kIdentityAttr = "dgIdentity";

// The DN the directory returns for the entry `dn` names, read as the session's user; none when it does
// not find it or refuses the text.
std::optional<std::string> DirectoryDN(const std::string& dn, const auth::Session& session) {
  auto found = trell_extensions::LDAPSearchGeneric(dn, ldapclient::ScopeBaseObject, "(objectClass=*)",
                                                   {"1.1"}, session);
  if (!found || found->Entries.empty()) return std::nullopt;
  return std::move(found->Entries.front().DN);
}

// Whether `a` and `b` name one entry: the same bytes, or the same DN as the directory returns it. No
// local case fold: it would take two entries the directory keeps apart for one, and let a caller run
// the query as an identity it has no password for.
bool SameEntry(const std::string& a, const std::string& b, const auth::Session& session) {
  if (a == b) return true;
  const auto readA = DirectoryDN(a, session);
  if (!readA) return false;
  const auto readB = DirectoryDN(b, session);
  return readB && *readA == *readB;
}

// Whether the caller may make the policy's query run as `identity`: its own DN, the identity already
// stored, or one whose password the page proves.
bool IdentityAllowed(const std::string& identity, const std::string& stored, const auth::Session& session,
                     const std::string& password) {
  if (SameEntry(identity, session.DN, session) || (!stored.empty() && SameEntry(identity, stored, session))) {
    return true;
  }
  if (password.empty()) return false;
  auto bound = BindAs(identity, password, session);
  logger::LogEventInfo("search identity proof",
                       {{"searchIdentity", identity},
                        {"outcome", bound ? std::string("bound") : bound.error().Text()},
                        {"treeName", session.TreeName},
                        {"ldapServer", session.LDAPServer}});
  if (!bound) return false;
  bound->Conn->Close();
  return true;
}

std::string Op(const std::string& stored) { return stored.empty() ? "add" : "replace"; }

std::expected<ldapclient::SearchResult, ldapclient::Error> ReadPolicy(const std::string& policyDN,
                                                                      const auth::Session& session) {
  return trell_extensions::LDAPSearchGeneric(policyDN, ldapclient::ScopeBaseObject,
                                             "(objectClass=Velkor-SharedProfile)",
                                             {kFilterXMLAttr, kQueryURLAttr, kIdentityAttr}, session);
}

std::string PageIdentity(const SPDynamicPageInfo& page, const auth::Session& session) {
  return page.searchIdentity.empty() ? session.DN : page.searchIdentity;
}

}  // namespace

std::optional<ldapclient::Error> CheckDynamicPageIdentity(const std::string& policyDN,
                                                          const auth::Session& session,
                                                          const SPDynamicPageInfo& page) {
  auto found = ReadPolicy(policyDN, session);
  if (!found) return found.error();
  if (found->Entries.empty()) return std::nullopt;
  if (!IdentityAllowed(PageIdentity(page, session), found->Entries.front().GetAttributeValue(kIdentityAttr),
                       session, page.searchPwd)) {
    return trell_extensions::OwnError("search identity not allowed");
  }
  return std::nullopt;
}

std::optional<ldapclient::Error> SaveEntitlementPolicyDynamicPage(const std::string& policyDN,
                                                                  const auth::Session& session,
                                                                  const SPDynamicPageInfo& page,
                                                                  bool identityChecked) {
  auto found = ReadPolicy(policyDN, session);
  if (!found) return found.error();
  std::vector<models::RdnPatchRequest> changes;
  if (!found->Entries.empty()) {
    const auto& e = found->Entries.front();
    const std::string storedIdentity = e.GetAttributeValue(kIdentityAttr);
    const std::string identity = PageIdentity(page, session);
    if (!identityChecked && !IdentityAllowed(identity, storedIdentity, session, page.searchPwd)) {
      return trell_extensions::OwnError("search identity not allowed");
    }
    changes.push_back({Op(storedIdentity), kIdentityAttr, identity});
    if (page.selectionCriteria.groups) {
      auto url = constructMemberQueryURL(session, page);
      if (!url) return url.error();
      changes.push_back(
          {Op(e.GetAttributeValue(kQueryURLAttr)), kQueryURLAttr, StreamValue(session, kQueryURLAttr, *url)});
      changes.push_back({Op(e.GetAttributeValue(kFilterXMLAttr)), kFilterXMLAttr,
                         constructSPFilterXMLFromSelectionCriteria(page.selectionCriteria.types,
                                                                   page.selectionCriteria.groups)});
    }
  }
  auto [err, schemaError] = trell_extensions::LDAPModifyGeneric(policyDN, changes, session);
  if (err) return err;
  if (schemaError.Code != 0) return ldapclient::NewError(schemaError.Code, schemaError.Message);
  return std::nullopt;
}

}  // namespace quellis::entitlement
