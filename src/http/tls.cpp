/*
 * Turns a PEM certificate chain and private key into a configured OpenSSL server context held by a
 * shared Impl. Create applies the protocol settings first, then loads the leaf, the rest of the
 * chain and the key in that order: the chain loop goes on where the leaf read stopped, and the key
 * is matched against the certificate already loaded. A failing step returns an Error and drops the
 * half-built context. SelectAlpn is registered there but runs later, during handshakes.
 */
#include "http/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>

#include "http/tls_impl.hpp"

namespace quellis::http {

namespace {

constexpr const char* kCipherSuites =
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384";
constexpr const char* kGroups = "P-256:P-384:P-521";
constexpr const char* kSignatureAlgorithms =
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
    "rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512:"
    "ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384:ecdsa_secp521r1_sha512";

// OpenSSL's default would prompt on the terminal for an encrypted key; we refuse instead.
int NoPassword(char*, int, int, void*) { return 0; }

// Reports the newest entry of the thread's OpenSSL error queue and empties the queue, so it works
// once per failure: a second call in a row yields "unknown error".
std::string OpenSslReason() {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "unknown error";
}

struct BioDeleter {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};

// The BIO reads the text in place without copying it, so the text must outlive the BIO. The
// explicit length means no terminating null is needed.
std::unique_ptr<BIO, BioDeleter> MemoryBio(std::string_view text) {
  return std::unique_ptr<BIO, BioDeleter>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Picks "h2" when the client offers it, else "http/1.1"; a client that offers neither gets no ALPN
// answer and is served HTTP/1.1.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
               unsigned int inLen, void*) {
  bool http11 = false;
  // The offer is a run of names, each behind a length byte. With 8,"http/1.1",2,"h2" inLen is 12:
  // i = 0 sets http11, then i = 9 finds h2, which wins although it was listed last.
  for (unsigned int i = 0; i < inLen;) {
    unsigned int len = in[i];
    const unsigned char* name = in + i + 1;
    if (i + 1 + len > inLen) break;
    if (len == 2 && std::memcmp(name, "h2", 2) == 0) {
      *out = name;
      *outLen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    if (len == 8 && std::memcmp(name, "http/1.1", 8) == 0) http11 = true;
    i += 1 + len;
  }
  if (http11) {
    // Static because OpenSSL reads the pointer after the callback has returned; the length 8
    // leaves out the terminating null.
    static const unsigned char kHttp11[] = "http/1.1";
    *out = kHttp11;
    *outLen = 8;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

std::expected<TlsContext, Error> TlsContext::Create(std::string_view chainPem, std::string_view keyPem) {
  ERR_clear_error();
  auto impl = std::make_shared<Impl>();
  SSL_CTX* ctx = impl->context.native_handle();

  // The cipher list below governs TLS 1.2 and older only; TLS 1.3 suites are set through a
  // separate call.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  if (SSL_CTX_set_cipher_list(ctx, kCipherSuites) != 1 || SSL_CTX_set1_groups_list(ctx, kGroups) != 1 ||
      SSL_CTX_set1_sigalgs_list(ctx, kSignatureAlgorithms) != 1) {
    return std::unexpected(Error{"tls: cannot apply the TLS settings: " + OpenSslReason()});
  }
  SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, nullptr);

  auto chainBio = MemoryBio(chainPem);
  std::unique_ptr<X509, X509Deleter> leaf(
      PEM_read_bio_X509_AUX(chainBio.get(), nullptr, NoPassword, nullptr));
  if (!leaf) return std::unexpected(Error{"tls: no certificate in the certificate chain"});
  // The context takes its own reference, so leaf stays ours and can still be read for its key type
  // below.
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
    return std::unexpected(Error{"tls: unusable certificate: " + OpenSslReason()});
  }
  while (X509* extra = PEM_read_bio_X509(chainBio.get(), nullptr, NoPassword, nullptr)) {
    // On success the context owns extra; on failure it is still ours to free.
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      return std::unexpected(Error{"tls: unusable chain certificate: " + OpenSslReason()});
    }
  }
  // The loop ends on "no start line" at the end of the text; anything else is a broken block.
  unsigned long last = ERR_peek_last_error();
  // Reason codes are unique only within one library, so both parts are compared.
  if (last != 0 && !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
    return std::unexpected(Error{"tls: bad certificate in the certificate chain: " + OpenSslReason()});
  }
  ERR_clear_error();

  auto keyBio = MemoryBio(keyPem);
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, NoPassword, nullptr));
  if (!key) return std::unexpected(Error{"tls: cannot read the private key: " + OpenSslReason()});
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return std::unexpected(Error{"tls: private key does not match the certificate"});
  }
  impl->ecdsa = EVP_PKEY_get_base_id(X509_get0_pubkey(leaf.get())) == EVP_PKEY_EC;

  TlsContext out;
  out.impl_ = std::move(impl);
  return out;
}

// A default-constructed TlsContext has no Impl and reports false.
bool TlsContext::IsEcdsa() const noexcept { return impl_ && impl_->ecdsa; }

}  // namespace quellis::http
