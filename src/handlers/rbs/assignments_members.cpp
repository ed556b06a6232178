// Role member assignment and its change: POST "/{treeName}/rbs/editRoleMemberAssociation",
// "/{treeName}/rbs/modifyRoleMemberAssociation" and "/{treeName}/rbs/getUserRolesAssignment".
//
// A member holds a role for a scope through a trustee pair on the role: an rbsTrusteeOf value naming
// the scope and an rbsMember value naming the member, tied by their interval (the third "#"-separated
// piece). Pairs are matched by interval, not by position: a modify that deletes one value and adds
// another moves it to the end of the list, after which positions no longer pair.
//
// Every change of one role runs under the role's lock (RoleLock), from the first read of its pairs to
// the last write of the change, the scope object's steps included: concurrent changes of one role
// neither reuse an interval, nor lose a pair, nor delete a scope object that another request has just
// given a member.
//
// Which entry a request names is the directory's to say: the member, each role and each scope are read
// with a base search before anything is written, and from then on the request works with the DNs the
// directory returned: the lock is named by the role's, and the values written (pairs, role links, scope
// objects, rights) carry them. Stored values are then compared with them byte for byte, so two entries
// the directory keeps apart (labeledURI=A and labeledURI=a, cn=GROẞ and cn=groß) are never taken for one,
// and every spelling of one entry writes the same value. A DN the directory does not find or refuses is
// answered with its result and nothing is written. Role DNs are parsed, never cut at a comma by hand.
// Requests the steps cannot carry out (no role or no scope, a role DN without a collection, a scope
// without a name, a pair the member does not hold, rights for a member that cannot be named as their
// trustee) are refused before anything is written for the role concerned.
#include <algorithm>
#include <charconv>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "handlers/rbs/rbs.hpp"
#include "json/writer.hpp"
#include "ldapclient/filter.hpp"
#include "ldapclient/search.hpp"
#include "ldapclient/update.hpp"
#include "logger/logger.hpp"
#include "models/codec.hpp"
#include "models/subtree_delete.hpp"
#include "text/text.hpp"
#include "utils/dn.hpp"
#include "utils/ldap_error.hpp"

namespace quellis::rbs {

namespace {

constexpr std::string_view kMemberNotFound = "Member not found";
constexpr std::string_view kNoTrustee = "Rights cannot be given to a member of this class";
constexpr std::string_view kRoleDNNotValid = "Role DN is not valid";
constexpr std::string_view kRoleMissing = "Role missing";
constexpr std::string_view kScopeCreationError = "Scope creation error";
constexpr std::string_view kScopeMissing = "Scope missing";
constexpr std::string_view kTrusteeIssue = "Trustee issue";

constexpr int64_t kScopeAttributeRights = 1073741863;  // Compare, Read, Write, Supervisor, AttrRBS
constexpr int64_t kReadRights = 1073741826;            // Read, AttrRBS

// --- How a request ends ---------------------------------------------------------------------------

struct Stop {
  enum class Form {
    Refusal,     // 400, the message as a JSON string
    Empty,       // 400, no body
    Table,       // the table answer
    Unread,      // 400, the directory's refusal of a DN as a SchemaError
    Logged,      // an error record, then through HandleLdapError
    HandleLdap,  // through HandleLdapError
  } form;
  std::string message;
  std::optional<ldapclient::Error> error;
  int status = 400;  // of a refusal
};
using Outcome = std::optional<Stop>;  // none: carry on

Stop Refuse(std::string_view message, int status = 400) {
  return {Stop::Form::Refusal, std::string(message), std::nullopt, status};
}
Stop Table(ldapclient::Error e) { return {Stop::Form::Table, {}, std::move(e)}; }
// A DN the directory did not find or refused, before anything was written.
Stop Unread(Stop read) {
  if (read.form == Stop::Form::Table) read.form = Stop::Form::Unread;
  return read;
}
Stop Logged(ldapclient::Error e) { return {Stop::Form::Logged, {}, std::move(e)}; }

void Answer(frame::Caller& c, const Stop& s) {
  switch (s.form) {
    case Stop::Form::Refusal:
      return frame::AnswerString(c.response, s.status, s.message);
    case Stop::Form::Empty:
      return frame::AnswerEmpty(c.response, 400);
    case Stop::Form::Table:
      return frame::AnswerFromTable(c.response, *s.error);
    case Stop::Form::Unread:
      return frame::AnswerJson(c.response, 400, utils::SchemaErrorAnswer(utils::ParseErrorToJson(s.error)));
    case Stop::Form::Logged:
      logger::LogEventError(s.error->Text(),
                            {{"treeName", c.session.TreeName}, {"ldapServer", c.session.LDAPServer}});
      return frame::AnswerError(c, *s.error);
    case Stop::Form::HandleLdap:
      return frame::AnswerError(c, *s.error);
  }
}

// 201 with {"code":0,"message":...} and the success record.
void AnswerSuccess(frame::Caller& c, std::string_view message) {
  utils::SchemaError success;
  success.Message = std::string(message);
  frame::AnswerJson(c.response, 201, utils::SchemaErrorAnswer(success));
  std::string record;
  json::Writer w(record);
  utils::WriteJson(w, success);
  logger::LogEventError("", {{"successMessage", logger::RawJson{std::move(record)}},
                             {"treeName", c.session.TreeName},
                             {"ldapServer", c.session.LDAPServer}});
}

// --- Names and values --------------------------------------------------------------------------------

using text::EqualFoldAscii;

// The DN part of a typed-name value is `dn`, a DN the directory returned.
bool Names(std::string_view value, std::string_view dn) { return value.substr(0, value.find('#')) == dn; }

// An RDN value without its escapes ("\," -> ",", "\2F" -> "/"), as a request would name it.
std::string Unescaped(std::string_view value) {
  auto hex = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    ch = text::LowerAscii(ch);
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out.push_back(value[i]);
    } else if (i + 2 < value.size() && hex(value[i + 1]) >= 0 && hex(value[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(value[i + 1]) * 16 + hex(value[i + 2])));
      i += 2;
    } else {
      out.push_back(value[++i]);
    }
  }
  return out;
}

