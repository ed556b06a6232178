// The subject's values as the request encodes them.
#include "platform/csr/csr.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace quellis::csr {
namespace {

// One DER element with a definite length.
std::string Tlv(unsigned char tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  if (content.size() < 0x80) {
    out.push_back(static_cast<char>(content.size()));
  } else if (content.size() < 0x100) {
    out += "\x81";
    out.push_back(static_cast<char>(content.size()));
  } else {
    out += "\x82";
    out.push_back(static_cast<char>(content.size() >> 8));
    out.push_back(static_cast<char>(content.size() & 0xff));
  }
  return out + std::string(content);
}

std::string PublicKeyInfo() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n > 0 ? n : 0));
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return out;
}

// A request whose subject holds one relative name per (type, value) pair, each given as its DER; the
// signature is not looked at, so it is left empty.
std::string Request(const std::vector<std::pair<std::string, std::string>>& subject) {
  std::string rdns;
  for (const auto& [type, value] : subject) rdns += Tlv(0x31, Tlv(0x30, type + value));
  const std::string info =
      Tlv(0x30, Tlv(0x02, std::string(1, '\0')) + Tlv(0x30, rdns) + PublicKeyInfo() + Tlv(0xa0, ""));
  const std::string sha256WithRsa =
      Tlv(0x30, Tlv(0x06, "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0b") + Tlv(0x05, ""));
  return Tlv(0x30, info + sha256WithRsa + Tlv(0x03, std::string(1, '\0')));
}

TEST(ParseCertificateRequest, SubjectValuesKeepTheirEncoding) {
  const std::string cn = Tlv(0x06, "\x55\x04\x03");
  const std::string uniqueId = Tlv(0x06, "\x55\x04\x2d");
  const std::string other = Tlv(0x06, "\x2a\x03\x04");
  struct Case {
    std::string name, type, value;
  } cases[] = {
      // The unused-bits octet of a BIT STRING is part of the value's encoding.
      {"bit string", uniqueId, std::string("\x03\x02\x01\x02", 4)},
      {"bit string, no unused bits", uniqueId, std::string("\x03\x03\x00\xff\x80", 5)},
      {"sequence", other, std::string("\x30\x03\x02\x01\x05", 5)},
      {"long string", other, Tlv(0x0c, std::string(200, 'x'))},
      {"printable", cn, std::string("\x13\x04host", 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseCertificateRequest(Request({{cn, Tlv(0x0c, "a")}, {c.type, c.value}}));
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->subject.size(), 2u);
    EXPECT_EQ(parsed->subject[0].der, Tlv(0x0c, "a"));
    EXPECT_EQ(parsed->subject[0].value, "a");
    EXPECT_EQ(parsed->subject[1].der, c.value);
  }
}

TEST(ParseCertificateRequest, SeveralValuesOfOneRelativeNameInRequestOrder) {
  const std::string ou = Tlv(0x06, "\x55\x04\x0b");
  // Not in the sorted order of DER: the values must still pair with their own encodings.
  const std::string rdn = Tlv(0x31, Tlv(0x30, ou + Tlv(0x13, "a")) + Tlv(0x30, ou + Tlv(0x0c, "b")));
  const std::string info =
      Tlv(0x30, Tlv(0x02, std::string(1, '\0')) + Tlv(0x30, rdn) + PublicKeyInfo() + Tlv(0xa0, ""));
  const std::string der =
      Tlv(0x30, info + Tlv(0x30, Tlv(0x06, "\x2b\x65\x70")) + Tlv(0x03, std::string(1, '\0')));
  auto parsed = ParseCertificateRequest(der);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->subject.size(), 2u);
  EXPECT_EQ(parsed->subject[0].value, "a");
  EXPECT_EQ(parsed->subject[0].der, Tlv(0x13, "a"));
  EXPECT_EQ(parsed->subject[1].value, "b");
  EXPECT_EQ(parsed->subject[1].der, Tlv(0x0c, "b"));
}

}  // namespace
}  // namespace quellis::csr
