// decodeCSR benchmark, all in memory, through the route (frame prologue, body decoding, PEM scan,
// request parsing, answer). Two bodies of the same size, by default the largest a request may have
// (15 MB):
//
//  1. hostile: "-----BEGIN -----" lines and nothing else, the text that once made the PEM scan
//     quadratic (answered 400: no block);
//  2. reference: a valid request signed with a P-256 key whose extension request carries one large
//     extension of an unknown type, so that its PEM text fills the body (answered 200).
//
// Printed: the median time of each, and hostile / reference (goal: at most about 1; the scan of the
// hostile body must cost no more than reading a valid request of its size).
//
// Usage: csr_bench [--rounds R] [--size-kb K]
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_conn.hpp"
#include "support/handler_harness.hpp"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "csr_bench: %s\n", what.c_str());
  std::exit(1);
}

constexpr std::string_view kPrefix = R"({"certSigningRequest":")";
constexpr std::string_view kSuffix = R"("})";

// The PEM text of a valid request whose DER is about `derBytes` long.
std::string ValidPem(size_t derBytes) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509_REQ* req = X509_REQ_new();
  if (key == nullptr || req == nullptr) Fail("openssl: cannot make a key or a request");
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1,
                             -1, 0);
  X509_REQ_set_subject_name(req, name);
  X509_NAME_free(name);
  X509_REQ_set_pubkey(req, key);
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  sk_X509_EXTENSION_push(exts, X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name,
                                                   const_cast<char*>("DNS:bench.example")));
  ASN1_OBJECT* other = OBJ_txt2obj("1.3.6.1.4.1.99999.1", 1);
  ASN1_OCTET_STRING* filler = ASN1_OCTET_STRING_new();
  const std::string bytes(derBytes, 'x');
  ASN1_OCTET_STRING_set(filler, reinterpret_cast<const unsigned char*>(bytes.data()),
                        static_cast<int>(bytes.size()));
  sk_X509_EXTENSION_push(exts, X509_EXTENSION_create_by_OBJ(nullptr, other, 0, filler));
  X509_REQ_add_extensions(req, exts);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  ASN1_OCTET_STRING_free(filler);
  ASN1_OBJECT_free(other);
  if (X509_REQ_sign(req, key, EVP_sha256()) <= 0) Fail("openssl: cannot sign the request");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_REQ(bio, req);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  X509_REQ_free(req);
  EVP_PKEY_free(key);
  return pem;
}

// `text` as the value of "certSigningRequest" in a body of exactly `size` bytes: line breaks are
// written as "\n" escapes, and blank lines (ignored after a block) fill what is left.
std::string Body(std::string_view text, size_t size) {
  std::string body(kPrefix);
  body.reserve(size);
  for (char c : text) {
    if (c == '\n') {
      body += "\\n";
    } else {
      body.push_back(c);
    }
  }
  if (body.size() + kSuffix.size() > size) Fail("the text does not fit the body size");
  while (body.size() + kSuffix.size() + 2 <= size) body += "\\n";
  if (body.size() + kSuffix.size() < size) body.push_back(' ');
  body += kSuffix;
  return body;
}

std::string HostileBody(size_t size) {
  const std::string_view line = "-----BEGIN -----\n";  // 18 bytes once escaped
  const size_t lines = (size - kPrefix.size() - kSuffix.size()) / (line.size() + 1);
  std::string text;
  text.reserve(lines * line.size());
  for (size_t i = 0; i < lines; ++i) text += line;
  return Body(text, size);
}

std::string ValidBody(size_t size) {
  // Base64 with 64 characters a line, each line break escaped: 66 body bytes per 48 DER bytes.
  size_t der = (size - kPrefix.size() - kSuffix.size()) / 66 * 48;
  der = der > 2048 ? der - 2048 : 0;
  return Body(ValidPem(der), size);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  size_t size = size_t{15} << 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--size-kb") == 0) size = static_cast<size_t>(std::atoll(argv[i + 1])) << 10;
  }
  if (rounds < 1 || size < 16 << 10) Fail("--rounds must be at least 1 and --size-kb at least 16");

  quellis::testsupport::HandlerHarness harness;
  harness.SignInOn(std::make_shared<quellis::testsupport::FakeConn>(), "cn=admin,o=org");
  const std::string target = "/Quellis/v1/t1/pki/serverCertificates/decodeCSR";
  const std::string hostile = HostileBody(size);
  const std::string valid = ValidBody(size);

  auto call = [&](const std::string& body, int status) {
    const auto t0 = Clock::now();
    auto a = harness.Call("POST", target, body, {{"Content-Type", "application/json"}});
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (a.status != status) {
      Fail("decodeCSR answered " + std::to_string(a.status) + ": " + a.body.substr(0, 200));
    }
    return ms;
  };
  std::vector<double> hostileMs, validMs;
  for (int r = 0; r < rounds; ++r) {
    hostileMs.push_back(call(hostile, 400));
    validMs.push_back(call(valid, 200));
  }
  const double h = Median(hostileMs), v = Median(validMs);
  std::printf("decodeCSR through the route, bodies of %zu bytes, median of %d rounds (shared machine)\n",
              hostile.size(), rounds);
  std::printf("%-34s %10s\n", "body", "ms");
  std::printf("%-34s %10.1f\n", "hostile: BEGIN lines only (400)", h);
  std::printf("%-34s %10.1f\n", "valid request, same size (200)", v);
  std::printf("%-34s %10.2f\n", "ratio hostile / valid", h / v);
  return 0;
}
