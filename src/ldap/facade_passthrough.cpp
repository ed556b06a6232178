// The facade's pass-through operations: each hands the call to the client unchanged and writes no
// record.
#include "ldap/facade.hpp"

namespace quellis::ldap {

// Forwards each directory operation from an `LDAP` facade method to the free function of the same
// name in `ldapclient`, handing over the caller's connection and request. The `std::expected` that
// comes back, value or error, is returned as it is, so no retry, check or translation is added on
// the way. Nothing is kept between calls and no method here calls another, so this code sets no
// order of calls of its own. The row test in passthrough_test.cpp calls these methods through
// `LDAPInter` and compares them with direct client calls.
std::expected<void, Error> LDAP::AddReplica(Conn& conn, const ldapclient::AddReplicaRequest& request) {
  return ldapclient::AddReplica(conn, request);
}

std::expected<std::string, Error> LDAP::ApproveMirtleCSRCert(
    Conn& conn, const ldapclient::ApproveMirtleCSRCertRequest& request) {
  // The `ldapclient::` qualifier is needed on every forwarding call here. Inside a member function
  // the bare name finds the member first, so `ApproveMirtleCSRCert(conn, request)` would call this
  // same method again and recurse without end.
  return ldapclient::ApproveMirtleCSRCert(conn, request);
}

// `std::expected<void, Error>` tells the caller only success or failure. A value in the server's
// reply is not passed up: the row test answers this operation with the value "junk" and still
// expects success.
std::expected<void, Error> LDAP::ChangeReplica(Conn& conn, const ldapclient::ChangeReplicaRequest& request) {
  return ldapclient::ChangeReplica(conn, request);
}

std::expected<std::string, Error> LDAP::CreateCRLObject(Conn& conn,
                                                        const ldapclient::CreateCRLObjectRequest& request) {
  return ldapclient::CreateCRLObject(conn, request);
}

// The certificate operations return the client's answer as one string and leave it to the caller
// to interpret. Their request payload can carry a password, as the row test's does, so a log
// record added here would first need masking like that of the facade's `Modify`.
std::expected<std::string, Error> LDAP::CreateCertificateAuthority(
    Conn& conn, const ldapclient::CreateCertificateAuthorityRequest& request) {
  return ldapclient::CreateCertificateAuthority(conn, request);
}

std::expected<std::string, Error> LDAP::CreateFeldaneServiceObject(
    Conn& conn, const ldapclient::CreateFeldaneServiceObjRequest& request) {
  return ldapclient::CreateFeldaneServiceObject(conn, request);
}

std::expected<std::string, Error> LDAP::CreateServerCertificate(
    Conn& conn, const ldapclient::CreateServerCertRequest& request) {
  return ldapclient::CreateServerCertificate(conn, request);
}

// The request type's name does not echo the method's: this one takes `SignCSRRequest`, while the
// external-CA variant that follows takes `GetCSRRequest`.
std::expected<std::string, Error> LDAP::CreateServerCertificateFromCSR(
    Conn& conn, const ldapclient::SignCSRRequest& request) {
  return ldapclient::CreateServerCertificateFromCSR(conn, request);
}

std::expected<std::string, Error> LDAP::CreateServerCertificateUsingExternalCA(
    Conn& conn, const ldapclient::GetCSRRequest& request) {
  return ldapclient::CreateServerCertificateUsingExternalCA(conn, request);
}

std::expected<std::string, Error> LDAP::CreateUserCertificate(
    Conn& conn, const ldapclient::CreateUserCertRequest& request) {
  return ldapclient::CreateUserCertificate(conn, request);
}

// Shares `CreateUserCertRequest` with `CreateUserCertificate`, and both return a string. The
// compiler would therefore accept a forward to the wrong one of the two; only the final "s" in the
// called name keeps them apart.
std::expected<std::string, Error> LDAP::CreateUserCertificates(
    Conn& conn, const ldapclient::CreateUserCertRequest& request) {
  return ldapclient::CreateUserCertificates(conn, request);
}

// Neither the request nor the exported text leaves a trace in the log, because the result goes
// straight from the client to the caller.
std::expected<std::string, Error> LDAP::ExportServerCertificate(
    Conn& conn, const ldapclient::ExportServerCertRequest& request) {
  return ldapclient::ExportServerCertificate(conn, request);
}

std::expected<std::string, Error> LDAP::ExportUserCertificate(
    Conn& conn, const ldapclient::ExportUserCertRequest& request) {
  return ldapclient::ExportUserCertificate(conn, request);
}

// Takes the same `GetCACertRequest` as `GetCACertificates` and has the same return type, so the
// function called is the only difference between the two methods.
std::expected<std::string, Error> LDAP::GetCACertChain(Conn& conn,
                                                       const ldapclient::GetCACertRequest& request) {
  return ldapclient::GetCACertChain(conn, request);
}

std::expected<std::string, Error> LDAP::GetCACertificates(Conn& conn,
                                                          const ldapclient::GetCACertRequest& request) {
  return ldapclient::GetCACertificates(conn, request);
}

std::expected<std::string, Error> LDAP::GetCRLs(Conn& conn, const ldapclient::GetCRLsRequest& request) {
  return ldapclient::GetCRLs(conn, request);
}

std::expected<std::string, Error> LDAP::GetCorvelCertificate(
    Conn& conn, const ldapclient::GetCorvelCertRequest& request) {
  return ldapclient::GetCorvelCertificate(conn, request);
}

// Returns decoded items instead of text; `EffectivePrivilegesAnswer` turns them into JSON as a
// separate step. A refusal arrives with its details intact: for a server reply with code 32,
// matched DN "o=org" and message "gone", the caller reads exactly these in `ResultCode`,
// `MatchedDN` and `Err`.
std::expected<std::vector<ldapclient::EffectivePrivilegesItem>, Error> LDAP::GetEffectivePrivileges(
    Conn& conn, const ldapclient::GetEffectivePrivilegesRequest& request) {
  return ldapclient::GetEffectivePrivileges(conn, request);
}

std::expected<std::string, Error> LDAP::GetMirtleCACert(Conn& conn,
                                                        const ldapclient::GetMirtleCACertRequest& request) {
  return ldapclient::GetMirtleCACert(conn, request);
}

std::expected<std::string, Error> LDAP::GetMirtleCSRCert(Conn& conn,
                                                         const ldapclient::GetMirtleCSRCertRequest& request) {
  return ldapclient::GetMirtleCSRCert(conn, request);
}

// The response is a structure whose `AllFilterResponse` list holds a class name with its
// attributes in each entry. `SetReplicaFilter` is the writing counterpart and reports success or
// failure only.
std::expected<ldapclient::GetReplicaFilterResponse, Error> LDAP::GetReplicaFilter(
    Conn& conn, const ldapclient::GetReplicaFilterRequest& request) {
  return ldapclient::GetReplicaFilter(conn, request);
}

// A successful result is a structure with the partition's IDs, DN and times and the replica's
// state, type and flags, so callers need no parsing of their own.
std::expected<ldapclient::GetReplicaInfoResponse, Error> LDAP::GetReplicaInfo(
    Conn& conn, const ldapclient::GetReplicaInfoRequest& request) {
  return ldapclient::GetReplicaInfo(conn, request);
}

std::expected<std::string, Error> LDAP::GetServerCertificate(
    Conn& conn, const ldapclient::GetServerCertRequest& request) {
  return ldapclient::GetServerCertificate(conn, request);
}

std::expected<std::string, Error> LDAP::GetServerChain(Conn& conn,
                                                       const ldapclient::GetServerChainRequest& request) {
  return ldapclient::GetServerChain(conn, request);
}

std::expected<std::string, Error> LDAP::GetTrustedRootCertificates(
    Conn& conn, const ldapclient::GetTrustedRootCertRequest& request) {
  return ldapclient::GetTrustedRootCertificates(conn, request);
}

std::expected<std::string, Error> LDAP::GetUserCertificates(Conn& conn,
                                                            const ldapclient::GetUserCertRequest& request) {
  return ldapclient::GetUserCertificates(conn, request);
}

std::expected<std::string, Error> LDAP::ImportCACertificate(
    Conn& conn, const ldapclient::ImportCACertificateRequest& request) {
  return ldapclient::ImportCACertificate(conn, request);
}

std::expected<std::string, Error> LDAP::ImportServerCertificate(
    Conn& conn, const ldapclient::ImportServerCertificateRequest& request) {
  return ldapclient::ImportServerCertificate(conn, request);
}

std::expected<std::string, Error> LDAP::ImportUserCertificate(
    Conn& conn, const ldapclient::ImportUserCertificateRequest& request) {
  return ldapclient::ImportUserCertificate(conn, request);
}

std::expected<std::string, Error> LDAP::IssueCRL(Conn& conn, const ldapclient::IssueCRLRequest& request) {
  return ldapclient::IssueCRL(conn, request);
}

// An empty vector is still a success, because the `std::expected` holds a value. Callers must test
// the result for an error before they look at its size.
std::expected<std::vector<std::string>, Error> LDAP::ListReplicas(
    Conn& conn, const ldapclient::ListReplicaRequest& request) {
  return ldapclient::ListReplicas(conn, request);
}

std::expected<void, Error> LDAP::MergePartitions(Conn& conn,
                                                 const ldapclient::MergePartitionsRequest& request) {
  return ldapclient::MergePartitions(conn, request);
}

std::expected<void, Error> LDAP::RemoveReplica(Conn& conn, const ldapclient::RemoveReplicaRequest& request) {
  return ldapclient::RemoveReplica(conn, request);
}

std::expected<std::string, Error> LDAP::RevokeCACertificate(Conn& conn,
                                                            const ldapclient::RevokeCACertRequest& request) {
  return ldapclient::RevokeCACertificate(conn, request);
}

std::expected<std::string, Error> LDAP::RevokeCorvelCertificate(
    Conn& conn, const ldapclient::RevokeCorvelCertRequest& request) {
  return ldapclient::RevokeCorvelCertificate(conn, request);
}

std::expected<std::string, Error> LDAP::RevokeServerCertificate(
    Conn& conn, const ldapclient::RevokeServerCertRequest& request) {
  return ldapclient::RevokeServerCertificate(conn, request);
}

std::expected<std::string, Error> LDAP::RevokeUserCertificate(
    Conn& conn, const ldapclient::RevokeUserCertRequest& request) {
  return ldapclient::RevokeUserCertificate(conn, request);
}

// The filter travels inside the request as class names with their attribute lists, for example
// class "a" with attribute "b". The method does not look into it, so checks on its content belong
// to the client or the server.
std::expected<void, Error> LDAP::SetReplicaFilter(Conn& conn,
                                                  const ldapclient::SetReplicaFilterRequest& request) {
  return ldapclient::SetReplicaFilter(conn, request);
}

std::expected<void, Error> LDAP::SplitPartition(Conn& conn,
                                                const ldapclient::SplitPartitionRequest& request) {
  return ldapclient::SplitPartition(conn, request);
}

std::expected<void, Error> LDAP::TriggerQuandle(Conn& conn,
                                                const ldapclient::TriggerQuandleRequest& request) {
  return ldapclient::TriggerQuandle(conn, request);
}

std::expected<std::string, Error> LDAP::UpdateCRL(Conn& conn, const ldapclient::UpdateCRLRequest& request) {
  return ldapclient::UpdateCRL(conn, request);
}

// The answer is the string. That the result holds a value says only that the client reported no
// error, so the text has to be read to learn what the validation gave. The same holds for the
// other validating methods.
std::expected<std::string, Error> LDAP::ValidateCACertificate(
    Conn& conn, const ldapclient::ValidateCACertificateRequest& request) {
  return ldapclient::ValidateCACertificate(conn, request);
}

std::expected<std::string, Error> LDAP::ValidateServerCertificate(
    Conn& conn, const ldapclient::ValidateServerCertificateRequest& request) {
  return ldapclient::ValidateServerCertificate(conn, request);
}

std::expected<std::string, Error> LDAP::ValidateTrustedRootCertificates(
    Conn& conn, const ldapclient::ValidateTrustedRootCertRequest& request) {
  return ldapclient::ValidateTrustedRootCertificates(conn, request);
}

std::expected<std::string, Error> LDAP::ValidateUserCertificate(
    Conn& conn, const ldapclient::ValidateUserCertificateRequest& request) {
  return ldapclient::ValidateUserCertificate(conn, request);
}

}  // namespace quellis::ldap