// A role named by a request.
struct RoleNames {
  std::string dn;          // comma form
  std::string collection;  // the role DN after its first ","
  std::string id;          // the value of its first RDN (second "="-separated piece)
};
std::optional<RoleNames> NamesOfRoleDN(std::string dn) {
  RoleNames r;
  r.dn = std::move(dn);
  // The role is the leaf RDN; an escaped comma in its value ("cn=Help\,Desk") is part of it.
  const auto rdns = utils::SplitRDNs(r.dn);
  if (!rdns || rdns->size() < 2) return std::nullopt;
  for (size_t i = 1; i < rdns->size(); ++i) {
    if (i > 1) r.collection.push_back(',');
    r.collection += (*rdns)[i];
  }
  std::string_view value = std::string_view(rdns->front());
  value.remove_prefix(value.find('=') + 1);
  while (value.starts_with(' ')) value.remove_prefix(1);
  r.id = std::string(value);
  return r;
}
std::optional<RoleNames> NamesOfRole(std::string_view path) {
  return NamesOfRoleDN(utils::RestToTarnRdn(path));
}

// A scope named by a request, by the DN the directory returned for it (`dn`, "[root]" for the whole tree).
struct ScopeNames {
  std::string path;      // REST path form of `dn`
  std::string dn;        // comma form, "[root]" for the whole tree
  std::string objectDN;  // the role's scope object for it
  std::string entry;     // the entry the rights are set on
  bool root = false;
};
ScopeNames NamesOfScope(std::string dn, const RoleNames& role, std::string_view tree) {
  ScopeNames s;
  s.root = dn == kRootScope;
  s.dn = std::move(dn);
  // The path form without its leading "/", as a request writes it.
  s.path = s.root ? s.dn : utils::TarnToRestRdn(s.dn).substr(1);
  s.objectDN = "cn=" + ScopeName(s.path).value_or("") + "," + role.dn;
  s.entry = s.root ? "t=" + std::string(tree) : s.dn;
  return s;
}

// A trustee value's DN part names the scope (the empty DN part stands for the whole tree).
bool NamesScope(std::string_view trusteeValue, const ScopeNames& scope) {
  const std::string_view dn = trusteeValue.substr(0, trusteeValue.find('#'));
  return scope.root ? dn.empty() : dn == scope.dn;
}

enum class MemberKind { User, Container, Other };
MemberKind KindOf(std::string_view objectClass) {
  if (EqualFoldAscii(objectClass, "inetOrgPerson")) return MemberKind::User;
  for (std::string_view container : {"groupOfNames", "Organization", "organizationalUnit"}) {
    if (EqualFoldAscii(objectClass, container)) return MemberKind::Container;
  }
  return MemberKind::Other;
}

// The entry rights of a role on a scope entry; "certificate" is looked for in the role id, as the
// collection's own scope objects do, so a collection whose name holds the word does not give
// Supervisor to every member of its roles.
int64_t EntryRightsOf(const RoleNames& role) {
  return text::AsciiLower(role.id).find("certificate") == std::string::npos ? 1073741839 : 1073741841;
}

nlohmann::json TypedName(std::string_view dn, uint64_t level, uint64_t interval) {
  return {{"level", level}, {"interval", interval}, {"entryDN", dn}};
}

nlohmann::json Acl(int64_t rights, bool entryRights, std::string_view scope, std::string_view trustee,
                   std::string_view attribute) {
  nlohmann::json p = nlohmann::json::object();
  if (entryRights) {
    if (rights & 1) p["browse"] = true;
    if (rights & 2) p["create"] = true;
    if (rights & 4) p["delete"] = true;
    if (rights & 8) p["rename"] = true;
    if (rights & 16) p["supervisor"] = true;
    if (rights & (int64_t{1} << 30)) p["entryRBS"] = true;
  } else {
    if (rights & 1) p["compare"] = true;
    if (rights & 2) p["read"] = true;
    if (rights & 4) p["write"] = true;
    if (rights & 32) p["supervisor"] = true;
    if (rights & (int64_t{1} << 30)) p["attrRBS"] = true;
  }
  return {{"privileges", std::move(p)}, {"scope", scope}, {"trusteeDN", trustee}, {"attribute", attribute}};
}

