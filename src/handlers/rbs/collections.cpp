// Collection create and edit: POST "/{treeName}/rbs/createRBSCollection" and
// "/{treeName}/rbs/editRBSCollection".
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "handlers/frame/answer.hpp"
#include "handlers/rbs/rbs.hpp"
#include "json/writer.hpp"
#include "ldapclient/search.hpp"
#include "ldapclient/update.hpp"
#include "logger/logger.hpp"
#include "models/codec.hpp"
#include "models/subtree_delete.hpp"
#include "utils/dn.hpp"
#include "utils/ldap_error.hpp"

namespace quellis::rbs {

namespace {

constexpr std::string_view kScopeCreationError = "Scope creation error";
constexpr std::string_view kNotACollection = "DN is not an RBS collection";
constexpr std::string_view kCollectionFilter =
    "(&(objectClass=rbsCollection2)(rbsParameters=ZintVersion=1.6.0))";
constexpr std::string_view kRoleSweepFilter =
    "(&(objectClass=rbsRole2)(rbsParameters=*required-version=1.6.0*))";

// The two answers of a directory error (which one is fixed per step).
enum class ErrorForm { HandleLdapError, Table };

// A message takes precedence and is answered with 400. Without one the directory error is
// dereferenced, so this may be called only with a failed result that carries one of the two.
void AnswerStep(frame::Caller& c, const StepResult& r, ErrorForm form) {
  if (!r.message.empty()) return frame::AnswerString(c.response, 400, r.message);
  if (form == ErrorForm::HandleLdapError) return frame::AnswerError(c, *r.error);
  frame::AnswerFromTable(c.response, *r.error);
}

// The linking steps of a create and an install, in order, each with its error form; the first failure
// stops them.
struct Ran {
  StepResult result;
  ErrorForm form = ErrorForm::HandleLdapError;
};
// Runs modules, tasks, roles and then the content links between roles and tasks. It undoes nothing
// itself: the create removes the whole collection after a failure, while the edit leaves what was
// added.
Ran InstallSteps(const Target& t, const RBSCollectionSchema& body) {
  const auto& modules = body.Install.Modules;
  if (auto r = CreateModules(t, modules); r.Failed()) return {r};
  if (auto r = createPredefinedTasks(t, modules); r.Failed()) return {r};
  if (auto r = createPredefinedRoles(t, body.Inheritable, body.Install.Roles, body.Scope, body.AssignRights);
      r.Failed()) {
    return {r};
  }
  // This is the one install step whose directory errors are answered from the table; the three
  // before it keep the default form.
  if (auto r = SetRBSContentForRolesAndTasks(t, modules); r.Failed()) return {r, ErrorForm::Table};
  return {};
}

// Works in three stages: check the base, delete the named modules, then sweep out roles without
// content. A module that fails to delete is recorded and the loop goes on, but an error in the
// sweep replaces the whole answer, even though modules may already be gone.
void Uninstall(frame::Caller& c, const Target& t, const std::vector<std::string>& moduleIds) {
  // The sweep below deletes roles anywhere under its base: the base must be a collection, not whatever
  // entry the request names. An alias is not followed to one.
  {
    // Only the entry's existence matters here, so "1.1" asks the server for no attributes.
    const auto probe = ldapclient::NewSearchRequest(
        t.collectionDN, ldapclient::ScopeBaseObject, ldapclient::NeverDerefAliases,
        ldapclient::SearchBound::BaseRead(), 0, false, std::string(kCollectionFilter), {"1.1"}, c.controls);
    auto [found, err] = c.ldap.SearchUsingConnection(c.Conn(), probe, "Search");
    if (err) return frame::AnswerFromTable(c.response, *err);
    // The entry exists but does not match the collection filter; nothing has been deleted yet.
    if (found.Entries.empty()) return frame::AnswerString(c.response, 400, kNotACollection);
  }

  std::vector<std::string> succeeded;
  std::vector<std::pair<std::string, utils::SchemaError>> failed;
  for (const auto& id : moduleIds) {
    // Each id is taken as the name of a child of the collection, and its outcome lands in exactly
    // one of the two lists under the id as the request gave it.
    if (auto deleted = models::SearchAndDelete(ChildDN(id, t.collectionDN), c.session, c.controls);
        !deleted) {
      failed.emplace_back(id, utils::ParseErrorToJson(&deleted.error()));
    } else {
      succeeded.push_back(id);
    }
  }

  // Roles left without any task go with their scope objects.
  const auto search =
      ldapclient::NewSearchRequest(t.collectionDN, ldapclient::ScopeWholeSubtree,
                                   ldapclient::NeverDerefAliases, ldapclient::SearchBound::Collected(), 0,
                                   false, std::string(kRoleSweepFilter), {"rbsContent"}, c.controls);
  // This search comes after the module deletions so that it sees the roles as they are now.
  auto [result, err] = c.ldap.SearchUsingConnection(c.Conn(), search, "Search");
  if (err) return frame::AnswerFromTable(c.response, *err);
  for (const auto& role : result.Entries) {
    // rbsContent is the only attribute requested, and a directory returns an attribute only when
    // it has values. An entry without attributes is therefore a role without content; adding
    // another attribute to the request would break this test.
    if (!role.Attributes.empty()) continue;
    // The first role that cannot be deleted ends the sweep; roles already removed stay removed.
    if (auto deleted = models::SearchAndDelete(role.DN, c.session, c.controls); !deleted) {
      return frame::AnswerFromTable(c.response, deleted.error());
    }
  }
  frame::AnswerJson(c.response, 200, utils::ItemsAnswer("module", succeeded, failed));
}

}  // namespace

// Shared by the create and by an edit that installs modules, so both answer 201 with the same
// message. The success object is serialized a second time for the log record.
void AnswerCreated(frame::Caller& c) {
  utils::SchemaError success;
  success.Message = "Creation Success";
  frame::AnswerJson(c.response, 201, utils::SchemaErrorAnswer(success));
  std::string record;
  json::Writer w(record);
  utils::WriteJson(w, success);
  // The record is already JSON text and is passed as raw JSON, so that it is logged as an object
  // and not as a quoted string.
  logger::LogEventError("", {{"successMessage", logger::RawJson{std::move(record)}},
                             {"treeName", c.session.TreeName},
                             {"ldapServer", c.session.LDAPServer}});
}

// Validates, converts all attributes, adds the collection entry and only then fills it. Up to the
// add a refusal leaves the directory untouched; after it a failed step leads to the removal of the
// collection.
void CreateRBSCollection(frame::Caller& c) {
  RBSCollectionSchema body;
  if (!DecodeRBSCollectionSchema(c.request, body)) return frame::AnswerEmpty(c.response, 400);
  const Target t{c.ldap, c.session, c.controls, utils::RestToTarnRdn(body.DN)};

  // A scope that names no scope object could not be completed: refused before anything is written.
  if (!body.Scope.empty() && !ScopeName(body.Scope)) {
    return frame::AnswerString(c.response, 400, kScopeCreationError);
  }

  auto add = ldapclient::NewAddRequest(t.collectionDN, c.controls);
  std::vector<std::pair<std::string_view, nlohmann::json>> attributes;
  attributes.emplace_back("rbsParameters", nlohmann::json::array({"ZintVersion=1.6.0"}));
  attributes.emplace_back("owner", nlohmann::json::array({c.session.DN}));
  attributes.emplace_back("objectclass", nlohmann::json::array({"RBSCollection2"}));
  if (!body.Description.empty()) {
    attributes.emplace_back("description", nlohmann::json::array({body.Description}));
  }
  // Lets [Public] read rbsParameters on the collection and everything below it.
  attributes.emplace_back("ACL", nlohmann::json::array({{{"privileges", {{"read", true}, {"attrRBS", true}}},
                                                         {"scope", "subtree"},
                                                         {"trusteeDN", "[Public]"},
                                                         {"attribute", "rbsParameters"}}}));
  for (const auto& [name, value] : attributes) {
    // Conversion finishes for every attribute before the add is sent, so a value that cannot be
    // converted costs no cleanup.
    auto values = models::FormComplexAttributes(c.session.CacheKey(), name, value);
    if (!values) return frame::AnswerString(c.response, 400, values.error());
    add.Attribute(std::string(name), std::move(*values));
  }
  // A failed add returns without deleteCollections. If the DN is already in use, the entry there
  // belongs to someone else's earlier create and must not be removed.
  if (auto added = c.ldap.Add(c.Conn(), add, "addRDN"); !added) return frame::AnswerError(c, added.error());

  Ran ran = InstallSteps(t, body);
  // The scope steps need the roles made by the install and run only when the request names a
  // scope; without one the collection is complete at this point.
  if (!ran.result.Failed() && !body.Scope.empty()) {
    if (auto r = createScope(t, {c.session.DN}, body.Install.Roles, body.Scope, body.AssignRights,
                             body.Inheritable);
        r.Failed()) {
      // In this chain r is reassigned in each condition, so a step runs only when the one before
      // it succeeded, and ran keeps the first failure with its own error form.
      ran = {r, ErrorForm::HandleLdapError};
    } else if (r = AssignRolesToUser(t, body.Install.Roles, body.Scope); r.Failed()) {
      ran = {r, ErrorForm::Table};
    } else if (r = setDefaultACLForRBS(t, c.session.DN, body.Install.Roles, body.Scope); r.Failed()) {
      ran = {r, ErrorForm::Table};
    }
  }
  // The caller hears about the step that failed; the outcome of the cleanup is not looked at and
  // does not change the answer.
  if (ran.result.Failed()) {
    deleteCollections(t);
    return AnswerStep(c, ran.result, ran.form);
  }
  AnswerCreated(c);
}

// One request does one thing: modules to install win over modules to uninstall, which are then
// ignored. With neither list the answer is an empty 200 and the directory is not touched.
void EditRBSCollection(frame::Caller& c) {
  RBSCollectionSchema body;
  if (!DecodeRBSCollectionSchema(c.request, body)) return frame::AnswerEmpty(c.response, 400);
  const Target t{c.ldap, c.session, c.controls, utils::RestToTarnRdn(body.DN)};

  if (!body.Install.Modules.empty()) {
    // An install keeps what it added before a failure.
    if (Ran ran = InstallSteps(t, body); ran.result.Failed()) return AnswerStep(c, ran.result, ran.form);
    return AnswerCreated(c);
  }
  if (!body.Uninstall.empty()) return Uninstall(c, t, body.Uninstall);
  frame::AnswerEmpty(c.response, 200);
}

}  // namespace quellis::rbs
