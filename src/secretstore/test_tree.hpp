#pragma once
// Test support (header only, for tests): a private QUELLIS_ROOT tree holding a Sorbel configuration
// file that names a store directory, with the calling user's store directory made. The crypto
// service's machine key is created in the same tree on first use.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quellis::secretstore::testing {

class TestTree {
 public:
  TestTree() {
    char pattern[] = "/tmp/quellis-store-XXXXXX";
    root_ = ::mkdtemp(pattern);
    ::setenv("QUELLIS_ROOT", root_.c_str(), 1);
    ::unsetenv("QUELLIS_TESSEL_KEY_TYPE");
    std::filesystem::create_directories(root_ + "/etc/opt/vestrane");
    WriteConfig("sorbel:V:/var/opt/vestrane/sorbel/secrets\n");
    std::filesystem::create_directories(StoreDir());
  }
  ~TestTree() {
    ::unsetenv("QUELLIS_ROOT");
    ::unsetenv("QUELLIS_TESSEL_KEY_TYPE");
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TestTree(const TestTree&) = delete;
  TestTree& operator=(const TestTree&) = delete;

  const std::string& Root() const { return root_; }
  std::string ConfigFile() const { return root_ + "/etc/opt/vestrane/sorbel64.cfg"; }
  std::string StoreDir() const {
    return root_ + "/var/opt/vestrane/sorbel/secrets/" + std::to_string(::getuid());
  }
  std::string StoreFile() const { return StoreDir() + "/tarnsec.cfg"; }
  std::string MachineKeyFile() const { return root_ + "/etc/opt/vestrane/tessel/machine.key"; }

  void WriteConfig(const std::string& content) const { WriteFile(ConfigFile(), content); }

  static void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string root_;
};

}  // namespace quellis::secretstore::testing
