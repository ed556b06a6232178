#include "auth/brask_client.hpp"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>

#include "blocking/blocking.hpp"
#include "ldap/connections.hpp"
#include "ldapclient/tls_policy.hpp"
#include "text/text.hpp"
#include "utils/base64.hpp"

namespace quellis::auth {

namespace {

std::mutex& LimitsMu() {
  static std::mutex mu;
  return mu;
}
ProviderLimits& Limits() {
  static ProviderLimits limits;
  return limits;
}

size_t Collect(char* data, size_t size, size_t n, void* target) {
  static_cast<std::string*>(target)->append(data, size * n);
  return size * n;
}

// libcurl hands over each call's OpenSSL context before the handshake: the signature schemes have no
// option of their own.
CURLcode RestrictSignatureSchemes(CURL*, void* sslctx, void*) {
  return SSL_CTX_set1_sigalgs_list(static_cast<SSL_CTX*>(sslctx), ldapclient::kTLSSignatureAlgorithms) == 1
             ? CURLE_OK
             : CURLE_SSL_CIPHER;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::expected<ProviderReply, std::string> Perform(const std::string& url, const std::string_view* postBody,
                                                  std::string_view authorization) {
  const ldap::BraskTLSSettings tls = ldap::TlsBraskConfig();
  // Without trust roots no provider certificate may be accepted; curl would otherwise fall back to the
  // platform's roots.
  if (tls.rootsPem.empty()) return std::unexpected("no trusted certificate for the OAuth provider");
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected("unable to make an HTTP client handle");
  const ProviderLimits limits = CurrentProviderLimits();
  CURL* h = curl.get();
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  ProviderReply reply;
  curl_blob roots{const_cast<char*>(tls.rootsPem.data()), tls.rootsPem.size(), CURL_BLOB_COPY};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  curl_easy_setopt(
      h, CURLOPT_SSLVERSION,
      static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_CIPHER_LIST, tls.cipherList.c_str());
  // The same key exchange groups and signature schemes as every other TLS connection of the service.
  curl_easy_setopt(h, CURLOPT_SSL_EC_CURVES, ldapclient::kTLSGroups);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, RestrictSignatureSchemes);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Only the provider's trust file: no bundle, no certificate directory of the platform.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto addHeader = [&headers](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  if (postBody != nullptr) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(postBody->size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, std::string(*postBody).c_str());
    addHeader("Content-Type: application/x-www-form-urlencoded");
  }
  if (!authorization.empty()) addHeader("Authorization: " + std::string(authorization));
  // No "Expect: 100-continue" round trip for the small bodies sent here.
  addHeader("Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  blocking::WillBlock();
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    std::string text = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(rc);
    return std::unexpected(std::string(postBody ? "Post" : "Get") + " \"" + url + "\": " + text);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

}  // namespace

ProviderLimits CurrentProviderLimits() {
  std::lock_guard lock(LimitsMu());
  return Limits();
}

void SetProviderLimitsForTest(ProviderLimits limits) {
  std::lock_guard lock(LimitsMu());
  Limits() = limits;
}

std::expected<ProviderReply, std::string> ProviderGet(const std::string& url) {
  return Perform(url, nullptr, {});
}

std::expected<ProviderReply, std::string> ProviderPost(const std::string& url, std::string_view body,
                                                       std::string_view authorization) {
  return Perform(url, &body, authorization);
}

std::string QueryEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string BasicAuthorization(std::string_view clientId, std::string_view secret) {
  std::string plain = std::string(clientId) + ":" + std::string(secret);
  return "Basic " + utils::Base64Encode(plain);
}

std::string SiblingEndpoint(std::string_view authorizeUrl, std::string_view last) {
  constexpr std::string_view kGrant = "grant";
  std::string_view stem = authorizeUrl;
  if (stem.ends_with(kGrant)) stem.remove_suffix(kGrant.size());
  return std::string(stem) + std::string(last);
}

std::string UrlOrigin(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return "";
  const std::string scheme = text::AsciiLower(url.substr(0, sep));
  if (scheme != "https" && scheme != "http") return "";
  std::string_view rest = url.substr(sep + 3);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.empty()) return "";
  for (unsigned char c : authority) {
    // User information could make the host that a browser visits differ from the one compared.
    if (c == '@' || c == '\\' || c <= 0x20 || c == 0x7F) return "";
  }
  return scheme + "://" + std::string(authority);
}

}  // namespace quellis::auth