// The two rights values of a trustee on a scope entry.
nlohmann::json ScopeRights(const RoleNames& role, std::string_view word, std::string_view trustee) {
  return nlohmann::json::array({Acl(EntryRightsOf(role), true, word, trustee, "[Entry Rights]"),
                                Acl(kScopeAttributeRights, false, word, trustee, "[All Attributes Rights]")});
}

// Read of a collection for a trustee.
nlohmann::json CollectionRead(std::string_view trustee) {
  return nlohmann::json::array({Acl(kReadRights, false, "subtree", trustee, "[All Attributes Rights]")});
}

std::string_view Word(bool inheritable) { return inheritable ? "subtree" : "entry"; }

// The values of one attribute through the codec.
std::expected<std::vector<std::string>, Stop> Convert(const frame::Caller& c, std::string_view name,
                                                      const nlohmann::json& value) {
  auto values = models::FormComplexAttributes(c.session.CacheKey(), name, value);
  if (!values) return std::unexpected(Refuse(values.error()));
  return std::move(*values);
}

// Sends a modify of one entry. A failure with a code of `passedOver` counts as done; any other
// failure is answered and logged.
Outcome Send(const frame::Caller& c, const ldapclient::ModifyRequest& modify,
             std::initializer_list<uint16_t> passedOver = {}) {
  auto done = c.ldap.Modify(c.Conn(), modify, "updateRdn");
  if (done) return std::nullopt;
  for (uint16_t code : passedOver) {
    if (ldapclient::IsErrorWithCode(done, code)) return std::nullopt;
  }
  return Logged(done.error());
}

// A modify with one change of converted values.
enum class Op { Add, Delete };
Outcome SendValues(const frame::Caller& c, std::string_view dn, Op op, std::string_view attribute,
                   const nlohmann::json& value, std::initializer_list<uint16_t> passedOver = {}) {
  auto values = Convert(c, attribute, value);
  if (!values) return values.error();
  auto modify = ldapclient::NewModifyRequest(std::string(dn), c.controls);
  if (op == Op::Add) {
    modify.Add(std::string(attribute), std::move(*values));
  } else {
    modify.Delete(std::string(attribute), std::move(*values));
  }
  return Send(c, modify, passedOver);
}

// One entry read with a base-object search; none when the search found nothing.
std::expected<std::optional<ldapclient::Entry>, Stop> ReadEntry(const frame::Caller& c, std::string dn,
                                                                std::string filter,
                                                                std::vector<std::string> attributes) {
  auto search = ldapclient::NewSearchRequest(std::move(dn), ldapclient::ScopeBaseObject,
                                             ldapclient::DerefAlways, ldapclient::SearchBound::BaseRead(), 0,
                                             false, std::move(filter), std::move(attributes), c.controls);
  auto [result, err] = c.ldap.SearchUsingConnection(c.Conn(), search, "Search");
  if (err) return std::unexpected(Table(*err));
  if (result.Entries.empty()) return std::optional<ldapclient::Entry>();
  return std::optional<ldapclient::Entry>(std::move(result.Entries.front()));
}

// The values of every attribute of `entry` named `name` in any letter case; whether there was one.
bool ValuesOf(const ldapclient::Entry& entry, std::string_view name, std::vector<std::string>& out) {
  bool found = false;
  for (const auto& a : entry.Attributes) {
    if (!EqualFoldAscii(a.Name, name)) continue;
    found = true;
    out.insert(out.end(), a.Values.begin(), a.Values.end());
  }
  return found;
}

// The user is the only member of a scope object.
bool SoleMember(const ldapclient::Entry& scopeObject, std::string_view member) {
  if (scopeObject.Attributes.empty()) return false;
  const auto& values = scopeObject.Attributes.front().Values;
  return values.size() == 1 && values.front() == member;
}

// The DN the directory returns for the entry `dn` names (a base search for no attribute): a request may
// spell an entry in any way the directory reads (another letter case, "commonName=" or "2.5.4.3=" for
// "cn="), and the entry's own DN is the same for all of them. A DN the directory does not find or refuses
// is answered with its result; an entry `filter` does not match is the member not found.
std::expected<std::string, Stop> DirectoryDN(const frame::Caller& c, std::string dn, std::string filter) {
  auto read = ReadEntry(c, std::move(dn), std::move(filter), {"1.1"});
  if (!read) return std::unexpected(Unread(read.error()));
  if (!*read) return std::unexpected(Refuse(kMemberNotFound));
  return std::move((*read)->DN);
}

// The roles of a request by the DNs the directory returns for them, read before anything is written.
std::expected<std::vector<RoleNames>, Stop> ReadRoles(const frame::Caller& c,
                                                      const std::vector<std::string>& paths,
                                                      std::string filter) {
  std::vector<RoleNames> roles;
  for (const auto& path : paths) {
    auto dn = DirectoryDN(c, NamesOfRole(path)->dn, filter);
    if (!dn) return std::unexpected(dn.error());
    auto role = NamesOfRoleDN(std::move(*dn));
    if (!role) return std::unexpected(Refuse(kRoleDNNotValid));
    roles.push_back(std::move(*role));
  }
  return roles;
}

