#pragma once
// The word splitter of attribute type descriptions: POSIX-shell quoting without any expansion.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellis::schemacache {

// Splits `line` into words:
// - words are separated by blanks (space, tab, CR, LF) outside quotes;
// - '...' groups literally (a backslash too) and is dropped; "..." groups as well, a backslash in it
//   makes the next byte literal; outside quotes a backslash makes the next byte literal;
// - touching quoted and unquoted pieces form one word; '' is an empty word;
// - a backquote stays in the word, and blanks up to the next backquote do not split;
// - an unquoted ; & | < or > ends the splitting with the words found so far, the word being built
//   included, except that with > a word being built that begins with a digit is dropped;
// - an unclosed quote or backquote, or a backslash at the very end, gives none.
std::optional<std::vector<std::string>> SplitShellWords(std::string_view line);

// `text` with every run of Unicode white space (in UTF-8; a byte that starts no valid sequence counts
// as a non-space character) replaced by one blank, and leading and trailing white space removed.
std::string CollapseUnicodeSpace(std::string_view text);

}  // namespace quellis::schemacache
