/*
 * Answers a policy save with an empty 405, without reading the request.
 */
#include "handlers/entitlement/entitlement.hpp"
#include "handlers/frame/answer.hpp"

namespace quellis::entitlement {

void SaveEntitlementPolicy(frame::Caller& caller) { frame::AnswerEmpty(caller.response, 405); }

}  // namespace quellis::entitlement