// The DN the directory returns for a scope ("[root]" stays). With `mayBeGone`, a scope entry that no
// longer exists keeps the request's DN, so what names it as written can still be taken away.
std::expected<std::string, Stop> ReadScope(const frame::Caller& c, std::string_view path, bool mayBeGone) {
  if (path == kRootScope) return std::string(kRootScope);
  const std::string dn = utils::RestToTarnRdn(path);
  auto read = ReadEntry(c, dn, "(objectClass=*)", {"1.1"});
  if (!read && mayBeGone && read.error().error &&
      read.error().error->ResultCode == ldapclient::LDAPResultNoSuchObject) {
    return dn;
  }
  if (!read) return std::unexpected(Unread(read.error()));
  if (!*read) return dn;
  return std::move((*read)->DN);
}

// --- Member assignment ------------------------------------------------------------------------------

struct RBSRoleMemberAssociationRequest {
  std::string Op;
  std::string DN;
  std::string ObjectClass;
  std::vector<std::string> RoleDN;
  std::vector<std::string> Scope;
  bool AssignRights = false;
  bool Inheritable = false;
};

Outcome AddAssociation(frame::Caller& c, const RBSRoleMemberAssociationRequest& body, MemberKind kind,
                       const std::string& requestMember) {
  // Every entry the request names, before the first write.
  auto memberDN = DirectoryDN(c, requestMember, "(objectClass=*)");
  if (!memberDN) return memberDN.error();
  const std::string& member = *memberDN;
  auto roles = ReadRoles(c, body.RoleDN, "(objectClass=rbsRole2)");
  if (!roles) return roles.error();
  std::vector<std::string> scopeDNs;
  for (const auto& path : body.Scope) {
    auto dn = ReadScope(c, path, false);
    if (!dn) return dn.error();
    scopeDNs.push_back(std::move(*dn));
  }

  std::vector<std::string> scopeMemberships;
  nlohmann::json roleLinks = nlohmann::json::array();
  for (const RoleNames& role : *roles) {
    const RoleLock lock(role.dn);
    auto read = ReadEntry(c, role.dn, "(objectClass=rbsRole2)", {"rbsTrusteeOf", "rbsMember"});
    if (!read) return read.error();
    if (!*read) return Refuse(kMemberNotFound);
    std::vector<std::string> trusteeOf, members;
    ValuesOf(**read, "rbsTrusteeOf", trusteeOf);
    ValuesOf(**read, "rbsMember", members);
    const auto intervals = NextIntervals(trusteeOf, members, body.Scope.size());
    if (!intervals) return Refuse(kTrusteeIssue);

    nlohmann::json trusteeValues = nlohmann::json::array(), memberValues = nlohmann::json::array();
    for (size_t i = 0; i < body.Scope.size(); ++i) {
      const ScopeNames scope = NamesOfScope(scopeDNs[i], role, c.session.TreeName);
      scopeMemberships.push_back(scope.objectDN);
      uint64_t level = 0;
      if (kind == MemberKind::User) {
        const Target t{c.ldap, c.session, c.controls, role.collection};
        Role r;
        r.Id = Unescaped(role.id);
        if (auto made = createScope(t, {member}, {r}, scope.path, body.AssignRights, body.Inheritable);
            made.Failed()) {
          if (!made.message.empty()) return Refuse(made.message);
          return Stop{Stop::Form::HandleLdap, {}, made.error};
        }
        if (auto o = SendValues(c, role.collection, Op::Add, "ACL", CollectionRead(scope.objectDN), {20}))
          return o;
      } else if (kind == MemberKind::Container) {
        if (auto o = SendValues(c, role.collection, Op::Add, "ACL", CollectionRead(member), {20})) return o;
        if (body.AssignRights) {
          if (auto o = SendValues(c, scope.entry, Op::Add, "ACL",
                                  ScopeRights(role, Word(body.Inheritable), member), {80, 20})) {
            return o;
          }
          level = TrusteeLevel(true, body.Inheritable);
        }
      }
      trusteeValues.push_back(TypedName(scope.root ? std::string() : scope.dn, level, (*intervals)[i]));
      memberValues.push_back(TypedName(member, 0, (*intervals)[i]));
    }
    auto trustees = Convert(c, "rbsTrusteeOf", trusteeValues);
    if (!trustees) return trustees.error();
    auto memberOf = Convert(c, "rbsMember", memberValues);
    if (!memberOf) return memberOf.error();
    auto modify = ldapclient::NewModifyRequest(role.dn, c.controls);
    modify.Add("rbsTrusteeOf", std::move(*trustees));
    modify.Add("rbsMember", std::move(*memberOf));
    if (auto o = Send(c, modify)) return o;
    roleLinks.push_back(TypedName(role.dn, 0, 0));
  }

  if (auto o = SendValues(c, member, Op::Add, "rbsAssignedRoles2", roleLinks, {80, 20})) return o;
  // Members of other classes hold no scope memberships; a modify without changes would change nothing
  // and is not sent.
  if (kind == MemberKind::User && !scopeMemberships.empty()) {
    if (auto o = SendValues(c, member, Op::Add, "groupMembership", scopeMemberships)) return o;
  }
  if (kind == MemberKind::Container) {
    const nlohmann::json ownRead =
        nlohmann::json::array({Acl(kReadRights, false, "entry", member, "rbsAssignedRoles2")});
    if (auto o = SendValues(c, member, Op::Add, "ACL", ownRead, {80, 20})) return o;
  }
  return std::nullopt;
}

