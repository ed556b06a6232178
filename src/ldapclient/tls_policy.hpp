#pragma once
// The TLS rules every TLS connection of the service follows, whichever side it is on: the key exchange
// groups and the signature schemes it accepts. Directory connections (DialTLS) and the OAuth provider
// calls apply them here; the HTTPS listener keeps the same lists.
#include <openssl/ssl.h>

namespace quellis::ldapclient {

// Key exchange groups (the ECDHE curves of TLS 1.2), in OpenSSL's list syntax; also what
// CURLOPT_SSL_EC_CURVES takes.
inline constexpr const char* kTLSGroups = "P-256:P-384:P-521";

// Signature schemes a peer may sign its key exchange (and certificates) with, in OpenSSL's list syntax.
inline constexpr const char* kTLSSignatureAlgorithms =
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
    "rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512:"
    "ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384:ecdsa_secp521r1_sha512";

// Restricts a context, or one connection, to the groups and signature schemes above; false when OpenSSL
// refuses the lists (the caller must not go on with its defaults).
inline bool ApplyTLSPolicy(SSL_CTX* ctx) {
  return SSL_CTX_set1_groups_list(ctx, kTLSGroups) == 1 &&
         SSL_CTX_set1_sigalgs_list(ctx, kTLSSignatureAlgorithms) == 1;
}
inline bool ApplyTLSPolicy(SSL* ssl) {
  return SSL_set1_groups_list(ssl, kTLSGroups) == 1 &&
         SSL_set1_sigalgs_list(ssl, kTLSSignatureAlgorithms) == 1;
}

}  // namespace quellis::ldapclient
