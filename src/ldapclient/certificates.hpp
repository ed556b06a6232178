#pragma once
// The directory server's certificate services: server and user certificates, the certificate authority
// and its CRLs, trusted roots, Corvel certificates and Mirtle certificate signing requests. Every one of
// the 37 operations is the same exchange: the caller's verb and payload (as a rule JSON) go out as two
// OCTET STRINGs under the service's request name, and the text of the reply's value comes back for the
// caller to read. The client reads neither the verb nor the payload, and never logs or keeps the payload:
// the backup and import verbs carry passwords in it.
//
// Any number of these operations may run at once on one connection, beside its other requests; each
// waits only for its own reply.
#include <expected>
#include <string>
#include <string_view>

#include "ber/ber.hpp"
#include "ldapclient/conn.hpp"
#include "ldapclient/control.hpp"
#include "ldapclient/error.hpp"

namespace quellis::ldapclient {

// Request names of the services.
inline constexpr std::string_view ServerCertificatesOID = "2.16.840.1.113719.1.27.100.105";
inline constexpr std::string_view UserCertificatesOID = "2.16.840.1.113719.1.27.100.107";
inline constexpr std::string_view CertificateAuthorityOID = "2.16.840.1.113719.1.27.100.109";
inline constexpr std::string_view TrustedRootsOID = "2.16.840.1.113719.1.27.100.111";
inline constexpr std::string_view MirtleCSRsOID = "2.16.840.1.113719.1.27.100.113";
inline constexpr std::string_view ApproveMirtleCSRsOID = "2.16.840.1.113719.1.27.100.115";
inline constexpr std::string_view CorvelCertificatesOID = "2.16.840.1.113719.1.27.100.117";
inline constexpr std::string_view RevokeCorvelCertificateOID = "2.16.840.1.113719.1.27.100.119";
inline constexpr std::string_view MirtleCACertificateOID = "2.16.840.1.113719.1.27.100.121";

// The ExtendedRequest of a certificate service: [0] the request name, [1] the Verb OCTET STRING
// followed by the Payload OCTET STRING. Both are always sent, empty ones as 04 00; lengths take the
// definite long form above 127 octets. It cannot fail.
ber::Packet CertificateServiceRequestPacket(std::string_view requestName, std::string_view verb,
                                            std::string_view payload);

// The text of a reply's value: from its first "{" on when that brace stands after the first octet,
// otherwise the whole value. Nothing else is cut or checked.
std::string ReplyText(std::string_view value);

// Sends `op` with `controls` (no Controls element for an empty list), then takes the reply: the
// connection's error unchanged; `Error` 200 "Invalid packet format" for a reply without its protocol
// operation; `Error` 205 "Unexpected Response: %d" for a reply of another kind; the server's result code
// (even when the reply carries a value); otherwise ReplyText of the first element tagged 11 of the
// reply, or empty text when there is none.
std::expected<std::string, Error> CertificateExchange(Conn& conn, ber::Packet op,
                                                      const ControlList& controls);

// One record type per operation (CreateUserCertificate and CreateUserCertificates share one, so do
// GetCACertificates and GetCACertChain); they differ only in type and request name.
enum class CertificateRecord {
  CreateServerCert,
  SignCSR,
  GetCSR,
  BackupServerCert,
  ImportServerCertificate,
  ExportServerCert,
  GetServerCert,
  CreateFeldaneServiceObj,
  GetServerChain,
  RevokeServerCert,
  ValidateServerCertificate,
  ImportUserCertificate,
  RevokeUserCert,
  CreateUserCert,
  ExportUserCert,
  GetUserCert,
  BackupUserCert,
  ValidateUserCertificate,
  CreateCertificateAuthority,
  ImportCACertificate,
  ValidateCACertificate,
  BackupCACert,
  RevokeCACert,
  GetCACert,
  CreateCRLObject,
  IssueCRL,
  UpdateCRL,
  GetCRLs,
  GetTrustedRootCert,
  ValidateTrustedRootCert,
  GetCorvelCert,
  RevokeCorvelCert,
  GetMirtleCSRCert,
  ApproveMirtleCSRCert,
  GetMirtleCACert
};

template <CertificateRecord Record, const std::string_view& Name>
struct CertificateServiceRequest {
  static constexpr std::string_view RequestName = Name;

  std::string Verb;
  std::string Payload;   // carried as its bytes
  ControlList Controls;  // possibly empty; an empty list sends no Controls element

