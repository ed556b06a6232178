// Locating, reading and writing the store file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "filelock/filelock.hpp"
#include "paths/paths.hpp"
#include "secretstore/local_secret.hpp"
#include "secretstore/store_steps.hpp"

namespace quellis::secretstore::detail {
namespace {

// The reader stops one byte past this limit, which is how a line that is too long shows itself:
// 4096 bytes pass, 4097 are refused.
constexpr std::size_t kLongestConfigLine = 4096;

// The fsync of a file does not cover its name, so the directory is synced for the rename to
// survive a crash. "/a" gives "/", and "a" gives ".". Failures are ignored because the new store
// is already in place.
void SyncDirectoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

int get_file_path(std::string& path) {
  const std::string config = paths::SorbelConfigFile();
  FILE* f = std::fopen(config.c_str(), "re");
  if (f == nullptr) {
    Say("\nCannot open Sorbel cfg file");
    return kStoreCannotOpen;
  }
  std::string line;
  int c;
  while ((c = std::getc(f)) != EOF && c != '\n' && line.size() <= kLongestConfigLine) {
    line.push_back(static_cast<char>(c));
  }
  std::fclose(f);
  if (line.size() > kLongestConfigLine) return kStoreCannotOpen;
  // The last non-empty ":"-separated field names the directory.
  std::string dir;
  // Empty fields never replace the directory found so far, so "a:/x::" yields "/x". With no ":"
  // the whole line is the directory.
  std::size_t start = 0;
  while (start <= line.size()) {
    std::size_t end = line.find(':', start);
    if (end == std::string::npos) end = line.size();
    if (end > start) dir = line.substr(start, end - start);
    start = end + 1;
  }
  if (dir.empty()) return kStoreCannotOpen;
  if (dir.front() == '/') dir = paths::Under(dir);
  // The real user id picks the subdirectory, so each user has a separate store.
  path = dir + "/" + std::to_string(::getuid()) + "/tarnsec.cfg";
  return kStoreOk;
}

// This leaves the file offset at the end; read_from_file is unaffected because pread takes its own
// offsets.
int get_file_size(int fd, std::size_t& size) {
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return kStoreShortIo;
  size = static_cast<std::size_t>(end);
  return kStoreOk;
}

// A file that has shrunk since it was measured ends the loop early and gives kStoreShortIo.
int read_from_file(int fd, std::size_t size, Bytes& out) {
  out.assign(size, 0);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done == size ? kStoreOk : kStoreShortIo;
}

int stash_to_file(const Stash& record) {
  std::string path;
  if (int rc = get_file_path(path); rc != kStoreOk) {
    Say("\nget_file_path failed");
    return rc;
  }
  Bytes der;
  if (encode_ber(record, der) != kStoreOk) {
    Say("\nencode_ber failed");
    return kStoreError;
  }
  if (der.size() >= kRecordLimit) {
    Say("\nBlob size exceeded");
    return kStoreTooLarge;
  }
  // Write beside the store and rename over it: readers see the old or the new store, never a
  // partial one, and a failed write keeps every existing secret.
  std::string temp = filelock::CopyTemplate(path, kCopyMarker);
  // mkstemp writes the chosen name into temp, which the rename and the unlink below then use.
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return kStoreError;
  // From here rc keeps the first failure, and each later step runs only while it is kStoreOk.
  int rc = ::fchmod(fd, 0600) == 0 ? kStoreOk : kStoreError;
  std::size_t done = 0;
  while (rc == kStoreOk && done < der.size()) {
    ssize_t n = ::write(fd, der.data() + done, der.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      rc = kStoreShortIo;
    else
      done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the store's name on an
  // incomplete file.
  if (rc == kStoreOk && ::fsync(fd) != 0) rc = kStoreShortIo;
  // The close runs even after a failure, so the descriptor is not leaked.
  if (::close(fd) != 0 && rc == kStoreOk) rc = kStoreShortIo;
  if (rc == kStoreOk && ::rename(temp.c_str(), path.c_str()) != 0) rc = kStoreError;
  if (rc != kStoreOk) {
    ::unlink(temp.c_str());
    return rc;
  }
  SyncDirectoryOf(path);
  return kStoreOk;
}

}  // namespace quellis::secretstore::detail
