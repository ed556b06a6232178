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
// given a member. The lock is named by the role entry's DN as the directory returns it, so every
// spelling of one role takes the one lock. DNs inside stored values are compared through the tree's
// schema (schemacache::DNIdentity), and role DNs are parsed, never cut at a comma by hand. Requests the steps
// cannot carry out (no role or no scope, a role DN without a collection, a scope without a name, a pair the
// member does not hold, rights for a member that cannot be named as their trustee) are refused before
// anything is written for the role concerned.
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
#include "schemacache/dn_identity.hpp"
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
Stop Logged(ldapclient::Error e) { return {Stop::Form::Logged, {}, std::move(e)}; }

void Answer(frame::Caller& c, const Stop& s) {
  switch (s.form) {
    case Stop::Form::Refusal:
      return frame::AnswerString(c.response, s.status, s.message);
    case Stop::Form::Empty:
      return frame::AnswerEmpty(c.response, 400);
    case Stop::Form::Table:
      return frame::AnswerFromTable(c.response, *s.error);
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

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string LowerCase(std::string_view text) {
  std::string out(text);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

using schemacache::DNIdentity;

// The DN part of a typed-name value names `dn`.
bool Names(const DNIdentity& ids, std::string_view value, std::string_view dn) {
  return ids.Same(value.substr(0, value.find('#')), dn);
}

// An RDN value without its escapes ("\," -> ",", "\2F" -> "/"), as a request would name it.
std::string Unescaped(std::string_view value) {
  auto hex = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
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
std::optional<RoleNames> NamesOfRole(std::string_view path) {
  RoleNames r;
  r.dn = utils::RestToTarnRdn(path);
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

// A scope named by a request.
struct ScopeNames {
  std::string path;      // as the request gave it
  std::string dn;        // comma form, "[root]" for the whole tree
  std::string objectDN;  // the role's scope object for it
  std::string entry;     // the entry the rights are set on
  bool root = false;
};
ScopeNames NamesOfScope(std::string_view path, const RoleNames& role, std::string_view tree) {
  ScopeNames s;
  s.path = std::string(path);
  s.root = path == kRootScope;
  s.dn = s.root ? std::string(kRootScope) : utils::RestToTarnRdn(path);
  s.objectDN = "cn=" + ScopeName(path).value_or("") + "," + role.dn;
  s.entry = s.root ? "t=" + std::string(tree) : s.dn;
  return s;
}

// A trustee value's DN part names the scope (the empty DN part stands for the whole tree).
bool NamesScope(const DNIdentity& ids, std::string_view trusteeValue, const ScopeNames& scope) {
  const std::string_view dn = trusteeValue.substr(0, trusteeValue.find('#'));
  return scope.root ? dn.empty() : ids.Same(dn, scope.dn);
}

enum class MemberKind { User, Container, Other };
MemberKind KindOf(std::string_view objectClass) {
  if (SameText(objectClass, "inetOrgPerson")) return MemberKind::User;
  for (std::string_view container : {"groupOfNames", "Organization", "organizationalUnit"}) {
    if (SameText(objectClass, container)) return MemberKind::Container;
  }
  return MemberKind::Other;
}

// The entry rights of a role on a scope entry; "certificate" is looked for in the role id, as the
// collection's own scope objects do, so a collection whose name holds the word does not give
// Supervisor to every member of its roles.
int64_t EntryRightsOf(const RoleNames& role) {
  return LowerCase(role.id).find("certificate") == std::string::npos ? 1073741839 : 1073741841;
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
  auto values = models::FormComplexAttributes(c.session.TreeName, name, value);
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
    if (!SameText(a.Name, name)) continue;
    found = true;
    out.insert(out.end(), a.Values.begin(), a.Values.end());
  }
  return found;
}

// The user is the only member of a scope object.
bool SoleMember(const DNIdentity& ids, const ldapclient::Entry& scopeObject, std::string_view member) {
  if (scopeObject.Attributes.empty()) return false;
  const auto& values = scopeObject.Attributes.front().Values;
  return values.size() == 1 && ids.Same(values.front(), member);
}

// Takes the role's lock under the name the directory gives the role entry: a request may spell the
// role in any way the directory reads (another letter case, "commonName=" or "2.5.4.3=" for "cn="),
// and the entry's own DN is the same for all of them. The read itself is made before the lock, so the
// pairs are read again under it.
std::expected<std::unique_ptr<RoleLock>, Stop> LockRole(const frame::Caller& c, const RoleNames& role,
                                                        std::string filter) {
  auto read = ReadEntry(c, role.dn, std::move(filter), {"1.1"});
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::unexpected(Refuse(kMemberNotFound));
  return std::make_unique<RoleLock>((*read)->DN);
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
                       const std::string& member) {
  std::vector<std::string> scopeMemberships;
  nlohmann::json roleLinks = nlohmann::json::array();
  for (const auto& rolePath : body.RoleDN) {
    const RoleNames role = *NamesOfRole(rolePath);
    auto lock = LockRole(c, role, "(objectClass=rbsRole2)");
    if (!lock) return lock.error();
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
      const ScopeNames scope = NamesOfScope(body.Scope[i], role, c.session.TreeName);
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
      const std::string& path = body.Scope[i];
      const std::string trustee = scope.root ? std::string() : path.substr(0, path.find(','));
      trusteeValues.push_back(TypedName(trustee, level, (*intervals)[i]));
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
                          const std::string& member) {
  const DNIdentity ids(c.session.TreeName);
  for (size_t i = 0; i < body.RoleDN.size(); ++i) {
    const RoleNames role = *NamesOfRole(body.RoleDN[i]);
    const ScopeNames scope = NamesOfScope(body.Scope[i], role, c.session.TreeName);

    // The whole change of this role holds the role's lock: the test for the scope object's sole member
    // and its deletion below cannot be split by a request that gives the scope object another member.
    auto lock = LockRole(c, role, "(objectClass=rbsRole2)");
    if (!lock) return lock.error();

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
        if (!Names(ids, value, member)) continue;
        ++memberScopeCount;
        const auto partner = PartnerOf(trusteeOf, value);
        if (!partner) return Refuse(kMemberNotFound);
        if (!NamesScope(ids, trusteeOf[*partner], scope)) continue;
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

    auto read = ReadEntry(c, member, "(objectClass=" + ldapclient::EscapeFilter(body.ObjectClass) + ")",
                          {"rbsAssignedRoles2", "groupMembership", "securityEquals"});
    if (!read) return read.error();
    if (!*read) return Refuse(kMemberNotFound);
    size_t assgnRoles = 0;
    auto modify = ldapclient::NewModifyRequest(member, c.controls);
    for (const auto& a : (*read)->Attributes) {
      if (SameText(a.Name, "rbsAssignedRoles2")) {
        if (memberScopeCount >= 2) continue;
        assgnRoles += a.Values.size();
        for (const auto& v : a.Values) {
          if (Names(ids, v, role.dn)) modify.Delete(a.Name, {v});
        }
      } else if (SameText(a.Name, "securityEquals") || SameText(a.Name, "groupMembership")) {
        for (const auto& v : a.Values) {
          if (ids.Same(v, scope.objectDN)) modify.Delete(a.Name, {v});
        }
      }
    }
    if (!modify.Changes.empty()) {
      if (auto o = Send(c, modify)) return o;
    }

    if (kind == MemberKind::User) {
      auto object = ReadEntry(c, scope.objectDN, "(objectClass=rbsScope2)", {"member"});
      if (!object) return object.error();
      if (*object && SoleMember(ids, **object, member)) {
        if (auto deleted = models::SearchAndDelete(scope.objectDN, c.session, c.controls); !deleted) {
          return Table(deleted.error());
        }
        continue;
      }
      auto leave = ldapclient::NewModifyRequest(scope.objectDN, c.controls);
      if (*object) {
        for (const auto& a : (*object)->Attributes) {
          for (const auto& v : a.Values) {
            if (ids.Same(v, member)) leave.Delete("member", {v});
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
  const DNIdentity ids(c.session.TreeName);
  const std::string member = utils::RestToTarnRdn(body.DN);
  const MemberKind kind = KindOf(body.ObjectClass);
  const auto named = NamesOfRole(body.RoleDN);
  if (!named) return Refuse(kRoleDNNotValid);
  const RoleNames& role = *named;
  if (kind == MemberKind::User && (!ScopeName(body.OldScope) || !ScopeName(body.NewScope))) {
    return Refuse(kScopeCreationError);
  }
  const ScopeNames oldScope = NamesOfScope(body.OldScope, role, c.session.TreeName);
  const ScopeNames newScope = NamesOfScope(body.NewScope, role, c.session.TreeName);
  const std::string oldTrustee = kind == MemberKind::User        ? oldScope.objectDN
                                 : kind == MemberKind::Container ? member
                                                                 : std::string();
  const bool rightsChange = oldScope.root == newScope.root && ids.Same(oldScope.dn, newScope.dn);
  // A member of any other class holds no rights: no rights value can name it as its trustee, and a
  // value without a trustee is never written.
  if (oldTrustee.empty() && rightsChange && TrusteeLevel(body.AssignRights, body.Inheritable) > 0) {
    return Refuse(kNoTrustee);
  }

  auto lock = LockRole(c, role, "(objectClass=*)");
  if (!lock) return lock.error();
  auto read = ReadEntry(c, role.dn, "(objectClass=*)", {"rbsMember", "rbsTrusteeOf"});
  if (!read) return read.error();
  if (!*read) return Refuse(kMemberNotFound);
  std::vector<std::string> trusteeOf, members;
  ValuesOf(**read, "rbsTrusteeOf", trusteeOf);
  ValuesOf(**read, "rbsMember", members);
  std::optional<std::string> oldValue;
  for (const auto& value : members) {
    if (!Names(ids, value, member)) continue;
    const auto partner = PartnerOf(trusteeOf, value);
    if (partner && NamesScope(ids, trusteeOf[*partner], oldScope)) {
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
    sole = SoleMember(ids, object, member);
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
          if (!ids.Same(v, member)) continue;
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
  const bool add = SameText(body.Op, "add");
  const bool remove = SameText(body.Op, "delete");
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
      !SameText(body.Op, "modify")) {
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
      if (!SameText(a.Name, "rbsAssignedRoles2")) continue;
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
            if (!SameText(ra.Name, "rbsMember")) continue;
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
            if (!SameText(ra.Name, "rbsTrusteeOf")) continue;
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
