// The member pages of the policy editor: a policy's dynamic page, its members, a trial of a dynamic
// query (as another identity too) and its static members.
#include "handlers/entitlement/members.hpp"

#include <unordered_set>

#include "handlers/entitlement/entitlement.hpp"
#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "json/writer.hpp"
#include "ldap/connections.hpp"
#include "logger/logger.hpp"
#include "text/text.hpp"
#include "wipe/wipe_string.hpp"

namespace quellis::entitlement {

namespace {

// A policy's dynamic query is spread over two attributes: the criteria come from the filter XML,
// the base and scope from the query URL. A filter written into the URL, such as (cn=x), does not
// reach the member search or the page's criteria.
const std::string kFilterXMLAttr = "Velkor-SPFilterXML";
const std::string kQueryURLAttr = "memberQueryURL";

// An empty list is written as null, not as [], so a query without hits answers
// {"objectDNList":null}.
std::string DNListAnswer(const std::vector<std::string>& dns) {
  json::Writer w;
  w.BeginObject().Key("objectDNList");
  if (dns.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& dn : dns) w.String(dn);
    w.EndArray();
  }
  w.EndObject().Finish();
  return w.Take();
}

// The policy DN of an {"objectDN"} body, or none when the body was refused (answered).
std::optional<std::string> DecodeObjectDN(frame::Caller& caller) {
  // Declared ahead of the decode so that the log entry for a refused body can show what it holds.
  std::string dn;
  if (auto ok = frame::DecodeBody(caller.request, {{"objectDN", &dn}}, frame::Keys::Strict); !ok) {
    json::Writer w;
    w.BeginObject().StringField("objectDN", dn).EndObject();
    logger::LogEventError("Decode error:" + ok.error().message,
                          SessionFields(caller.session, {{"Decode Request", logger::RawJson{w.Take()}}}));
    frame::AnswerEmpty(caller.response, 400);
    return std::nullopt;
  }
  return dn;
}

// The stored base and scope of a policy's query: from its URL, else the whole tree.
MemberQuery BaseAndScope(const std::string& url, const auth::Session& session) {
  // The tree name stands for the root here, because a page has to show some base;
  // getDynamicMembers turns it back into the empty DN before it searches.
  if (url.empty()) return {session.TreeName, "sub"};
  return parseLdapQueryFilter(url, session);
}

// Holds the result of one ReadQuery. Depending on the attribute asked for, either identity or
// members is filled and the other stays empty.
struct StoredQuery {
  std::string filterXML, url, identity;
  std::vector<std::string> members;
};

// Reads the policy entry once, with the two query attributes and a `third` one the caller picks:
// "member" is read with all its values into members, another name as a single value into identity.
// A search that returns no entry is not an error; it gives an empty StoredQuery, which the callers
// handle like a policy with nothing stored.
std::expected<StoredQuery, ldapclient::Error> ReadQuery(const std::string& policyDN, const std::string& third,
                                                        const auth::Session& session) {
  // A base-object search with (objectClass=*) reads just the named entry, whatever its class.
  auto found = trell_extensions::LDAPSearchGeneric(policyDN, ldapclient::ScopeBaseObject, "(objectClass=*)",
                                                   {kFilterXMLAttr, kQueryURLAttr, third}, session);
  if (!found) return std::unexpected(found.error());
  StoredQuery q;
  if (found->Entries.empty()) return q;
  const auto& e = found->Entries.front();
  q.filterXML = e.GetAttributeValue(kFilterXMLAttr);
  q.url = e.GetAttributeValue(kQueryURLAttr);
  if (third == "member") {
    q.members = e.GetAttributeValues("member");
  } else {
    q.identity = e.GetAttributeValue(third);
  }
  return q;
}

// The criteria of a policy stored without filter XML: every person.
SPSelectionCriteria PersonCriteria() {
  // One group with one equality row; the search sent for it has the filter
  // (objectClass=inetOrgPerson).
  SPSelectionCriteria c;
  c.types = "inetOrgPerson";
  SPCriteriaGroup g;
  g.rows.push_back(SPCriteriaRow{"objectClass", "AS.Op.isEqual", "inetOrgPerson", "", {}});
  c.groups = std::vector<SPCriteriaGroup>{std::move(g)};
  return c;
}

using wipe::WipeString;

}  // namespace