Outcome DeleteAssociation(frame::Caller& c, const RBSRoleMemberAssociationRequest& body, MemberKind kind,
                          const std::string& requestMember) {
  // The member of the request's class and every role, before the first write: a member that is not
  // there changes nothing.
  const std::string classFilter = "(objectClass=" + ldapclient::EscapeFilter(body.ObjectClass) + ")";
  auto memberDN = DirectoryDN(c, requestMember, classFilter);
  if (!memberDN) return memberDN.error();
  const std::string& member = *memberDN;
  auto roles = ReadRoles(c, body.RoleDN, "(objectClass=rbsRole2)");
  if (!roles) return roles.error();
  std::vector<std::string> scopeDNs;
  for (size_t i = 0; i < roles->size(); ++i) {
    auto dn = ReadScope(c, body.Scope[i], true);
    if (!dn) return dn.error();
    scopeDNs.push_back(std::move(*dn));
  }

  for (size_t i = 0; i < roles->size(); ++i) {
    const RoleNames& role = (*roles)[i];
    const ScopeNames scope = NamesOfScope(scopeDNs[i], role, c.session.TreeName);

    // The whole change of this role holds the role's lock: the test for the scope object's sole member
    // and its deletion below cannot be split by a request that gives the scope object another member.
    const RoleLock lock(role.dn);

    // The pairs of the member for the scope, removed value by value so that pairs of other members
    // stay as they are.
    size_t memberScopeCount = 0;
    {
      auto read = ReadEntry(c, role.dn, "(objectClass=rbsRole2)", {"rbsTrusteeOf", "rbsMember"});
      if (!read) return read.error();
      if (!*read) return Refuse(kMemberNotFound);
      std::vector<std::string> trusteeOf, members;
      if (!ValuesOf(**read, "rbsTrusteeOf", trusteeOf) || !ValuesOf(**read, "rbsMember", members) ||
          (*read)->Attributes.size() != 2) {
        return Refuse("");
      }
      std::vector<std::string> removeMembers, removeTrustees;
      for (const auto& value : members) {
        if (!Names(value, member)) continue;
        ++memberScopeCount;
        const auto partner = PartnerOf(trusteeOf, value);
        if (!partner) return Refuse(kMemberNotFound);
        if (!NamesScope(trusteeOf[*partner], scope)) continue;
        removeMembers.push_back(value);
        removeTrustees.push_back(trusteeOf[*partner]);
      }
      // A member that does not hold the role for this scope keeps everything it has: its role link,
      // its scope memberships and its rights belong to the pairs it does hold.
      if (removeMembers.empty()) return Refuse(kMemberNotFound, 404);
      auto modify = ldapclient::NewModifyRequest(role.dn, c.controls);
      modify.Delete("rbsMember", std::move(removeMembers));
      modify.Delete("rbsTrusteeOf", std::move(removeTrustees));
      if (auto o = Send(c, modify)) return o;
    }

    auto read = ReadEntry(c, member, classFilter, {"rbsAssignedRoles2", "groupMembership", "securityEquals"});
    if (!read) return read.error();
    if (!*read) return Refuse(kMemberNotFound);
    size_t assgnRoles = 0;
    auto modify = ldapclient::NewModifyRequest(member, c.controls);
    for (const auto& a : (*read)->Attributes) {
      if (EqualFoldAscii(a.Name, "rbsAssignedRoles2")) {
        if (memberScopeCount >= 2) continue;
        assgnRoles += a.Values.size();
        for (const auto& v : a.Values) {
          if (Names(v, role.dn)) modify.Delete(a.Name, {v});
        }
      } else if (EqualFoldAscii(a.Name, "securityEquals") || EqualFoldAscii(a.Name, "groupMembership")) {
        for (const auto& v : a.Values) {
          if (v == scope.objectDN) modify.Delete(a.Name, {v});
        }
      }
    }
    if (!modify.Changes.empty()) {
      if (auto o = Send(c, modify)) return o;
    }

    if (kind == MemberKind::User) {
      auto object = ReadEntry(c, scope.objectDN, "(objectClass=rbsScope2)", {"member"});
      if (!object) return object.error();
      if (*object && SoleMember(**object, member)) {
        if (auto deleted = models::SearchAndDelete(scope.objectDN, c.session, c.controls); !deleted) {
          return Table(deleted.error());
        }
        continue;
      }
      auto leave = ldapclient::NewModifyRequest(scope.objectDN, c.controls);
      if (*object) {
        for (const auto& a : (*object)->Attributes) {
          for (const auto& v : a.Values) {
            if (v == member) leave.Delete("member", {v});
          }
        }
      }
      if (!leave.Changes.empty()) {
        if (auto o = Send(c, leave)) return o;
      }
    }
    if (auto o = SendValues(c, scope.entry, Op::Delete, "ACL",
                            ScopeRights(role, Word(body.Inheritable), member), {16})) {
      return o;
    }
    if (kind != MemberKind::Container) continue;
    const nlohmann::json ownRead =
        nlohmann::json::array({Acl(kReadRights, false, "entry", member, "rbsAssignedRoles2")});
    if (auto o = SendValues(c, member, Op::Delete, "ACL", ownRead, {16})) return o;
    if (assgnRoles == 1) {
      if (auto o = SendValues(c, role.collection, Op::Delete, "ACL", CollectionRead(member), {16})) return o;
    }
  }
  return std::nullopt;
}

