#pragma once
// The role and task administration resources. RBS data lives in the directory only:
//
//   collection  <dn of the request>                       RBSCollection2
//     module    cn=<module id>,<collection>               RBSModule2
//       task    cn=<task name>,<module>                   RBSTask2
//     role      cn=<role id>,<collection>                 RBSRole2
//       scope   cn=<scope name>,<role>                    rbsScope2
//
// Every name taken from a request is escaped once as a DN value when a DN is composed (EscapeDNValue);
// a scope name is cut out of a DN and keeps the escapes it has there.
//
// Every handler opens with the frame's session prologue and decodes its body by field tables. The
// steps below are shared by the collection, member, role and task resources: each does its directory
// work on the session's connection with the request's controls, and reports a refusal (a message,
// answered 400 as a JSON string) or a directory error.
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/session.hpp"
#include "handlers/frame/frame.hpp"
#include "ldap/facade.hpp"
#include "ldapclient/control.hpp"
#include "ldapclient/error.hpp"

namespace quellis::json {
class Writer;
}

namespace quellis::rbs {

// --- Request records -------------------------------------------------------------------------------

struct RightsAssignment {
  std::string AttributeName;           // "attribute-name"
  std::vector<std::string> Privilege;  // "privilege"
};

struct Task {
  std::string Id;  // "id": module id and task name joined by "."
  std::string Version;
  std::string RequiredVersion;
  std::string OperationType;
  std::vector<std::string> RoleAssignment;  // role ids
  std::vector<std::string> ObjectTypeName;
  std::string ClassName;
  std::vector<RightsAssignment> Rights;  // "rights-assignment"
};

struct Module {
  std::string Id;
  std::string Version;
  std::string RequiredVersion;
  std::vector<Task> Tasks;  // "task"
};

struct AuthAssignment {
  std::string Id;
  std::string SettingName;
  std::vector<std::string> SettingValue;
};

struct Role {
  std::string Id;
  std::string Version;
  std::string RequiredVersion;
  std::string ModuleName;  // "module-name"
  AuthAssignment Auth;     // "auth-assignment": accepted, not used
};

struct Install {
  std::vector<Module> Modules;  // "module"
  std::vector<Role> Roles;      // "role"
};

struct RBSCollectionSchema {
  std::string DN;     // REST path of the collection
  std::string Scope;  // REST path, "[root]", or "" for none
  bool AssignRights = false;
  bool Inheritable = false;
  std::string Description;
  rbs::Install Install;
  std::vector<std::string> Uninstall;  // module ids
};

// Decodes a request body into `out`; false when it does not decode.
bool DecodeRBSCollectionSchema(const http::Request& request, RBSCollectionSchema& out);

// --- Names and values --------------------------------------------------------------------------------

// The scope that stands for the whole tree.
inline constexpr std::string_view kRootScope = "[root]";

// `value` as one RDN value (RFC 4514): "\" before , + " \ < > ; and before a leading "#" or space and
// a trailing space; NUL as \00. "/" and "%" are written \2F and \25, so a composed DN passes through
// the value codec's path and link reading unchanged.
std::string EscapeDNValue(std::string_view value);

// "cn=" + the escaped value + "," + parent.
std::string ChildDN(std::string_view value, std::string_view parentDN);

// The task name of a task id: the second "."-separated piece, or the whole id when it has no ".".
std::string TaskName(std::string_view taskId);

// The scope name of a scope (REST path or "[root]"): the value of the leaf RDN of the scope's DN, cut
// at unescaped "," and "=" and kept with its escapes; "[root]" names itself. None when the leaf RDN
// holds no "=" or an empty value.
std::optional<std::string> ScopeName(std::string_view scope);

// The text of one RBSTaskRights value before base64: "[Entry Rights];<entry rights sum>" or
// "<attribute-name>;<attribute rights sum>".
std::string TaskRightsText(const RightsAssignment& rights);

// The module's XML document (declaration, line feed, the rbs-xml-info element).
std::string ModuleXMLDocument(std::string_view version, std::string_view requiredVersion,
                              std::string_view moduleType = {}, std::string_view formIcon = {});

// The level of the creator's trustee value: 3 assigned and inheritable, 2 assigned, 0 none.
uint32_t TrusteeLevel(bool assignRights, bool inheritable);

// The entry rights a role's scope object gets on its scope entry.
int64_t ScopeEntryRights(std::string_view roleId, std::string_view scope);

// --- Steps -----------------------------------------------------------------------------------------

// What a step reports: nothing, a refusal message, or a directory error.
struct StepResult {
  std::string message;
  std::optional<ldapclient::Error> error;
  bool Failed() const { return !message.empty() || error.has_value(); }
};

// What every step works on.
struct Target {
  ldap::LDAPInter& ldap;
  const auth::Session& session;
  const ldapclient::ControlList& controls;
  std::string collectionDN;  // comma form
};

// Adds one module entry per module.
StepResult CreateModules(const Target& t, const std::vector<Module>& modules);
// Adds one task entry per task of each module.
StepResult createPredefinedTasks(const Target& t, const std::vector<Module>& modules);
// Adds one role entry per role; with a scope also the session user's trustee pair. A role that the
// server refuses with "606" in its text is passed over.
StepResult createPredefinedRoles(const Target& t, bool inheritable, const std::vector<Role>& roles,
                                 std::string_view scope, bool assignRights);
// Links each task and the roles of its role-assignment both ways.
StepResult SetRBSContentForRolesAndTasks(const Target& t, const std::vector<Module>& modules);
// Adds each role's scope object for the scope (an existing one is reused), makes the members its
// members and, when rights are assigned, gives it rights on the scope entry.
StepResult createScope(const Target& t, const std::vector<std::string>& memberDNs,
                       const std::vector<Role>& roles, std::string_view scope, bool assignRights,
                       bool inheritable);
// Records the roles, their scope objects and the collection on the session user's entry.
StepResult AssignRolesToUser(const Target& t, const std::vector<Role>& roles, std::string_view scope);
// Gives the creator Supervisor and each role's scope object read on the collection.
StepResult setDefaultACLForRBS(const Target& t, std::string_view creatorDN, const std::vector<Role>& roles,
                               std::string_view scope);
// Deletes the collection with everything below it; the outcome is not reported.
void deleteCollections(const Target& t);

// --- Handlers --------------------------------------------------------------------------------------

// POST "/{treeName}/rbs/createRBSCollection".
void CreateRBSCollection(frame::Caller& caller);
// POST "/{treeName}/rbs/editRBSCollection": install modules, or uninstall them.
void EditRBSCollection(frame::Caller& caller);

// 201 {"code":0,"message":"Creation Success"} and the success record.
void AnswerCreated(frame::Caller& c);

// --- Assignments -------------------------------------------------------------------------------------

// The DNs of an entry and of every entry above it, the topmost first: cn=u,ou=a,o=b gives o=b,
// ou=a,o=b and cn=u,ou=a,o=b. A "," that a backslash escapes stays inside its RDN, so every name
// given is an entry that can exist.
std::vector<std::string> AncestorDNs(std::string_view dn);

// One typed-name value (DN, level and interval joined by "#") as read back.
struct TypedValue {
  std::string dn;                    // the text before the first "#"
  std::string level;                 // the second piece, "" when there is none
  std::optional<uint64_t> interval;  // the third piece, when it is a decimal number
};
TypedValue ParseTypedValue(std::string_view value);

// The intervals of `count` new trustee pairs of a role that holds the values `trusteeOf` and
// `members`: on from the interval of the last trustee value (0 without any); a number that a value
// already holds moves the numbering past the largest number held, so no two pairs share one. None when
// the last trustee value has no decimal interval.
std::optional<std::vector<uint64_t>> NextIntervals(const std::vector<std::string>& trusteeOf,
                                                   const std::vector<std::string>& members, size_t count);

// The position of the trustee value paired with `memberValue`: the one rbsTrusteeOf value of the same
// interval. None when there is no such value or several.
std::optional<size_t> PartnerOf(const std::vector<std::string>& trusteeOf, std::string_view memberValue);

// Holds the process's lock of one role while a request changes it, from the first read of the role's
// pairs to the last write of the change, so that concurrent changes neither reuse an interval, nor lose
// a pair, nor act on a scope object another change is giving a member. The role is named by the DN
// the directory returns for the role entry, compared byte for byte: the directory writes one entry's DN
// one way whatever spelling a request used, so every spelling of one role takes the one lock, and two
// roles whose names differ only where the directory tells them apart take two.
class RoleLock {
 public:
  explicit RoleLock(std::string_view roleDN);
  ~RoleLock();
  RoleLock(const RoleLock&) = delete;
  RoleLock& operator=(const RoleLock&) = delete;

