// Server certificates: each handler is the PKI request frame on the server-certificate operation.
#include <string>

#include "handlers/ldap_extensions/ldap_extensions.hpp"
#include "handlers/ldap_extensions/pki_frame.hpp"

namespace quellis::ldap_extensions {

namespace {

using F = PkiField;
using ldap::LDAPInter;

// Optional integers keep an absent key apart from a sent 0: keyUsage 0 goes into the payload, a
// missing keyUsage does not.
struct CreateServerCertRequestStruct {
  std::string certificateName, serverDN;
  std::optional<int64_t> keySize, keyAlgorithm, keyUsage, keyUsageExtensionFlag, allowExportPrivateKey;
  std::vector<SubjectAltName> subjectAltNames;
  std::optional<int64_t> signatureAlgorithm;
  // Zero stands for "not given" here, since a Single field leaves 0 out of the payload.
  float validityPeriod = 0;
  std::optional<int64_t> validFrom, validTo;
  std::vector<Extension> extensions;
  std::optional<int64_t> extendedKeyUsage, extendedKeyUsageFlag;
  std::string subjectDN;

  // The order of this list is the key order of the payload. The fields point at this object's
  // members, so the struct must not be copied, moved or destroyed while the record is in use.
  // RecordList names its item type because the compiler cannot deduce it from a plain function
  // such as ExtensionFields.
  PkiRecord Fields() {
    return {F::Text("certificateName", &certificateName),
            F::Text("serverDN", &serverDN),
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
            F::Text("subjectDN", &subjectDN)};
  }
};

// Shares most keys with the creation record but lists them in another order, so the two lists
// cannot be merged without changing a payload.
struct IssueServerCertificateRequestStruct {
  std::string certSigningRequest, subjectDN;
  float validityPeriod = 0;
  std::optional<int64_t> validFrom, validTo, keyUsage, keyUsageExtensionFlag;
  std::vector<SubjectAltName> subjectAltNames;
  std::optional<int64_t> signatureAlgorithm;
  std::vector<Extension> extensions;
  std::optional<int64_t> extendedKeyUsage, extendedKeyUsageFlag, basicConstraintsExtensionFlag;

  // No Integer here sets `alwaysSent`, so a key that is absent or null in the body is missing from
  // the payload rather than written as null.
  PkiRecord Fields() {
    return {F::Text("certSigningRequest", &certSigningRequest),
            F::Text("subjectDN", &subjectDN),
            F::Single("validityPeriod", &validityPeriod),
            F::Integer("validFrom", &validFrom),
            F::Integer("validTo", &validTo),
            F::Integer("keyUsage", &keyUsage),
            F::Integer("keyUsageExtensionFlag", &keyUsageExtensionFlag),
            F::RecordList<SubjectAltName>("subjectAltNames", &subjectAltNames, SubjectAltNameFields),
            F::Integer("signatureAlgorithm", &signatureAlgorithm),
            F::RecordList<Extension>("extensions", &extensions, ExtensionFields),
            F::Integer("extendedKeyUsage", &extendedKeyUsage),
            F::Integer("extendedKeyUsageFlag", &extendedKeyUsageFlag),
            F::Integer("basicConstraintsExtensionFlag", &basicConstraintsExtensionFlag)};
  }
};

// Sent with the getCSR verb; its four integers are forwarded as received, with no check beyond the
// 64-bit range.
struct GetCSRRequestStruct {
  std::string certificateName, subjectDN, serverDN;
  std::optional<int64_t> signatureAlgorithm, keySize, keyAlgorithm, allowExportPrivateKey;

  PkiRecord Fields() {
    return {F::Text("certificateName", &certificateName),
            F::Text("subjectDN", &subjectDN),
            F::Text("serverDN", &serverDN),
            F::Integer("signatureAlgorithm", &signatureAlgorithm),
            F::Integer("keySize", &keySize),
            F::Integer("keyAlgorithm", &keyAlgorithm),
            F::Integer("allowExportPrivateKey", &allowExportPrivateKey)};
  }
};

struct BackupServerCertificateRequestStruct {
  std::string serverDN, certificateName, password;

  // An empty password is left out like any other empty text, so the server sees no "password" key
  // instead of "".
  PkiRecord Fields() {
    return {F::Text("serverDN", &serverDN), F::Text("certificateName", &certificateName),
            F::Text("password", &password)};
  }
};

// Has no "flag" key, and its handler decodes with strict keys, so a body that carries one is
// refused.
struct ImportServerCertificateRequestStruct {
  std::string serverDN, certificateName, password, fileContent;

