/*
 * Turns the PEM certificate signing request of a request body into a JSON description of its
 * subject, algorithms and alternative names, or into a 400. The handler at the end runs a fixed
 * chain: body to PEM text, PEM text to DER bytes, DER to a parsed request, parsed request to JSON.
 * The functions that render the JSON read the parsed request and keep no state between calls. The
 * table of named attribute types fixes both the order of the subject text and which attributes are
 * written as hex instead.
 */
#include "handlers/ldap_extensions/decode_csr.hpp"

#include <array>
#include <cstdio>
#include <utility>

#include "handlers/frame/answer.hpp"
#include "handlers/ldap_extensions/ldap_extensions.hpp"
#include "handlers/ldap_extensions/pki_frame.hpp"
#include "json/writer.hpp"
#include "logger/logger.hpp"
#include "utils/base64.hpp"

namespace quellis::ldap_extensions {

namespace {

// The attribute types written by name, in the order they appear in the subject text.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kNamedTypes{{
    {"2.5.4.5", "SERIALNUMBER"},
    {"2.5.4.3", "CN"},
    {"2.5.4.11", "OU"},
    {"2.5.4.10", "O"},
    {"2.5.4.17", "POSTALCODE"},
    {"2.5.4.9", "STREET"},
    {"2.5.4.7", "L"},
    {"2.5.4.8", "ST"},
    {"2.5.4.6", "C"},
}};

// Splits the subject's attributes between the two loops of SubjectDN. Both use kNamedTypes, so an
// attribute is written by one loop or the other, and a new table row moves its type from hex to
// named form.
bool Named(std::string_view oid) {
  for (const auto& [o, name] : kNamedTypes) {
    if (o == oid) return true;
  }
  return false;
}

// Puts a backslash before characters that would otherwise be read as DN syntax: "Doe, Jane"
// becomes "Doe\, Jane".
std::string EscapeValue(std::string_view s) {
  std::string out;
  for (size_t k = 0; k < s.size(); ++k) {
    const char c = s[k];
    bool escape = false;
    switch (c) {
      case ',':
      case '+':
      case '"':
      case '\\':
      case '<':
      case '>':
      case ';':
        escape = true;
        break;
      case ' ':
        // Only a space at either end needs the escape, since a reader may trim it there; inner
        // spaces stay as they are.
        escape = k == 0 || k == s.size() - 1;
        break;
      case '#':
        // A leading "#" would announce a hex value, the form SubjectDN gives to unnamed types;
        // further on it is an ordinary character.
        escape = k == 0;
        break;
      default:
        break;
    }
    if (escape) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Two lowercase digits per byte, high half first: 0xa5 gives "a5". The bytes are taken as unsigned
// because a negative char would index outside kDigits.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Writes the key even for an empty list, so the answer has the same keys for every request;
// nullWhenEmpty only chooses between null and [].
void WriteList(json::Writer& w, std::string_view key, const std::vector<std::string>& items,
               bool nullWhenEmpty) {
  w.Key(key);
  if (items.empty() && nullWhenEmpty) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& s : items) w.String(s);
  w.EndArray();
}

}  // namespace

