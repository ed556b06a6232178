// The facade's pass-through operations: each hands the call to the client unchanged and writes no
// record.
#include "ldap/facade.hpp"

namespace quellis::ldap {

std::expected<std::vector<ldapclient::EffectivePrivilegesItem>, Error> LDAP::GetEffectivePrivileges(
    Conn& conn, const ldapclient::GetEffectivePrivilegesRequest& request) {
  return ldapclient::GetEffectivePrivileges(conn, request);
}

}  // namespace quellis::ldap
