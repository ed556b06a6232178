// The certificate authority and its CRLs: the PKI request frame on the CA and CRL operation; the
// certificate and chain reads relay the request body as it came.
#include <string>

#include "handlers/ldap_extensions/ldap_extensions.hpp"
#include "handlers/ldap_extensions/pki_frame.hpp"

namespace quellis::ldap_extensions {

namespace {

using F = PkiField;
using ldap::LDAPInter;

// The optional integer keeps an absent CRLAlgorithm apart from one given as 0. For the texts and
// lists, absent and empty look the same.
struct CrlStruct {
  std::string CRLConfigurationName, CRLName;
  std::optional<int64_t> CRLAlgorithm;
  std::string CRLFileLocation;
  std::vector<std::string> CRLLdapDistributionPoints, CRLHttpDistributionPoints;
};

// A free function rather than a member, because RecordList needs a callable that makes the table
// for each CRL record. The entries point into r, so r must not move while they are in use.
PkiRecord CrlFields(CrlStruct& r) {
  return {F::Text("CRLConfigurationName", &r.CRLConfigurationName),
          F::Text("CRLName", &r.CRLName),
          F::Integer("CRLAlgorithm", &r.CRLAlgorithm),
          F::Text("CRLFileLocation", &r.CRLFileLocation),
          F::TextList("CRLLdapDistributionPoints", &r.CRLLdapDistributionPoints),
          F::TextList("CRLHttpDistributionPoints", &r.CRLHttpDistributionPoints)};
}

struct CreateCertificateAuthorityRequestStruct {
  std::string serverDN, certificateAuthorityName;
  // These are lists, so one request can carry several algorithms and sizes.
  std::vector<int64_t> keyAlgorithm, keySize;
  std::string subjectDN;
  std::vector<int64_t> signatureAlgorithm;
  // Not an optional, unlike the integers around it: a missing period and a period of 0 both read
  // as 0.
  float validityPeriod = 0;
  std::optional<int64_t> validFrom, validTo;
  std::vector<CrlStruct> CRLs;
  std::optional<int64_t> keyUsage, keyUsageExtensionFlag, extendedKeyUsage, extendedKeyUsageFlag,
      allowExportPrivateKey, basicConstraintsExtensionFlag;
  std::vector<Extension> extensions;

  // The table holds the addresses of this object's members, so the object must outlive it and must
  // not be copied or moved in between. Each quoted name is the JSON key and has to keep its exact
  // spelling, whatever the member is called.
  PkiRecord Fields() {
    return {F::Text("serverDN", &serverDN),
            F::Text("certificateAuthorityName", &certificateAuthorityName),
            F::IntegerList("keyAlgorithm", &keyAlgorithm),
            F::IntegerList("keySize", &keySize),
            F::Text("subjectDN", &subjectDN),
            F::IntegerList("signatureAlgorithm", &signatureAlgorithm),
            F::Single("validityPeriod", &validityPeriod),
            F::Integer("validFrom", &validFrom),
            F::Integer("validTo", &validTo),
            F::RecordList<CrlStruct>("CRLs", &CRLs, CrlFields),
            F::Integer("keyUsage", &keyUsage),
            F::Integer("keyUsageExtensionFlag", &keyUsageExtensionFlag),
            F::Integer("extendedKeyUsage", &extendedKeyUsage),
            F::Integer("extendedKeyUsageFlag", &extendedKeyUsageFlag),
            F::Integer("allowExportPrivateKey", &allowExportPrivateKey),
            F::Integer("basicConstraintsExtensionFlag", &basicConstraintsExtensionFlag),
            F::RecordList<Extension>("extensions", &extensions, ExtensionFields)};
  }
};

// Uses the same CRL records as the creation of a certificate authority, so a change to CrlFields
// affects both requests.
struct CreateCrlRequestStruct {
  std::string serverDN;
  std::vector<CrlStruct> CRLs;

