#pragma once
// Octets as hex text and back, to write expected encodings legibly and to print mismatches readably.
#include <string>
#include <string_view>

namespace quellis::testsupport {

// "30 0C 02 01": two upper-case digits an octet, separated by single spaces.
std::string Hex(std::string_view bytes);
// "300c0201": two lower-case digits an octet, nothing between (the form the test peers report).
std::string CompactHex(std::string_view bytes);
// The octets of a hex text in either form; anything that is not a hex digit (spaces) is skipped.
std::string Unhex(std::string_view hex);

}  // namespace quellis::testsupport
