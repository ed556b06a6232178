// Collection owners: PATCH "/{treeName}/rbs/editOwnerCollections". An owner is recorded in three
// places, changed in this order: the back reference on the owner's entry, the owner's rights value on
// the collection, and the collection's owner attribute. Nothing is undone when a later step fails.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "handlers/rbs/custom_shared.hpp"
#include "ldapclient/update.hpp"
#include "utils/dn.hpp"

namespace quellis::rbs {

namespace {

constexpr int64_t kOwnerRights = 1073741840;  // entry Supervisor + EntryRBS

struct OwnerCollectionPatchRequest {
  std::string Op;
  std::string DN;
  std::string Path;
  nlohmann::json Value;
};

void Change(ldapclient::ModifyRequest& modify, bool add, std::string name, std::vector<std::string> values) {
  if (add) {
    modify.Add(std::move(name), std::move(values));
  } else {
    modify.Delete(std::move(name), std::move(values));
  }
}

}  // namespace

void EditOwnerCollections(frame::Caller& c) {
  OwnerCollectionPatchRequest body;
  if (!frame::DecodeBody(
          c.request, {{"op", &body.Op}, {"dn", &body.DN}, {"path", &body.Path}, {"value", &body.Value}})) {
    return frame::AnswerEmpty(c.response, 400);
  }
  // Only the owner attribute: any other would be changed together with owners' rights values.
  if (!custom::EqualsIgnoreCase(body.Path, "owner")) {
    custom::LogRefusal(c, "Path is not valid");
    return frame::AnswerString(c.response, 400, "Path is not valid");
  }
  const std::string collectionDN = utils::RestToTarnRdn(body.DN);

  std::vector<std::string> owners;
  if (!body.Value.is_null()) {
    auto values = custom::Convert(c.session, body.Path, body.Value);
    if (!values) return frame::AnswerString(c.response, 400, values.error());
    owners = std::move(*values);
  }
  const bool add = custom::EqualsIgnoreCase(body.Op, "add");
  if (!add && !custom::EqualsIgnoreCase(body.Op, "delete")) {
    custom::LogRefusal(c, "Operation is not valid");
    return frame::AnswerString(c.response, 400, "Operation is not valid");
  }
  // A delete without values would take every rights value and every owner of the collection.
  if (owners.empty()) {
    custom::LogRefusal(c, "No owner given");
    return frame::AnswerString(c.response, 400, "No owner given");
  }

  nlohmann::json rights = nlohmann::json::array();
  for (const std::string& owner : owners) {
    const std::string ownerDN = utils::RestToTarnRdn(owner);
    rights.push_back(custom::Acl(kOwnerRights, "subtree", ownerDN, "[Entry Rights]"));
    auto backReference =
        custom::Convert(c.session, "rbsOwnedCollections2", nlohmann::json::array({collectionDN}));
    if (!backReference) return frame::AnswerString(c.response, 400, backReference.error());
    auto modify = ldapclient::NewModifyRequest(ownerDN, c.controls);
    Change(modify, add, "rbsOwnedCollections2", std::move(*backReference));
    if (auto done = c.ldap.Modify(c.Conn(), modify, "updateRdn");
        !done && !ldapclient::IsErrorWithCode(done, ldapclient::LDAPResultAttributeOrValueExists)) {
      custom::LogFailure(c, done.error());
      return frame::AnswerError(c, done.error());
    }
  }

  auto acl = custom::Convert(c.session, "ACL", rights);
  if (!acl) return frame::AnswerString(c.response, 400, acl.error());
  auto modify = ldapclient::NewModifyRequest(collectionDN, c.controls);
  Change(modify, add, "ACL", std::move(*acl));
  if (auto done = c.ldap.Modify(c.Conn(), modify, "updateRdn");
      !done && !ldapclient::IsErrorWithCode(done, ldapclient::LDAPResultAttributeOrValueExists)) {
    custom::LogFailure(c, done.error());
    return frame::AnswerError(c, done.error());
  }

  auto ownerModify = ldapclient::NewModifyRequest(collectionDN, c.controls);
  Change(ownerModify, add, body.Path, std::move(owners));
  if (auto done = c.ldap.Modify(c.Conn(), ownerModify, "updateRdn"); !done) {
    custom::LogFailure(c, done.error());
    return frame::AnswerFromTable(c.response, done.error());
  }
  frame::AnswerEmpty(c.response, 204);
}

}  // namespace quellis::rbs
