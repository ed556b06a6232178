#pragma once
// Search filters in their RFC 4515 text form, compiled to the BER Filter element of a search
// request (RFC 4511 4.5.1). This header and filter.cpp use neither <expected> nor the connection, so
// the fuzzing toolchain can build the compiler on its own.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ber/ber.hpp"
#include "ldapclient/error.hpp"

namespace quellis::ldapclient {

// Context tags of the Filter CHOICE.
enum : uint32_t {
  FilterAnd = 0,
  FilterOr = 1,
  FilterNot = 2,
  FilterEqualityMatch = 3,
  FilterSubstrings = 4,
  FilterGreaterOrEqual = 5,
  FilterLessOrEqual = 6,
  FilterPresent = 7,
  FilterApproxMatch = 8,
  FilterExtensibleMatch = 9,
};

// Context tags inside a substrings element.
enum : uint32_t {
  FilterSubstringsInitial = 0,
  FilterSubstringsAny = 1,
  FilterSubstringsFinal = 2,
};

// Context tags inside an extensible match.
enum : uint32_t {
  MatchingRuleAssertionMatchingRule = 1,
  MatchingRuleAssertionType = 2,
  MatchingRuleAssertionMatchValue = 3,
  MatchingRuleAssertionDNAttributes = 4,
};

// Dump labels of the filter elements, by tag.
const std::map<uint32_t, std::string>& FilterMap();
const std::map<uint32_t, std::string>& FilterSubstringsMap();
const std::map<uint32_t, std::string>& MatchingRuleAssertionMap();

// The compiled element, or an `Error` 201 (`ErrorFilterCompile`) saying why the text does not compile.
struct FilterResult {
  ber::Packet Packet;
  std::optional<Error> Err;
  bool ok() const { return !Err.has_value(); }
};

// Compiles a filter text such as "(&(objectClass=*)(cn=a*))". Never throws.
FilterResult CompileFilter(std::string_view filter);

// `value` as an assertion value of a filter text (RFC 4515): each "*", "(", ")", "\" and NUL becomes
// "\" and two lower-case hexadecimal digits, so a client's text is always matched as it stands and
// never read as a pattern or as filter syntax.
std::string EscapeFilter(std::string_view value);

}  // namespace quellis::ldapclient
