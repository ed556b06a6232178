// The steps that write RBS entries and values; the collection, member, role and task resources run
// them one after another on the session's connection.
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "handlers/rbs/rbs.hpp"
#include "ldapclient/update.hpp"
#include "logger/logger.hpp"
#include "models/codec.hpp"
#include "models/subtree_delete.hpp"
#include "utils/base64.hpp"
#include "utils/dn.hpp"

namespace quellis::rbs {

namespace {

// These four messages are returned without an LDAP error, when a DN comes out too short to use or
// a scope has no name. The step stops there, before sending the request in question.
constexpr std::string_view kModuleCreationError = "Module creation error";
constexpr std::string_view kRoleCreationError = "Role creation error";
constexpr std::string_view kScopeCreationError = "Scope creation error";
constexpr std::string_view kLinkError = "Error while setting attributes for roles and tasks";

// The values of one attribute through the codec, appended to an add or a modify; a refusal is kept as
// the step's message.
class Values {
 public:
  explicit Values(const Target& t) : tree_(t.session.CacheKey()) {}

  // Converts first and touches the request only on success, so a refused value never leaves a
  // half-built attribute in it. After false the caller returns Refusal() and drops the request.
  bool Add(ldapclient::AddRequest& add, std::string_view name, const nlohmann::json& value) {
    auto values = Convert(name, value);
    if (!values) return false;
    add.Attribute(std::string(name), std::move(*values));
    return true;
  }
  bool Modify(ldapclient::ModifyRequest& modify, std::string_view name, const nlohmann::json& value) {
    auto values = Convert(name, value);
    if (!values) return false;
    modify.Add(std::string(name), std::move(*values));
    return true;
  }
  // Moves the message out, so it is to be called once, right after an Add or Modify that returned
  // false. The LDAP error stays empty, which tells a refused value from a failed request.
  StepResult Refusal() { return {std::move(refusal_), std::nullopt}; }

 private:
  // The attribute name goes to the codec with the tree's key, so the same JSON may convert
  // differently for another attribute. On refusal the codec's error text is kept in refusal_ and
  // none is returned.
  std::optional<std::vector<std::string>> Convert(std::string_view name, const nlohmann::json& value) {
    auto values = models::FormComplexAttributes(tree_, name, value);
    if (!values) {
      refusal_ = values.error();
      return std::nullopt;
    }
    return std::move(*values);
  }

