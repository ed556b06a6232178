#pragma once
// The directory-operation facade: the resource handlers perform their standard directory operations
// through `LDAPInter`, whose implementation `LDAP` writes an info record of each request (passwords
// masked) and hands the call unchanged to the directory client.
//
// The operations stand in the order of their names. Each takes the session's connection and the request
// record; the logged ones also take an operation label chosen by the caller ("getRdn", "addRDN", ...),
// which the facade does not use. Each gives exactly what the client operation gives.
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "ldapclient/conn.hpp"
#include "ldapclient/privileges.hpp"

namespace quellis::ldap {

using ldapclient::Conn;
using ldapclient::Error;

class LDAPInter {
 public:
  virtual ~LDAPInter() = default;

  virtual std::expected<void, Error> Add(Conn& conn, const ldapclient::AddRequest& request,
                                         std::string_view label) = 0;
  virtual std::expected<bool, Error> Compare(Conn& conn, const ldapclient::CompareRequest& request,
                                             std::string_view label) = 0;
  virtual std::expected<void, Error> Delete(Conn& conn, const ldapclient::DelRequest& request,
                                            std::string_view label) = 0;
  // Pass-through: the client's operation, unchanged and without a record.
  virtual std::expected<std::vector<ldapclient::EffectivePrivilegesItem>, Error> GetEffectivePrivileges(
      Conn& conn, const ldapclient::GetEffectivePrivilegesRequest& request) = 0;
  virtual std::expected<void, Error> ModRDN(Conn& conn, const ldapclient::ModifyDNRequest& request,
                                            std::string_view label) = 0;
  virtual std::expected<void, Error> Modify(Conn& conn, const ldapclient::ModifyRequest& request,
                                            std::string_view label) = 0;
  virtual std::pair<std::optional<ldapclient::PasswordModifyResult>, std::optional<Error>>
  PasswordModifyExtendedUsingConnection(Conn& conn, const ldapclient::PasswordModifyRequest& request,
                                        std::string_view label) = 0;
  virtual std::pair<ldapclient::SearchResult, std::optional<Error>> Search(
      Conn& conn, const ldapclient::SearchRequest& request, std::string_view label) = 0;
  virtual std::pair<ldapclient::SearchResult, std::optional<Error>> SearchUsingConnection(
      Conn& conn, const ldapclient::SearchRequest& request, std::string_view label) = 0;
};

// The facade. No state: one value may serve any number of threads.
//
// Records written before each call (message; field):
//   Search                 "ldap search request"; "SearchRequest"
//   SearchUsingConnection  "ldap search request"; "searchRequest"
//   Modify                 "ldap modify request"; "ModifyRequest" (MaskPasswordInModifyRequest)
//   Delete                 "ldap delete request"; "DelRequest"
//   Add                    "ldap add request"; "AddRequest" (MaskPasswordInAddRequest)
//   Compare                "ldap compare request"; "CompareRequest" (a userPassword value masked)
//   ModRDN                 "ldap modify dn request"; "ModifyDNRequest"
//   PasswordModifyExtendedUsingConnection
//                          "ldap password modify extended request"; "PasswordModifyExtendedRequest"
//                          (old and new password "********" when given, no controls)
class LDAP final : public LDAPInter {
 public:
  std::expected<void, Error> Add(Conn& conn, const ldapclient::AddRequest& request,
                                 std::string_view label) override;
  std::expected<bool, Error> Compare(Conn& conn, const ldapclient::CompareRequest& request,
                                     std::string_view label) override;
  std::expected<void, Error> Delete(Conn& conn, const ldapclient::DelRequest& request,
                                    std::string_view label) override;
  std::expected<std::vector<ldapclient::EffectivePrivilegesItem>, Error> GetEffectivePrivileges(
      Conn& conn, const ldapclient::GetEffectivePrivilegesRequest& request) override;
  std::expected<void, Error> ModRDN(Conn& conn, const ldapclient::ModifyDNRequest& request,
                                    std::string_view label) override;
  std::expected<void, Error> Modify(Conn& conn, const ldapclient::ModifyRequest& request,
                                    std::string_view label) override;
  std::pair<std::optional<ldapclient::PasswordModifyResult>, std::optional<Error>>
  PasswordModifyExtendedUsingConnection(Conn& conn, const ldapclient::PasswordModifyRequest& request,
                                        std::string_view label) override;
  std::pair<ldapclient::SearchResult, std::optional<Error>> Search(Conn& conn,
                                                                   const ldapclient::SearchRequest& request,
                                                                   std::string_view label) override;
  std::pair<ldapclient::SearchResult, std::optional<Error>> SearchUsingConnection(
      Conn& conn, const ldapclient::SearchRequest& request, std::string_view label) override;
};

// What a masked password value reads in the log.
inline constexpr std::string_view MaskedPassword = "********";

// Copies for the log: the same DN, controls and changes (attributes), except that every change
// (attribute) named "userpassword" in any letter case keeps its operation and name and holds the single
// value "********". The request that is performed is never changed. No request gives no copy.
std::optional<ldapclient::ModifyRequest> MaskPasswordInModifyRequest(
    const ldapclient::ModifyRequest* request);
ldapclient::AddRequest MaskPasswordInAddRequest(const ldapclient::AddRequest& request);

}  // namespace quellis::ldap
