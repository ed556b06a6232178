#include "handlers/entitlement/entitlement.hpp"
#include "handlers/frame/answer.hpp"

namespace quellis::entitlement {

void GetTrustedObjects(frame::Caller& caller) { frame::AnswerEmpty(caller.response, 405); }
void DynamicFilterPageInfo(frame::Caller& caller) { frame::AnswerEmpty(caller.response, 405); }
void GetEntitlementPolicyMembers(frame::Caller& caller) { frame::AnswerEmpty(caller.response, 405); }
void TestDynamicPageFilter(frame::Caller& caller) { frame::AnswerEmpty(caller.response, 405); }
void WritePriorities(frame::Caller& caller) { frame::AnswerEmpty(caller.response, 405); }
void EntitlementsPage(frame::Caller& caller) { frame::AnswerEmpty(caller.response, 405); }
void ActionReStartRBEDriver(frame::Caller& caller) { frame::AnswerEmpty(caller.response, 405); }
void ActionStopRBEDriver(frame::Caller& caller) { frame::AnswerEmpty(caller.response, 405); }
void SaveEntitlementPolicy(frame::Caller& caller) { frame::AnswerEmpty(caller.response, 405); }
void GetStaticMembers(frame::Caller& caller) { frame::AnswerEmpty(caller.response, 405); }

}  // namespace quellis::entitlement
