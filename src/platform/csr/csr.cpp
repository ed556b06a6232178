#include "platform/csr/csr.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace quellis::csr {

namespace {

struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
struct ExtsFree {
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
  const int n = OBJ_obj2txt(buf, sizeof buf, obj, /*no_name=*/1);
  if (n <= 0) return {};
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  OBJ_obj2txt(big.data(), static_cast<int>(big.size()), obj, 1);
  big.resize(static_cast<size_t>(n));
  return big;
}

std::string Bytes(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

// The DER of a string value as it stands in the request: its universal tag, length and content.
std::string StringDer(const ASN1_STRING* s) {
  const std::string content = Bytes(s);
  std::string der(1, static_cast<char>(ASN1_STRING_type(s) & 0x1f));
  if (content.size() < 0x80) {
    der.push_back(static_cast<char>(content.size()));
  } else {
    std::string len;
    for (size_t n = content.size(); n != 0; n >>= 8) len.insert(len.begin(), static_cast<char>(n & 0xff));
    der.push_back(static_cast<char>(0x80 | len.size()));
    der += len;
  }
  return der + content;
}

std::string Utf8(const ASN1_STRING* s) {
  unsigned char* out = nullptr;
  const int n = ASN1_STRING_to_UTF8(&out, s);
  if (n < 0) return Bytes(s);
  std::string text(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return text;
}

std::string OpenSslText(std::string_view what) {
  std::string text(what);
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
  ERR_clear_error();
  if (!exts) return {};
  for (int i = 0; i < sk_X509_EXTENSION_num(exts.get()); ++i) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts.get(), i);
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
          if (ip.size() != 4 && ip.size() != 16) {
            return std::unexpected("x509: cannot parse IP address of length " + std::to_string(ip.size()));
          }
          out.ipAddresses.push_back(std::move(ip));
          break;
        }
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
  if (p != reinterpret_cast<const unsigned char*>(der.data() + der.size())) {
    return std::unexpected(std::string("x509: trailing data"));
  }
  CertificateRequest out;
  const X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(subject, i);
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(e);
    out.subject.push_back({OidText(X509_NAME_ENTRY_get_object(e)), Utf8(data), StringDer(data)});
  }
  const X509_ALGOR* sig = nullptr;
  X509_REQ_get0_signature(req.get(), nullptr, &sig);
  const ASN1_OBJECT* sigObj = nullptr;
  X509_ALGOR_get0(&sigObj, nullptr, nullptr, sig);
  out.signatureAlgorithm = OidText(sigObj);
  if (OBJ_obj2nid(sigObj) == NID_rsassaPss) out.pssHash = PssHash(sig);
  ASN1_OBJECT* keyObj = nullptr;
  if (X509_PUBKEY* key = X509_REQ_get_X509_PUBKEY(req.get()); key != nullptr) {
    X509_PUBKEY_get0_param(&keyObj, nullptr, nullptr, nullptr, key);
  }
  if (keyObj != nullptr) out.keyAlgorithm = OidText(keyObj);
  if (auto r = ReadAltNames(req.get(), out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace quellis::csr
