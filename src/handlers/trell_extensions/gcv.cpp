/*
 * Answers a POST with the configuration value documents of a driver or driver set, as a JSON array
 * of DN and base64 text. The object's own document comes first, then that of each policy reference
 * with the wanted suffix. Rights are checked before an object is read, and one EngineRights object
 * serves the checks and reads of a request. A stored value goes through ServerSpecificText, which
 * makes plain text of the attribute's JSON, then through DecodeBase64Lenient, and is cut where its
 * markup begins. ReadGCVFromObject offers the same steps to other callers, but returns decoded
 * text.
 */
#include "handlers/trell_extensions/gcv.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "handlers/trell_extensions/driver_common.hpp"
#include "handlers/trell_extensions/policies.hpp"
#include "handlers/trell_extensions/records.hpp"
#include "handlers/trell_extensions/server_specific.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "logger/logger.hpp"
#include "utils/base64.hpp"

namespace quellis::trell_extensions {

namespace {

// Gives 0 to 63 for a character of the standard base64 alphabet and -1 for anything else. Padding
// and line breaks also give -1, so the decoder has to deal with them before it calls this.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

nlohmann::json ReadRequestJson(const std::string& serverDN) {
  return nlohmann::json{{"serverDN", serverDN}, {"attrNames", {std::string(kConfigValuesAttr)}}};
}

void LogReadFailure(const auth::Session& session, const std::string& serverDN, const ldapclient::Error& e) {
  logger::LogEventError("Error while reading server specific attributes: " + e.Text(),
                        driver::SessionFields(session, {{"request ", ReadRequestJson(serverDN)}}));
}

// The answer's text of one stored document: re-encoded from its first "<" when the decoded value has
// one, else the value as read.
std::string AnswerDocument(const std::string& value) {
  // Whatever precedes the markup is dropped, such as a byte order mark: three such bytes before
  // "<c/>" put `lt` at 3, and only "<c/>" is encoded again.
  const std::string decoded = DecodeBase64Lenient(value);
  const size_t lt = decoded.find('<');
  if (lt == std::string::npos) return value;
  return utils::Base64Encode(std::string_view(decoded).substr(lt));
}

// One object's document for the answer; none when it cannot be read (logged).
std::optional<GCVResponse> ReadItem(frame::Caller& caller, EngineRights& rights, const std::string& dn,
                                    const std::string& serverDN) {
  auto read = ReadServerSpecificAttrsOverride(dn, serverDN, {std::string(kConfigValuesAttr)}, caller.session,
                                              false, &rights);
  // A failed read costs only this item: GetGCV leaves the object out and goes on, whereas a failed
  // rights check ends the whole request.
  if (!read) {
    LogReadFailure(caller.session, serverDN, read.error());
    return std::nullopt;
  }
  return GCVResponse{dn, AnswerDocument(ServerSpecificText(*read, kConfigValuesAttr))};
}

void GetGCV(frame::Caller& caller, GCVOwner owner) {
  const std::string objectDN = driver::PathDN(caller);
  const auto serverDN = driver::ServerDNFromBody(caller);
  // Nothing is answered here, so ServerDNFromBody must have written the answer whenever it gives
  // no DN.
  if (!serverDN) return;
  // A document the session may not read is refused rather than answered as an empty one.
  const std::vector<std::string> needed = {std::string(kConfigValuesAttr)};
  EngineRights rights(caller.ldap, caller.session);
  if (auto ok = driver::RequireRead(rights, objectDN, needed); !ok) {
    return frame::AnswerError(caller, ok.error());
  }
  std::vector<GCVResponse> items;
  if (auto own = ReadItem(caller, rights, objectDN, *serverDN)) items.push_back(std::move(*own));

  // The search looks at the object alone and filters by class, so an object of the other kind
  // yields no entry instead of an error, and the answer then holds at most its own document.
  const std::string filter =
      owner == GCVOwner::DriverSet ? "(objectClass=Velkor-DriverSet)" : "(objectClass=Velkor-Driver)";
  auto found = LDAPSearchGeneric(objectDN, ldapclient::ScopeBaseObject, filter, {std::string(kPoliciesAttr)},
                                 caller.session);
  if (!found) return frame::AnswerError(caller, found.error());
  std::vector<std::string> references;
  if (!found->Entries.empty())
    references = found->Entries.front().GetAttributeValues(std::string(kPoliciesAttr));
  for (const auto& value : references) {
    // The reference must end in the suffix: "cn=B,o=system#1#14" passes and is cut at its first
    // "#" to "cn=B,o=system", while one ending in "#140" is skipped.
    if (!std::string_view(value).ends_with(kGCVPolicySuffix)) continue;
    const std::string policyDN = value.substr(0, value.find('#'));
    // One refused policy refuses everything: the items gathered so far are dropped, because the
    // body is written only after the loop.
    if (auto ok = driver::RequireRead(rights, policyDN, needed); !ok) {
      return frame::AnswerError(caller, ok.error());
    }
    if (auto item = ReadItem(caller, rights, policyDN, *serverDN)) items.push_back(std::move(*item));
  }

  std::string out;
  json::Writer w(out);
  w.BeginArray();
  for (const auto& item : items) WriteJson(w, item);
  w.EndArray();
  w.Finish();
  frame::AnswerJson(caller.response, 200, std::move(out));
}

}  // namespace

std::string ServerSpecificText(const models::Rdn& rdn, std::string_view name) {
  auto it = rdn.attributes.find(std::string(name));
  if (it == rdn.attributes.end()) return "";
  // With exceptions turned off, a value that is not JSON comes back as discarded and is handed on
  // unchanged.
  auto v = nlohmann::json::parse(it->second, nullptr, false);
  if (v.is_discarded()) return it->second;
  auto text = [](const nlohmann::json& x) { return x.is_string() ? x.get<std::string>() : x.dump(); };
  if (!v.is_array()) return text(v);
  std::string out = "[";
  // The list ["a",5] becomes "[a 5]", and an empty list becomes "[]". Items are not quoted, so the
  // text cannot be split back reliably when an item holds a blank.
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ' ';
    out += text(v[i]);
  }
  return out + "]";
}

