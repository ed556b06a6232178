// User certificates: the PKI request frame on the user-certificate operation; the create-many route
// relays the request body as it came.
#include <string>

#include "handlers/ldap_extensions/ldap_extensions.hpp"
#include "handlers/ldap_extensions/pki_frame.hpp"

namespace quellis::ldap_extensions {

namespace {

using F = PkiField;
using ldap::LDAPInter;

// The integers are optional so that a field the body leaves out stays distinct from one given as
// 0; the strings and validityPeriod have no such state.
struct CreateUserCertificateRequestStruct {
  std::string certificateName, serverDN, userDN;
  std::optional<int64_t> keySize, keyAlgorithm, keyUsage, keyUsageExtensionFlag, allowExportPrivateKey;
  std::vector<SubjectAltName> subjectAltNames;
  std::optional<int64_t> signatureAlgorithm;
  // A plain number starting at 0, so once decoded, an absent validityPeriod and an explicit 0 look
  // the same in this struct.
  float validityPeriod = 0;
  std::optional<int64_t> validFrom, validTo;
  std::vector<Extension> extensions;
  std::optional<int64_t> extendedKeyUsage, extendedKeyUsageFlag;
  std::string subjectDN, emailAddress;

  // Binds each JSON key to a member of this very object. The returned record holds pointers, so
  // the object must outlive the RunPki call and must not be a temporary or a copy made afterwards.
  // A new member takes part in decoding and sending only once it is listed here.
  PkiRecord Fields() {
    return {F::Text("certificateName", &certificateName),
            F::Text("serverDN", &serverDN),
            F::Text("userDN", &userDN),
            F::Integer("keySize", &keySize),
            F::Integer("keyAlgorithm", &keyAlgorithm),
            F::Integer("keyUsage", &keyUsage),
            F::Integer("keyUsageExtensionFlag", &keyUsageExtensionFlag),
            F::Integer("allowExportPrivateKey", &allowExportPrivateKey),
            F::RecordList<SubjectAltName>("subjectAltNames", &subjectAltNames, SubjectAltNameFields),
            F::Integer("signatureAlgorithm", &signatureAlgorithm),
            F::Single("validityPeriod", &validityPeriod),
            F::Integer("validFrom", &validFrom),
            F::Integer("validTo", &validTo),
            F::RecordList<Extension>("extensions", &extensions, ExtensionFields),
            F::Integer("extendedKeyUsage", &extendedKeyUsage),
            F::Integer("extendedKeyUsageFlag", &extendedKeyUsageFlag),
            F::Text("subjectDN", &subjectDN),
            F::Text("emailAddress", &emailAddress)};
  }
};

struct ImportUserCertificateRequestStruct {
  std::string userDN, certificateName, password, fileContent;
  std::optional<int64_t> flags;
  std::string fileContentType;

  // flags is the one integer in these records marked alwaysSent, so the payload carries it even
  // when the body gives none.
  PkiRecord Fields() {
    return {F::Text("userDN", &userDN),
            F::Text("certificateName", &certificateName),
            F::Text("password", &password),
            F::Text("fileContent", &fileContent),
            F::Integer("flags", &flags, /*alwaysSent=*/true),
            F::Text("fileContentType", &fileContentType)};
  }
};

// reasonCode and invalidityDate are optional, so a request with reasonCode 0 is not confused with
// one that gives no reason.
struct RevokeUserCertificateRequestStruct {
  std::string userDN, certificateName, crlConfigurationDN, comment;
  std::optional<int64_t> invalidityDate, reasonCode;

  PkiRecord Fields() {
    return {F::Text("userDN", &userDN),
            F::Text("certificateName", &certificateName),
            F::Text("crlConfigurationDN", &crlConfigurationDN),
            F::Text("comment", &comment),
            F::Integer("invalidityDate", &invalidityDate),
            F::Integer("reasonCode", &reasonCode)};
  }
};

// Also the record of validateCertificate.
struct ExportUserCertificateRequestStruct {
  // Two routes use this record, so a field added here enters both the exportCertificate and the
  // validateCertificate payload.
  std::string userDN, certificateName;

