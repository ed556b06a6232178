#pragma once
// Inside the http module only: the OpenSSL context behind a TlsContext.
#include <boost/asio/ssl/context.hpp>

#include "http/tls.hpp"

namespace quellis::http {

struct TlsContext::Impl {
  Impl() : context(boost::asio::ssl::context::tls_server) {}
  boost::asio::ssl::context context;
  bool ecdsa = false;
};

}  // namespace quellis::http
