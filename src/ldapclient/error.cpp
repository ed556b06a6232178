/*
 * Builds, words and recognizes the errors of the LDAP client. `GetLDAPError` turns a decoded
 * response into an optional `Error`, where no error means success, and shortens the server's texts
 * with `CutServerText` before storing them. `Error::Text` later joins the code, its name from the
 * result code table and the stored text, using `QuoteText` for the name. Errors made by
 * `PlainError` skip that wording and never match a result code.
 */
#include "ldapclient/error.hpp"

#include <cstdio>

#include "ber/ber.hpp"

namespace quellis::ldapclient {

// Returns `s` in double quotes with control characters, quotes and backslashes escaped, so the
// result stays on one line. Each `continue` in the switch moves the outer loop to the next octet;
// only octets without a short escape reach the checks below it.
std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    // The cast matters where `char` is signed: octets from 0x80 up would be negative and fail the
    // range comparisons below.
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // A well-formed multi-byte UTF-8 sequence is kept as it is.
    size_t n = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    // The length test comes first and `valid` guards the loop, so `s[i + k]` is not read past the
    // end. C3 A9 is kept as one character; a C3 at the very end is written as \xc3, and a stray
    // 80, which starts no sequence, as \x80.
    bool valid = n > 0 && i + n <= s.size();
    for (size_t k = 1; valid && k < n; ++k) valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (valid) {
      out.append(s.substr(i, n));
      // The loop's own `++i` steps over the last octet of the sequence, hence one less here.
      i += n - 1;
      continue;
    }
    // The escape takes four characters and a terminating zero, which fits in the buffer.
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    out += buf;
  }
  out += '"';
  return out;
}

