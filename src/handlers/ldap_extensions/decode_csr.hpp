#pragma once
// What decodeCSR is built from: the first PEM block of a text, and a parsed request in its JSON answer form.
#include <optional>
#include <string>
#include <string_view>

#include "platform/csr/csr.hpp"

namespace quellis::ldap_extensions {

// The bytes of the first PEM block in `text` (its label is not looked at); text around it is ignored.
// None when there is no block whose content is valid base64.
std::optional<std::string> FirstPemBlock(std::string_view text);

// The subject in RFC 2253 form: SERIALNUMBER, CN, OU, O, POSTALCODE, STREET, L, ST, C (the values of one
// type in one relative name, joined by "+"), then every other attribute as OID=#hex of its DER, last
// first.
std::string SubjectDN(const csr::CertificateRequest& request);
// "SHA256-RSA", "ECDSA-SHA384", ...; "0" for an algorithm without a name here.
std::string SignatureAlgorithmName(const csr::CertificateRequest& request);
// "RSA", "DSA", "ECDSA", "Ed25519"; "0" for any other.
std::string KeyAlgorithmName(const csr::CertificateRequest& request);
// An IP address of 4 or 16 bytes as text: dotted decimal for IPv4 and IPv4-mapped IPv6, else RFC 5952.
std::string IpText(std::string_view bytes);

// The answer: {"subjectDN","signatureAlgorithm","keyAlgorithm","subjectAltNames":{"dnsNames",
// "ipAddresses","emailAddresses","uris"}}, DNS names and e-mail addresses null when there are none.
std::string DecodedCSRJson(const csr::CertificateRequest& request);

}  // namespace quellis::ldap_extensions
