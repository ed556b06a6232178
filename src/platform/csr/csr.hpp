#pragma once
// A DER PKCS#10 certificate signing request read into plain values: the subject's attributes in
// request order, the algorithm identifiers and the subject alternative names of its extension request.
// The signature is not verified. Pure functions, safe on any thread.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quellis::csr {

struct SubjectAttribute {
  std::string oid;    // dotted, "2.5.4.3"
  std::string value;  // the value as UTF-8 text
  std::string der;    // the value's encoding as the request holds it (tag, length, content)
};

struct CertificateRequest {
  // Every attribute of every relative name, in request order.
  std::vector<SubjectAttribute> subject;
  // The signature algorithm identifier's OID, and for RSASSA-PSS the OID of its hash ("" otherwise).
  std::string signatureAlgorithm;
  std::string pssHash;
  // The OID of the public key's algorithm.
  std::string keyAlgorithm;
  // Subject alternative names, each kind in request order; IP addresses as their 4 or 16 bytes.
  std::vector<std::string> dnsNames;
  std::vector<std::string> emailAddresses;
  std::vector<std::string> ipAddresses;
  std::vector<std::string> uris;
};

// Parses `der`, which must hold one request and nothing after it; the parser's text on failure.
std::expected<CertificateRequest, std::string> ParseCertificateRequest(std::string_view der);

}  // namespace quellis::csr
