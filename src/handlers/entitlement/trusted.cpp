// The rights page of a policy: the objects whose ACL names the policy as a trustee, found by one
// search of the whole tree for objects with ACL values.
#include <algorithm>

#include "handlers/entitlement/entitlement.hpp"
#include "handlers/frame/answer.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "json/writer.hpp"
#include "utils/acl.hpp"
#include "utils/dn.hpp"

namespace quellis::entitlement {

void GetTrustedObjects(frame::Caller& caller) {
  const std::string policyDN = utils::RestToTarnRdn(caller.request.RouteVar("DN"));
  if (!trell_extensions::IsObjectOfType(policyDN, kPolicyClass, caller.session)) {
    return frame::AnswerError(caller,
                              trell_extensions::OwnError("invalid dn: object is not an entitlement policy"));
  }
  auto found = trell_extensions::LDAPSearchGeneric("", ldapclient::ScopeWholeSubtree,
                                                   "(&(objectClass=*)(ACL=*))", {"ACL"}, caller.session);
  if (!found) return frame::AnswerError(caller, found.error());
  std::vector<std::string> objects;
  for (const auto& entry : found->Entries) {
    for (const auto& value : entry.GetAttributeValues("ACL")) {
      const utils::ACLType acl = utils::ParseACL(value, "");
      if (utils::RestToTarnRdn(utils::UrlPathDecode(acl.TrusteeDN)) != policyDN) continue;
      if (std::find(objects.begin(), objects.end(), entry.DN) == objects.end()) objects.push_back(entry.DN);
      break;
    }
  }
  json::Writer w;
  w.BeginObject().Key("objectDNList").BeginArray();
  for (const auto& dn : objects) w.String(dn);
  w.EndArray().EndObject().Finish();
  frame::AnswerJson(caller.response, 200, w.Take());
}

}  // namespace quellis::entitlement
