/*
 * Builds one page structure step by step and writes it as JSON only once the last step has worked,
 * so a step that fails gives the client its error and no partial page. The policy's class is
 * checked before any driver is read. One EngineRights object made for the request goes through the
 * driver list, the entitlement list and the query.
 */
#include "handlers/entitlement/entitlement.hpp"
#include "handlers/entitlement/entitlements.hpp"
#include "handlers/frame/answer.hpp"
#include "handlers/trell_extensions/engine_rights.hpp"
#include "handlers/trell_extensions/utilities.hpp"

namespace quellis::entitlement {

namespace {

using trell_extensions::IsObjectOfType;
using trell_extensions::OwnError;

std::string PageJson(const EntitlementsPageData& page) {
  std::string body;
  json::Writer w(body);
  WriteJson(w, page);
  w.Finish();
  return body;
}

}  // namespace

// One worker for the page and its sub-paths: every answer carries the drivers offering entitlements and
// the policy's applied entitlements; the sub-path (the text after the path's last "/") adds one driver's
// entitlements, with an application's values on the query sub-paths.
void EntitlementsPage(frame::Caller& caller) {
  const auth::Session& session = caller.session;
  EntitlementsPageRequest request;
  // The 400 carries no body: the decoder's message goes to the log, with the fields as they stand
  // after decoding stopped.
  if (auto ok = frame::DecodeBody(caller.request, Fields(request), frame::Keys::Strict); !ok) {
    json::Writer w;
    WriteJson(w, request);
    logger::LogEventError("Decode error:" + ok.error().message,
                          SessionFields(session, {{"Decode Request", logger::RawJson{w.Take()}}}));
    return frame::AnswerEmpty(caller.response, 400);
  }
  if (!IsObjectOfType(request.entitlementPolicyDN, kPolicyClass, session)) {
    return frame::AnswerError(caller, OwnError("invalid dn: object is not an entitlement policy"));
  }
  trell_extensions::EngineRights rights(caller.ldap, session);
  EntitlementsPageData page;
  auto drivers = GetDriversWithEntitlementsList(request.driverSetDN, session, rights);
  if (!drivers) return frame::AnswerError(caller, drivers.error());
  page.driversList = std::move(*drivers);
  auto applied = GetAppliedEntitlementsFromMemory(request.entitlementPolicyDN, session);
  if (!applied) return frame::AnswerError(caller, applied.error());
  page.appliedEntitlements = std::move(*applied);

  const std::string_view path = caller.request.Path();
  // With no slash in the path, rfind gives npos and npos + 1 wraps to 0, so the whole path is
  // used. A last segment that matches none of the branches below adds nothing, and
  // driverEntitlements is then written with its defaults.
  const std::string_view subPath = path.substr(path.rfind('/') + 1);
  if (subPath == "queryForEntitlements" || subPath == "queryForEntitlementsCached") {
    // The query sub-paths take the driver as given; only the list sub-path checks its class.
    auto list = GetEntitlementsListFromDriver(request.driverDN, session, rights);
    if (!list) return frame::AnswerError(caller, list.error());
    page.driverEntitlements = std::move(*list);
    // The list is read first because the query takes it as an argument; the values come back
    // separately.
    auto values = QueryForExternalEntitlements(request.entitlementDN, request.driverSetDN,
                                               subPath == "queryForEntitlementsCached", session,
                                               request.driverDN, page.driverEntitlements, rights);
    if (!values) return frame::AnswerError(caller, values.error());
    // The comparison is by exact text, so values reach an entry only when the request spells its
    // DN as the list does.
    for (auto& e : page.driverEntitlements.entitlementsList) {
      if (e.entitlementDN == request.entitlementDN) e.queryResponses = *values;
    }
  } else if (subPath == "getEntitlementList") {
    if (!IsObjectOfType(request.driverDN, kDriverClass, session)) {
      return frame::AnswerError(caller, OwnError("invalid driver dn"));
    }
    auto list = GetEntitlementsListFromDriver(request.driverDN, session, rights);
    if (!list) return frame::AnswerError(caller, list.error());
    page.driverEntitlements = std::move(*list);
  }
  frame::AnswerJson(caller.response, 200, PageJson(page));
}

}  // namespace quellis::entitlement
