/*
 * Decodes a DER certificate request with OpenSSL and copies the wanted parts into plain strings,
 * so the result holds no OpenSSL object. The subject is read twice: OpenSSL gives the type and
 * text of each attribute, and a small DER walker over the same name gives the exact encoding of
 * each value. The two lists are paired by index, so their counts must agree. Algorithm identifiers
 * and alternative names follow, and the first failure reported ends the parse with a text and no
 * partial result. The thread's OpenSSL error queue is cleared on the way, including errors the
 * caller had pending.
 */
#include "platform/csr/csr.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>

namespace quellis::csr {

namespace {

struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
struct ExtsFree {
  // X509_REQ_get_extensions hands out a stack of its own, so the extensions in it are freed along
  // with it.
  void operator()(STACK_OF(X509_EXTENSION) * s) const { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* g) const { GENERAL_NAMES_free(g); }
};
struct PssFree {
  void operator()(RSA_PSS_PARAMS* p) const { RSA_PSS_PARAMS_free(p); }
};

std::string OidText(const ASN1_OBJECT* obj) {
  char buf[128];
  // OBJ_obj2txt returns the full text length without the terminating zero, even when the buffer
  // was too small. A text of 128 characters therefore does not fit in 128 bytes and takes the
  // second call below, with n + 1 bytes; the resize then drops the zero.
  const int n = OBJ_obj2txt(buf, sizeof buf, obj, /*no_name=*/1);
  if (n <= 0) return {};
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  OBJ_obj2txt(big.data(), static_cast<int>(big.size()), obj, 1);
  big.resize(static_cast<size_t>(n));
  return big;
}

std::string Bytes(const ASN1_STRING* s) {
  // The length comes from the ASN.1 string and not from a terminator, so zero bytes inside a name
  // or an IP address are kept.
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

// One element of DER: its tag octet, whether it is constructed, and where its content and the whole
// element lie in the text.
struct Element {
  unsigned char tag = 0;
  bool constructed = false;
  // Both views point into the text passed to ReadElement and are valid only as long as it is.
  std::string_view content;
  std::string_view whole;
};

// The element at the start of `der` (definite lengths only, as DER has them); none when it is cut off
// or not DER.
std::optional<Element> ReadElement(std::string_view der) {
  // The shortest element is two octets: a tag and a length of zero.
  if (der.size() < 2) return std::nullopt;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(der[i]); };
  Element e;
  e.tag = byte(0);
  e.constructed = (e.tag & 0x20) != 0;
  // High tag numbers do not occur in a name's structure or in the values of its attributes.
  if ((e.tag & 0x1f) == 0x1f) return std::nullopt;
  size_t at = 2;
  size_t length = byte(1);
  // With the top bit set, the low seven bits count the length octets that follow. 30 82 01 2c has
  // two of them: the length is 1 << 8 | 0x2c = 300, the header takes 4 octets and the whole
  // element 304.
  if (length & 0x80) {
    const size_t octets = length & 0x7f;
    // A count of zero is the indefinite form. The upper limit keeps the shifts below from losing
    // octets, and the size test keeps them inside the text.
    if (octets == 0 || octets > sizeof(size_t) || der.size() < 2 + octets) return std::nullopt;
    length = 0;
    for (size_t i = 0; i < octets; ++i) length = length << 8 | byte(2 + i);
    at += octets;
  }
  // Comparing with what is left avoids the sum at + length, which could wrap for a huge length.
  // The checks above ensure that at is not beyond the end.
  if (length > der.size() - at) return std::nullopt;
  e.content = der.substr(at, length);
  e.whole = der.substr(0, at + length);
  return e;
}

// The encoding of each attribute value of a name, in the order of its relative names and of the
// attributes in each, exactly as the name's DER holds it. The value's text (and OpenSSL's view of
// it) may have lost octets of the encoding, such as the unused-bits octet of a BIT STRING.
std::optional<std::vector<std::string>> ValueEncodings(const X509_NAME* name) {
  const unsigned char* data = nullptr;
  size_t size = 0;
  if (X509_NAME_get0_der(name, &data, &size) != 1) return std::nullopt;
  auto seq = ReadElement(std::string_view(reinterpret_cast<const char*>(data), size));
  // The name must be one SEQUENCE that fills the encoding exactly.
  if (!seq || seq->tag != 0x30 || seq->whole.size() != size) return std::nullopt;
  std::vector<std::string> values;
  // Each pass cuts a whole element, at least two octets, off the front, so the loop ends. The
  // inner loop does the same for the attributes of one relative name.
  for (std::string_view rdns = seq->content; !rdns.empty();) {
    auto set = ReadElement(rdns);
    if (!set || set->tag != 0x31) return std::nullopt;
    rdns.remove_prefix(set->whole.size());
    for (std::string_view atvs = set->content; !atvs.empty();) {
      auto atv = ReadElement(atvs);
      if (!atv || atv->tag != 0x30) return std::nullopt;
      atvs.remove_prefix(atv->whole.size());
      auto type = ReadElement(atv->content);
      if (!type || type->tag != 0x06) return std::nullopt;
      // When nothing follows the type, the rest is empty and no element is read, so an attribute
      // without a value is refused.
      auto value = ReadElement(atv->content.substr(type->whole.size()));
      // The type and the value must fill the pair with nothing left over.
      if (!value || type->whole.size() + value->whole.size() != atv->content.size()) return std::nullopt;
      values.emplace_back(value->whole);
    }
  }
  return values;
}

std::string Utf8(const ASN1_STRING* s) {
  unsigned char* out = nullptr;
  const int n = ASN1_STRING_to_UTF8(&out, s);
  // Types with no text form, such as a SEQUENCE, cannot be converted; their content octets stand
  // in for the text.
  if (n < 0) return Bytes(s);
  std::string text(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return text;
}

std::string OpenSslText(std::string_view what) {
  std::string text(what);
  // This takes the oldest queued error, usually the closest to the cause; the rest are discarded
  // so that they cannot show up in a later message.
  if (const unsigned long e = ERR_get_error(); e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

// The hash of RSASSA-PSS parameters (SHA-1 when the parameters leave it out).
std::string PssHash(const X509_ALGOR* alg) {
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(nullptr, &ptype, &pval, alg);
  // Parameters that are absent or not a SEQUENCE give an empty hash and do not fail the request.
  if (ptype != V_ASN1_SEQUENCE || pval == nullptr) return {};
  const auto* seq = static_cast<const ASN1_STRING*>(pval);
  const unsigned char* p = ASN1_STRING_get0_data(seq);
  std::unique_ptr<RSA_PSS_PARAMS, PssFree> params(d2i_RSA_PSS_PARAMS(nullptr, &p, ASN1_STRING_length(seq)));
  if (!params) return {};
  if (params->hashAlgorithm == nullptr) return "1.3.14.3.2.26";
  const ASN1_OBJECT* hash = nullptr;
  X509_ALGOR_get0(&hash, nullptr, nullptr, params->hashAlgorithm);
  return OidText(hash);
}

std::expected<void, std::string> ReadAltNames(X509_REQ* req, CertificateRequest& out) {
  std::unique_ptr<STACK_OF(X509_EXTENSION), ExtsFree> exts(X509_REQ_get_extensions(req));
  // Errors queued by earlier steps, such as a subject value that had no text form, would otherwise
  // end up in the message of a failure below.
  ERR_clear_error();
  if (!exts) return {};
  for (int i = 0; i < sk_X509_EXTENSION_num(exts.get()); ++i) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts.get(), i);
    // The loop goes on after a match, so the names of a repeated extension are added to the same
    // lists.
    if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_subject_alt_name) continue;
    std::unique_ptr<GENERAL_NAMES, NamesFree> names(static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext)));
    if (!names) return std::unexpected(OpenSslText("x509: cannot parse the subject alternative names"));
    for (int k = 0; k < sk_GENERAL_NAME_num(names.get()); ++k) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(names.get(), k);
      switch (g->type) {
        case GEN_DNS:
          out.dnsNames.push_back(Bytes(g->d.dNSName));
          break;
        case GEN_EMAIL:
          out.emailAddresses.push_back(Bytes(g->d.rfc822Name));
          break;
        case GEN_URI:
          out.uris.push_back(Bytes(g->d.uniformResourceIdentifier));
          break;
        case GEN_IPADD: {
          std::string ip = Bytes(g->d.iPAddress);
          // Only the sizes of IPv4 and IPv6 addresses pass. An 8-byte value, such as an address
          // with a mask, fails the whole request.
          if (ip.size() != 4 && ip.size() != 16) {
            return std::unexpected("x509: cannot parse IP address of length " + std::to_string(ip.size()));
          }
          out.ipAddresses.push_back(std::move(ip));
          break;
        }
        // Other kinds, such as directory names, are left out without an error.
        default:
          break;
      }
    }
  }
  return {};
}

}  // namespace

