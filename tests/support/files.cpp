/*
 * Provides file helpers and guard classes that set up test state in the constructor and undo it in
 * the destructor. The tree classes build on each other, so the folder exists before QUELLIS_ROOT
 * names it, and the variable is put back before the folder goes. Size limit, signal handling and
 * environment belong to the whole process, so they affect its other threads too.
 */
#include "support/files.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quellis::testsupport {

FileSizeLimit::FileSizeLimit(std::uint64_t bytes) {
  previousSignal_ = ::signal(SIGXFSZ, SIG_IGN);  // a failed write, not a killed process
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  previous_ = limit.rlim_cur;
  // Only the soft limit changes. Lowering the hard limit as well would keep an unprivileged
  // process from restoring the old value.
  limit.rlim_cur = bytes;
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = previous_;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  ::signal(SIGXFSZ, previousSignal_);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quellis-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern is the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

PrivateRoot::PrivateRoot() {
  // Copied before setenv can invalidate the pointer; the optional keeps an unset variable apart
  // from an empty one.
  if (const char* old = ::getenv("QUELLIS_ROOT")) previous_ = old;
  ::setenv("QUELLIS_ROOT", Path().c_str(), 1);
}

PrivateRoot::~PrivateRoot() {
  if (previous_) {
    ::setenv("QUELLIS_ROOT", previous_->c_str(), 1);
  } else {
    ::unsetenv("QUELLIS_ROOT");
  }
}

SecretStoreTree::SecretStoreTree() {
  ::unsetenv("QUELLIS_TESSEL_KEY_TYPE");
  // Must precede WriteConfig, since opening a file for writing does not create its parent folders.
  std::filesystem::create_directories(Root() + "/etc/opt/vestrane");
  WriteConfig("sorbel:V:/var/opt/vestrane/sorbel/secrets\n");
  std::filesystem::create_directories(StoreDir());
}

SecretStoreTree::~SecretStoreTree() { ::unsetenv("QUELLIS_TESSEL_KEY_TYPE"); }

std::string SecretStoreTree::ConfigFile() const { return Root() + "/etc/opt/vestrane/sorbel64.cfg"; }

std::string SecretStoreTree::StoreDir() const {
  return Root() + "/var/opt/vestrane/sorbel/secrets/" + std::to_string(::getuid());
}

std::string SecretStoreTree::StoreFile() const { return StoreDir() + "/tarnsec.cfg"; }

std::string SecretStoreTree::MachineKeyFile() const {
  return Root() + "/etc/opt/vestrane/tessel/machine.key";
}

void SecretStoreTree::WriteConfig(const std::string& content) const {
  testsupport::WriteFile(ConfigFile(), content);
}

}  // namespace quellis::testsupport
