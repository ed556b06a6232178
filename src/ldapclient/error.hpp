#pragma once
// Errors of directory operations. A directory `Error` carries a result code; the plain errors of a
// failing connection ("unable to read LDAP response packet: ...") carry none. Both travel in one value
// type so that every layer can still tell them apart.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quellis::ber {
struct Packet;
}

namespace quellis::ldapclient {

// Result codes (protocol codes and the client's own codes above 200).
enum : uint16_t {
  LDAPResultSuccess = 0,
  LDAPResultOperationsError = 1,
  LDAPResultProtocolError = 2,
  LDAPResultTimeLimitExceeded = 3,
  LDAPResultSizeLimitExceeded = 4,
  LDAPResultCompareFalse = 5,
  LDAPResultCompareTrue = 6,
  LDAPResultAuthMethodNotSupported = 7,
  LDAPResultStrongAuthRequired = 8,
  LDAPResultReferral = 10,
  LDAPResultAdminLimitExceeded = 11,
  LDAPResultUnavailableCriticalExtension = 12,
  LDAPResultConfidentialityRequired = 13,
  LDAPResultSaslBindInProgress = 14,
  LDAPResultNoSuchAttribute = 16,
  LDAPResultUndefinedAttributeType = 17,
  LDAPResultInappropriateMatching = 18,
  LDAPResultConstraintViolation = 19,
  LDAPResultAttributeOrValueExists = 20,
  LDAPResultInvalidAttributeSyntax = 21,
  LDAPResultNoSuchObject = 32,
  LDAPResultAliasProblem = 33,
  LDAPResultInvalidDNSyntax = 34,
  LDAPResultIsLeaf = 35,
  LDAPResultAliasDereferencingProblem = 36,
  LDAPResultInappropriateAuthentication = 48,
  LDAPResultInvalidCredentials = 49,
  LDAPResultInsufficientAccessRights = 50,
  LDAPResultBusy = 51,
  LDAPResultUnavailable = 52,
  LDAPResultUnwillingToPerform = 53,
  LDAPResultLoopDetect = 54,
  LDAPResultSortControlMissing = 60,
  LDAPResultOffsetRangeError = 61,
  LDAPResultNamingViolation = 64,
  LDAPResultObjectClassViolation = 65,
  LDAPResultNotAllowedOnNonLeaf = 66,
  LDAPResultNotAllowedOnRDN = 67,
  LDAPResultEntryAlreadyExists = 68,
  LDAPResultObjectClassModsProhibited = 69,
  LDAPResultResultsTooLarge = 70,
  LDAPResultAffectsMultipleDSAs = 71,
  LDAPResultVirtualListViewErrorOrControlError = 76,
  LDAPResultOther = 80,
  LDAPResultServerDown = 81,
  LDAPResultLocalError = 82,
  LDAPResultEncodingError = 83,
  LDAPResultDecodingError = 84,
  LDAPResultTimeout = 85,
  LDAPResultAuthUnknown = 86,
  LDAPResultFilterError = 87,
  LDAPResultUserCanceled = 88,
  LDAPResultParamError = 89,
  LDAPResultNoMemory = 90,
  LDAPResultConnectError = 91,
  LDAPResultNotSupported = 92,
  LDAPResultControlNotFound = 93,
  LDAPResultNoResultsReturned = 94,
  LDAPResultMoreResultsToReturn = 95,
  LDAPResultClientLoop = 96,
  LDAPResultReferralLimitExceeded = 97,
  LDAPResultInvalidResponse = 100,
  LDAPResultAmbiguousResponse = 101,
  LDAPResultTLSNotSupported = 112,
  LDAPResultIntermediateResponse = 113,
  LDAPResultUnknownType = 114,
  LDAPResultCanceled = 118,
  LDAPResultNoSuchOperation = 119,
  LDAPResultTooLate = 120,
  LDAPResultCannotCancel = 121,
  LDAPResultAssertionFailed = 122,
  LDAPResultAuthorizationDenied = 123,
  ErrorNetwork = 200,
  ErrorFilterCompile = 201,
  ErrorFilterDecompile = 202,
  ErrorDebugging = 203,
  ErrorUnexpectedMessage = 204,
  ErrorUnexpectedResponse = 205,
  ErrorEmptyPassword = 206,
  ErrorUsage = 207,
  LDAPResultSyncRefreshRequired = 4096,
};

// Code -> text; built once, never changed.
const std::map<uint16_t, std::string>& LDAPResultCodeMap();

// A failure of a directory operation: a directory `Error` (plain == false) with `ResultCode`,
// `MatchedDN` and the diagnostic text `Err`, or a plain error (plain == true) whose text is `Err` and
// which has no result code.
struct Error {
  std::string Err;
  uint16_t ResultCode = 0;
  std::string MatchedDN;
  bool plain = false;

  // Directory errors: "LDAP Result Code %d %q: %s"; plain errors: their text.
  std::string Text() const;
  bool IsLDAPError() const { return !plain; }
};

// An `Error` with a result code and no matched DN.
Error NewError(uint16_t resultCode, std::string err);
// A plain error (no result code), e.g. a failing socket.
Error PlainError(std::string text);

// True when `err` is a directory `Error` whose `ResultCode` is `code`; false for plain errors and none.
bool IsErrorWithCode(const Error* err, uint16_t code);
inline bool IsErrorWithCode(const std::optional<Error>& err, uint16_t code) {
  return err && IsErrorWithCode(&*err, code);
}
inline bool IsErrorWithCode(const std::expected<void, Error>& result, uint16_t code) {
  return !result && IsErrorWithCode(&result.error(), code);
}

// A text in double quotes, with backslash escapes for quotes, backslashes and control characters and
// \xNN for bytes that are not UTF-8 (the form in which error and control texts show names and values).
std::string QuoteText(std::string_view s);

// Longest server text (diagnostic message, matched DN) an `Error` keeps: a longer one is cut there, at a
// character boundary, and ends with " ... (<its size> bytes)", in answers and logs alike.
inline constexpr size_t kServerTextLimit = 1024;
// A text already cut this way is returned as it is, so a second cut keeps the first size.
std::string CutServerText(std::string text);

// The result check of a response message: none for success, an `Error` otherwise. The server's texts are
// cut with CutServerText.
std::optional<Error> GetLDAPError(const ber::Packet* packet);

}  // namespace quellis::ldapclient
