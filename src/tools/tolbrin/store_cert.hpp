#pragma once
// Reading a PKCS#12 structure, writing its certificate chain as PEM and storing its private key.
#include <openssl/bio.h>

#include <memory>
#include <optional>
#include <string>

#include "secretstore/secure_buffer.hpp"

namespace quellis::tolbrin {

class storecert {
 public:
  // An empty memory stream, no password, list mode off, delete key -1, store mode off.
  storecert();
  ~storecert();
  storecert(const storecert&) = delete;
  storecert& operator=(const storecert&) = delete;

  // Listing and deleting key items are not part of this system: they do nothing and give 0.
  int listkeys();
  int deletekey();

  // Reads the PKCS#12 structure (from the input file, or else from the memory stream) with the
  // password; writes the certificate, then the further certificates from the last to the first, as
  // PEM to the output file; stores the private key (unencrypted PEM) under the output file's base
  // name. The chain is prepared in a temporary file beside the output and exchanged with the previous
  // one before the key is stored; when the exchange fails the key is not stored, and when storing
  // the key fails the previous chain is put back, so a failed run leaves the previous chain and key
  // together. 0, -1, or the store's code.
  int parseAndStore();

  bool getListKeys() const { return _bListKeys; }
  int getDeleteKey() const { return _iDeleteKey; }
  bool getParseMode() const { return _bParseMode; }
  const std::optional<secretstore::SecureText>& getUserPassword() const { return _pUserPassword; }
  void setInFile(std::string inFile) { _pInFile = std::move(inFile); }
  void setOutFile(std::string outFile) { _pOutFile = std::move(outFile); }
  void setUserPassword(secretstore::SecureText password) { _pUserPassword = std::move(password); }
  void setParseMode(bool on) { _bParseMode = on; }
  void setListKeys(bool on) { _bListKeys = on; }
  void setDeleteKey(int key) { _iDeleteKey = key; }
  // Takes ownership of the stream.
  void setInBio(BIO* stream);

 private:
  std::optional<std::string> _pInFile;
  BIO* _bInStream = nullptr;
  std::string _pOutFile;
  std::optional<secretstore::SecureText> _pUserPassword;
  bool _bListKeys = false;
  bool _bParseMode = false;
  int _iDeleteKey = -1;
};

// The item name of a key: the output file's last path component, cut before its last ".".
std::string KeyNameFor(const std::string& outFile);

}  // namespace quellis::tolbrin