  PkiRecord Fields() { return {F::Text("userDN", &userDN), F::Text("certificateName", &certificateName)}; }
};

struct GetUserCertificateRequestStruct {
  std::string userDN;

  PkiRecord Fields() { return {F::Text("userDN", &userDN)}; }
};

// The export pair plus a password, kept as its own record so that the password key does not become
// part of export and validation.
struct BackupUserCertificateRequestStruct {
  std::string userDN, certificateName, password;

  PkiRecord Fields() {
    return {F::Text("userDN", &userDN), F::Text("certificateName", &certificateName),
            F::Text("password", &password)};
  }
};

}  // namespace

// Of the routes here only this one sets stringBadReply; a route copied from it inherits that
// treatment of a bad reply.
void CreateUserCertificate(frame::Caller& c) {
  CreateUserCertificateRequestStruct r;
  RunPki<ldapclient::CreateUserCertRequest>(
      c, {.verb = "createCertificate", .empty = {201, successMessage}, .stringBadReply = true}, r.Fields(),
      Via(&LDAPInter::CreateUserCertificate));
}

// Uses the request type of the single create but no record, so a change to
// CreateUserCertificateRequestStruct has no effect on this route. Its fields are not bound or
// checked one by one here.
void CreateUserCertificates(frame::Caller& c) {
  RelayBody<ldapclient::CreateUserCertRequest>(c,
                                               {.verb = "createCertificates", .empty = {201, successMessage}},
                                               Via(&LDAPInter::CreateUserCertificates));
}

void ImportUserCertificate(frame::Caller& c) {
  ImportUserCertificateRequestStruct r;
  RunPki<ldapclient::ImportUserCertificateRequest>(
      c, {.verb = "importCertificate", .empty = {201, successMessage}}, r.Fields(),
      Via(&LDAPInter::ImportUserCertificate));
}

// Sets no .empty, like the get and backup routes: these three fetch data, while the routes that
// change or check something name a status and message.
void ExportUserCertificate(frame::Caller& c) {
  ExportUserCertificateRequestStruct r;
  RunPki<ldapclient::ExportUserCertRequest>(c, {.verb = "exportCertificate"}, r.Fields(),
                                            Via(&LDAPInter::ExportUserCertificate));
}

// The verb "getCertificates" also serves the trusted root listing and a Tolm route, so the verb
// alone does not identify an operation; the request type and the function passed along do.
void GetUserCertificates(frame::Caller& c) {
  GetUserCertificateRequestStruct r;
  RunPki<ldapclient::GetUserCertRequest>(c, {.verb = "getCertificates"}, r.Fields(),
                                         Via(&LDAPInter::GetUserCertificates));
}

// The operation is a free function of ldapclient and not an LDAPInter member as on the other
// routes, hence Direct in place of Via.
void BackupUserCert(frame::Caller& c) {
  BackupUserCertificateRequestStruct r;
  RunPki<ldapclient::BackupUserCertRequest>(c, {.verb = "backupCertificate"}, r.Fields(),
                                            Direct(&ldapclient::BackupUserCert));
}

// Borrows the export record, since validation needs the same two names, but pairs it with its own
// request type and operation.
void ValidateUserCertificate(frame::Caller& c) {
  ExportUserCertificateRequestStruct r;
  RunPki<ldapclient::ValidateUserCertificateRequest>(
      c, {.verb = "validateCertificate", .empty = {201, validateSuccessMessage}}, r.Fields(),
      Via(&LDAPInter::ValidateUserCertificate));
}

// Its .empty status is 200, where create, import and validate use 201, so the value should not be
// copied between routes unchecked.
void RevokeUserCertificate(frame::Caller& c) {
  RevokeUserCertificateRequestStruct r;
  RunPki<ldapclient::RevokeUserCertRequest>(
      c, {.verb = "revokeCertificate", .empty = {200, revokeSuccessMessage}}, r.Fields(),
      Via(&LDAPInter::RevokeUserCertificate));
}

}  // namespace quellis::ldap_extensions
