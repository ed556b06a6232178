#pragma once
// Wendric, the password tool: stores a directory account's password in the calling user's local
// secret store under a name formed from the account's DN (its attribute values in lower case, the
// separators kept, the attribute types dropped).
//
//   Wendric [-a <DN>] [-w <password>] [-h <value>]     prompts for what is not given
//   Wendric --help | -? | --version | -v               ends at once with status 0, printing nothing
// Each option is one word, '-' or '/' and the letter; its value is the next word, which must not
// begin with '-' or '/'. Exit status: the store's code (0 on success, low 8 bits), 255 after the
// usage text, and 255 when no DN or no password could be read.
#include <optional>
#include <string>
#include <string_view>

#include "secretstore/secure_buffer.hpp"

namespace quellis::wendric {

inline constexpr std::size_t kLongestUser = 255;
inline constexpr std::size_t kLongestPassword = 255;
inline constexpr std::size_t kLongestExtra = 63;
inline constexpr std::size_t kLongestPromptedUser = 254;
inline constexpr std::size_t kLongestPromptedPassword = 100;

struct Options {
  std::optional<std::string> user;                  // -a
  std::optional<secretstore::SecureText> password;  // -w
  std::optional<std::string> extra;                 // -h, kept and not used
  bool usageError = false;
};

// Reads the words after the program name. A value longer than its limit is a usage error. The text
// of a -w value is overwritten in argv as soon as it is read.
Options ParseOptions(int argc, char** argv);

// The item name of a DN: "=" drops the attribute type before it, "." and "," are kept, every other
// byte is kept with ASCII letters in lower case. cn=Admin,o=Org gives admin,org.
std::string ItemName(std::string_view dn);

// Runs the tool; the result is the exit status before truncation to 8 bits.
int RunWendric(int argc, char** argv);

}  // namespace quellis::wendric