// Dials, binds and reads the tree name, in that order, and closes the connection itself when a
// step after the dial fails. Ownership passes to the caller on success alone, so an error leaves
// nothing to close.
std::expected<auth::Session, ldapclient::Error> BindAs(const std::string& dn, const std::string& password,
                                                       const auth::Session& session) {
  // Filled in two stages: what is known beforehand now, the connection and the tree fields after
  // the bind and the tree lookup have succeeded. A returned session therefore has its connection
  // set.
  auth::Session s;
  s.DN = dn;
  s.LDAPServer = session.LDAPServer;
  s.SimpleLogIn = true;
  s.TrellInstalled = session.TrellInstalled;
  auto conn = ldapclient::DialTLS("tcp", session.LDAPServer, ldap::TlsConfig());
  if (!conn) return std::unexpected(conn.error());
  if (auto bound = (*conn)->Bind(dn, password); !bound) {
    (*conn)->Close();
    return std::unexpected(bound.error());
  }
  auto tree = ldap::GetTreeNameUsingConnection(**conn);
  if (!tree) {
    (*conn)->Close();
    return std::unexpected(tree.error());
  }
  s.Conn = *conn;
  // Lowered before the key is built from it, so FAKEDIR-TREE and fakedir-tree give the same name
  // and key. getDynamicMembers compares a page's base with this lowered form.
  s.TreeName = text::AsciiLower(*tree);
  s.TreeKey = ldap::TreeKey(s.TreeName, s.LDAPServer);
  return s;
}

// Serves both the members list and the trial of a query. It reads the base, scope and criteria
// from the page but not searchIdentity: the search runs as whoever `session` is, so a caller
// wanting another identity must pass that identity's session.
std::expected<std::vector<std::string>, ldapclient::Error> getDynamicMembers(const auth::Session& session,
                                                                             const SPDynamicPageInfo& page) {
  // A tree name is not a DN, and LDAP addresses the root by the empty one: with the tree name
  // fakedir-tree, a base of "fakedir-tree" becomes "", while "o=org" goes out unchanged.
  const std::string base = page.searchBase == session.TreeName ? "" : page.searchBase;
  auto filter = getLDAPFilterFromSelectionCriteria(session, page.selectionCriteria.types,
                                                   page.selectionCriteria.groups);
  if (!filter) return std::unexpected(filter.error());
  // Checked on the 64-bit value: narrowing first would turn 4294967297 into a one-level search.
  const int scope =
      page.searchScope >= ldapclient::ScopeBaseObject && page.searchScope <= ldapclient::ScopeWholeSubtree
          ? static_cast<int>(page.searchScope)
          : ldapclient::ScopeWholeSubtree;
  // The result uses nothing but the DNs, so a single small attribute is requested instead of whole
  // entries.
  auto found = trell_extensions::LDAPSearchGeneric(base, scope, *filter, {"cn"}, session);
  if (!found) return std::unexpected(found.error());
  std::vector<std::string> dns;
  dns.reserve(found->Entries.size());
  // The entry with an empty DN is the root. The loop variable is not const so that the other DNs
  // can be moved out of the result, which is not used afterwards.
  for (auto& e : found->Entries) dns.push_back(e.DN.empty() ? session.TreeName : std::move(e.DN));
  return dns;
}

std::expected<StaticMembers, ldapclient::Error> getStaticMembers(const std::string& policyDN,
                                                                 const auth::Session& session) {
  auto found = trell_extensions::LDAPSearchGeneric(policyDN, ldapclient::ScopeBaseObject, "(objectClass=*)",
                                                   {"excludedMember", "equivalentToMe", "member"}, session);
  if (!found) return std::unexpected(found.error());
  // When no entry comes back, this is returned with found still false, which lets GetStaticMembers
  // tell a policy that was not returned from one without exclusions.
  StaticMembers out;
  if (found->Entries.empty()) return out;
  out.found = true;
  const auto& e = found->Entries.front();
  const auto& members = e.GetAttributeValues("member");
  // A set, so that the filter below does not scan the member list again for each value. The
  // comparison is exact, so values that differ in case count as different.
  const std::unordered_set<std::string> memberSet(members.begin(), members.end());
  // With equivalentToMe {u1, u3} and member {u1, u2}, just u1 is included: u3 is not a member, and
  // u2 is a member without being listed here. The order of equivalentToMe is kept.
  for (const auto& dn : e.GetAttributeValues("equivalentToMe")) {
    if (memberSet.contains(dn)) out.included.push_back(dn);
  }
  out.excluded = e.GetAttributeValues("excludedMember");
  return out;
}

