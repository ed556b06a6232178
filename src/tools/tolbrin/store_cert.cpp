#include "tools/tolbrin/store_cert.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>

#include "filelock/filelock.hpp"
#include "secretstore/local_secret.hpp"
#include "secretstore/store_lock.hpp"

namespace quellis::tolbrin {
namespace {

namespace ss = quellis::secretstore;

// Kept for the life of the program.
OSSL_PROVIDER* legacyProvider = nullptr;
OSSL_PROVIDER* defaultProvider = nullptr;

// PKCS#12 files made by older tools use ciphers that only the legacy provider offers; loading it
// explicitly means the default one must be loaded too.
void LoadAlgorithms() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
    defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
  });
}

struct Pkcs12Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct CertStackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};

// Names the chain's temporary copies: "<chain file>.tolbrin.XXXXXX". Only names of this form are
// removed as left-overs, never another file that happens to sit beside the chain.
constexpr std::string_view kCopyMarker = ".tolbrin";

// The new chain file, written beside the output. Swap puts it in place and keeps the previous chain
// under the temporary name; Keep then drops the previous chain, and without Keep the previous chain
// goes back (or, when there was none, the new one is removed), so the chain and the stored key change
// together or not at all.
class ChainFile {
 public:
  // `outFile` is the file itself, never a symbolic link (see ResolveLinks).
  explicit ChainFile(const std::string& outFile) : outFile_(outFile) {
    temp_ = filelock::CopyTemplate(outFile, kCopyMarker);
    int fd = ::mkstemp(temp_.data());
    if (fd < 0) {
      temp_.clear();
      return;
    }
    // The chain is public: keep the mode of the file it replaces, or what a new file would get.
    struct stat st {};
    mode_t mode;
    if (::stat(outFile.c_str(), &st) == 0) {
      mode = st.st_mode & 07777;
      // The file stays its owner's (a service account's, say) where this user may give it away.
      (void)::fchown(fd, st.st_uid, st.st_gid);
    } else {
      mode_t mask = ::umask(0);
      ::umask(mask);
      mode = 0666 & ~mask;
    }
    ::fchmod(fd, mode);
    file_ = ::fdopen(fd, "w");
    if (file_ == nullptr) {
      ::close(fd);
      ::unlink(temp_.c_str());
      temp_.clear();
    }
  }
  ~ChainFile() {
    if (file_ != nullptr) std::fclose(file_);
    if (swapped_) Undo();
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }
  ChainFile(const ChainFile&) = delete;
  ChainFile& operator=(const ChainFile&) = delete;

  FILE* get() const { return file_; }

  // Flushes the chain to disk; false on any write failure.
  bool Finish() {
    bool ok = std::fflush(file_) == 0 && std::ferror(file_) == 0 && ::fsync(::fileno(file_)) == 0;
    ok = std::fclose(file_) == 0 && ok;
    file_ = nullptr;
    return ok;
  }

  // Puts the new chain in place in one step: exchanged with the previous file, or moved to a name
  // that is still free. False (nothing changed) when it cannot be; a directory or a link is never
  // replaced.
  bool Swap() {
    struct stat st {};
    if (::lstat(outFile_.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return false;
      hadPrevious_ = true;
    } else if (errno == ENOENT) {
      hadPrevious_ = false;
    } else {
      return false;
    }
    if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, outFile_.c_str(),
                    hadPrevious_ ? RENAME_EXCHANGE : RENAME_NOREPLACE) != 0) {
      return false;
    }
    // The temporary name now holds the previous chain, or nothing.
    if (!hadPrevious_) temp_.clear();
    swapped_ = true;
    return true;
  }

  // The new chain stays; the previous one is removed.
  void Keep() { swapped_ = false; }

 private:
  void Undo() {
    swapped_ = false;
    if (!hadPrevious_) {
      ::unlink(outFile_.c_str());
      return;
    }
    // Exchanged back, the temporary name holds the new chain again and is removed with it.
    if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, outFile_.c_str(), RENAME_EXCHANGE) != 0) {
      std::fprintf(stderr, "Error restoring file: %s from %s\n", outFile_.c_str(), temp_.c_str());
      temp_.clear();  // the previous chain is not thrown away
    }
  }

  std::string outFile_;
  std::string temp_;
  FILE* file_ = nullptr;
  bool swapped_ = false;
  bool hadPrevious_ = false;
};

// The file that a name ending in symbolic links leads to, so that the chain replaces the file the
// link points at and the link stays. A link to a file not yet there leads to that file's name. A link
// owned by another account than root and the one running the tool is not followed (nothing: the
// output is refused), as the kernel's protected_symlinks rule refuses it in shared directories: that
// account could point it at any file the tool's user may replace.
std::optional<std::string> ResolveLinks(const std::string& name) {
  std::string path = name;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return std::nullopt;
    std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return path;
    target.resize(static_cast<std::size_t>(n));
    if (target.front() != '/') {
      std::size_t slash = path.rfind('/');
      if (slash != std::string::npos) target = path.substr(0, slash + 1) + target;
    }
    path = std::move(target);
  }
  return path;  // still a link (a loop): Swap refuses to put the chain there
}

}  // namespace