  PkiRecord Fields() {
    return {F::Text("serverDN", &serverDN), F::RecordList<CrlStruct>("CRLs", &CRLs, CrlFields)};
  }
};

// The key begins in lower case, unlike "CRLConfigurationName" of the CRL records.
struct IssueCrlRequestStruct {
  std::string crlConfigurationName;

  PkiRecord Fields() { return {F::Text("crlConfigurationName", &crlConfigurationName)}; }
};

// Not interchangeable with CrlStruct: an update has no CRLName or algorithm, adds the issue
// schedule, and has one list of distribution points to delete beside the list of those to set.
struct UpdateCrlStruct {
  std::string CRLConfigurationName;
  // Optional, so an update that leaves out part of the schedule can be told from one that sets it
  // to 0.
  std::optional<int64_t> nextCRLIssue, repeatInterval, repeatIntervalType;
  std::string CRLFileLocation;
  std::vector<std::string> CRLDeleteDistributionPoints, CRLDistributionPoints;
};

PkiRecord UpdateCrlFields(UpdateCrlStruct& r) {
  return {F::Text("CRLConfigurationName", &r.CRLConfigurationName),
          F::Integer("nextCRLIssue", &r.nextCRLIssue),
          F::Integer("repeatInterval", &r.repeatInterval),
          F::Integer("repeatIntervalType", &r.repeatIntervalType),
          F::Text("CRLFileLocation", &r.CRLFileLocation),
          F::TextList("CRLDeleteDistributionPoints", &r.CRLDeleteDistributionPoints),
          F::TextList("CRLDistributionPoints", &r.CRLDistributionPoints)};
}

// Its key "CRLs" is the same as in the creating requests, but the records under it follow
// UpdateCrlFields.
struct UpdateCrlRequestStruct {
  std::string serverDN;
  std::vector<UpdateCrlStruct> CRLs;

  PkiRecord Fields() {
    return {F::Text("serverDN", &serverDN), F::RecordList<UpdateCrlStruct>("CRLs", &CRLs, UpdateCrlFields)};
  }
};

struct ValidateCACertificateRequestStruct {
  std::string certificateType;

  PkiRecord Fields() { return {F::Text("certificateType", &certificateType)}; }
};

struct BackupCertificateAuthorityRequestStruct {
  std::string password, certificateType, certificateAuthorityName;

  PkiRecord Fields() {
    return {F::Text("password", &password), F::Text("certificateType", &certificateType),
            F::Text("certificateAuthorityName", &certificateAuthorityName)};
  }
};

// One element of the "certificates" list. The password belongs to the single certificate, so each
// element can bring its own.
struct CertificateStruct {
  std::optional<int64_t> algorithm;
  std::string fileContent, password;
};

PkiRecord CertificateFields(CertificateStruct& r) {
  return {F::Integer("algorithm", &r.algorithm), F::Text("fileContent", &r.fileContent),
          F::Text("password", &r.password)};
}

struct ImportCACertificateRequestStruct {
  std::string certificateName, serverDN;
  std::vector<CertificateStruct> certificates;

  PkiRecord Fields() {
    return {F::Text("certificateName", &certificateName), F::Text("serverDN", &serverDN),
            F::RecordList<CertificateStruct>("certificates", &certificates, CertificateFields)};
  }
};

// Both numbers are optional, so a reason code of 0 stays distinct from none given.
struct RevokeCertificateAuthorityRequestStruct {
  std::string certificateType, serverDN, crlConfigurationDN, comment;
  std::optional<int64_t> invalidityDate, reasonCode;

