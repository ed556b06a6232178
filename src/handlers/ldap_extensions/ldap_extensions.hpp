#pragma once
// The directory administration resources: server, user and CA certificates through the PKI request
// frame (pki_frame.hpp), and the decoding of a PEM certificate signing request inside the service.
// Each handler runs behind the frame's prologue kPkiPrologue.
#include "handlers/frame/frame.hpp"

namespace quellis::ldap_extensions {

// Server certificates (.../pki/serverCertificates/..., and .../pki/createFeldaneServiceObject).
void CreateServerCertificate(frame::Caller& caller);
void CreateServerCertificateFromCSR(frame::Caller& caller);
void CreateServerCertificateUsingExternalCA(frame::Caller& caller);
void BackupServerCert(frame::Caller& caller);
void ImportServerCertificate(frame::Caller& caller);
void ReplaceServerCertificate(frame::Caller& caller);
void ExportServerCertificate(frame::Caller& caller);
void GetServerCertificate(frame::Caller& caller);
void GetServerChain(frame::Caller& caller);
void RevokeServerCertificate(frame::Caller& caller);
void ValidateServerCertificate(frame::Caller& caller);
void CreateFeldaneServiceObject(frame::Caller& caller);
// Answers the subject, algorithms and alternative names of the PEM PKCS#10 request in
// "certSigningRequest"; nothing is sent to the directory.
void DecodeCSR(frame::Caller& caller);

// The certificate authority and its CRLs (.../pki/certificateAuthority/...).
void CreateCertificateAuthority(frame::Caller& caller);
void CreateCRLObject(frame::Caller& caller);
void IssueCRL(frame::Caller& caller);
void UpdateCRL(frame::Caller& caller);
void GetCACertificates(frame::Caller& caller);
void GetCACertChain(frame::Caller& caller);
void ValidateCACertificate(frame::Caller& caller);
void BackupCACert(frame::Caller& caller);
void ImportCACertificate(frame::Caller& caller);
void RevokeCACertificate(frame::Caller& caller);

// User certificates (.../pki/userCertificates/...).
void CreateUserCertificate(frame::Caller& caller);
void CreateUserCertificates(frame::Caller& caller);
void ImportUserCertificate(frame::Caller& caller);
void ExportUserCertificate(frame::Caller& caller);
void GetUserCertificates(frame::Caller& caller);
void BackupUserCert(frame::Caller& caller);
void ValidateUserCertificate(frame::Caller& caller);
void RevokeUserCertificate(frame::Caller& caller);

}  // namespace quellis::ldap_extensions
