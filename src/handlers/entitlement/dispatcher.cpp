#include <string_view>

#include "config/settings.hpp"
#include "handlers/entitlement/entitlement.hpp"
#include "handlers/frame/answer.hpp"

namespace quellis::entitlement {

namespace {

// The POST tests in the order they are tried; the first that holds decides. The path tests are plain
// substring tests on purpose: the four entitlements-page routes share one worker, and the restart
// route is known by its last part alone.
struct PostRoute {
  std::string_view text;
  bool suffix;  // ends with `text`, else contains it
  Worker worker;
};

constexpr PostRoute kPostRoutes[] = {
    {"/rbe/dynamicFilterPage", true, DynamicFilterPageInfo},
    {"/rbe/entitlementPolicyMembers", true, GetEntitlementPolicyMembers},
    {"/rbe/testDynamicFilterPage", true, TestDynamicPageFilter},
    {"/rbe/writePriorities", true, WritePriorities},
    {"/rbe/entitlementsPage", false, EntitlementsPage},
    {"/restartRBEDriver", false, ActionReStartRBEDriver},
    {"/rbe/stopRBEDriver", false, ActionStopRBEDriver},
    {"/rbe/saveEntitlementPolicy", false, SaveEntitlementPolicy},
    {"/rbe/getStaticMembers", false, GetStaticMembers},
};

}  // namespace

Worker ChooseWorker(std::string_view method, std::string_view path) {
  if (path.ends_with("/entitlementPolicies")) {
    if (method == "GET") return ListEntitlementPolicies;
    if (method == "POST") return CreateEntitlementPolicies;
    return nullptr;
  }
  if (method != "POST") {
    return path.ends_with("/rightsPage/getTrustedObjects") ? GetTrustedObjects : nullptr;
  }
  for (const auto& r : kPostRoutes) {
    if (r.suffix ? path.ends_with(r.text) : path.find(r.text) != std::string_view::npos) return r.worker;
  }
  return nullptr;
}

http::Handler EntitlementPoliciesHandler() {
  return [](http::Request& request, http::Response& response) {
    response.Header().Set("Content-Type", config::ContentType);
    const Worker worker = ChooseWorker(request.Method(), request.Path());
    if (!worker) return frame::AnswerEmpty(response, 400);
    auto caller = frame::Open(kEntitlementRoute, request, response);
    if (!caller) return;
    worker(*caller);
  };
}

}  // namespace quellis::entitlement
