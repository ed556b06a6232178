#pragma once
// The directory-operation facade: the resource handlers perform their standard directory operations
// through `LDAPInter`, whose implementation `LDAP` writes an info record of each request (passwords
// masked) and hands the call unchanged to the directory client.
//
// The operations stand in the order of their names. Each takes the session's connection and the request
// record; the logged ones also take an operation label chosen by the caller ("getRdn", "addRDN", ...),
// which the facade does not use. Each gives exactly what the client operation gives. The operations
// without a label (partitions, replicas, effective privileges, the background-process trigger and the
// certificate services) pass the call through: no record, no masking, no check.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ldapclient/certificates.hpp"
#include "ldapclient/conn.hpp"
#include "ldapclient/partitions.hpp"
#include "ldapclient/privileges.hpp"

namespace quellis::ldap {

using ldapclient::Conn;
using ldapclient::Error;

class LDAPInter {
 public:
  // Lets an implementation be destroyed through a pointer to the interface.
  virtual ~LDAPInter() = default;

  // Success has no value to read; a failure is found in error(). The request is const, so an
  // implementation that hides values in its log has to do so on a copy.
  virtual std::expected<void, Error> Add(Conn& conn, const ldapclient::AddRequest& request,
                                         std::string_view label) = 0;
  // Having no label marks this as an operation without a record; a caller that wants a trace of it
  // has to write one itself.
  virtual std::expected<void, Error> AddReplica(Conn& conn, const ldapclient::AddReplicaRequest& request) = 0;
  virtual std::expected<std::string, Error> ApproveMirtleCSRCert(
      Conn& conn, const ldapclient::ApproveMirtleCSRCertRequest& request) = 0;
  virtual std::expected<void, Error> ChangeReplica(Conn& conn,
                                                   const ldapclient::ChangeReplicaRequest& request) = 0;
  // There are three outcomes: equal, not equal and failed. Testing the returned object only tells
  // whether the compare was carried out; the answer is the bool inside it, so a successful compare
  // with a false value must not be taken for a match.
  virtual std::expected<bool, Error> Compare(Conn& conn, const ldapclient::CompareRequest& request,
                                             std::string_view label) = 0;
  // The text in the result is not interpreted at this level. An empty string is still a success,
  // so failure has to be tested on the expected and not on the text.
  virtual std::expected<std::string, Error> CreateCRLObject(
      Conn& conn, const ldapclient::CreateCRLObjectRequest& request) = 0;
  virtual std::expected<std::string, Error> CreateCertificateAuthority(
      Conn& conn, const ldapclient::CreateCertificateAuthorityRequest& request) = 0;
  virtual std::expected<std::string, Error> CreateFeldaneServiceObject(
      Conn& conn, const ldapclient::CreateFeldaneServiceObjRequest& request) = 0;
  // Three operations lead to a server certificate, this one and the next two. Each has its own
  // request type, so passing the record of one to another does not compile.
  virtual std::expected<std::string, Error> CreateServerCertificate(
      Conn& conn, const ldapclient::CreateServerCertRequest& request) = 0;
  virtual std::expected<std::string, Error> CreateServerCertificateFromCSR(
      Conn& conn, const ldapclient::SignCSRRequest& request) = 0;
  // Takes GetCSRRequest although the name speaks of creating a certificate; the request type does
  // not follow the method name here.
  virtual std::expected<std::string, Error> CreateServerCertificateUsingExternalCA(
      Conn& conn, const ldapclient::GetCSRRequest& request) = 0;
  virtual std::expected<std::string, Error> CreateUserCertificate(
      Conn& conn, const ldapclient::CreateUserCertRequest& request) = 0;
  // Has the same parameters and result as CreateUserCertificate, so the compiler cannot notice
  // when one is called in place of the other.
  virtual std::expected<std::string, Error> CreateUserCertificates(
      Conn& conn, const ldapclient::CreateUserCertRequest& request) = 0;
  virtual std::expected<void, Error> Delete(Conn& conn, const ldapclient::DelRequest& request,
                                            std::string_view label) = 0;
  virtual std::expected<std::string, Error> ExportServerCertificate(
      Conn& conn, const ldapclient::ExportServerCertRequest& request) = 0;
  virtual std::expected<std::string, Error> ExportUserCertificate(
      Conn& conn, const ldapclient::ExportUserCertRequest& request) = 0;
  // Shares its request type with GetCACertificates; only the method called decides which of the
  // two is asked for.
  virtual std::expected<std::string, Error> GetCACertChain(Conn& conn,
                                                           const ldapclient::GetCACertRequest& request) = 0;
  virtual std::expected<std::string, Error> GetCACertificates(
      Conn& conn, const ldapclient::GetCACertRequest& request) = 0;
  // However many lists there are, they come in a single string, unlike ListReplicas, which returns
  // separate elements.
  virtual std::expected<std::string, Error> GetCRLs(Conn& conn,
                                                    const ldapclient::GetCRLsRequest& request) = 0;
  virtual std::expected<std::string, Error> GetCorvelCertificate(
      Conn& conn, const ldapclient::GetCorvelCertRequest& request) = 0;
  // An empty vector is a successful answer without items and differs from an error, so both cases
  // need their own handling.
  virtual std::expected<std::vector<ldapclient::EffectivePrivilegesItem>, Error> GetEffectivePrivileges(
      Conn& conn, const ldapclient::GetEffectivePrivilegesRequest& request) = 0;
  virtual std::expected<std::string, Error> GetMirtleCACert(
      Conn& conn, const ldapclient::GetMirtleCACertRequest& request) = 0;
  virtual std::expected<std::string, Error> GetMirtleCSRCert(
      Conn& conn, const ldapclient::GetMirtleCSRCertRequest& request) = 0;
  // The filter arrives as a typed response and not as text, as does the replica information below.
  virtual std::expected<ldapclient::GetReplicaFilterResponse, Error> GetReplicaFilter(
      Conn& conn, const ldapclient::GetReplicaFilterRequest& request) = 0;
  virtual std::expected<ldapclient::GetReplicaInfoResponse, Error> GetReplicaInfo(
      Conn& conn, const ldapclient::GetReplicaInfoRequest& request) = 0;
  virtual std::expected<std::string, Error> GetServerCertificate(
      Conn& conn, const ldapclient::GetServerCertRequest& request) = 0;
  // Has a request type of its own, whereas GetCACertChain borrows the one used for CA
  // certificates.
  virtual std::expected<std::string, Error> GetServerChain(
      Conn& conn, const ldapclient::GetServerChainRequest& request) = 0;
  virtual std::expected<std::string, Error> GetTrustedRootCertificates(
      Conn& conn, const ldapclient::GetTrustedRootCertRequest& request) = 0;
  virtual std::expected<std::string, Error> GetUserCertificates(
      Conn& conn, const ldapclient::GetUserCertRequest& request) = 0;
  virtual std::expected<std::string, Error> ImportCACertificate(
      Conn& conn, const ldapclient::ImportCACertificateRequest& request) = 0;
  virtual std::expected<std::string, Error> ImportServerCertificate(
      Conn& conn, const ldapclient::ImportServerCertificateRequest& request) = 0;
  virtual std::expected<std::string, Error> ImportUserCertificate(
      Conn& conn, const ldapclient::ImportUserCertificateRequest& request) = 0;
  // Takes a different request type from CreateCRLObject and UpdateCRL, so the three steps on a
  // revocation list cannot be mixed up by their arguments.
  virtual std::expected<std::string, Error> IssueCRL(Conn& conn,
                                                     const ldapclient::IssueCRLRequest& request) = 0;
  // Each replica is one string of the vector. No replicas and a failed call are different results:
  // an empty vector against an error.
  virtual std::expected<std::vector<std::string>, Error> ListReplicas(
      Conn& conn, const ldapclient::ListReplicaRequest& request) = 0;
  // Success brings no description of the merged partition; a caller that needs the new state has
  // to ask for it separately.
  virtual std::expected<void, Error> MergePartitions(Conn& conn,
                                                     const ldapclient::MergePartitionsRequest& request) = 0;
  // The short name stands for the client's ModifyDN, and the request is a ModifyDNRequest.
  virtual std::expected<void, Error> ModRDN(Conn& conn, const ldapclient::ModifyDNRequest& request,
                                            std::string_view label) = 0;
  // LDAP applies the changes of one request in their order and as a unit, so the order in the
  // request matters, and the masked copy for the log keeps it.
  virtual std::expected<void, Error> Modify(Conn& conn, const ldapclient::ModifyRequest& request,
                                            std::string_view label) = 0;
  // Both parts are optional, so the error has to be tested before the result is used. In LDAP this
  // operation can return a password generated by the server; the record is made from the request
  // alone and before the call, so such a password does not get into it.
  virtual std::pair<std::optional<ldapclient::PasswordModifyResult>, std::optional<Error>>
  PasswordModifyExtendedUsingConnection(Conn& conn, const ldapclient::PasswordModifyRequest& request,
                                        std::string_view label) = 0;
  virtual std::expected<void, Error> RemoveReplica(Conn& conn,
                                                   const ldapclient::RemoveReplicaRequest& request) = 0;
  // The four revocations differ in their request types, one for each kind of certificate, and all
  // answer with text.
  virtual std::expected<std::string, Error> RevokeCACertificate(
      Conn& conn, const ldapclient::RevokeCACertRequest& request) = 0;
  virtual std::expected<std::string, Error> RevokeCorvelCertificate(
      Conn& conn, const ldapclient::RevokeCorvelCertRequest& request) = 0;
  virtual std::expected<std::string, Error> RevokeServerCertificate(
      Conn& conn, const ldapclient::RevokeServerCertRequest& request) = 0;
  virtual std::expected<std::string, Error> RevokeUserCertificate(
      Conn& conn, const ldapclient::RevokeUserCertRequest& request) = 0;
  // Result and error can come together: entries read before a failure may be present beside the
  // error. A caller that looks only at the entries would take a partial list for a complete one,
  // so the second part must be checked every time.
  virtual std::pair<ldapclient::SearchResult, std::optional<Error>> Search(
      Conn& conn, const ldapclient::SearchRequest& request, std::string_view label) = 0;
  virtual std::pair<ldapclient::SearchResult, std::optional<Error>> SearchUsingConnection(
      Conn& conn, const ldapclient::SearchRequest& request, std::string_view label) = 0;
  // SearchUsingConnection read as it arrives: `deliver` gets each result of the streamed form
  // (Conn::SearchWithCallback) and answers false to take no more. This default collects the search
  // first and then hands out its entries, for stand-ins that only script the collected form.
  virtual std::expected<void, Error> SearchWithCallbackUsingConnection(
      Conn& conn, const ldapclient::SearchRequest& request, std::string_view label,
      const std::function<bool(ldapclient::SearchResult&&)>& deliver);
  virtual std::expected<void, Error> SetReplicaFilter(Conn& conn,
                                                      const ldapclient::SetReplicaFilterRequest& request) = 0;
  // As with a merge, the expected holds either nothing or an error, and the resulting partitions
  // have to be read separately.
  virtual std::expected<void, Error> SplitPartition(Conn& conn,
                                                    const ldapclient::SplitPartitionRequest& request) = 0;
  // The result has room only for an error of the call; it has no field for what the triggered
  // process does later.
  virtual std::expected<void, Error> TriggerQuandle(Conn& conn,
                                                    const ldapclient::TriggerQuandleRequest& request) = 0;
  virtual std::expected<std::string, Error> UpdateCRL(Conn& conn,
                                                      const ldapclient::UpdateCRLRequest& request) = 0;
  // Unlike Compare, a validation has no bool in its result. What it finds comes as text, so
  // has_value() tells only that the call succeeded and must not be read as a verdict on the
  // certificate. The same holds for the other three validations.
  virtual std::expected<std::string, Error> ValidateCACertificate(
      Conn& conn, const ldapclient::ValidateCACertificateRequest& request) = 0;
  virtual std::expected<std::string, Error> ValidateServerCertificate(
      Conn& conn, const ldapclient::ValidateServerCertificateRequest& request) = 0;
  virtual std::expected<std::string, Error> ValidateTrustedRootCertificates(
      Conn& conn, const ldapclient::ValidateTrustedRootCertRequest& request) = 0;
  virtual std::expected<std::string, Error> ValidateUserCertificate(
      Conn& conn, const ldapclient::ValidateUserCertificateRequest& request) = 0;
};

// The facade. No state: one value may serve any number of threads.
//
// Records written before each call (message; field):
//   Search                 "ldap search request"; "SearchRequest" (MaskPasswordInFilter)
//   SearchUsingConnection  "ldap search request"; "searchRequest" (MaskPasswordInFilter)
//   SearchWithCallbackUsingConnection  the same record as SearchUsingConnection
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
  // The masked copy is made for the record only, and only when info records are written; the
  // client gets the caller's own request.
  std::expected<void, Error> Add(Conn& conn, const ldapclient::AddRequest& request,
                                 std::string_view label) override;
  // Because of override, a signature changed in the interface alone stops the build here instead
  // of leaving two unrelated functions.
  std::expected<void, Error> AddReplica(Conn& conn, const ldapclient::AddReplicaRequest& request) override;
  std::expected<std::string, Error> ApproveMirtleCSRCert(
      Conn& conn, const ldapclient::ApproveMirtleCSRCertRequest& request) override;
  std::expected<void, Error> ChangeReplica(Conn& conn,
                                           const ldapclient::ChangeReplicaRequest& request) override;
  // The mask replaces the asserted value in the record, while the compare runs with the real one,
  // so logging cannot change the answer.
  std::expected<bool, Error> Compare(Conn& conn, const ldapclient::CompareRequest& request,
                                     std::string_view label) override;
  std::expected<std::string, Error> CreateCRLObject(
      Conn& conn, const ldapclient::CreateCRLObjectRequest& request) override;
  std::expected<std::string, Error> CreateCertificateAuthority(
      Conn& conn, const ldapclient::CreateCertificateAuthorityRequest& request) override;
  std::expected<std::string, Error> CreateFeldaneServiceObject(
      Conn& conn, const ldapclient::CreateFeldaneServiceObjRequest& request) override;
  std::expected<std::string, Error> CreateServerCertificate(
      Conn& conn, const ldapclient::CreateServerCertRequest& request) override;
  std::expected<std::string, Error> CreateServerCertificateFromCSR(
      Conn& conn, const ldapclient::SignCSRRequest& request) override;
  std::expected<std::string, Error> CreateServerCertificateUsingExternalCA(
      Conn& conn, const ldapclient::GetCSRRequest& request) override;
  std::expected<std::string, Error> CreateUserCertificate(
      Conn& conn, const ldapclient::CreateUserCertRequest& request) override;
  std::expected<std::string, Error> CreateUserCertificates(
      Conn& conn, const ldapclient::CreateUserCertRequest& request) override;
  // The record is written before the deletion is tried, so its presence in the log does not prove
  // that the entry is gone.
  std::expected<void, Error> Delete(Conn& conn, const ldapclient::DelRequest& request,
                                    std::string_view label) override;
  std::expected<std::string, Error> ExportServerCertificate(
      Conn& conn, const ldapclient::ExportServerCertRequest& request) override;
  std::expected<std::string, Error> ExportUserCertificate(
      Conn& conn, const ldapclient::ExportUserCertRequest& request) override;
  std::expected<std::string, Error> GetCACertChain(Conn& conn,
                                                   const ldapclient::GetCACertRequest& request) override;
  std::expected<std::string, Error> GetCACertificates(Conn& conn,
                                                      const ldapclient::GetCACertRequest& request) override;
  std::expected<std::string, Error> GetCRLs(Conn& conn, const ldapclient::GetCRLsRequest& request) override;
  std::expected<std::string, Error> GetCorvelCertificate(
      Conn& conn, const ldapclient::GetCorvelCertRequest& request) override;
  // Privileges of an entry are read without leaving an info record, unlike a search for the same
  // entry.
  std::expected<std::vector<ldapclient::EffectivePrivilegesItem>, Error> GetEffectivePrivileges(
      Conn& conn, const ldapclient::GetEffectivePrivilegesRequest& request) override;
  std::expected<std::string, Error> GetMirtleCACert(
      Conn& conn, const ldapclient::GetMirtleCACertRequest& request) override;
  std::expected<std::string, Error> GetMirtleCSRCert(
      Conn& conn, const ldapclient::GetMirtleCSRCertRequest& request) override;
  std::expected<ldapclient::GetReplicaFilterResponse, Error> GetReplicaFilter(
      Conn& conn, const ldapclient::GetReplicaFilterRequest& request) override;
  std::expected<ldapclient::GetReplicaInfoResponse, Error> GetReplicaInfo(
      Conn& conn, const ldapclient::GetReplicaInfoRequest& request) override;
  std::expected<std::string, Error> GetServerCertificate(
      Conn& conn, const ldapclient::GetServerCertRequest& request) override;
  std::expected<std::string, Error> GetServerChain(Conn& conn,
                                                   const ldapclient::GetServerChainRequest& request) override;
  std::expected<std::string, Error> GetTrustedRootCertificates(
      Conn& conn, const ldapclient::GetTrustedRootCertRequest& request) override;
  std::expected<std::string, Error> GetUserCertificates(
      Conn& conn, const ldapclient::GetUserCertRequest& request) override;
  std::expected<std::string, Error> ImportCACertificate(
      Conn& conn, const ldapclient::ImportCACertificateRequest& request) override;
  std::expected<std::string, Error> ImportServerCertificate(
      Conn& conn, const ldapclient::ImportServerCertificateRequest& request) override;
  std::expected<std::string, Error> ImportUserCertificate(
      Conn& conn, const ldapclient::ImportUserCertificateRequest& request) override;
  std::expected<std::string, Error> IssueCRL(Conn& conn, const ldapclient::IssueCRLRequest& request) override;
  std::expected<std::vector<std::string>, Error> ListReplicas(
      Conn& conn, const ldapclient::ListReplicaRequest& request) override;
  std::expected<void, Error> MergePartitions(Conn& conn,
                                             const ldapclient::MergePartitionsRequest& request) override;
  // Logs under the client's name for the operation, "modify dn", so a log query for the method
  // name finds nothing.
  std::expected<void, Error> ModRDN(Conn& conn, const ldapclient::ModifyDNRequest& request,
                                    std::string_view label) override;
  // Each change on the password attribute remains visible with its operation, so the log still
  // shows that a password was added, replaced or deleted.
  std::expected<void, Error> Modify(Conn& conn, const ldapclient::ModifyRequest& request,
                                    std::string_view label) override;
  // The user identity is logged in clear. A request with only a new password shows the mask for
  // the new one and an empty old one.
  std::pair<std::optional<ldapclient::PasswordModifyResult>, std::optional<Error>>
  PasswordModifyExtendedUsingConnection(Conn& conn, const ldapclient::PasswordModifyRequest& request,
                                        std::string_view label) override;
  std::expected<void, Error> RemoveReplica(Conn& conn,
                                           const ldapclient::RemoveReplicaRequest& request) override;
  std::expected<std::string, Error> RevokeCACertificate(
      Conn& conn, const ldapclient::RevokeCACertRequest& request) override;
  std::expected<std::string, Error> RevokeCorvelCertificate(
      Conn& conn, const ldapclient::RevokeCorvelCertRequest& request) override;
  std::expected<std::string, Error> RevokeServerCertificate(
      Conn& conn, const ldapclient::RevokeServerCertRequest& request) override;
  std::expected<std::string, Error> RevokeUserCertificate(
      Conn& conn, const ldapclient::RevokeUserCertRequest& request) override;
  // Only the filter is altered in the record; the other fields of the request are logged as given.
  std::pair<ldapclient::SearchResult, std::optional<Error>> Search(Conn& conn,
                                                                   const ldapclient::SearchRequest& request,
                                                                   std::string_view label) override;
  // Performs the same client search as Search. The two records differ in the first letter of the
  // field name, which matters to anyone who filters the log by field.
  std::pair<ldapclient::SearchResult, std::optional<Error>> SearchUsingConnection(
      Conn& conn, const ldapclient::SearchRequest& request, std::string_view label) override;
  // Replaces the collecting default, so results go to deliver while the search is still running
  // and a large search need not be held here as a whole. A callback should not count on the
  // default's order, in which all entries come before the referrals.
  std::expected<void, Error> SearchWithCallbackUsingConnection(
      Conn& conn, const ldapclient::SearchRequest& request, std::string_view label,
      const std::function<bool(ldapclient::SearchResult&&)>& deliver) override;
  std::expected<void, Error> SetReplicaFilter(Conn& conn,
                                              const ldapclient::SetReplicaFilterRequest& request) override;
  std::expected<void, Error> SplitPartition(Conn& conn,
                                            const ldapclient::SplitPartitionRequest& request) override;
  std::expected<void, Error> TriggerQuandle(Conn& conn,
                                            const ldapclient::TriggerQuandleRequest& request) override;
  std::expected<std::string, Error> UpdateCRL(Conn& conn,
                                              const ldapclient::UpdateCRLRequest& request) override;
  std::expected<std::string, Error> ValidateCACertificate(
      Conn& conn, const ldapclient::ValidateCACertificateRequest& request) override;
  std::expected<std::string, Error> ValidateServerCertificate(
      Conn& conn, const ldapclient::ValidateServerCertificateRequest& request) override;
  std::expected<std::string, Error> ValidateTrustedRootCertificates(
      Conn& conn, const ldapclient::ValidateTrustedRootCertRequest& request) override;
  // Like the other certificate operations, it leaves no info record, so the request's contents do
  // not enter the log through this class.
  std::expected<std::string, Error> ValidateUserCertificate(
      Conn& conn, const ldapclient::ValidateUserCertificateRequest& request) override;
};

// What a masked password value reads in the log.
inline constexpr std::string_view MaskedPassword = "********";

// Copies for the log: the same DN, controls and changes (attributes), except that every change
// (attribute) on the password attribute keeps its operation and name and holds the single value
// "********". The password attribute is "userPassword" in any letter case or its OID "2.5.4.35", either
// with or without options. The request that is performed is never changed. No request gives no copy.
std::optional<ldapclient::ModifyRequest> MaskPasswordInModifyRequest(
    const ldapclient::ModifyRequest* request);
// Takes a reference where the modify form takes a pointer, so there is always a copy and the
// caller has nothing to test. Attributes cn = {a} and USERPASSWORD = {x, y} become cn = {a} and
// USERPASSWORD = {********}: the spelling of the name is kept and two values shrink to one mask.
ldapclient::AddRequest MaskPasswordInAddRequest(const ldapclient::AddRequest& request);
// The filter text with the assertion value of every item on the password attribute (as above, also as
// an extensible match) replaced by MaskedPassword; a presence test ("=*") stays.
std::string MaskPasswordInFilter(std::string_view filter);

}  // namespace quellis::ldap
