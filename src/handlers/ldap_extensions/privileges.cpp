// Effective rights of a trustee on an entry, and the Quandle trigger: one extended operation each on
// the caller's connection.
#include "ldapclient/privileges.hpp"

#include <optional>
#include <string>
#include <vector>

#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "handlers/ldap_extensions/directory_admin.hpp"
#include "ldap/privileges_json.hpp"
#include "utils/dn.hpp"

namespace quellis::ldap_extensions {

namespace {

namespace lc = ldapclient;

std::optional<lc::ControlList> Controls(const frame::Caller& c) {
  if (c.controls.empty()) return std::nullopt;
  return c.controls;
}

}  // namespace

void GetPrivList(frame::Caller& c) {
  const std::string entryDN = utils::RestToTarnRdn(c.request.RouteVar("DN"));
  std::string trustee;
  std::vector<std::string> attributes;
  if (!frame::DecodeBody(c.request, {{"trusteeDN", &trustee}, {"attributes", &attributes}})) {
    return frame::AnswerEmpty(c.response, 400);
  }
  // The trustee may come as an entry link or a REST path of the session's own tree (the prefix is
  // compared byte for byte, so another spelling of the tree name stays part of the path), or as a DN.
  const std::string trusteeDN = utils::LinkToDN(trustee, utils::LinkPrefix(c.session.TreeName));
  auto items = c.ldap.GetEffectivePrivileges(
      c.Conn(),
      lc::NewGetEffetctivePrivilegesRequest(trusteeDN, entryDN, std::move(attributes), Controls(c)));
  if (!items) return frame::AnswerError(c, items.error());
  frame::AnswerJson(c.response, 200, ldap::EffectivePrivilegesAnswer(*items));
}

void TriggerQuandle(frame::Caller& c) {
  const std::string serverDN = utils::RestToTarnRdn(c.request.RouteVar("DN"));
  auto done = c.ldap.TriggerQuandle(c.Conn(), lc::NewTriggerQuandleRequest(serverDN, Controls(c)));
  if (!done) frame::AnswerError(c, done.error());
}

}  // namespace quellis::ldap_extensions
