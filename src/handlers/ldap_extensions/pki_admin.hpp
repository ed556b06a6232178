#pragma once
// The resources that look at the tree's own certificate objects before (or instead of) the server's
// certificate service: the CA configuration and the CRL listing, the trusted roots, and the Tolm
// certificates with their two gates. Each handler runs behind the frame's prologue kPkiPrologue.
#include "handlers/frame/frame.hpp"

namespace quellis::ldap_extensions {

// The CA object's configuration and the CRL listing (.../pki/certificateAuthority/...).
void GetCRLs(frame::Caller& caller);
void GetCAConfiguration(frame::Caller& caller);
void UpdateCAConfiguration(frame::Caller& caller);

// Trusted roots (.../pki/trustedRootCertificates/...).
void GetTrustedRootCertificates(frame::Caller& caller);
void ValidateTrustedRootCertificates(frame::Caller& caller);

// Tolm certificates (.../tolm/...).
void GetCorvelCertificates(frame::Caller& caller);
void RevokeCorvelCertificates(frame::Caller& caller);
void GetMirtleCSRCertificate(frame::Caller& caller);
void ApproveMirtleCSRCertificate(frame::Caller& caller);
void GetMirtleCACertificate(frame::Caller& caller);

// Whether the tree object "t=<tree>" carries either Tolm configuration attribute that the caller can
// read. Any search failure answers false.
bool isTolmEnabled(frame::Caller& caller);
// Whether the caller holds the supervisor right on both Tolm configuration attributes of the tree
// object "t=<tree>" (the object that carries them). Any failure answers false.
bool CheckIfAdmin(frame::Caller& caller);

}  // namespace quellis::ldap_extensions
