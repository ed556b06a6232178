#pragma once
// TLS settings of the HTTPS listener: TLS 1.2 only; the suites ECDHE-RSA-AES128-GCM-SHA256,
// ECDHE-RSA-AES256-GCM-SHA384, ECDHE-ECDSA-AES128-GCM-SHA256 and ECDHE-ECDSA-AES256-GCM-SHA384 in
// that order of preference, the server's order winning (the RSA pair serves an RSA certificate, the
// ECDSA pair an EC one); curves P-256, P-384, P-521; RSA-PSS, RSA PKCS #1 v1.5 and ECDSA signatures
// with SHA-256/384/512; ALPN "h2" preferred over "http/1.1".
#include <expected>
#include <memory>
#include <string_view>

#include "http/error.hpp"

namespace quellis::http {

class TlsContext {
 public:
  // Builds the settings from a PEM certificate chain (server certificate first, then any
  // intermediates) and an unencrypted PEM private key (PKCS #8, RSA or EC form), both held in
  // memory only. Fails when the chain holds no certificate or a broken one, when the key cannot be
  // read (an encrypted key is refused, never prompted for), or when it does not belong to the first
  // certificate.
  static std::expected<TlsContext, Error> Create(std::string_view chainPem, std::string_view keyPem);

  // Whether the server certificate carries an EC key (the ECDSA suites are then the ones served).
  bool IsEcdsa() const noexcept;

  struct Impl;
  const std::shared_ptr<Impl>& Internal() const noexcept { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quellis::http