// --- Assignment change -------------------------------------------------------------------------------

struct RBSRoleMemberAssociationModifyRequest {
  std::string Op;
  std::string DN;
  std::string ObjectClass;
  std::string RoleDN;
  std::string OldScope;
  std::string NewScope;
  bool AssignRights = false;
  bool Inheritable = false;
};

// Removes a trustee's rights on a scope entry: as inheritable rights first, then as rights of the
// entry alone when the directory has none of the first kind.
Outcome RemoveOldRights(const frame::Caller& c, const RoleNames& role, const ScopeNames& scope,
                        std::string_view trustee) {
  for (std::string_view word : {"subtree", "entry"}) {
    auto values = Convert(c, "ACL", ScopeRights(role, word, trustee));
    if (!values) return values.error();
    auto modify = ldapclient::NewModifyRequest(scope.entry, c.controls);
    modify.Delete("ACL", std::move(*values));
    auto done = c.ldap.Modify(c.Conn(), modify, "updateRdn");
    if (done) return std::nullopt;
    if (!ldapclient::IsErrorWithCode(done, 16) && !ldapclient::IsErrorWithCode(done, 32)) {
      return Logged(done.error());
    }
  }
  return std::nullopt;
}

// Replaces the old trustee value of a pair with the new one.
Outcome ReplaceTrustee(const frame::Caller& c, const RoleNames& role, const std::string& oldValue,
                       const std::string& newValue) {
  auto modify = ldapclient::NewModifyRequest(role.dn, c.controls);
  modify.Delete("rbsTrusteeOf", {oldValue});
  modify.Add("rbsTrusteeOf", {newValue});
  return Send(c, modify, {20});
}