  PkiRecord Fields() {
    return {F::Text("certificateType", &certificateType),       F::Text("serverDN", &serverDN),
            F::Text("crlConfigurationDN", &crlConfigurationDN), F::Text("comment", &comment),
            F::Integer("invalidityDate", &invalidityDate),      F::Integer("reasonCode", &reasonCode)};
  }
};

}  // namespace

// r is still empty when r.Fields() is evaluated. The table passes addresses and not values, so
// RunPki can fill r through it, and r has to live until RunPki returns. The other operations with
// a request record follow the same pattern.
void CreateCertificateAuthority(frame::Caller& c) {
  CreateCertificateAuthorityRequestStruct r;
  RunPki<ldapclient::CreateCertificateAuthorityRequest>(
      c, {.verb = "createCertificateAuthority", .empty = {201, caCreateSuccessMessage}}, r.Fields(),
      Via(&LDAPInter::CreateCertificateAuthority));
}

void CreateCRLObject(frame::Caller& c) {
  CreateCrlRequestStruct r;
  RunPki<ldapclient::CreateCRLObjectRequest>(
      c, {.verb = "createCRLObject", .empty = {201, crlCreateSuccessMessage}}, r.Fields(),
      Via(&LDAPInter::CreateCRLObject));
}

// The record has a single field, so the request names the CRL configuration and carries no server
// DN, unlike the creation and the update.
void IssueCRL(frame::Caller& c) {
  IssueCrlRequestStruct r;
  RunPki<ldapclient::IssueCRLRequest>(c, {.verb = "issueCRL", .empty = {201, issueCrlSuccessMessage}},
                                      r.Fields(), Via(&LDAPInter::IssueCRL));
}

// Hands over 201 although it changes existing objects, in line with the creating operations;
// validation and revocation use 200.
void UpdateCRL(frame::Caller& c) {
  UpdateCrlRequestStruct r;
  RunPki<ldapclient::UpdateCRLRequest>(c, {.verb = "updateCRL", .empty = {201, updateCrlSuccessMessage}},
                                       r.Fields(), Via(&LDAPInter::UpdateCRL));
}

// There is no record or field table here, so this function does not name the keys a body may hold.
void GetCACertificates(frame::Caller& c) {
  RelayBody<ldapclient::GetCACertRequest>(c, {.verb = "getCertificates"}, Via(&LDAPInter::GetCACertificates));
}

// Shares the request type of GetCACertificates; only the verb and the facade method tell the two
// apart, so both must be changed together when one is switched.
void GetCACertChain(frame::Caller& c) {
  RelayBody<ldapclient::GetCACertRequest>(c, {.verb = "getChain"}, Via(&LDAPInter::GetCACertChain));
}

void ValidateCACertificate(frame::Caller& c) {
  ValidateCACertificateRequestStruct r;
  RunPki<ldapclient::ValidateCACertificateRequest>(
      c, {.verb = "validateCertificate", .empty = {200, validateCaSuccessMessage}}, r.Fields(),
      Via(&LDAPInter::ValidateCACertificate));
}

// Calls the function in ldapclient directly and not through LDAPInter, so another implementation
// of that interface does not see this call. No .empty answer is given either, unlike the other
// operations that use RunPki in this namespace block.
void BackupCACert(frame::Caller& c) {
  BackupCertificateAuthorityRequestStruct r;
  RunPki<ldapclient::BackupCACertRequest>(c, {.verb = "backupCertificate"}, r.Fields(),
                                          Direct(&ldapclient::BackupCACert));
}

// Several certificates can be sent at once under one certificateName and serverDN, since only the
// inner records repeat.
void ImportCACertificate(frame::Caller& c) {
  ImportCACertificateRequestStruct r;
  RunPki<ldapclient::ImportCACertificateRequest>(
      c, {.verb = "importCertificate", .empty = {201, importCaSuccessMessage}}, r.Fields(),
      Via(&LDAPInter::ImportCACertificate));
}

// Hands over 200 and not 201, since revoking creates no object.
void RevokeCACertificate(frame::Caller& c) {
  RevokeCertificateAuthorityRequestStruct r;
  RunPki<ldapclient::RevokeCACertRequest>(
      c, {.verb = "revokeCertificate", .empty = {200, revokeCaSuccessMessage}}, r.Fields(),
      Via(&LDAPInter::RevokeCACertificate));
}

}  // namespace quellis::ldap_extensions