// The table is built on the first call and shared from then on, so it can be used whatever the
// order in which static objects are initialized. A new result code needs a row here, or
// `Error::Text` shows an empty name for it.
const std::map<uint16_t, std::string>& LDAPResultCodeMap() {
  static const std::map<uint16_t, std::string> table = {
      {LDAPResultSuccess, "Success"},
      {LDAPResultOperationsError, "Operations Error"},
      {LDAPResultProtocolError, "Protocol Error"},
      {LDAPResultTimeLimitExceeded, "Time Limit Exceeded"},
      {LDAPResultSizeLimitExceeded, "Size Limit Exceeded"},
      {LDAPResultCompareFalse, "Compare False"},
      {LDAPResultCompareTrue, "Compare True"},
      {LDAPResultAuthMethodNotSupported, "Auth Method Not Supported"},
      {LDAPResultStrongAuthRequired, "Strong Auth Required"},
      {LDAPResultReferral, "Referral"},
      {LDAPResultAdminLimitExceeded, "Admin Limit Exceeded"},
      {LDAPResultUnavailableCriticalExtension, "Unavailable Critical Extension"},
      {LDAPResultConfidentialityRequired, "Confidentiality Required"},
      {LDAPResultSaslBindInProgress, "Sasl Bind In Progress"},
      {LDAPResultNoSuchAttribute, "No Such Attribute"},
      {LDAPResultUndefinedAttributeType, "Undefined Attribute Type"},
      {LDAPResultInappropriateMatching, "Inappropriate Matching"},
      {LDAPResultConstraintViolation, "Constraint Violation"},
      {LDAPResultAttributeOrValueExists, "Attribute Or Value Exists"},
      {LDAPResultInvalidAttributeSyntax, "Invalid Attribute Syntax"},
      {LDAPResultNoSuchObject, "No Such Object"},
      {LDAPResultAliasProblem, "Alias Problem"},
      {LDAPResultInvalidDNSyntax, "Invalid DN Syntax"},
      {LDAPResultIsLeaf, "Is Leaf"},
      {LDAPResultAliasDereferencingProblem, "Alias Dereferencing Problem"},
      {LDAPResultInappropriateAuthentication, "Inappropriate Authentication"},
      {LDAPResultInvalidCredentials, "Invalid Credentials"},
      {LDAPResultInsufficientAccessRights, "Insufficient Access Rights"},
      {LDAPResultBusy, "Busy"},
      {LDAPResultUnavailable, "Unavailable"},
      {LDAPResultUnwillingToPerform, "Unwilling To Perform"},
      {LDAPResultLoopDetect, "Loop Detect"},
      {LDAPResultSortControlMissing, "Sort Control Missing"},
      {LDAPResultOffsetRangeError, "Result Offset Range Error"},
      {LDAPResultNamingViolation, "Naming Violation"},
      {LDAPResultObjectClassViolation, "Object Class Violation"},
      {LDAPResultNotAllowedOnNonLeaf, "Not Allowed On Non Leaf"},
      {LDAPResultNotAllowedOnRDN, "Not Allowed On RDN"},
      {LDAPResultEntryAlreadyExists, "Entry Already Exists"},
      {LDAPResultObjectClassModsProhibited, "Object Class Mods Prohibited"},
      {LDAPResultResultsTooLarge, "Results Too Large"},
      {LDAPResultAffectsMultipleDSAs, "Affects Multiple DSAs"},
      {LDAPResultVirtualListViewErrorOrControlError,
       "Failed because of a problem related to the virtual list view"},
      {LDAPResultOther, "Other"},
      {LDAPResultServerDown, "Cannot establish a connection"},
      {LDAPResultLocalError, "An error occurred"},
      {LDAPResultEncodingError, "LDAP encountered an error while encoding"},
      {LDAPResultDecodingError, "LDAP encountered an error while decoding"},
      {LDAPResultTimeout, "LDAP timeout while waiting for a response from the server"},
      {LDAPResultAuthUnknown, "The auth method requested in a bind request is unknown"},
      {LDAPResultFilterError, "An error occurred while encoding the given search filter"},
      {LDAPResultUserCanceled, "The user canceled the operation"},
      {LDAPResultParamError, "An invalid parameter was specified"},
      {LDAPResultNoMemory, "Out of memory error"},
      {LDAPResultConnectError, "A connection to the server could not be established"},
      {LDAPResultNotSupported, "An attempt has been made to use a feature not supported LDAP"},
      {LDAPResultControlNotFound, "The controls required to perform the requested operation were not found"},
      {LDAPResultNoResultsReturned, "No results were returned from the server"},
      {LDAPResultMoreResultsToReturn, "There are more results in the chain of results"},
      {LDAPResultClientLoop, "A loop has been detected. For example when following referrals"},
      {LDAPResultReferralLimitExceeded, "The referral hop limit has been exceeded"},
      {LDAPResultInvalidResponse, "Invalid Response"},
      {LDAPResultAmbiguousResponse, "Ambiguous Response"},
      {LDAPResultTLSNotSupported, "Tls Not Supported"},
      {LDAPResultIntermediateResponse, "Intermediate Response"},
      {LDAPResultUnknownType, "Unknown Type"},
      {LDAPResultCanceled, "Operation was canceled"},
      {LDAPResultNoSuchOperation, "Server has no knowledge of the operation requested for cancellation"},
      {LDAPResultTooLate, "Too late to cancel the outstanding operation"},
      {LDAPResultCannotCancel,
       "The identified operation does not support cancellation or the cancel operation cannot be performed"},
      {LDAPResultAssertionFailed,
       "An assertion control given in the LDAP operation evaluated to false causing the operation to not be "
       "performed"},
      {LDAPResultAuthorizationDenied, "Authorization Denied"},
      {ErrorNetwork, "Network Error"},
      {ErrorFilterCompile, "Filter Compile Error"},
      {ErrorFilterDecompile, "Filter Decompile Error"},
      {ErrorDebugging, "Debugging Error"},
      {ErrorUnexpectedMessage, "Unexpected Message"},
      {ErrorUnexpectedResponse, "Unexpected Response"},
      {ErrorEmptyPassword, "Empty password not allowed by the client"},
      {ErrorUsage, "Usage Error"},
      {LDAPResultSyncRefreshRequired, "Refresh Required"},
  };
  return table;
}

