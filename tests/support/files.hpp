#pragma once
// Files and private directory trees for tests.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quellis::testsupport {

// The whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::filesystem::path& path);
// Replaces the file's content.
void WriteFile(const std::filesystem::path& path, const std::string& content);

// While it lives, files of this process cannot grow beyond `bytes`: a write that crosses the limit
// comes up short and the next one fails (EFBIG), as on a full disk. Nothing in the test should print
// to a regular file meanwhile.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  std::uint64_t previous_;
  void (*previousSignal_)(int);
};

// A private folder under the temporary directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Path() + "/" + name.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A private QUELLIS_ROOT for a test: every fixed path of the service lies under it while it lives; the
// variable's earlier value (or its absence) comes back at the end.
class PrivateRoot : public TempDir {
 public:
  PrivateRoot();
  ~PrivateRoot();
  const std::string& Root() const { return Path(); }

 private:
  std::optional<std::string> previous_;
};

// A private QUELLIS_ROOT holding a Sorbel configuration file that names a store directory, with the
// calling user's store directory made: the local secret store of the tools and the service. The crypto
// service's machine key is made in the same tree by the first write of a new store.
class SecretStoreTree : public PrivateRoot {
 public:
  SecretStoreTree();
  ~SecretStoreTree();

  std::string ConfigFile() const;
  std::string StoreDir() const;
  std::string StoreFile() const;
  std::string MachineKeyFile() const;
  void WriteConfig(const std::string& content) const;

  // Kept for the tests written against the secret store's own tree.
  static void WriteFile(const std::string& path, const std::string& content) {
    testsupport::WriteFile(path, content);
  }
  static std::string ReadFile(const std::string& path) { return testsupport::ReadFile(path); }
};

}  // namespace quellis::testsupport
