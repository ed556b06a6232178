// Saving the order of a driver set's policies: the container's priority list is replaced by one value
// per policy of the request. A running entitlements driver is first stopped under the caller's editor
// lock; the restart resource starts it again.
#include <nlohmann/json.hpp>

#include "handlers/entitlement/entitlement.hpp"
#include "handlers/entitlement/locks.hpp"
#include "handlers/entitlement/start_stop.hpp"
#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "handlers/trell_extensions/engine_rights.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "json/writer.hpp"
#include "logger/logger.hpp"

namespace quellis::entitlement {

namespace {

// The answer of a modify that LDAPModifyGeneric refused or the directory failed.
ldapclient::Error ModifyFailure(const std::optional<ldapclient::Error>& err, const utils::SchemaError& e) {
  if (err) return *err;
  return ldapclient::NewError(e.Code, e.Message);
}

}  // namespace

void WritePriorities(frame::Caller& caller) {
  EntitlementPoliciesListResponse body;
  if (auto ok = frame::DecodeBody(caller.request, Fields(body), frame::Keys::Strict); !ok) {
    json::Writer w;
    WriteJson(w, body);
    logger::LogEventError("Decode error:" + ok.error().message,
                          SessionFields(caller.session, {{"Decode Request", logger::RawJson{w.Take()}}}));
    return frame::AnswerEmpty(caller.response, 400);
  }
  const std::string& containerDN = body.sharedProfileSetDN;
  trell_extensions::EngineRights rights(caller.ldap, caller.session);
  auto target =
      ResolveEntitlementDriver(containerDN, body.entitlementDriverDN, body.entitlementServer, caller, rights);
  if (!target) return frame::AnswerError(caller, target.error());
  const std::string typedServer =
      trell_extensions::TarnToTarnSkarn(caller.session.TreeName, target->serverDN);
  auto state = ReadDriverState(target->driverDN, typedServer, caller.session, rights);
  if (!state) return frame::AnswerError(caller, state.error());
  auto option = ReadDriverStartOption(target->driverDN, typedServer, caller.session, rights);
  if (!option) return frame::AnswerError(caller, option.error());
  if (*state == 2) {
    if (auto err = RequireDriverControl(target->driverDN, rights)) return frame::AnswerError(caller, *err);
    if (auto err = setSemaphore(containerDN, caller)) return frame::AnswerError(caller, *err);
    auto stopped =
        StartStopDriver(target->driverDN, containerDN, target->serverDN, *option, caller, rights, true);
    // The new order is saved whatever became of the stop; the failure is only recorded.
    if (!stopped) logger::LogEventError(stopped.error().Text(), SessionFields(caller.session));
  }
  auto container = trell_extensions::LDAPSearchGeneric(containerDN, ldapclient::ScopeBaseObject,
                                                       "(objectClass=Velkor-SharedProfileSet)",
                                                       {std::string(kPriorityAttr)}, caller.session);
  if (!container) return frame::AnswerError(caller, container.error());
  nlohmann::json values = nlohmann::json::array();
  for (const auto& p : body.entitlementPolicyList) {
    values.push_back(
        {{"level", static_cast<uint32_t>(p.priority)}, {"interval", 0}, {"entryDN", p.entitlementPolicyDN}});
  }
  models::RdnPatchRequest change{container->Entries.empty() ? "add" : "replace", std::string(kPriorityAttr),
                                 std::move(values)};
  auto [err, schemaError] = trell_extensions::LDAPModifyGeneric(containerDN, {change}, caller.session);
  if (err || schemaError.Code != 0) return frame::AnswerError(caller, ModifyFailure(err, schemaError));
  frame::AnswerEmpty(caller.response, 200);
}

}  // namespace quellis::entitlement