std::string KeyNameFor(const std::string& outFile) {
  std::size_t slash = outFile.rfind('/');
  std::string base = slash == std::string::npos ? outFile : outFile.substr(slash + 1);
  std::size_t dot = base.rfind('.');
  return dot == std::string::npos ? base : base.substr(0, dot);
}

storecert::storecert() : _bInStream(BIO_new(BIO_s_mem())) {}

storecert::~storecert() { BIO_free_all(_bInStream); }

void storecert::setInBio(BIO* stream) {
  BIO_free_all(_bInStream);
  _bInStream = stream;
}

int storecert::listkeys() { return 0; }

int storecert::deletekey() { return 0; }

int storecert::parseAndStore() {
  LoadAlgorithms();
  std::unique_ptr<PKCS12, Pkcs12Free> p12;
  if (_pInFile) {
    FILE* in = std::fopen(_pInFile->c_str(), "rb");
    if (in == nullptr) {
      std::fprintf(stderr, "Error opening file: %s\n", _pInFile->c_str());
      return -1;
    }
    p12.reset(d2i_PKCS12_fp(in, nullptr));
    std::fclose(in);
    if (!p12) {
      std::fputs("Error reading PKCS#12 file\n", stderr);
      ERR_print_errors_fp(stderr);
      return -1;
    }
  } else {
    p12.reset(_bInStream != nullptr ? d2i_PKCS12_bio(_bInStream, nullptr) : nullptr);
    if (!p12) {
      std::fputs("Error reading PKCS#12 from BIO\n", stderr);
      ERR_print_errors_fp(stderr);
      return -1;
    }
  }
  if (!_pUserPassword) return -1;

  EVP_PKEY* rawKey = nullptr;
  X509* rawCert = nullptr;
  STACK_OF(X509)* rawChain = nullptr;
  secretstore::SecureText password = *_pUserPassword;
  password.push_back('\0');
  int parsed = PKCS12_parse(p12.get(), password.data(), &rawKey, &rawCert, &rawChain);
  std::unique_ptr<EVP_PKEY, KeyFree> key(rawKey);
  std::unique_ptr<X509, CertFree> cert(rawCert);
  std::unique_ptr<STACK_OF(X509), CertStackFree> chain(rawChain);
  if (parsed != 1) {
    std::fputs("Error parsing PKCS#12 file\n", stderr);
    ERR_print_errors_fp(stderr);
    return -1;
  }
  if (!cert) {
    std::fputs("Error no certificate found\n", stderr);
    return -1;
  }

  // Held from the chain's temporary copy to the stored key: writers of the store take turns, and
  // copies that a killed run left beside the chain can be told from another run's own.
  secretstore::StoreLock storeLock;
  if (key) {
    if (int rc = storeLock.Take(); rc != 0) return rc;
  }
  const std::optional<std::string> chainTarget = ResolveLinks(_pOutFile);
  if (!chainTarget) {
    std::fprintf(stderr, "Error opening file: %s\n", _pOutFile.c_str());
    return -1;
  }
  if (storeLock.Held()) filelock::RemoveStaleCopies(*chainTarget, kCopyMarker);
  ChainFile chainFile(*chainTarget);
  if (chainFile.get() == nullptr) {
    std::fprintf(stderr, "Error opening file: %s\n", _pOutFile.c_str());
    return -1;
  }
  bool written = PEM_write_X509(chainFile.get(), cert.get()) == 1;
  for (int i = chain ? sk_X509_num(chain.get()) - 1 : -1; written && i >= 0; --i) {
    written = PEM_write_X509(chainFile.get(), sk_X509_value(chain.get(), i)) == 1;
  }
  if (!written || !chainFile.Finish()) {
    std::fprintf(stderr, "Error writing file: %s\n", _pOutFile.c_str());
    return -1;
  }

  // The chain goes in place first, so that a chain that cannot be put there leaves the stored key
  // as it was; if storing the key fails, the previous chain comes back when chainFile goes.
  if (!chainFile.Swap()) {
    std::fprintf(stderr, "Error writing file: %s\n", _pOutFile.c_str());
    return -1;
  }
  if (key) {
    std::string name;
    try {
      name = KeyNameFor(_pOutFile);
    } catch (const std::bad_alloc&) {
      std::fputs("Error writing Private Key, Insufficient memory\n", stderr);
      return -1;
    }
    // Secure-heap memory stream: wiped when freed.
    std::unique_ptr<BIO, BioFree> pemStream(BIO_new(BIO_s_secmem()));
    if (!pemStream ||
        PEM_write_bio_PrivateKey(pemStream.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
      std::fputs("Error writing Private Key\n", stderr);
      ERR_print_errors_fp(stderr);
      return -1;
    }
    char* text = nullptr;
    long length = BIO_get_mem_data(pemStream.get(), &text);
    secretstore::SecureText pem;
    try {
      pem.assign(text, text + length);
    } catch (const std::bad_alloc&) {
      std::fputs("Error writing Private Key - Insufficient memory \n", stderr);
      ERR_print_errors_fp(stderr);
      return -1;
    }
    ss::initializeLocalSecret();
    int rc = ss::putLocalSecret(static_cast<int>(name.size()), name.data(), static_cast<int>(pem.size()),
                                pem.data());
    ss::shutdownLocalSecret();
    if (rc != 0) return rc;
  }

  chainFile.Keep();
  return 0;
}

}  // namespace quellis::tolbrin