// A null packet given to `GetLDAPError`, for example, reads: LDAP Result Code 205 "Unexpected
// Response": Empty packet. A code without a table entry still shows its number, followed by "" as
// the name.
std::string Error::Text() const {
  if (plain) return Err;
  const auto& table = LDAPResultCodeMap();
  auto it = table.find(ResultCode);
  return "LDAP Result Code " + std::to_string(ResultCode) + " " +
         QuoteText(it == table.end() ? "" : it->second) + ": " + Err;
}

Error NewError(uint16_t resultCode, std::string err) {
  Error e;
  e.Err = std::move(err);
  e.ResultCode = resultCode;
  return e;
}

// Carries text only; `ResultCode` is not set, so `plain` has to be checked before the code is
// used.
Error PlainError(std::string text) {
  Error e;
  e.Err = std::move(text);
  e.plain = true;
  return e;
}

// A null `err` gives false, so the result of a call that succeeded can be passed without a check.
bool IsErrorWithCode(const Error* err, uint16_t code) {
  return err && !err->plain && err->ResultCode == code;
}

namespace {
// A text CutServerText already cut (at most the limit, then " ... (<digits> bytes)"), so that a text cut
// where it was read and again where it is answered keeps its first size.
bool AlreadyCut(std::string_view text) {
  constexpr std::string_view kOpen = " ... (", kClose = " bytes)";
  // The 20 leaves room for the digits of the largest 64-bit size. With 6 octets for the opening
  // and 7 for the closing, a text more than 33 octets over the limit is never taken as already
  // cut.
  if (text.size() > kServerTextLimit + kOpen.size() + 20 + kClose.size() || !text.ends_with(kClose))
    return false;
  const size_t mark = text.rfind(kOpen);
  // A cut happens at the limit or a little before it, so a mark further on cannot come from
  // `CutServerText`.
  if (mark == std::string_view::npos || mark > kServerTextLimit) return false;
  // The closing text is known to end the string and cannot overlap the opening one, so this length
  // does not go below zero. It is zero for " ... ( bytes)", which the next line refuses.
  const std::string_view digits =
      text.substr(mark + kOpen.size(), text.size() - kClose.size() - mark - kOpen.size());
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}
}  // namespace

std::string CutServerText(std::string text) {
  if (text.size() <= kServerTextLimit || AlreadyCut(text)) return text;
  // `text[end]` is the first octet to be dropped, and it exists because the text is longer than
  // the limit. If a two-octet character starts at limit - 1, its second octet sits at `end`, which
  // then moves back by one so that the whole character goes.
  size_t end = kServerTextLimit;
  // Cut before a character, not inside one: back over UTF-8 continuation octets.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  // The full size has to be taken before `resize`, since the suffix reports how long the text was
  // and not how much is left.
  const size_t whole = text.size();
  text.resize(end);
  text += " ... (" + std::to_string(whole) + " bytes)";
  return text;
}

// Returns nothing for success and an error for everything else, including packets it cannot
// interpret. In an LDAP message the second child is the operation, and a result starts with the
// code, the matched DN and the diagnostic text, in that order.
std::optional<Error> GetLDAPError(const ber::Packet* packet) {
  if (!packet) return NewError(ErrorUnexpectedResponse, "Empty packet");
  if (packet->children.size() >= 2) {
    const ber::Packet& response = packet->children[1];
    if (response.cls == ber::Class::Application && response.constructed && response.children.size() >= 3) {
      const ber::Packet& code = response.children[0];
      int64_t value = 0;
      // A result code that is no integer at all must not read as success.
      bool isInt = std::holds_alternative<int64_t>(code.value) || ber::ParseInteger(code.data, value);
      if (isInt) {
        auto resultCode = static_cast<uint16_t>(code.Int() & 0xFFFF);
        if (resultCode == LDAPResultSuccess) return std::nullopt;
        // Both texts come from the server and may be of any length, so both are cut before they
        // are kept.
        Error e = NewError(resultCode, CutServerText(response.children[2].Text()));
        e.MatchedDN = CutServerText(response.children[1].Text());
        return e;
      }
    }
  }
  // Reached when any of the shape checks above fails: too few children, an operation that is not a
  // constructed application element, or a code that is no integer.
  return NewError(ErrorNetwork, "Invalid packet format");
}

}  // namespace quellis::ldapclient