Outcome ChangeAssociation(frame::Caller& c, const RBSRoleMemberAssociationModifyRequest& body) {
  const MemberKind kind = KindOf(body.ObjectClass);
  if (!NamesOfRole(body.RoleDN)) return Refuse(kRoleDNNotValid);
  if (kind == MemberKind::User && (!ScopeName(body.OldScope) || !ScopeName(body.NewScope))) {
    return Refuse(kScopeCreationError);
  }
  // Every entry the request names, before the first write.
  auto memberDN = DirectoryDN(c, utils::RestToTarnRdn(body.DN), "(objectClass=*)");
  if (!memberDN) return memberDN.error();
  const std::string& member = *memberDN;
  auto roles = ReadRoles(c, {body.RoleDN}, "(objectClass=*)");
  if (!roles) return roles.error();
  const RoleNames& role = roles->front();
  auto oldScopeDN = ReadScope(c, body.OldScope, true);
  if (!oldScopeDN) return oldScopeDN.error();
  auto newScopeDN = ReadScope(c, body.NewScope, false);
  if (!newScopeDN) return newScopeDN.error();
  const ScopeNames oldScope = NamesOfScope(std::move(*oldScopeDN), role, c.session.TreeName);
  const ScopeNames newScope = NamesOfScope(std::move(*newScopeDN), role, c.session.TreeName);
  const std::string oldTrustee = kind == MemberKind::User        ? oldScope.objectDN
                                 : kind == MemberKind::Container ? member
                                                                 : std::string();
  const bool rightsChange = oldScope.root == newScope.root && oldScope.dn == newScope.dn;
  // A member of any other class holds no rights: no rights value can name it as its trustee, and a
  // value without a trustee is never written.
  if (oldTrustee.empty() && rightsChange && TrusteeLevel(body.AssignRights, body.Inheritable) > 0) {
    return Refuse(kNoTrustee);
  }

  const RoleLock lock(role.dn);
  auto read = ReadEntry(c, role.dn, "(objectClass=*)", {"rbsMember", "rbsTrusteeOf"});
  if (!read) return read.error();
  if (!*read) return Refuse(kMemberNotFound);
  std::vector<std::string> trusteeOf, members;
  ValuesOf(**read, "rbsTrusteeOf", trusteeOf);
  ValuesOf(**read, "rbsMember", members);
  std::optional<std::string> oldValue;
  for (const auto& value : members) {
    if (!Names(value, member)) continue;
    const auto partner = PartnerOf(trusteeOf, value);
    if (partner && NamesScope(trusteeOf[*partner], oldScope)) {
      oldValue = trusteeOf[*partner];
      break;
    }
  }
  if (!oldValue) return Refuse(kMemberNotFound);
  const TypedValue old = ParseTypedValue(*oldValue);
  const std::string interval = std::to_string(*old.interval);

  if (rightsChange) {
    // A member without a trustee (any other class) has no rights to remove.
    if (!oldTrustee.empty()) {
      if (auto o = RemoveOldRights(c, role, oldScope, oldTrustee)) return o;
    }
    const uint32_t level = TrusteeLevel(body.AssignRights, body.Inheritable);
    if (level > 0) {
      if (auto o = SendValues(c, oldScope.entry, Op::Add, "ACL",
                              ScopeRights(role, Word(level == 3), oldTrustee), {20})) {
        return o;
      }
    }
    const std::string newValue =
        (oldScope.root ? std::string() : oldScope.dn) + "#" + std::to_string(level) + "#" + interval;
    return ReplaceTrustee(c, role, *oldValue, newValue);
  }

  // The scope change.
  bool sole = false;
  ldapclient::Entry object;
  if (kind == MemberKind::User) {
    auto read = ReadEntry(c, oldScope.objectDN, "(objectClass=rbsScope2)", {"member"});
    if (!read) return read.error();
    if (!*read) return Refuse(kMemberNotFound);
    object = std::move(**read);
    sole = SoleMember(object, member);
  }
  if (!oldTrustee.empty() && (kind != MemberKind::User || sole)) {
    if (auto o = RemoveOldRights(c, role, oldScope, oldTrustee)) return o;
  }
  if (kind == MemberKind::User) {
    if (sole) {
      if (auto deleted = models::SearchAndDelete(oldScope.objectDN, c.session, c.controls); !deleted) {
        return Table(deleted.error());
      }
    } else {
      auto leave = ldapclient::NewModifyRequest(oldScope.objectDN, c.controls);
      for (const auto& a : object.Attributes) {
        for (const auto& v : a.Values) {
          if (v != member) continue;
          leave.Delete("member", {v});
          leave.Delete("equivalentToMe", {v});
        }
      }
      if (!leave.Changes.empty()) {
        if (auto o = Send(c, leave)) return o;
      }
    }
    const Target t{c.ldap, c.session, c.controls, role.collection};
    Role r;
    r.Id = Unescaped(role.id);
    if (auto made = createScope(t, {member}, {r}, newScope.path, body.AssignRights, body.Inheritable);
        made.Failed()) {
      if (!made.message.empty()) return Refuse(made.message);
      return Logged(*made.error);
    }
    // The user's memberships move to the new scope object whether or not the old one was deleted;
    // each value is its own modify, so a value that is already gone does not keep the others.
    const nlohmann::json oldObject = nlohmann::json::array({oldScope.objectDN});
    const nlohmann::json newObject = nlohmann::json::array({newScope.objectDN});
    for (std::string_view attribute : {"securityEquals", "groupMembership"}) {
      if (auto o = SendValues(c, member, Op::Delete, attribute, oldObject, {16})) return o;
    }
    for (std::string_view attribute : {"securityEquals", "groupMembership"}) {
      if (auto o = SendValues(c, member, Op::Add, attribute, newObject, {80, 20})) return o;
    }
    if (auto o = SendValues(c, role.collection, Op::Add, "ACL", CollectionRead(newScope.objectDN), {20}))
      return o;
  } else if (kind == MemberKind::Container) {
    if (body.AssignRights) {
      if (auto o = SendValues(c, newScope.entry, Op::Add, "ACL",
                              ScopeRights(role, Word(body.Inheritable), member))) {
        return o;
      }
    }
    if (auto o = SendValues(c, role.collection, Op::Add, "ACL", CollectionRead(member), {20})) return o;
  }
  const std::string newValue =
      (newScope.root ? std::string() : newScope.dn) + "#" + old.level + "#" + interval;
  return ReplaceTrustee(c, role, *oldValue, newValue);
}

}  // namespace

void EditRoleMemberAssociation(frame::Caller& c) {
  RBSRoleMemberAssociationRequest body;
  if (!frame::DecodeBody(c.request, {{"op", &body.Op},
                                     {"dn", &body.DN},
                                     {"objectClass", &body.ObjectClass},
                                     {"roleDN", &body.RoleDN},
                                     {"scope", &body.Scope},
                                     {"assignRights", &body.AssignRights},
                                     {"inheritable", &body.Inheritable}})) {
    return frame::AnswerEmpty(c.response, 400);
  }
  const bool add = EqualFoldAscii(body.Op, "add");
  const bool remove = EqualFoldAscii(body.Op, "delete");
  if (!add && !remove) return AnswerSuccess(c, "Edit Member Association Successful");

  // Refusals that need no directory: nothing is written for a request that could not be completed.
  // Without a role or a scope there would be pairs without values to write.
  if (body.RoleDN.empty()) return frame::AnswerString(c.response, 400, kRoleMissing);
  if (body.Scope.empty()) return frame::AnswerString(c.response, 400, kScopeMissing);
  for (const auto& role : body.RoleDN) {
    if (!NamesOfRole(role)) return frame::AnswerString(c.response, 400, kRoleDNNotValid);
  }
  if (remove && body.Scope.size() < body.RoleDN.size()) {
    return frame::AnswerString(c.response, 400, kScopeMissing);
  }
  for (const auto& scope : body.Scope) {
    if (!ScopeName(scope)) return frame::AnswerString(c.response, 400, kScopeCreationError);
  }

  const std::string member = utils::RestToTarnRdn(body.DN);
  const MemberKind kind = KindOf(body.ObjectClass);
  if (auto stop = add ? AddAssociation(c, body, kind, member) : DeleteAssociation(c, body, kind, member)) {
    return Answer(c, *stop);
  }
  AnswerSuccess(c, add ? "Edit Member Association Successful" : "Delete Member Association Successful");
}

