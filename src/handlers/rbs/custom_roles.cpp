// Custom roles and role task content: POST "/{treeName}/rbs/addCustomRoles" and
// "/{treeName}/rbs/editRoles". The directory changes go one request at a time, without a
// transaction: a failure leaves the changes of earlier steps in place.
#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "handlers/rbs/custom_shared.hpp"
#include "ldapclient/filter.hpp"
#include "ldapclient/search.hpp"
#include "ldapclient/update.hpp"
#include "text/text.hpp"
#include "utils/dn.hpp"

namespace quellis::rbs {

namespace {

constexpr std::string_view kRoleCreationError = "Role creation error";
constexpr std::string_view kInvalidTaskFormat = "Invalid task format";
constexpr std::string_view kScopeCreationError = "Scope creation error";

// 15 is 1+2+4+8, the four low bits in the table of custom::Acl, which reads them by their entry
// names because the value goes with "[Entry Rights]".
constexpr int64_t kRoleEntryRights = 15;                  // Browse, Create, Delete, Rename
constexpr int64_t kRoleAttributeRights = 7;               // Compare, Read, Write
// 1073741845 is 2^30 + 16 + 4 + 1. It is meant for "[Entry Rights]" only: under an attribute name
// the same bits would come out as other rights.
constexpr int64_t kCollectionRights = 1073741845;         // Browse, Delete, Supervisor, EntryRBS
constexpr int64_t kAssignedRolesReadRights = 1073741826;  // Read, AttrRBS

// The decoded body of addCustomRoles. RoleCN carries its type ("cn=Helpdesk"), InstallTasks holds
// ids with a "." between module and task, and the positions in Member and Scope become interval
// numbers in the role entry.
struct RBSCustomRoleRequest {
  std::string RoleCN;
  std::string RequiredVersion;
  std::string CollectionDN;
  std::string Description;
  std::vector<std::string> InstallTasks;
  std::vector<std::string> Member;
  std::vector<std::string> Scope;
};

// The decoded body of editRoles. Unlike RoleCN above, Role is the bare name, and DN is the
// collection's, not the role's.
struct EditRolesRequest {
  std::string DN;
  std::string Role;
  std::vector<std::string> AddTasks;
  std::vector<std::string> RemoveTasks;
};

// The role name of "cn=<name>": none unless the type is cn and the name is non-empty without "=".
std::optional<std::string> RoleName(std::string_view roleCN) {
  // Four characters is the shortest form that leaves a name after "cn=", so the size test also
  // covers the empty name. "CN=Helpdesk" gives "Helpdesk"; "cn=" and "cn=a=b" give none.
  if (roleCN.size() < 4 || !custom::EqualsIgnoreCase(roleCN.substr(0, 3), "cn=")) return std::nullopt;
  std::string_view name = roleCN.substr(3);
  if (name.find('=') != std::string_view::npos) return std::nullopt;
  return std::string(name);
}

// With an empty code list only success passes, which is how callers ask for a strict step.
bool Tolerated(const std::expected<void, ldapclient::Error>& r, std::initializer_list<uint16_t> codes) {
  if (r) return true;
  for (uint16_t code : codes) {
    if (ldapclient::IsErrorWithCode(r, code)) return true;
  }
  return false;
}

// A modify that adds one attribute's values; a failure not in `tolerated` is logged and answered
// through HandleLdapError. False when the handler has answered.
bool AddValues(frame::Caller& c, const std::string& dn, std::string_view attribute,
               const nlohmann::json& value, std::initializer_list<uint16_t> tolerated) {
  // A refusal by the codec is answered with 400 and its own text before the directory is asked to
  // change anything.
  auto values = custom::Convert(c.session, attribute, value);
  if (!values) {
    frame::AnswerString(c.response, 400, values.error());
    return false;
  }
  auto modify = ldapclient::NewModifyRequest(dn, c.controls);
  modify.Add(std::string(attribute), std::move(*values));
  // A tolerated failure is neither logged nor answered and counts as done, so the caller goes on
  // as if the value had just been written.
  if (auto done = c.ldap.Modify(c.Conn(), modify, "updateRdn"); !Tolerated(done, tolerated)) {
    custom::LogFailure(c, done.error());
    frame::AnswerError(c, done.error());
    return false;
  }
  return true;
}

// The role's own rights on itself; a conversion refusal as the message, a directory failure (logged
// here) as the error.
StepResult SetACLForCustomRoles(frame::Caller& c, const std::string& roleDN) {
  // Both records go into one modify, so the role gets its entry rights and its attribute rights
  // together or not at all. The role is target and trustee at once.
  auto acl = custom::Convert(
      c.session, "ACL",
      nlohmann::json::array({custom::Acl(kRoleEntryRights, "entry", roleDN, "[Entry Rights]"),
                             custom::Acl(kRoleAttributeRights, "entry", roleDN, "[All Attributes Rights]")}));
  if (!acl) return {acl.error(), std::nullopt};
  auto modify = ldapclient::NewModifyRequest(roleDN, c.controls);
  modify.Add("ACL", std::move(*acl));
  if (auto done = c.ldap.Modify(c.Conn(), modify, "updateRdn"); !done) {
    custom::LogFailure(c, done.error());
    return {{}, done.error()};
  }
  return {};
}

}  // namespace

// Runs as one straight sequence: check, add the role, sort its members by class, then write
// rights, assignments and task links. The AddValues calls answer for themselves when they fail, so
// after a false the code must return without a second answer.
void AddCustomRoles(frame::Caller& c) {
  RBSCustomRoleRequest body;
  if (!frame::DecodeBody(c.request, {{"roleCN", &body.RoleCN},
                                     {"requiredVersion", &body.RequiredVersion},
                                     {"collectionDN", &body.CollectionDN},
                                     {"description", &body.Description},
                                     {"installTasks", &body.InstallTasks},
                                     {"member", &body.Member},
                                     {"scope", &body.Scope}})) {
    return frame::AnswerEmpty(c.response, 400);
  }
  const std::string collectionDN = utils::RestToTarnRdn(body.CollectionDN);
  const std::optional<std::string> roleName = RoleName(body.RoleCN);
  // The dereferences of roleName below rely on this return.
  if (!roleName) return frame::AnswerString(c.response, 400, kRoleCreationError);
  const std::string roleDN = ChildDN(*roleName, collectionDN);

  // Everything the later steps need from the request is checked before the role is added.
  std::vector<std::string> taskDNs;
  // TaskDN takes the text before the first "." as the module, so an id without one would pass as
  // module and task alike. It is refused here, while nothing has been written.
  for (const std::string& id : body.InstallTasks) {
    if (id.find('.') == std::string::npos) return frame::AnswerString(c.response, 400, kInvalidTaskFormat);
    taskDNs.push_back(custom::TaskDN(id, collectionDN));
  }
  // The scope loop further down dereferences ScopeName without a test; this check is what allows
  // that.
  for (const std::string& scope : body.Scope) {
    if (!ScopeName(scope)) return frame::AnswerString(c.response, 400, kScopeCreationError);
  }

  // The role entry; a value-less attribute is left out (the directory refuses it).
  nlohmann::json trustees = nlohmann::json::array();
  for (size_t i = 0; i < body.Scope.size(); ++i) {
    const std::string& scope = body.Scope[i];
    // The position in the request becomes the interval, with level 0: two scopes get intervals 0
    // and 1. The root scope is stored as an empty entryDN.
    trustees.push_back(custom::TypedName(scope == kRootScope ? "" : scope, 0, static_cast<uint32_t>(i)));
  }
  nlohmann::json members = nlohmann::json::array();
  for (size_t i = 0; i < body.Member.size(); ++i) {
    members.push_back(custom::TypedName(utils::RestToTarnRdn(body.Member[i]), 0, static_cast<uint32_t>(i)));
  }
  std::vector<std::pair<std::string_view, nlohmann::json>> attributes;
  attributes.emplace_back("cn", nlohmann::json::array({*roleName}));
  attributes.emplace_back("objectclass", nlohmann::json::array({"RBSRole2"}));
  if (!body.Description.empty())
    attributes.emplace_back("description", nlohmann::json::array({body.Description}));
  // Sent even when the request gives no version; the value is then "required-version=" and so
  // still not empty.
  attributes.emplace_back("rbsParameters",
                          nlohmann::json::array({"required-version=" + body.RequiredVersion}));
  if (!trustees.empty()) attributes.emplace_back("rbsTrusteeOf", std::move(trustees));
  if (!members.empty()) attributes.emplace_back("rbsMember", std::move(members));
  auto add = ldapclient::NewAddRequest(roleDN, c.controls);
  for (const auto& [name, value] : attributes) {
    // Conversion runs for the whole entry before the add, so a refused value leaves the directory
    // untouched.
    auto values = custom::Convert(c.session, name, value);
    if (!values) return frame::AnswerString(c.response, 400, values.error());
    add.Attribute(std::string(name), std::move(*values));
  }
  // The first write. Everything below works on or under this entry, so it has to come first, and a
  // role that already exists stops the request here.
  if (auto added = c.ldap.Add(c.Conn(), add, "addRDN"); !added) {
    return frame::AnswerFromTable(c.response, added.error());
  }

  // The members by structural class, each list in the order of the search result.
  std::map<std::string, std::vector<std::string>> byClass;
  // Without members the filter would be an empty OR, so the search is skipped and the class lists
  // stay empty.
  if (!body.Member.empty()) {
    std::string filter = "(|";
    for (const std::string& member : body.Member) {
      filter += "(entryDN=" + ldapclient::EscapeFilter(utils::RestToTarnRdn(member)) + ")";
    }
    filter += ")";
    // The search starts at the root because members may lie outside the collection. A member it
    // does not return lands in no class list, yet the assigned-roles loop below still addresses
    // it.
    const auto search = ldapclient::NewSearchRequest(
        "", ldapclient::ScopeWholeSubtree, ldapclient::DerefAlways, ldapclient::SearchBound::Collected(), 0,
        false, std::move(filter), {"structuralObjectClass"}, c.controls);
    auto [result, err] = c.ldap.SearchUsingConnection(c.Conn(), search, "Search");
    if (err) return frame::AnswerFromTable(c.response, *err);
    for (const auto& entry : result.Entries) {
      for (const auto& attribute : entry.Attributes) {
        if (!custom::EqualsIgnoreCase(attribute.Name, "structuralObjectClass")) continue;
        // Class names are lowered here because the lookups below use lower-case keys:
        // "inetOrgPerson" is filed under "inetorgperson".
        for (const std::string& kind : attribute.Values) byClass[text::AsciiLower(kind)].push_back(entry.DN);
      }
    }
  }
  // The lookup creates an empty list when there are no users. The reference stays valid while
  // later lookups insert more classes, since std::map does not move its elements.
  const std::vector<std::string>& users = byClass["inetorgperson"];

  if (auto r = SetACLForCustomRoles(c, roleDN); r.Failed()) {
    if (!r.message.empty()) return frame::AnswerString(c.response, 400, r.message);
    return frame::AnswerFromTable(c.response, *r.error);
  }

  const Target t{c.ldap, c.session, c.controls, collectionDN};
  nlohmann::json collectionRights = nlohmann::json::array();
  // Scope objects are made for user members only. A role whose members are all groups or
  // containers keeps its rbsTrusteeOf values but gets no scope object here.
  if (!users.empty()) {
    for (const std::string& scope : body.Scope) {
      Role role;
      role.Id = *roleName;
      if (auto r = createScope(t, users, {role}, scope, false, false); r.Failed()) {
        if (!r.message.empty()) return frame::AnswerString(c.response, 400, r.message);
        return frame::AnswerError(c, *r.error);
      }
      // The scope object lies directly under the role. It is the group the users join and the
      // trustee of the collection rights gathered below.
      const std::string scopeObjectDN = "cn=" + *ScopeName(scope) + "," + roleDN;
      for (const std::string& user : users) {
        // A user who already holds this membership does not stop the request.
        if (!AddValues(c, utils::RestToTarnRdn(user), "groupMembership",
                       nlohmann::json::array({scopeObjectDN}),
                       {ldapclient::LDAPResultAttributeOrValueExists})) {
          return;
        }
      }
      collectionRights.push_back(custom::Acl(kCollectionRights, "subtree", scopeObjectDN, "[Entry Rights]"));
    }
  }
  static constexpr std::string_view kTrusteeClasses[] = {"groupofnames", "organization",
                                                         "organizationalunit"};
  // Groups and containers become trustees of the collection themselves, where users get their
  // rights through the scope object. Members of other classes add nothing to the list.
  for (std::string_view kind : kTrusteeClasses) {
    for (const std::string& dn : byClass[std::string(kind)]) {
      collectionRights.push_back(custom::Acl(kCollectionRights, "subtree", dn, "[Entry Rights]"));
    }
  }
  // The rights gathered from both loops go out in one modify on the collection; with none gathered
  // there is no value to send.
  if (!collectionRights.empty() &&
      !AddValues(c, collectionDN, "ACL", collectionRights, {ldapclient::LDAPResultAttributeOrValueExists})) {
    return;
  }

  // Unlike the rights above, the assignment is written for every member, whatever its class.
  for (const std::string& member : body.Member) {
    if (!AddValues(c, utils::RestToTarnRdn(member), "rbsAssignedRoles2",
                   nlohmann::json::array({custom::TypedName(roleDN)}),
                   {ldapclient::LDAPResultAttributeOrValueExists})) {
      return;
    }
  }
  for (std::string_view kind : kTrusteeClasses) {
    for (const std::string& dn : byClass[std::string(kind)]) {
      // The entry is target and trustee of its own record. As the attribute is not "[Entry
      // Rights]", the number is read as "read" and "attrRBS".
      if (!AddValues(c, dn, "ACL",
                     nlohmann::json::array(
                         {custom::Acl(kAssignedRolesReadRights, "entry", dn, "rbsAssignedRoles2")}),
                     {ldapclient::LDAPResultOther, ldapclient::LDAPResultAttributeOrValueExists})) {
        return;
      }
    }
  }

  nlohmann::json content = nlohmann::json::array();
  for (const std::string& taskDN : taskDNs) {
    content.push_back(custom::TypedName(taskDN));
    // The empty list tolerates nothing, so a task that already names this role ends the request.
    if (!AddValues(c, taskDN, "rbsContentMembership", nlohmann::json::array({custom::TypedName(roleDN)}),
                   {})) {
      return;
    }
  }
  // The other half of the link: the tasks name the role first, then the role names all its tasks
  // in one modify.
  if (!content.empty() && !AddValues(c, roleDN, "rbsContent", content, {})) return;
  AnswerCreated(c);
}

void EditRoles(frame::Caller& c) {
  EditRolesRequest body;
  // The emptiness tests run only on a decoded body. They also ensure that the modify of the role
  // below carries at least one change.
  if (!frame::DecodeBody(c.request, {{"dn", &body.DN},
                                     {"role", &body.Role},
                                     {"addTasks", &body.AddTasks},
                                     {"removeTasks", &body.RemoveTasks}}) ||
      (body.AddTasks.empty() && body.RemoveTasks.empty()) || body.DN.empty() || body.Role.empty()) {
    return frame::AnswerEmpty(c.response, 400);
  }
  const std::string collectionDN = utils::RestToTarnRdn(body.DN);
  const std::string roleDN = ChildDN(body.Role, collectionDN);

  std::vector<std::string> added, removed;
  nlohmann::json addedContent = nlohmann::json::array(), removedContent = nlohmann::json::array();
  // The tuples hold references, so although the binding copies the tuple, the pushes reach the
  // vectors and arrays declared above.
  for (auto [ids, dns, content] :
       {std::tie(body.AddTasks, added, addedContent), std::tie(body.RemoveTasks, removed, removedContent)}) {
    for (const std::string& id : ids) {
      if (id.find('.') == std::string::npos) return frame::AnswerString(c.response, 400, kInvalidTaskFormat);
      dns.push_back(custom::TaskDN(id, collectionDN));
      content.push_back(custom::TypedName(dns.back()));
    }
  }

  auto modify = ldapclient::NewModifyRequest(roleDN, c.controls);
  // Additions and removals share one modify, so the role's task list changes completely or not at
  // all.
  for (auto [content, add] : {std::pair{&addedContent, true}, std::pair{&removedContent, false}}) {
    if (content->empty()) continue;
    auto values = custom::Convert(c.session, "rbsContent", *content);
    if (!values) return frame::AnswerString(c.response, 400, values.error());
    if (add) {
      modify.Add("rbsContent", std::move(*values));
    } else {
      modify.Delete("rbsContent", std::move(*values));
    }
  }
  // No failure is tolerated: adding a task the role already has ends the request before a task
  // entry is changed.
  if (auto done = c.ldap.Modify(c.Conn(), modify, "updateRdn"); !done) {
    custom::LogFailure(c, done.error());
    return frame::AnswerFromTable(c.response, done.error());
  }

  // The same role record goes to all the tasks, so it is converted once and copied, not moved,
  // into the modifies below.
  auto membership =
      custom::Convert(c.session, "rbsContentMembership", nlohmann::json::array({custom::TypedName(roleDN)}));
  if (!membership) return frame::AnswerString(c.response, 400, membership.error());
  for (auto [dns, add] : {std::pair{&added, true}, std::pair{&removed, false}}) {
    for (const std::string& dn : *dns) {
      auto task = ldapclient::NewModifyRequest(dn, c.controls);
      if (add) {
        task.Add("rbsContentMembership", *membership);
      } else {
        task.Delete("rbsContentMembership", *membership);
      }
      if (auto done = c.ldap.Modify(c.Conn(), task, "updateRdn"); !done) {
        custom::LogFailure(c, done.error());
        return frame::AnswerFromTable(c.response, done.error());
      }
    }
  }

  frame::AnswerEmpty(c.response, 204);
  // Success is recorded through the same call as failures, but with an empty error text.
  logger::LogEventError("", {{"msg", "Role " + body.Role + " edited seccessfully"},
                             {"treeName", c.session.TreeName},
                             {"ldapServer", c.session.LDAPServer}});
}

}  // namespace quellis::rbs