std::string DecodeBase64Lenient(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  int group[4];
  int n = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding closes a group of two or three characters; anything else ends the value here.
      if (n == 2) out += static_cast<char>((group[0] << 2) | (group[1] >> 4));
      if (n == 3) {
        out += static_cast<char>((group[0] << 2) | (group[1] >> 4));
        out += static_cast<char>(((group[1] & 0xF) << 4) | (group[2] >> 2));
      }
      return out;
    }
    const int s = Sextet(c);
    // A character outside the alphabet ends decoding without an error; the bytes of earlier groups
    // are kept and the group just begun is dropped.
    if (s < 0) return out;
    group[n++] = s;
    if (n == 4) {
      // Four values of 6 bits make three bytes. "QUJD" gives 16, 20, 9, 3, and so 64|1 = 65, 64|2
      // = 66 and 64|3 = 67, which is "ABC".
      out += static_cast<char>((group[0] << 2) | (group[1] >> 4));
      out += static_cast<char>(((group[1] & 0xF) << 4) | (group[2] >> 2));
      out += static_cast<char>(((group[2] & 0x3) << 6) | group[3]);
      n = 0;
    }
  }
  // Reached when the text ends without padding. Characters of an unfinished group are not written:
  // "QUJDRA" gives "ABC", while "QUJDRA==" gives "ABCD".
  return out;
}

std::string EscapeGCVText(std::string_view text) {
  // Built piece by piece: a document holds many escaped openings, and replacing in place would move
  // the rest of it for each.
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  size_t done = 0;  // text before this is in `out`
  size_t pos = 0;
  while ((pos = text.find("&lt;", pos)) != std::string_view::npos) {
    const size_t next = text.find('<', pos + 4);
    if (next == std::string_view::npos) break;
    const size_t gt = text.find('>', pos + 4);
    // In "&lt;a>b<c>" the ">" at 5 lies before the "<" at 7, so the result is "&lt;a&gt;b<c>". At
    // most one ">" is replaced for each literal "<".
    if (gt != std::string_view::npos && gt < next) {
      out.append(text.substr(done, gt - done));
      out.append("&gt;");
      done = gt + 1;
    }
    pos = next + 1;
  }
  // Copies what follows the last replacement; when there was none, `done` is still 0 and this is
  // the whole text.
  out.append(text.substr(done));
  return out;
}

std::expected<std::string, ldapclient::Error> ReadGCVFromObject(const std::string& objectDN,
                                                                const std::string& serverDN,
                                                                const auth::Session& session,
                                                                EngineRights* rights) {
  auto read = ReadServerSpecificAttrsOverride(objectDN, serverDN, {std::string(kConfigValuesAttr)}, session,
                                              false, rights);
  if (!read) {
    LogReadFailure(session, serverDN, read.error());
    return std::unexpected(std::move(read.error()));
  }
  std::string value = ServerSpecificText(*read, kConfigValuesAttr);
  std::string decoded = DecodeBase64Lenient(value);
  const size_t start = decoded.find("<?");
  // The test is stricter than in AnswerDocument: a document that starts with "<c>" and has no "<?"
  // comes back still encoded, so a caller must be ready for both forms.
  if (start == std::string::npos) return value;
  return decoded.substr(start);
}

http::Handler GCVHandler(GCVOwner owner) {
  // The owner is captured by value because the lambda runs after this call has returned.
  return frame::Dispatch(
      {{"POST", "/GCV",
        frame::WithSession(driver::kEngineRoute, [owner](frame::Caller& c) { GetGCV(c, owner); })}},
      400);
}

}  // namespace quellis::trell_extensions
