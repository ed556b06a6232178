#pragma once
// The command line of Tolbrin.
#include <optional>
#include <string>

#include "secretstore/secure_buffer.hpp"

namespace quellis::tolbrin {

inline constexpr std::size_t kLongestOutFile = 4095;

class clArgs {
 public:
  enum class Outcome { kRun, kVersion, kUsage };

  clArgs() = default;
  ~clArgs() = default;  // the password wipes itself
  clArgs(const clArgs&) = delete;
  clArgs& operator=(const clArgs&) = delete;

  // Reads the options "vi:p:ld:o:c" (and their long forms) in order. -v ends the reading at once.
  // An unknown option, a missing argument or an output name longer than kLongestOutFile is a usage
  // error. The text of a -p argument is overwritten in argv as soon as it is copied.
  Outcome parseArgs(int argc, char** argv);

  const std::optional<std::string>& getInFile() const { return _pInFile; }
  const std::optional<secretstore::SecureText>& getUserPassword() const { return _pUserPassword; }
  bool getConvert() const { return _bConvert; }
  const std::string& getOutFile() const { return _pOutFile; }
  int getDeleteKey() const { return _iDeleteKey; }
  bool getListKeys() const { return _bListKeys; }

 private:
  std::optional<std::string> _pInFile;
  std::optional<secretstore::SecureText> _pUserPassword;
  bool _bConvert = false;
  std::string _pOutFile;
  int _iDeleteKey = 0;
  bool _bListKeys = false;
};

}  // namespace quellis::tolbrin