std::optional<std::string> FirstPemBlock(std::string_view text) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kEnd = "-----END ";
  static constexpr std::string_view kDashes = "-----";
  // One pass over the lines. The block being read is the one of the last BEGIN line: an earlier one
  // whose END has not come yet would hold this BEGIN line, which is no base64, so it cannot be the
  // answer. Every line is looked at once and every content decoded once, so a text of many BEGIN
  // lines costs no more than its length.
  std::optional<std::string_view> label;
  // Means something only while label is set; both are assigned together at a BEGIN line.
  size_t contentStart = 0;
  for (size_t lineStart = 0; lineStart < text.size();) {
    const size_t lineEnd = text.find('\n', lineStart);
    const std::string_view line =
        text.substr(lineStart, lineEnd == std::string_view::npos ? text.npos : lineEnd - lineStart);
    const size_t next = lineEnd == std::string_view::npos ? text.size() : lineEnd + 1;
    // The label has to match the one of the open block. Whatever follows the closing dashes is
    // ignored, which also lets the "\r" of a CRLF text pass.
    if (label && line.starts_with(kEnd) && line.substr(kEnd.size()).starts_with(*label) &&
        line.substr(kEnd.size() + label->size()).starts_with(kDashes)) {
      std::string content;
      // Joins the wrapped lines into one base64 run, since the line breaks are no part of the
      // data.
      for (char c : text.substr(contentStart, lineStart - contentStart)) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') content.push_back(c);
      }
      if (auto bytes = utils::Base64Decode(content)) return bytes;
      // A block that does not decode does not end the search. Without the reset, a second END line
      // could match the same block again.
      label.reset();
    }
    // A BEGIN line ends with five dashes and a line break; the label is what stands between.
    if (line.starts_with(kBegin) && lineEnd != std::string_view::npos) {
      std::string_view l = line.substr(kBegin.size());
      // With CRLF line ends the "\r" is still on the line and would hide the closing dashes.
      if (l.ends_with('\r')) l.remove_suffix(1);
      if (l.ends_with(kDashes)) {
        l.remove_suffix(kDashes.size());
        label = l;
        contentStart = next;
      }
    }
    lineStart = next;
  }
  return std::nullopt;
}

std::string SubjectDN(const csr::CertificateRequest& request) {
  std::vector<std::string> rdns;
  // The outer loop runs over the table, so its order wins over the order in the request. Two CN
  // values "a" and "b" give "CN=a+CN=b", and a type the subject lacks adds nothing.
  for (const auto& [oid, name] : kNamedTypes) {
    std::string rdn;
    for (const auto& a : request.subject) {
      if (a.oid != oid) continue;
      if (!rdn.empty()) rdn.push_back('+');
      rdn += std::string(name) + "=" + EscapeValue(a.value);
    }
    if (!rdn.empty()) rdns.push_back(std::move(rdn));
  }
  for (auto a = request.subject.rbegin(); a != request.subject.rend(); ++a) {
    // The "#" is left unescaped here because it marks the hex form.
    if (!Named(a->oid)) rdns.push_back(a->oid + "=#" + Hex(a->der));
  }
  std::string dn;
  for (const auto& rdn : rdns) {
    if (!dn.empty()) dn.push_back(',');
    dn += rdn;
  }
  return dn;
}

std::string SignatureAlgorithmName(const csr::CertificateRequest& request) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kNames{{
      {"1.2.840.113549.1.1.2", "MD2-RSA"},
      {"1.2.840.113549.1.1.4", "MD5-RSA"},
      {"1.2.840.113549.1.1.5", "SHA1-RSA"},
      {"1.3.14.3.2.29", "SHA1-RSA"},
      {"1.2.840.113549.1.1.11", "SHA256-RSA"},
      {"1.2.840.113549.1.1.12", "SHA384-RSA"},
      {"1.2.840.113549.1.1.13", "SHA512-RSA"},
      {"1.2.840.10040.4.3", "DSA-SHA1"},
      {"2.16.840.1.101.3.4.3.2", "DSA-SHA256"},
      {"1.2.840.10045.4.1", "ECDSA-SHA1"},
      {"1.2.840.10045.4.3.2", "ECDSA-SHA256"},
      {"1.2.840.10045.4.3.3", "ECDSA-SHA384"},
      {"1.2.840.10045.4.3.4", "ECDSA-SHA512"},
      {"1.3.101.112", "Ed25519"},
  }};
  // All PSS signatures share this one OID, so the table below cannot tell them apart; any hash but
  // these three gives "0".
  if (request.signatureAlgorithm == "1.2.840.113549.1.1.10") {
    // RSASSA-PSS is named by the hash of its parameters.
    if (request.pssHash == "2.16.840.1.101.3.4.2.1") return "SHA256-RSAPSS";
    if (request.pssHash == "2.16.840.1.101.3.4.2.2") return "SHA384-RSAPSS";
    if (request.pssHash == "2.16.840.1.101.3.4.2.3") return "SHA512-RSAPSS";
    return "0";
  }
  for (const auto& [oid, name] : kNames) {
    if (oid == request.signatureAlgorithm) return std::string(name);
  }
  return "0";
}