  PkiRecord Fields() {
    return {F::Text("serverDN", &serverDN), F::Text("certificateName", &certificateName),
            F::Text("password", &password), F::Text("fileContent", &fileContent)};
  }
};

struct ReplaceServerCertRequest {
  std::string serverDN, certificateName, password, fileContent;
  // Read from the body but then overwritten by ReplaceServerCertificate. It must stay in the
  // record, because that is how the handler's value gets into the payload.
  int16_t flag = 0;

  PkiRecord Fields() {
    return {F::Text("serverDN", &serverDN), F::Text("certificateName", &certificateName),
            F::Text("password", &password), F::Text("fileContent", &fileContent), F::Short("flag", &flag)};
  }
};

// Also the record of validateCertificate.
struct ExportServerCertificateRequestStruct {
  std::string serverDN, certificateName;

  PkiRecord Fields() {
    return {F::Text("serverDN", &serverDN), F::Text("certificateName", &certificateName)};
  }
};

// Also the record of getChain.
struct GetServerCertificateRequestStruct {
  std::string serverDN;

  PkiRecord Fields() { return {F::Text("serverDN", &serverDN)}; }
};

struct RevokeServerCertificateRequestStruct {
  std::string serverDN, certificateName, crlConfigurationDN, comment;
  // Being optional, a reasonCode of 0 is forwarded, whereas a Short field would drop it.
  std::optional<int64_t> invalidityDate, reasonCode;

  PkiRecord Fields() {
    return {F::Text("serverDN", &serverDN),
            F::Text("certificateName", &certificateName),
            F::Text("crlConfigurationDN", &crlConfigurationDN),
            F::Text("comment", &comment),
            F::Integer("invalidityDate", &invalidityDate),
            F::Integer("reasonCode", &reasonCode)};
  }
};

struct CreateFeldaneServiceRequestStruct {
  std::string serverName, serverContext;

