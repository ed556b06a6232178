#pragma once
// The tree administrator test: whether a session's user holds the supervisor right on the entry
// "t=<tree name>", the root of the tree.
#include "auth/session.hpp"
#include "ldap/facade.hpp"
#include "ldapclient/control.hpp"

namespace quellis::auth {

// Asks the directory, on the session's connection, for the effective entry rights of the session's DN
// on "t=" + its tree name. True only when the answer holds results and every one is an entry-rights
// result with the supervisor right; every failure gives false. Writes no answer and logs nothing.
bool GetEffectiveACLs(const auth::Session& session, const ldapclient::ControlList& controls);
// The same through a given facade.
bool GetEffectiveACLs(ldap::LDAPInter& facade, const auth::Session& session,
                      const ldapclient::ControlList& controls);

}  // namespace quellis::auth
