// Trusted roots: the listing is the PKI request frame as it stands; the validation first reads the
// certificate from the directory, since the server's operation takes the certificate itself.
#include <string>

#include "handlers/ldap_extensions/pki_admin.hpp"
#include "handlers/ldap_extensions/pki_frame.hpp"
#include "json/writer.hpp"
#include "ldapclient/search.hpp"
#include "utils/base64.hpp"
#include "utils/ldap_error.hpp"

namespace quellis::ldap_extensions {

using ldap::LDAPInter;

void GetTrustedRootCertificates(frame::Caller& c) {
  std::string containerDN;
  RunPki<ldapclient::GetTrustedRootCertRequest>(c, {.verb = "getCertificates"},
                                                {PkiField::Text("trustedRootContainerDN", &containerDN)},
                                                Via(&LDAPInter::GetTrustedRootCertificates));
}

void ValidateTrustedRootCertificates(frame::Caller& c) {
  std::string trustedRootDN;
  if (!DecodeRecord(c, {PkiField::Text("trustedRootDN", &trustedRootDN)}, frame::Keys::Strict,
                    DecodeFailure::Message)) {
    return;
  }
  if (trustedRootDN.empty()) {
    utils::SchemaError bad;
    bad.Code = ldapclient::LDAPResultOther;
    bad.Message = "Bad request";
    return frame::AnswerJson(c.response, 400, utils::SchemaErrorAnswer(bad));
  }
  // The DN goes to the directory exactly as the body gives it.
  const auto request = ldapclient::NewSearchRequest(
      trustedRootDN, ldapclient::ScopeWholeSubtree, ldapclient::DerefAlways,
      ldapclient::SearchBound::Collected(), 0, false, "(objectclass=skarnPKITrustedRootObject)",
      {"skarnPKITrustedRootCertificate"}, c.controls);
  auto [result, err] = c.ldap.Search(c.Conn(), request, "Search");
  if (err) return frame::AnswerError(c, *err);

  // The first value of each attribute that has one; the one returned last is sent.
  std::string certificate;
  for (const auto& entry : result.Entries) {
    for (const auto& attribute : entry.Attributes) {
      if (!attribute.ByteValues().empty()) certificate = utils::Base64Encode(attribute.ByteValues().front());
    }
  }

  std::string payload;
  json::Writer w(payload);
  w.BeginObject()
      .StringField("certificate", certificate)
      .StringField("trustedRootDN", trustedRootDN)
      .EndObject();
  SendAndAnswer<ldapclient::ValidateTrustedRootCertRequest>(
      c, {.verb = "validateCertificate", .empty = {200, validateTrustedRootCertSuccessMessage}},
      std::move(payload), Via(&LDAPInter::ValidateTrustedRootCertificates));
}

}  // namespace quellis::ldap_extensions