// Answers with status 201. The included list is an array in either case, empty when nothing
// matched.
void GetStaticMembers(frame::Caller& caller) {
  auto policyDN = DecodeObjectDN(caller);
  if (!policyDN) return;
  auto members = getStaticMembers(*policyDN, caller.session);
  if (!members) return frame::AnswerError(caller, members.error());
  json::Writer w;
  w.BeginObject().Key("staticIncludedMembers").BeginArray();
  for (const auto& dn : members->included) w.String(dn);
  w.EndArray().Key("staticExcludedMembers");
  // null says the policy was not returned; a policy that was returned but excludes nobody gets [].
  if (!members->found) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& dn : members->excluded) w.String(dn);
    w.EndArray();
  }
  w.EndObject().Finish();
  frame::AnswerJson(caller.response, 201, w.Take());
}

namespace {

// The policy's stored selection criteria do not read: an error naming them, never the default criteria
// (a members list searched by them, or a page whose next save stores them over what was there).
ldapclient::Error UnreadableCriteria(const std::string& policyDN, const std::string& fault) {
  return trell_extensions::OwnError("The selection criteria stored in " + kFilterXMLAttr + " of " + policyDN +
                                    " do not read: " + fault);
}

}  // namespace

// Runs the stored query on the caller's own session, then appends the stored "member" values the
// query did not find. Found DNs come first, in search order.
void GetEntitlementPolicyMembers(frame::Caller& caller) {
  auto policyDN = DecodeObjectDN(caller);
  if (!policyDN) return;
  auto stored = ReadQuery(*policyDN, "member", caller.session);
  if (!stored) return frame::AnswerError(caller, stored.error());
  SPDynamicPageInfo page;
  auto [base, scope] = BaseAndScope(stored->url, caller.session);
  page.searchBase = std::move(base);
  // An unknown scope word such as foo gives -1 here, which getDynamicMembers widens to a subtree
  // search.
  page.searchScope = ScopeFromWord(scope);
  page.searchIdentity = caller.session.DN;
  // The check for empty XML decides the default: without it the parser would supply its own
  // criteria, of type User, as it does for DynamicFilterPageInfo, instead of the person criteria.
  if (!stored->filterXML.empty()) {
    auto criteria = parseSPFilterToCriteria(stored->filterXML, caller.session);
    if (!criteria) return frame::AnswerError(caller, UnreadableCriteria(*policyDN, criteria.error()));
    page.selectionCriteria = std::move(*criteria);
  } else {
    page.selectionCriteria = PersonCriteria();
  }
  auto found = getDynamicMembers(caller.session, page);
  if (!found) return frame::AnswerError(caller, found.error());
  std::vector<std::string> dns = std::move(*found);
  // `seen` holds views into `dns`: its room for every stored member is made before the first view is
  // taken, so no later append moves the strings they point into.
  dns.reserve(dns.size() + stored->members.size());
  std::unordered_set<std::string_view> seen;
  seen.reserve(dns.size() + stored->members.size());
  for (const auto& dn : dns) seen.insert(dn);
  for (const auto& m : stored->members) {
    // insert reports whether the value is new, so a stored DN repeated or already found is listed
    // once. The comparison is exact: UID=U1,ou=people,o=org is added next to
    // uid=u1,ou=people,o=org. The view kept here points into stored->members, which does not
    // change while `seen` is in use.
    if (seen.insert(m).second) dns.push_back(m);
  }
  frame::AnswerJson(caller.response, 200, DNListAnswer(dns));
}

