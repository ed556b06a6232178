#pragma once
// White space as Unicode counts it: the schema writer keeps it out of the words it writes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellis::schemacache {

// `text` with every run of Unicode white space (in UTF-8; a byte that starts no valid sequence counts
// as a non-space character) replaced by one blank, and leading and trailing white space removed.
std::string CollapseUnicodeSpace(std::string_view text);

}  // namespace quellis::schemacache