std::expected<CertificateRequest, std::string> ParseCertificateRequest(std::string_view der) {
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509_REQ, ReqFree> req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
  if (!req) return std::unexpected(OpenSslText("x509: malformed certificate request"));
  // d2i_X509_REQ has moved p just past the request, so a difference from the end means extra
  // bytes.
  if (p != reinterpret_cast<const unsigned char*>(der.data() + der.size())) {
    return std::unexpected(std::string("x509: trailing data"));
  }
  CertificateRequest out;
  const X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  auto encodings = ValueEncodings(subject);
  // This count check is what makes the indexing into the encodings below valid.
  if (!encodings || encodings->size() != static_cast<size_t>(X509_NAME_entry_count(subject))) {
    return std::unexpected(std::string("x509: malformed subject"));
  }
  // Entry i and encoding i describe the same attribute, as both lists run through the name in its
  // encoded order.
  for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(subject, i);
    out.subject.push_back({OidText(X509_NAME_ENTRY_get_object(e)), Utf8(X509_NAME_ENTRY_get_data(e)),
                           std::move((*encodings)[static_cast<size_t>(i)])});
  }
  const X509_ALGOR* sig = nullptr;
  X509_REQ_get0_signature(req.get(), nullptr, &sig);
  const ASN1_OBJECT* sigObj = nullptr;
  X509_ALGOR_get0(&sigObj, nullptr, nullptr, sig);
  out.signatureAlgorithm = OidText(sigObj);
  if (OBJ_obj2nid(sigObj) == NID_rsassaPss) out.pssHash = PssHash(sig);
  ASN1_OBJECT* keyObj = nullptr;
  // keyObj stays null when the key cannot be had, and the key algorithm is then left empty.
  if (X509_PUBKEY* key = X509_REQ_get_X509_PUBKEY(req.get()); key != nullptr) {
    X509_PUBKEY_get0_param(&keyObj, nullptr, nullptr, nullptr, key);
  }
  if (keyObj != nullptr) out.keyAlgorithm = OidText(keyObj);
  // The names are written straight into the result, which is dropped if this step fails.
  if (auto r = ReadAltNames(req.get(), out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace quellis::csr