  std::string_view tree_;
  std::string refusal_;
};

// An LDAP failure carries the error and an empty message, the reverse of Values::Refusal(). A
// StepResult with neither is success, which is what the steps return as {}.
StepResult Failure(ldapclient::Error error) { return {{}, std::move(error)}; }

logger::Fields SessionFields(const Target& t) {
  return {{"treeName", t.session.TreeName}, {"ldapServer", t.session.LDAPServer}};
}

// A failed modify is logged before the step reports it.
StepResult LoggedFailure(const Target& t, ldapclient::Error error) {
  logger::LogEventError(error.Text(), SessionFields(t));
  return Failure(std::move(error));
}

// The JSON form of a value that pairs a DN with two numbers. Plain links between entries use 0 for
// both; only rbsTrusteeOf puts a computed level here.
nlohmann::json TypedName(std::string_view dn, uint32_t level, uint32_t interval) {
  return {{"level", level}, {"interval", interval}, {"entryDN", dn}};
}

// One ACL value. The privileges must come from the helper that fits the attribute: EntryRights for
// "[Entry Rights]", AttributeRights for "[All Attributes Rights]", as the two name their bits
// differently.
nlohmann::json Acl(nlohmann::json privileges, std::string_view scope, std::string_view trustee,
                   std::string_view attribute) {
  return {{"privileges", std::move(privileges)},
          {"scope", scope},
          {"trusteeDN", trustee},
          {"attribute", attribute}};
}

// The rights records of the numbers this subsystem writes.
nlohmann::json EntryRights(int64_t rights) {
  // Only set bits get a key, and bits not tested here are dropped silently. For example 1073741840
  // is 2^30 + 16, which gives supervisor and entryRBS.
  nlohmann::json p = nlohmann::json::object();
  if (rights & 1) p["browse"] = true;
  if (rights & 2) p["create"] = true;
  if (rights & 4) p["delete"] = true;
  if (rights & 8) p["rename"] = true;
  if (rights & 16) p["supervisor"] = true;
  if (rights & (int64_t{1} << 30)) p["entryRBS"] = true;
  return p;
}
// Supervisor is bit 32 here but 16 in EntryRights, so a number made for one must not be passed to
// the other. For example 1073741863 is 2^30 + 32 + 4 + 2 + 1, which sets all five keys.
nlohmann::json AttributeRights(int64_t rights) {
  nlohmann::json p = nlohmann::json::object();
  if (rights & 1) p["compare"] = true;
  if (rights & 2) p["read"] = true;
  if (rights & 4) p["write"] = true;
  if (rights & 32) p["supervisor"] = true;
  if (rights & (int64_t{1} << 30)) p["attrRBS"] = true;
  return p;
}

constexpr int64_t kScopeAttributeRights = 1073741863;   // Compare, Read, Write, Supervisor, AttrRBS
constexpr int64_t kCreatorRights = 1073741840;          // Supervisor, EntryRBS
constexpr int64_t kScopeObjectReadRights = 1073741826;  // Read, AttrRBS

// True on success or on the one LDAP result code the caller accepts: 68 is entryAlreadyExists, 20
// is attributeOrValueExists. Any other failure still ends the step.
bool Tolerated(const std::expected<void, ldapclient::Error>& r, uint16_t code) {
  return r || ldapclient::IsErrorWithCode(r, code);
}

// The DN of a role's scope object; the scope has a name (checked before anything is written).
std::string ScopeObjectDN(const Target& t, std::string_view roleId, std::string_view scope) {
  // Must build the same DN as createScope does for its objects, since group memberships and ACL
  // trustees refer to them by it.
  return "cn=" + ScopeName(scope).value_or("") + "," + ChildDN(roleId, t.collectionDN);
}

}  // namespace

// Adds one entry per module directly under the collection. Tasks are created beneath these
// entries, so this has to run before createPredefinedTasks. A failure stops the loop and leaves
// the modules already added in place.
StepResult CreateModules(const Target& t, const std::vector<Module>& modules) {
  for (const Module& m : modules) {
    const std::string dn = ChildDN(m.Id, t.collectionDN);
    if (dn.size() < 5) return {std::string(kModuleCreationError), std::nullopt};
    Values v(t);
    auto add = ldapclient::NewAddRequest(dn, t.controls);
    const std::string info = utils::Base64Encode(ModuleXMLDocument(m.Version, m.RequiredVersion));
    // The chain stops at the first refused attribute, so the message returned belongs to that one.
    // The XML document goes in as one Base64 string, not as an array like the other two.
    if (!v.Add(add, "cn", nlohmann::json::array({m.Id})) ||
        !v.Add(add, "objectclass", nlohmann::json::array({"RBSModule2"})) ||
        !v.Add(add, "rbsXMLInfo", info)) {
      return v.Refusal();
    }
    if (auto added = t.ldap.Add(*t.session.Conn, add, "addRDN"); !added) return Failure(added.error());
  }
  return {};
}

// Places each task under its module's entry, which must already exist because LDAP refuses an add
// without a parent. Modules and tasks are taken in list order, and the first failure ends the
// step.
StepResult createPredefinedTasks(const Target& t, const std::vector<Module>& modules) {
  for (const Module& m : modules) {
    const std::string moduleDN = ChildDN(m.Id, t.collectionDN);
    for (const Task& task : m.Tasks) {
      const std::string name = TaskName(task.Id);
      Values v(t);
      auto add = ldapclient::NewAddRequest(ChildDN(name, moduleDN), t.controls);
      nlohmann::json rights = nlohmann::json::array();
      for (const auto& r : task.Rights) rights.push_back(utils::Base64Encode(TaskRightsText(r)));
      // For a task of version 1.0 requiring 2.0 in module base this gives
      // "version=1.0;required-version=2.0;module=base".
      const std::string parameters =
          "version=" + task.Version + ";required-version=" + task.RequiredVersion + ";module=" + m.Id;
      if (!v.Add(add, "cn", nlohmann::json::array({name})) ||
          !v.Add(add, "objectclass", nlohmann::json::array({"RBSTask2"})) ||
          !v.Add(add, "rbsParameters", nlohmann::json::array({parameters})) ||
          !v.Add(add, "RBSTaskRights", rights)) {
        return v.Refusal();
      }
      if (auto added = t.ldap.Add(*t.session.Conn, add, "addRDN"); !added) return Failure(added.error());
    }
  }
  return {};
}

// Adds the role entries under the collection. The two flags only shape the trustee level; no ACL
// is written here, that is left to createScope.
StepResult createPredefinedRoles(const Target& t, bool inheritable, const std::vector<Role>& roles,
                                 std::string_view scope, bool assignRights) {
  const std::string scopeDN = utils::RestToTarnRdn(scope);
  for (const Role& r : roles) {
    const std::string dn = ChildDN(r.Id, t.collectionDN);
    if (dn.size() < 5) return {std::string(kRoleCreationError), std::nullopt};
    Values v(t);
    auto add = ldapclient::NewAddRequest(dn, t.controls);
    const std::string parameters =
        "version=" + r.Version + ";required-version=" + r.RequiredVersion + ";module=" + r.ModuleName;
    if (!v.Add(add, "cn", nlohmann::json::array({r.Id})) ||
        !v.Add(add, "objectclass", nlohmann::json::array({"RBSRole2"})) ||
        !v.Add(add, "rbsParameters", nlohmann::json::array({parameters}))) {
      return v.Refusal();
    }
    // Without a scope the role is created with neither trustee nor member. The root scope is
    // written as an empty trustee name, and the session's own user becomes the role's member.
    if (!scopeDN.empty()) {
      const std::string trustee = scope == kRootScope ? "" : scopeDN;
      if (!v.Add(add, "rbsTrusteeOf",
                 nlohmann::json::array({TypedName(trustee, TrusteeLevel(assignRights, inheritable), 0)})) ||
          !v.Add(add, "rbsMember", nlohmann::json::array({TypedName(t.session.DN, 0, 0)}))) {
        return v.Refusal();
      }
    }
    if (auto added = t.ldap.Add(*t.session.Conn, add, "addRDN"); !added) {
      // The directory's own "already there" for a role: the role stays as it is.
      if (added.error().Text().find("606") != std::string::npos) continue;
      return Failure(added.error());
    }
  }
  return {};
}

// Links tasks and roles in both directions: each role gets the task in rbsContent, the task gets
// its roles in rbsContentMembership. Both kinds of entry must exist first. A task with two roles
// takes three modifies, one per role and then one for the task.
StepResult SetRBSContentForRolesAndTasks(const Target& t, const std::vector<Module>& modules) {
  for (const Module& m : modules) {
    const std::string moduleDN = ChildDN(m.Id, t.collectionDN);
    for (const Task& task : m.Tasks) {
      const std::string taskDN = ChildDN(TaskName(task.Id), moduleDN);
      Values taskValues(t);
      // Declared outside the role loop because it gathers the back links of all the task's roles
      // and is sent once, after them.
      auto taskModify = ldapclient::NewModifyRequest(taskDN, t.controls);
      for (const std::string& roleId : task.RoleAssignment) {
        const std::string roleDN = ChildDN(roleId, t.collectionDN);
        if (roleDN.size() < 5) return {std::string(kLinkError), std::nullopt};
        Values v(t);
        auto roleModify = ldapclient::NewModifyRequest(roleDN, t.controls);
        if (!v.Modify(roleModify, "rbsContent", nlohmann::json::array({TypedName(taskDN, 0, 0)}))) {
          return v.Refusal();
        }
        // Roles are written before the task, so a failure here can leave earlier roles pointing at
        // a task that has no back links yet. No result code is tolerated in this step.
        if (auto done = t.ldap.Modify(*t.session.Conn, roleModify, "updateRdn"); !done) {
          return LoggedFailure(t, done.error());
        }
        if (!taskValues.Modify(taskModify, "rbsContentMembership",
                               nlohmann::json::array({TypedName(roleDN, 0, 0)}))) {
          return taskValues.Refusal();
        }
      }
      if (auto done = t.ldap.Modify(*t.session.Conn, taskModify, "updateRdn"); !done) {
        return LoggedFailure(t, done.error());
      }
    }
  }
  return {};
}

// For each role, adds a scope object beneath the role entry, puts the members in it and, if asked,
// grants that object rights on the scope. The roles must exist already.
StepResult createScope(const Target& t, const std::vector<std::string>& memberDNs,
                       const std::vector<Role>& roles, std::string_view scope, bool assignRights,
                       bool inheritable) {
  const std::optional<std::string> name = ScopeName(scope);
  const bool root = scope == kRootScope;
  const std::string aclScope = inheritable ? "subtree" : "entry";
  for (const Role& r : roles) {
    const std::string objectDN = "cn=" + name.value_or("") + "," + ChildDN(r.Id, t.collectionDN);
    // Checked inside the loop, so with no roles a nameless scope is not reported and the step
    // succeeds.
    if (!name || objectDN.size() < 9) return {std::string(kScopeCreationError), std::nullopt};

    Values v(t);
    auto add = ldapclient::NewAddRequest(objectDN, t.controls);
    if (!v.Add(add, "objectclass", nlohmann::json::array({"rbsScope2"})) ||
        !v.Add(add, "rbsContext", root ? std::string() : std::string(scope))) {
      return v.Refusal();
    }
    // An object that is already there is kept, and the run goes on to its members and rights, so
    // members can be added to an existing scope.
    if (auto added = t.ldap.Add(*t.session.Conn, add, "addRDN"); !Tolerated(added, 68)) {
      return Failure(added.error());
    }

    // Each member has a modify of its own. LDAP applies a modify as a whole or not at all, so a
    // member already present is skipped without holding back the others.
    for (const std::string& member : memberDNs) {
      const std::string dn = utils::RestToTarnRdn(member);
      auto modify = ldapclient::NewModifyRequest(objectDN, t.controls);
      modify.Add("equivalentToMe", {dn});
      modify.Add("member", {dn});
      if (auto done = t.ldap.Modify(*t.session.Conn, modify, "updateRdn"); !Tolerated(done, 20)) {
        return LoggedFailure(t, done.error());
      }
    }

    // Without rights to assign, the scope object and its members are still written, but no ACL is.
    if (!assignRights) continue;
    // The ACL goes on the scope itself, not on the scope object. For the root that is the tree's
    // own entry, such as "t=t1" for a tree named t1.
    const std::string target = root ? "t=" + t.session.TreeName : utils::RestToTarnRdn(scope);
    auto modify = ldapclient::NewModifyRequest(target, t.controls);
    // The trustee is the scope object rather than each member, so the number of ACL values does
    // not grow with the members. Entry rights depend on role and scope, attribute rights are
    // fixed.
    const nlohmann::json acl = nlohmann::json::array(
        {Acl(EntryRights(ScopeEntryRights(r.Id, scope)), aclScope, objectDN, "[Entry Rights]"),
         Acl(AttributeRights(kScopeAttributeRights), aclScope, objectDN, "[All Attributes Rights]")});
    if (!v.Modify(modify, "ACL", acl)) return v.Refusal();
    if (auto done = t.ldap.Modify(*t.session.Conn, modify, "updateRdn"); !Tolerated(done, 20)) {
      return LoggedFailure(t, done.error());
    }
  }
  return {};
}

// Records the roles on the session's own user entry: the role DNs, the matching scope objects as
// groups, and the collection as owned. The groups name objects that createScope makes, so it
// belongs after that step.
StepResult AssignRolesToUser(const Target& t, const std::vector<Role>& roles, std::string_view scope) {
  nlohmann::json assigned = nlohmann::json::array();
  nlohmann::json groups = nlohmann::json::array();
  for (const Role& r : roles) {
    assigned.push_back(TypedName(ChildDN(r.Id, t.collectionDN), 0, 0));
    groups.push_back(ScopeObjectDN(t, r.Id, scope));
  }
  Values v(t);
  auto modify = ldapclient::NewModifyRequest(t.session.DN, t.controls);
  if (!v.Modify(modify, "rbsAssignedRoles2", assigned) || !v.Modify(modify, "groupMembership", groups) ||
      !v.Modify(modify, "rbsOwnedCollections2", nlohmann::json::array({t.collectionDN}))) {
    return v.Refusal();
  }
  if (auto done = t.ldap.Modify(*t.session.Conn, modify, "updateRdn"); !Tolerated(done, 20)) {
    return LoggedFailure(t, done.error());
  }
  return {};
}

// Writes to the collection entry one value for the creator and one per role, so three roles give
// four ACL values. The "subtree" scope extends them to the entries below the collection. The role
// trustees are scope objects, not the role entries.
StepResult setDefaultACLForRBS(const Target& t, std::string_view creatorDN, const std::vector<Role>& roles,
                               std::string_view scope) {
  nlohmann::json acl =
      nlohmann::json::array({Acl(EntryRights(kCreatorRights), "subtree", creatorDN, "[Entry Rights]")});
  for (const Role& r : roles) {
    acl.push_back(Acl(AttributeRights(kScopeObjectReadRights), "subtree", ScopeObjectDN(t, r.Id, scope),
                      "[All Attributes Rights]"));
  }
  Values v(t);
  auto modify = ldapclient::NewModifyRequest(t.collectionDN, t.controls);
  if (!v.Modify(modify, "ACL", acl)) return v.Refusal();
  if (auto done = t.ldap.Modify(*t.session.Conn, modify, "updateRdn"); !Tolerated(done, 20)) {
    return LoggedFailure(t, done.error());
  }
  return {};
}

// The outcome of the deletion is discarded, so a caller cannot learn from this call whether the
// entries are gone.
void deleteCollections(const Target& t) {
  (void)models::SearchAndDelete(t.collectionDN, t.session, t.controls);
}

}  // namespace quellis::rbs