// Collects what the editor page shows: the attributes it can offer with their operations, then the
// stored identity, base, scope and criteria. It does not run the query.
void DynamicFilterPageInfo(frame::Caller& caller) {
  auto policyDN = DecodeObjectDN(caller);
  if (!policyDN) return;
  SPDynamicPageInfo page;
  for (auto& attribute : getInfo("User", caller.session)) {
    auto operations = GetAttributeSyntaxOperations(caller.session, attribute);
    // An attribute without operations is left off the page; it does not fail the request.
    if (!operations) continue;
    page.attributesInfo.push_back(SPAttributesInfo{std::move(attribute), std::move(*operations)});
  }
  auto stored = ReadQuery(*policyDN, "dgIdentity", caller.session);
  if (!stored) return frame::AnswerError(caller, stored.error());
  auto [base, scope] = BaseAndScope(stored->url, caller.session);
  // Falls back to the caller when no dgIdentity is stored. Either value is lowered, so
  // UID=U2,o=org is shown as uid=u2,o=org.
  page.searchIdentity = text::AsciiLower(stored->identity.empty() ? caller.session.DN : stored->identity);
  page.searchBase = text::AsciiLower(base);
  // Passed on as it is: an unknown word is shown as -1, not as the subtree scope the search would
  // use.
  page.searchScope = ScopeFromWord(scope);
  auto criteria = parseSPFilterToCriteria(stored->filterXML, caller.session);
  if (!criteria) return frame::AnswerError(caller, UnreadableCriteria(*policyDN, criteria.error()));
  page.selectionCriteria = std::move(*criteria);
  json::Writer w;
  WriteJson(w, page);
  w.Finish();
  frame::AnswerJson(caller.response, 200, w.Take());
}

// Tries the query a page describes without storing it. The caller's own identity searches on the
// existing session; another one must first bind with the password from the body.
void TestDynamicPageFilter(frame::Caller& caller) {
  SPDynamicPageInfo page;
  // The identity's password lives on only in `page.searchPwd`, wiped once it served.
  auto decoded = frame::DecodeBodyAndWipe(caller.request, Fields(page), frame::Keys::Strict);
  if (!decoded) {
    // Must come before WriteJson, since the refused page goes into the log and part of it may
    // already have been decoded.
    WipeString(page.searchPwd);
    json::Writer w;
    WriteJson(w, page);
    logger::LogEventError("Decode error:" + decoded.error().message,
                          SessionFields(caller.session, {{"Decode Request", logger::RawJson{w.Take()}}}));
    return frame::AnswerEmpty(caller.response, 400);
  }
  // An exact comparison. For the caller's own DN the password is dropped unused and no bind is
  // sent; a DN spelled in another case takes the bind path below.
  if (page.searchIdentity == caller.session.DN) {
    WipeString(page.searchPwd);
    auto found = getDynamicMembers(caller.session, page);
    if (!found) return frame::AnswerError(caller, found.error());
    return frame::AnswerJson(caller.response, 200, DNListAnswer(*found));
  }
  // The query runs on a connection of its own, bound as the identity it names.
  auto other = BindAs(page.searchIdentity, page.searchPwd, caller.session);
  // Wiped right after its one use, ahead of the log call and the error return, so neither outcome
  // keeps it.
  WipeString(page.searchPwd);
  // Logged before the outcome is acted on, so refused binds are recorded as well as successful
  // ones.
  logger::LogEventInfo("dynamic filter test bind",
                       SessionFields(caller.session, {{"searchIdentity", page.searchIdentity},
                                                      {"outcome", other ? "bound" : other.error().Text()}}));
  // A failed bind leaves no second session, so the server and tree name for the error answer come
  // from the caller's.
  if (!other)
    return frame::AnswerError(caller.response, other.error(), caller.session.LDAPServer,
                              caller.session.TreeName);
  auto found = getDynamicMembers(*other, page);
  // BindAs handed this connection over, so it is closed here, ahead of the check on `found`, to
  // cover the failed search too. The DNs are already held in `found` and do not need it.
  other->Conn->Close();
  if (!found)
    return frame::AnswerError(caller.response, found.error(), caller.session.LDAPServer,
                              caller.session.TreeName);
  frame::AnswerJson(caller.response, 200, DNListAnswer(*found));
}

}  // namespace quellis::entitlement
