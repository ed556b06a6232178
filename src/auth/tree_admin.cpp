/*
 * Decides whether a session's user administers its tree with one rights request on the session's
 * own connection, treating any doubt in the answer as no.
 */
#include "auth/tree_admin.hpp"

#include <variant>

namespace quellis::auth {

bool GetEffectiveACLs(const auth::Session& session, const ldapclient::ControlList& controls) {
  ldap::LDAP facade;
  return GetEffectiveACLs(facade, session, controls);
}

bool GetEffectiveACLs(ldap::LDAPInter& facade, const auth::Session& session,
                      const ldapclient::ControlList& controls) {
  if (!session.Conn) return false;
  auto request = ldapclient::NewGetEffetctivePrivilegesRequest(
      session.DN, "t=" + session.TreeName, {std::string(ldapclient::EntryRightsName)}, controls);
  // No controls: the request carries no Controls element at all.
  if (controls.empty()) request.Controls.reset();
  auto results = facade.GetEffectivePrivileges(*session.Conn, request);
  // An empty list has to be refused here, since the loop below would pass over it and the result
  // would be true.
  if (!results || results->empty()) return false;
  for (const auto& item : *results) {
    // get_if gives null when the item holds another kind of result, so a single such item makes
    // the whole answer false.
    const auto* entry = std::get_if<ldapclient::GetEffectivePrivilegesEntryResponse>(&item);
    if (entry == nullptr || !entry->Privileges.Supervisor) return false;
  }
  return true;
}

}  // namespace quellis::auth