void ModifyRoleMemberAssociation(frame::Caller& c) {
  RBSRoleMemberAssociationModifyRequest body;
  if (!frame::DecodeBody(c.request, {{"op", &body.Op},
                                     {"dn", &body.DN},
                                     {"objectClass", &body.ObjectClass},
                                     {"roleDN", &body.RoleDN},
                                     {"oldScope", &body.OldScope},
                                     {"newScope", &body.NewScope},
                                     {"assignRights", &body.AssignRights},
                                     {"inheritable", &body.Inheritable}}) ||
      !EqualFoldAscii(body.Op, "modify")) {
    return frame::AnswerEmpty(c.response, 400);
  }
  if (auto stop = ChangeAssociation(c, body)) return Answer(c, *stop);
  frame::AnswerEmpty(c.response, 204);
}

void GetUserRolesAssignment(frame::Caller& c) {
  std::string dn, collectionDn;
  if (!frame::DecodeBody(c.request, {{"dn", &dn}, {"collectionDn", &collectionDn}}) || dn.empty()) {
    return frame::AnswerEmpty(c.response, 400);
  }
  const std::string member = utils::RestToTarnRdn(dn);
  const std::string collection = utils::RestToTarnRdn(collectionDn);
  auto search = ldapclient::NewSearchRequest(member, ldapclient::ScopeBaseObject, ldapclient::DerefAlways,
                                             ldapclient::SearchBound::BaseRead(), 0, false, "(objectclass=*)",
                                             {"RBSAssignedRoles2"}, c.controls);
  auto [result, err] = c.ldap.SearchUsingConnection(c.Conn(), search, "Search");
  if (err) return frame::AnswerFromTable(c.response, *err);

  json::Writer w;
  size_t rows = 0;
  for (const auto& entry : result.Entries) {
    for (const auto& a : entry.Attributes) {
      if (!EqualFoldAscii(a.Name, "rbsAssignedRoles2")) continue;
      for (const auto& value : a.Values) {
        const std::string roleDN = value.substr(0, value.find('#'));
        if (!collection.empty() && !roleDN.ends_with(collection)) continue;
        auto roleSearch = ldapclient::NewSearchRequest(
            roleDN, ldapclient::ScopeBaseObject, ldapclient::DerefAlways, ldapclient::SearchBound::BaseRead(),
            0, false, "(&(objectClass=rbsRole2)(rbsParameters=*required-version=1.6.0*))",
            {"rbsMember", "rbsTrusteeOf"}, c.controls);
        auto [role, failed] = c.ldap.SearchUsingConnection(c.Conn(), roleSearch, "Search");
        if (failed) continue;  // a role that cannot be read yields no row
        for (const auto& roleEntry : role.Entries) {
          std::set<std::string> memberIdsMap;
          for (const auto& ra : roleEntry.Attributes) {
            if (!EqualFoldAscii(ra.Name, "rbsMember")) continue;
            for (const auto& v : ra.Values) {
              const TypedValue t = ParseTypedValue(v);
              const size_t pieces = static_cast<size_t>(std::count(v.begin(), v.end(), '#')) + 1;
              if (pieces >= 3 && t.dn == entry.DN) {
                std::string_view rest = std::string_view(v).substr(v.find('#') + 1);
                rest = rest.substr(rest.find('#') + 1);
                memberIdsMap.insert(std::string(rest.substr(0, rest.find('#'))));
              }
            }
          }
          for (const auto& ra : roleEntry.Attributes) {
            if (!EqualFoldAscii(ra.Name, "rbsTrusteeOf")) continue;
            for (const auto& v : ra.Values) {
              if (std::count(v.begin(), v.end(), '#') < 2) continue;
              std::string_view rest = std::string_view(v).substr(v.find('#') + 1);
              const std::string_view levelText = rest.substr(0, rest.find('#'));
              rest = rest.substr(rest.find('#') + 1);
              if (!memberIdsMap.contains(std::string(rest.substr(0, rest.find('#'))))) continue;
              int level = 0;
              if (auto [end, ec] =
                      std::from_chars(levelText.data(), levelText.data() + levelText.size(), level);
                  ec != std::errc() || end != levelText.data() + levelText.size()) {
                level = 0;
              }
              const std::string scopeDN = v.substr(0, v.find('#'));
              if (rows++ == 0) w.BeginArray();
              w.BeginObject()
                  .StringField("roleDn", utils::TarnToRestRdn(roleDN))
                  .StringField("scope",
                               scopeDN.empty() ? "t=" + c.session.TreeName : utils::TarnToRestRdn(scopeDN))
                  .BoolField("assignedRights", level >= 2)
                  .BoolField("inheritable", level >= 3)
                  .EndObject();
            }
          }
        }
      }
    }
  }
  if (rows == 0) {
    w.Null();
  } else {
    w.EndArray();
  }
  w.Finish();
  frame::AnswerJson(c.response, 200, w.Take());
}

}  // namespace quellis::rbs