std::string KeyAlgorithmName(const csr::CertificateRequest& request) {
  if (request.keyAlgorithm == "1.2.840.113549.1.1.1") return "RSA";
  if (request.keyAlgorithm == "1.2.840.10040.4.1") return "DSA";
  if (request.keyAlgorithm == "1.2.840.10045.2.1") return "ECDSA";
  if (request.keyAlgorithm == "1.3.101.112") return "Ed25519";
  return "0";
}

// The input must be 4 or 16 bytes long: anything that is not 4 bytes at the second test is read as
// 16.
std::string IpText(std::string_view bytes) {
  const auto byte = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[i])); };
  char buf[64];
  if (bytes.size() == 16 && bytes.substr(0, 12) == std::string_view("\0\0\0\0\0\0\0\0\0\0\xff\xff", 12)) {
    bytes.remove_prefix(12);
  }
  if (bytes.size() == 4) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", byte(0), byte(1), byte(2), byte(3));
    return buf;
  }
  unsigned words[8];
  // Big-endian pairs: the bytes 0x20 0x01 make the word 0x2001.
  for (size_t i = 0; i < 8; ++i) words[i] = byte(2 * i) << 8 | byte(2 * i + 1);
  // The longest run of two or more zero words (the first of equal runs) becomes "::".
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    // A lone zero word is not shortened and prints as "0".
    if (j - i > bestLen && j - i >= 2) bestStart = i, bestLen = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // One less than the run, as the loop's own increment adds the last step. For 2001:db8::1 the
      // run starts at 2 and is 5 long, so i becomes 6 and then 7, the final word.
      i += bestLen - 1;
      continue;
    }
    // The "::" already ends in a colon, so the word after it gets no separator.
    if (!out.empty() && !out.ends_with(':')) out.push_back(':');
    std::snprintf(buf, sizeof buf, "%x", words[i]);
    out += buf;
  }
  return out;
}

std::string DecodedCSRJson(const csr::CertificateRequest& request) {
  std::vector<std::string> ips;
  for (const auto& ip : request.ipAddresses) ips.push_back(IpText(ip));
  std::string body;
  json::Writer w(body);
  w.BeginObject()
      .StringField("subjectDN", SubjectDN(request))
      .StringField("signatureAlgorithm", SignatureAlgorithmName(request))
      .StringField("keyAlgorithm", KeyAlgorithmName(request))
      .Key("subjectAltNames")
      .BeginObject();
  WriteList(w, "dnsNames", request.dnsNames, true);
  WriteList(w, "ipAddresses", ips, false);
  WriteList(w, "emailAddresses", request.emailAddresses, true);
  WriteList(w, "uris", request.uris, false);
  w.EndObject().EndObject();
  return body;
}

// Each of the three steps can fail; the log then receives its particular reason, while the client
// gets the same 400 message each time.
void DecodeCSR(frame::Caller& c) {
  const logger::Fields where{{"treeName", c.session.TreeName}, {"ldapServer", c.session.LDAPServer}};
  std::string pem;
  auto decoded =
      frame::DecodeBody(c.request, {frame::Field("certSigningRequest", &pem)}, frame::Keys::Lenient);
  if (!decoded) {
    logger::LogEventError("Decode error:" + decoded.error().message, where);
    return frame::AnswerMessage(c.response, 400, errorMessage);
  }
  // An empty text holds no block, so it also ends in the 400 below.
  auto der = FirstPemBlock(pem);
  if (!der) {
    logger::LogEventError("Failed to decode PEM block containing CSR", where);
    return frame::AnswerMessage(c.response, 400, errorMessage);
  }
  auto request = csr::ParseCertificateRequest(*der);
  if (!request) {
    logger::LogEventError(request.error(), where);
    return frame::AnswerMessage(c.response, 400, errorMessage);
  }
  frame::AnswerJson(c.response, 200, DecodedCSRJson(*request));
}

}  // namespace quellis::ldap_extensions