  ber::Packet encode() const { return CertificateServiceRequestPacket(RequestName, Verb, Payload); }
};

using CreateServerCertRequest =
    CertificateServiceRequest<CertificateRecord::CreateServerCert, ServerCertificatesOID>;
using SignCSRRequest = CertificateServiceRequest<CertificateRecord::SignCSR, ServerCertificatesOID>;
using GetCSRRequest = CertificateServiceRequest<CertificateRecord::GetCSR, ServerCertificatesOID>;
using BackupServerCertRequest =
    CertificateServiceRequest<CertificateRecord::BackupServerCert, ServerCertificatesOID>;
using ImportServerCertificateRequest =
    CertificateServiceRequest<CertificateRecord::ImportServerCertificate, ServerCertificatesOID>;
using ExportServerCertRequest =
    CertificateServiceRequest<CertificateRecord::ExportServerCert, ServerCertificatesOID>;
using GetServerCertRequest =
    CertificateServiceRequest<CertificateRecord::GetServerCert, ServerCertificatesOID>;
using CreateFeldaneServiceObjRequest =
    CertificateServiceRequest<CertificateRecord::CreateFeldaneServiceObj, ServerCertificatesOID>;
using GetServerChainRequest =
    CertificateServiceRequest<CertificateRecord::GetServerChain, ServerCertificatesOID>;
using RevokeServerCertRequest =
    CertificateServiceRequest<CertificateRecord::RevokeServerCert, ServerCertificatesOID>;
using ValidateServerCertificateRequest =
    CertificateServiceRequest<CertificateRecord::ValidateServerCertificate, ServerCertificatesOID>;
using ImportUserCertificateRequest =
    CertificateServiceRequest<CertificateRecord::ImportUserCertificate, UserCertificatesOID>;
using RevokeUserCertRequest =
    CertificateServiceRequest<CertificateRecord::RevokeUserCert, UserCertificatesOID>;
using CreateUserCertRequest =
    CertificateServiceRequest<CertificateRecord::CreateUserCert, UserCertificatesOID>;
using ExportUserCertRequest =
    CertificateServiceRequest<CertificateRecord::ExportUserCert, UserCertificatesOID>;
using GetUserCertRequest = CertificateServiceRequest<CertificateRecord::GetUserCert, UserCertificatesOID>;
using BackupUserCertRequest =
    CertificateServiceRequest<CertificateRecord::BackupUserCert, UserCertificatesOID>;
using ValidateUserCertificateRequest =
    CertificateServiceRequest<CertificateRecord::ValidateUserCertificate, UserCertificatesOID>;
using CreateCertificateAuthorityRequest =
    CertificateServiceRequest<CertificateRecord::CreateCertificateAuthority, CertificateAuthorityOID>;
using ImportCACertificateRequest =
    CertificateServiceRequest<CertificateRecord::ImportCACertificate, CertificateAuthorityOID>;
using ValidateCACertificateRequest =
    CertificateServiceRequest<CertificateRecord::ValidateCACertificate, CertificateAuthorityOID>;
using BackupCACertRequest =
    CertificateServiceRequest<CertificateRecord::BackupCACert, CertificateAuthorityOID>;
using RevokeCACertRequest =
    CertificateServiceRequest<CertificateRecord::RevokeCACert, CertificateAuthorityOID>;
using GetCACertRequest = CertificateServiceRequest<CertificateRecord::GetCACert, CertificateAuthorityOID>;
using CreateCRLObjectRequest =
    CertificateServiceRequest<CertificateRecord::CreateCRLObject, CertificateAuthorityOID>;
using IssueCRLRequest = CertificateServiceRequest<CertificateRecord::IssueCRL, CertificateAuthorityOID>;
using UpdateCRLRequest = CertificateServiceRequest<CertificateRecord::UpdateCRL, CertificateAuthorityOID>;
using GetCRLsRequest = CertificateServiceRequest<CertificateRecord::GetCRLs, CertificateAuthorityOID>;
using GetTrustedRootCertRequest =
    CertificateServiceRequest<CertificateRecord::GetTrustedRootCert, TrustedRootsOID>;
using ValidateTrustedRootCertRequest =
    CertificateServiceRequest<CertificateRecord::ValidateTrustedRootCert, TrustedRootsOID>;
using GetCorvelCertRequest =
    CertificateServiceRequest<CertificateRecord::GetCorvelCert, CorvelCertificatesOID>;
using RevokeCorvelCertRequest =
    CertificateServiceRequest<CertificateRecord::RevokeCorvelCert, RevokeCorvelCertificateOID>;
using GetMirtleCSRCertRequest = CertificateServiceRequest<CertificateRecord::GetMirtleCSRCert, MirtleCSRsOID>;
using ApproveMirtleCSRCertRequest =
    CertificateServiceRequest<CertificateRecord::ApproveMirtleCSRCert, ApproveMirtleCSRsOID>;
using GetMirtleCACertRequest =
    CertificateServiceRequest<CertificateRecord::GetMirtleCACert, MirtleCACertificateOID>;

template <CertificateRecord Record, const std::string_view& Name>
std::expected<std::string, Error> CertificateServiceExchange(
    Conn& conn, const CertificateServiceRequest<Record, Name>& request) {
  return CertificateExchange(conn, request.encode(), request.Controls);
}

// The operations: the reply text, or the error (and then no text).
std::expected<std::string, Error> CreateServerCertificate(Conn& conn, const CreateServerCertRequest& request);
std::expected<std::string, Error> CreateServerCertificateFromCSR(Conn& conn, const SignCSRRequest& request);
std::expected<std::string, Error> CreateServerCertificateUsingExternalCA(Conn& conn,
                                                                         const GetCSRRequest& request);
std::expected<std::string, Error> BackupServerCert(Conn& conn, const BackupServerCertRequest& request);
std::expected<std::string, Error> ImportServerCertificate(Conn& conn,
                                                          const ImportServerCertificateRequest& request);
std::expected<std::string, Error> ExportServerCertificate(Conn& conn, const ExportServerCertRequest& request);
std::expected<std::string, Error> GetServerCertificate(Conn& conn, const GetServerCertRequest& request);
std::expected<std::string, Error> CreateFeldaneServiceObject(Conn& conn,
                                                             const CreateFeldaneServiceObjRequest& request);
std::expected<std::string, Error> GetServerChain(Conn& conn, const GetServerChainRequest& request);
std::expected<std::string, Error> RevokeServerCertificate(Conn& conn, const RevokeServerCertRequest& request);
std::expected<std::string, Error> ValidateServerCertificate(Conn& conn,
                                                            const ValidateServerCertificateRequest& request);
std::expected<std::string, Error> ImportUserCertificate(Conn& conn,
                                                        const ImportUserCertificateRequest& request);
std::expected<std::string, Error> RevokeUserCertificate(Conn& conn, const RevokeUserCertRequest& request);
std::expected<std::string, Error> CreateUserCertificate(Conn& conn, const CreateUserCertRequest& request);
std::expected<std::string, Error> CreateUserCertificates(Conn& conn, const CreateUserCertRequest& request);
std::expected<std::string, Error> ExportUserCertificate(Conn& conn, const ExportUserCertRequest& request);
std::expected<std::string, Error> GetUserCertificates(Conn& conn, const GetUserCertRequest& request);
std::expected<std::string, Error> BackupUserCert(Conn& conn, const BackupUserCertRequest& request);
std::expected<std::string, Error> ValidateUserCertificate(Conn& conn,
                                                          const ValidateUserCertificateRequest& request);
std::expected<std::string, Error> CreateCertificateAuthority(
    Conn& conn, const CreateCertificateAuthorityRequest& request);
std::expected<std::string, Error> ImportCACertificate(Conn& conn, const ImportCACertificateRequest& request);
std::expected<std::string, Error> ValidateCACertificate(Conn& conn,
                                                        const ValidateCACertificateRequest& request);
std::expected<std::string, Error> BackupCACert(Conn& conn, const BackupCACertRequest& request);
std::expected<std::string, Error> RevokeCACertificate(Conn& conn, const RevokeCACertRequest& request);
std::expected<std::string, Error> GetCACertificates(Conn& conn, const GetCACertRequest& request);
std::expected<std::string, Error> GetCACertChain(Conn& conn, const GetCACertRequest& request);
std::expected<std::string, Error> CreateCRLObject(Conn& conn, const CreateCRLObjectRequest& request);
std::expected<std::string, Error> IssueCRL(Conn& conn, const IssueCRLRequest& request);
std::expected<std::string, Error> UpdateCRL(Conn& conn, const UpdateCRLRequest& request);
std::expected<std::string, Error> GetCRLs(Conn& conn, const GetCRLsRequest& request);
std::expected<std::string, Error> GetTrustedRootCertificates(Conn& conn,
                                                             const GetTrustedRootCertRequest& request);
std::expected<std::string, Error> ValidateTrustedRootCertificates(
    Conn& conn, const ValidateTrustedRootCertRequest& request);
std::expected<std::string, Error> GetCorvelCertificate(Conn& conn, const GetCorvelCertRequest& request);
std::expected<std::string, Error> RevokeCorvelCertificate(Conn& conn, const RevokeCorvelCertRequest& request);
std::expected<std::string, Error> GetMirtleCSRCert(Conn& conn, const GetMirtleCSRCertRequest& request);
std::expected<std::string, Error> ApproveMirtleCSRCert(Conn& conn,
                                                       const ApproveMirtleCSRCertRequest& request);
std::expected<std::string, Error> GetMirtleCACert(Conn& conn, const GetMirtleCACertRequest& request);

}  // namespace quellis::ldapclient
