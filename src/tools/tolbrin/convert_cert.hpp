#pragma once
// Convert mode: a PEM file of certificates and a private key, turned into PKCS#12 by the PKI
// toolkit under a random transfer password, then stored like a PKCS#12 input.
#include <optional>
#include <string>

#include "secretstore/secure_buffer.hpp"

namespace quellis::tolbrin {

class convertcert {
 public:
  convertcert(std::string inFile, std::string outFile)
      : _pInFile(std::move(inFile)), _pOutFile(std::move(outFile)) {}
  ~convertcert() = default;
  convertcert(const convertcert&) = delete;
  convertcert& operator=(const convertcert&) = delete;

  // 0, -1, or the store's code.
  int parseAndStore();
  // 5 random bytes in base64 with the encoder's line feed (9 characters); none when the random
  // bytes cannot be drawn.
  std::optional<secretstore::SecureText> genRandomPassword();

  void setInFile(std::string inFile) { _pInFile = std::move(inFile); }
  void setOutFile(std::string outFile) { _pOutFile = std::move(outFile); }
  const std::string& getInFile() const { return _pInFile; }
  const std::string& getOutFile() const { return _pOutFile; }

 private:
  std::string _pInFile;
  std::string _pOutFile;
};

}  // namespace quellis::tolbrin