  PkiRecord Fields() {
    return {F::Text("serverName", &serverName), F::Text("serverContext", &serverContext)};
  }
};

// In the reply of getCertificates an escaped backslash before a dot ("\\." in the JSON text) stands
// for the dot alone.
void DropEscapedBackslashBeforeDot(std::string& reply) {
  std::string out;
  out.reserve(reply.size());
  for (size_t i = 0; i < reply.size(); ++i) {
    // The C++ literal is three characters: two backslashes and a dot. Near the end of the text
    // compare sees fewer than three characters and simply does not match, so no extra bounds check
    // is needed.
    if (reply.compare(i, 3, "\\\\.") == 0) {
      out.push_back('.');
      // Together with the loop's own increment this skips all three matched characters. In a\\.b
      // the match is at index 1, the dot is written, and the scan resumes at index 4 with b.
      i += 2;
    } else {
      out.push_back(reply[i]);
    }
  }
  reply = std::move(out);
}

}  // namespace

void CreateServerCertificate(frame::Caller& c) {
  // The struct is a local of the handler because the record points into it; RunPki finishes with
  // both before it returns.
  CreateServerCertRequestStruct r;
  // The 201 and its message apply only when the server's reply is empty. A reply with text gets
  // its status from errorhandler instead, which is 200 when it has no "code". Route members not
  // named here keep their defaults: strict keys and the message form for failures.
  RunPki<ldapclient::CreateServerCertRequest>(c,
                                              {.verb = "createCertificate", .empty = {201, successMessage}},
                                              r.Fields(), Via(&LDAPInter::CreateServerCertificate));
}

void CreateServerCertificateFromCSR(frame::Caller& c) {
  IssueServerCertificateRequestStruct r;
  // No EmptyReply is given, so an empty reply is answered with status 200 and no body.
  RunPki<ldapclient::SignCSRRequest>(c, {.verb = "createCertificateFromCSR"}, r.Fields(),
                                     Via(&LDAPInter::CreateServerCertificateFromCSR));
}

void CreateServerCertificateUsingExternalCA(frame::Caller& c) {
  GetCSRRequestStruct r;
  RunPki<ldapclient::GetCSRRequest>(c, {.verb = "getCSR"}, r.Fields(),
                                    Via(&LDAPInter::CreateServerCertificateUsingExternalCA));
}

void BackupServerCert(frame::Caller& c) {
  BackupServerCertificateRequestStruct r;
  // Direct calls the client function on the caller's connection, where the other handlers go
  // through a member of the facade.
  RunPki<ldapclient::BackupServerCertRequest>(c, {.verb = "backupCertificate"}, r.Fields(),
                                              Direct(&ldapclient::BackupServerCert));
}

void ImportServerCertificate(frame::Caller& c) {
  ImportServerCertificateRequestStruct r;
  // Uses the same verb and request type as ReplaceServerCertificate; the payload's "flag" key,
  // never written here, is what tells the two apart.
  RunPki<ldapclient::ImportServerCertificateRequest>(
      c, {.verb = "importCertificate", .empty = {201, successMessage}}, r.Fields(),
      Via(&LDAPInter::ImportServerCertificate));
}

void ReplaceServerCertificate(frame::Caller& c) {
  ReplaceServerCertRequest r;
  // The frame's steps are called one by one because RunPki builds the payload straight after
  // decoding and leaves no place to set the flag. With lenient keys unknown names are ignored, but
  // a known key of the wrong kind still fails: "flag":40000 is answered 400 although its value
  // would be replaced.
  const PkiRoute route{.verb = "importCertificate",
                       .empty = {201, replaceSuccessMessage},
                       .keys = frame::Keys::Lenient,
                       .decodeFailure = DecodeFailure::MessageLogged};
  // The record is built once and used for both decoding and encoding. It holds the address of
  // r.flag, so the assignment further down shows up in the payload.
  const PkiRecord record = r.Fields();
  // DecodeRecord has already answered when it returns false, so going on would send the operation
  // and answer a second time.
  if (!DecodeRecord(c, record, route.keys, route.decodeFailure)) return;
  // The import verb with this flag overwrites the named certificate, whatever the body said.
  r.flag = PKI_OVERWRITE;
  // PKI_OVERWRITE is 1, and a Short is written whenever it is not 0, so the payload ends with
  // "flag":1.
  SendAndAnswer<ldapclient::ImportServerCertificateRequest>(c, route, Payload(record),
                                                            Via(&LDAPInter::ImportServerCertificate));
}

void ExportServerCertificate(frame::Caller& c) {
  ExportServerCertificateRequestStruct r;
  // Only an undecodable body is answered with a bare JSON string. `stringBadReply` stays false, so
  // a malformed reply from the server still gets the {"message": ...} form.
  RunPki<ldapclient::ExportServerCertRequest>(
      c, {.verb = "exportCertificate", .decodeFailure = DecodeFailure::String}, r.Fields(),
      Via(&LDAPInter::ExportServerCertificate));
}

void GetServerCertificate(frame::Caller& c) {
  GetServerCertificateRequestStruct r;
  // The rewrite changes the reply text before it is parsed, so the values sent to the caller hold
  // a plain dot where the server had put an escaped backslash before it.
  RunPki<ldapclient::GetServerCertRequest>(
      c, {.verb = "getCertificates", .rewriteReply = DropEscapedBackslashBeforeDot}, r.Fields(),
      Via(&LDAPInter::GetServerCertificate));
}

void GetServerChain(frame::Caller& c) {
  GetServerCertificateRequestStruct r;
  // Differs from GetServerCertificate in the verb, the operation and the missing rewrite: escaped
  // backslashes in this reply are kept.
  RunPki<ldapclient::GetServerChainRequest>(c, {.verb = "getChain"}, r.Fields(),
                                            Via(&LDAPInter::GetServerChain));
}

void RevokeServerCertificate(frame::Caller& c) {
  RevokeServerCertificateRequestStruct r;
  // An empty reply is the success case answered 201; a reply carrying a "code" never reaches that
  // message and becomes 400, 404 or 409.
  RunPki<ldapclient::RevokeServerCertRequest>(
      c, {.verb = "revokeCertificate", .empty = {201, revokeSuccessMessage}}, r.Fields(),
      Via(&LDAPInter::RevokeServerCertificate));
}

void ValidateServerCertificate(frame::Caller& c) {
  ExportServerCertificateRequestStruct r;
  // Takes the same two keys as the export, but an undecodable body is answered with the default
  // {"message": ...} object, not a string.
  RunPki<ldapclient::ValidateServerCertificateRequest>(
      c, {.verb = "validateCertificate", .empty = {201, validateSuccessMessage}}, r.Fields(),
      Via(&LDAPInter::ValidateServerCertificate));
}

void CreateFeldaneServiceObject(frame::Caller& c) {
  CreateFeldaneServiceRequestStruct r;
  // Without an EmptyReply there is no success text: an empty reply gives a bare 200, and a JSON
  // reply is passed on with its mapped status.
  RunPki<ldapclient::CreateFeldaneServiceObjRequest>(c, {.verb = "createFeldaneServiceObject"}, r.Fields(),
                                                     Via(&LDAPInter::CreateFeldaneServiceObject));
}

}  // namespace quellis::ldap_extensions