 private:
  std::string key_;
};

// GET "/{treeName}/rbs/GetUserAssociatedTasks": the tasks of the session user's roles.
void GetUserAssociatedTasks(frame::Caller& caller);
// POST "/{treeName}/rbs/editRoleMemberAssociation": give a member roles for scopes, or take them away.
void EditRoleMemberAssociation(frame::Caller& caller);
// POST "/{treeName}/rbs/modifyRoleMemberAssociation": change the rights or the scope of one assignment.
void ModifyRoleMemberAssociation(frame::Caller& caller);
// POST "/{treeName}/rbs/getUserRolesAssignment": the roles of one entry with their scopes and rights.
void GetUserRolesAssignment(frame::Caller& caller);

// --- Custom content: collection owners, custom roles, custom tasks -----------------------------------

// One field of a custom task's form. Values of any JSON kind are kept as their JSON text, written
// back as they came (maps with keys in byte order); "" stands for null.
struct FormLocalization {
  std::string Language;         // "language"
  std::string TranslationText;  // "translationText"
};
struct FormField {
  bool DeleteVal = false;
  bool DisplayFlag = false;
  std::string Field;
  bool HasVal = false;
  bool IsMand = false;
  bool IsOther = false;
  bool IsSingleValued = false;
  bool ModifyVal = false;
  bool State = false;
  std::string Type;
  std::string Value;  // any JSON value
  bool IsReadOnly = false;
  std::optional<std::vector<std::string>> PreDefinedValues;  // JSON objects (or null); none: null
  std::string CssStyleProperties;                            // a JSON object
  std::string RegexExpression;
  std::string RegexExpressionErrorMessage;
  std::string DisplayFieldName;
  std::optional<std::vector<FormLocalization>> Localization;
  std::string InputFieldSize;
  std::string Lowerbound;
  std::string Upperbound;
};
struct SelectedClassObject {
  std::string Name;
  std::string DispName;
};
// A custom task's form description: the request of create and modify, an element of an import and
// of an export, and (as JSON, then base64) the task's stored rbsXMLInfo.
struct RBSCustomTasks {
  std::string FormName;
  std::string TaskType;
  std::string Description;
  std::string Version;
  std::string RbsCollectionDN;
  std::string RoleName;  // left out when empty
  std::string ModuleName;
  std::string FormIcon;  // left out when empty
  std::optional<std::vector<FormField>> FormAttributes;
  SelectedClassObject SelectedClass;                        // "selectedClassObject"
  std::optional<std::vector<std::string>> AuxClassStrings;  // JSON objects (or null)
};

// Decodes a form description from a parsed value (an object, or null) by the service's body rules;
// the decoder's text when it does not decode.
std::expected<void, std::string> DecodeRBSCustomTasks(const nlohmann::json& value, RBSCustomTasks& out);
// Writes a form description with its keys in declared order, left-out values at their empty value.
void WriteJson(json::Writer& w, const RBSCustomTasks& form);
// Appends the export item of a stored form description (its JSON text, base64-decoded): what
// DecodeRBSCustomTasks and WriteJson give with "rbsCollectionDN" and "roleName" emptied, written while
// the text is read. False, with `out` unchanged, for a text it does not read that way: the caller
// takes the record's way, which also gives the fault of a text that does not decode.
bool AppendExportItem(std::string_view stored, std::string& out);

// PATCH "/{treeName}/rbs/editOwnerCollections": adds or removes collection owners.
void EditOwnerCollections(frame::Caller& caller);
// POST "/{treeName}/rbs/addCustomRoles": one custom role with its scopes, members and tasks.
void AddCustomRoles(frame::Caller& caller);
// POST "/{treeName}/rbs/editRoles": adds tasks to a role and removes tasks from it.
void EditRoles(frame::Caller& caller);
// POST "/{treeName}/rbs/CreateCustomTasks".
void CreateCustomTasks(frame::Caller& caller);
// POST "/{treeName}/rbs/ModifyCustomTasks/{DN:.*}/modify": replaces a task's form description.
void ModifyCustomTasks(frame::Caller& caller);
// POST "/{treeName}/rac/importCustomTasks/{DN:.*}".
void ImportCustomTasks(frame::Caller& caller);
// POST "/{treeName}/rac/exportCustomTasks".
void ExportCustomTasks(frame::Caller& caller);

}  // namespace quellis::rbs
