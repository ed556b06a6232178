// The exported store operations, chaining the steps of store_steps.hpp.
#include "secretstore/local_secret.hpp"

#include <fcntl.h>
#include <libintl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cryptoclient/tessel_client.hpp"
#include "platform/tessel/tessel.hpp"
#include "secretstore/store_lock.hpp"
#include "secretstore/store_steps.hpp"

namespace quellis::secretstore {
namespace detail {

void Say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, dgettext("quellis", format), args);
  va_end(args);
}

}  // namespace detail

namespace {

using namespace detail;

// Passed to the client as the store's own start token.
int storeToken;

ByteView View(const char* p, int length) {
  return length <= 0 ? ByteView()
                     : ByteView(reinterpret_cast<const std::uint8_t*>(p), static_cast<std::size_t>(length));
}

bool ValidBytes(const char* p, int length) { return length >= 0 && (length == 0 || p != nullptr); }

// How a put or get found the store file: absent (a put creates it), there but not to be opened,
// empty, or with content.
enum class FileState { kAbsent, kUnopenable, kEmpty, kContent };

// The store file, open for as long as it is read: its size and its bytes come from this one
// descriptor, so that a writer's rename of a new store over the path never shows a reader the new
// file cut to the old one's size.
class OpenFile {
 public:
  OpenFile() = default;
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int Open(const std::string& path, int flags, FileState& state, std::size_t& size) {
    fd_ = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd_ < 0) {
      state = errno == ENOENT ? FileState::kAbsent : FileState::kUnopenable;
      return kStoreCannotOpen;
    }
    if (int rc = get_file_size(fd_, size); rc != kStoreOk) return rc;
    state = size == 0 ? FileState::kEmpty : FileState::kContent;
    return kStoreOk;
  }
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Reads, checks and decrypts a store that has content.
int ReadStore(const OpenFile& store, std::size_t size, Stash& stash, SecureBytes& dataKey,
              SecureBytes& list) {
  // No store is written this large: refuse it before it costs memory on every read.
  if (size >= kRecordLimit) {
    Say("\nBlob size exceeded");
    return kStoreTooLarge;
  }
  Bytes file;
  if (int rc = read_from_file(store.Fd(), size, file); rc != kStoreOk) {
    Say("\nread_from_file failed");
    return rc;
  }
  if (populate_stash(file, stash) != kStoreOk) return kStoreError;
  if (stash.type != kTypeAes128 && stash.type != kTypeAes256) return kStoreBadType;
  if (int rc = decrypt_with_machine_key(stash.wrappedKey, dataKey); rc != kStoreOk) {
    Say("\ndecrypt_with_machine_key failed");
    return rc;
  }
  if (int rc = verify_checksum(stash, dataKey); rc != kStoreOk) {
    Say("\nFile Corrupted verify_checksum failed");
    return rc;
  }
  if (int rc = decrypt_2(static_cast<int>(stash.type), dataKey, stash.encryptedList, list); rc != kStoreOk) {
    Say("\nDecrypt failed");
    return rc;
  }
  return kStoreOk;
}

// Encrypts the list, signs the record and writes it.
int SealAndWrite(Stash& stash, const SecureBytes& dataKey, const SecureBytes& list) {
  // The list alone would overflow the two length bytes and the record limit: nothing to try.
  if (list.size() > 0xFFFF) {
    Say("\nBlob size exceeded");
    return kStoreTooLarge;
  }
  if (int rc = encrypt_2(static_cast<int>(stash.type), dataKey, list, stash.encryptedList); rc != kStoreOk) {
    Say("\nEncrypt failed");
    return rc;
  }
  Bytes checksum;
  if (int rc = generate_checksum_wrapper(stash, dataKey, checksum); rc != kStoreOk) {
    Say("\ngenerate_checksum_wrapper failed");
    return rc;
  }
  stash.checksum = std::move(checksum);
  return stash_to_file(stash);
}

int KeyType(std::uint32_t& keyType) {
  int rc = get_key_type(keyType);
  if (rc != kStoreOk) Say("SORBEL unable to get key encryption type, error = %d\n", rc);
  return rc;
}

int NewDataKey(SecureBytes& dataKey, Bytes& wrapped) {
  if (int rc = getRandom(kDataKeyLength, dataKey); rc != kStoreOk) {
    Say("\nRandom key generation failed");
    return rc;
  }
  if (int rc = encrypt_with_machine_key(dataKey, wrapped); rc != kStoreOk) {
    Say("\nEncrypt with machine key failed");
    return rc;
  }
  return kStoreOk;
}

int CreateStore(ByteView name, ByteView value) {
  SecureBytes list;
  std::vector<Entry> entries(1);
  entries[0].name.assign(name.begin(), name.end());
  entries[0].value.assign(value.begin(), value.end());
  if (EncodeEntryList(entries, list) != kStoreOk) return kStoreError;
  Stash stash;
  SecureBytes dataKey;
  if (int rc = NewDataKey(dataKey, stash.wrappedKey); rc != kStoreOk) return rc;
  std::uint32_t keyType = 0;
  if (int rc = KeyType(keyType); rc != kStoreOk) return rc;
  stash.type = keyType == tessel::kKeyAes ? kTypeAes256 : kTypeAes128;
  return SealAndWrite(stash, dataKey, list);
}

int Put(ByteView name, ByteView value) {
  // Held until the new store has replaced the old one, so that a writer in another process reads
  // what this one wrote instead of writing over it.
  StoreLock lock;
  if (int rc = lock.Take(); rc != kStoreOk) return rc;
  std::string path;
  if (int rc = get_file_path(path); rc != kStoreOk) {
    Say("\nget_file_path failed");
    return rc;
  }
  FileState state = FileState::kUnopenable;
  std::size_t size = 0;
  // Opened for reading and writing, as a get opens it: a store this user may not write is not replaced.
  OpenFile store;
  if (int rc = store.Open(path, O_RDWR, state, size); rc != kStoreOk) {
    // A missing file is created by the write; a file that exists but does not open is not replaced.
    if (state != FileState::kAbsent) return kStoreError;
  }
  if (state != FileState::kContent) return CreateStore(name, value);

  Stash stash;
  SecureBytes dataKey;
  SecureBytes list;
  if (int rc = ReadStore(store, size, stash, dataKey, list); rc != kStoreOk) return rc;
  SecureBytes newList;
  if (int rc = retrieve_values_from_ber(list, name, value, newList); rc != kStoreOk) return rc;
  std::uint32_t keyType = 0;
  if (int rc = KeyType(keyType); rc != kStoreOk) return rc;
  if (stash.type == kTypeAes128 && keyType == tessel::kKeyAes) {
    // Upgrade: a new data key under the AES machine key, and AES-256 from now on.
    if (int rc = NewDataKey(dataKey, stash.wrappedKey); rc != kStoreOk) return rc;
    stash.type = kTypeAes256;
  }
  return SealAndWrite(stash, dataKey, newList);
}

int Get(ByteView name, data* out) {
  std::string path;
  if (int rc = get_file_path(path); rc != kStoreOk) {
    Say("\nget_file_path failed");
    return rc;
  }
  FileState state = FileState::kUnopenable;
  std::size_t size = 0;
  OpenFile store;
  if (int rc = store.Open(path, O_RDWR, state, size); rc != kStoreOk) return rc;
  if (state == FileState::kEmpty) {
    Say("\nFile is empty");
    return kStoreEmpty;
  }
  Stash stash;
  SecureBytes dataKey;
  SecureBytes list;
  if (int rc = ReadStore(store, size, stash, dataKey, list); rc != kStoreOk) return rc;
  std::vector<SecureBytes> elements;
  if (int rc = obtain_ber_vals(list, elements); rc != kStoreOk) return rc;
  for (const auto& element : elements) {
    Entry entry;
    if (int rc = DecodeEntry(element, entry); rc != kStoreOk) return rc;
    if (!std::ranges::equal(entry.name, name)) continue;
    char* copy = nullptr;
    if (!entry.value.empty()) {
      copy = static_cast<char*>(std::malloc(entry.value.size()));
      if (copy == nullptr) {
        Say("\nMalloc Error");
        return kStoreNoMemory;
      }
      std::memcpy(copy, entry.value.data(), entry.value.size());
    }
    out->value = copy;
    out->len = static_cast<std::int32_t>(entry.value.size());
    return kStoreOk;
  }
  return kStoreNotFound;
}

// Nothing may escape through the C interface.
template <class F>
int Guarded(F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    Say("\nMalloc Error");
    return kStoreNoMemory;
  } catch (...) {
    return kStoreError;
  }
}

}  // namespace

extern "C" {

int initializeLocalSecret() { return cryptoclient::Tessel_Init(&storeToken); }

int putLocalSecret(int nameLen, const char* name, int valueLen, const char* value) {
  if (!ValidBytes(name, nameLen) || !ValidBytes(value, valueLen)) return kStoreError;
  return Guarded([&] { return Put(View(name, nameLen), View(value, valueLen)); });
}

int getLocalSecret(int nameLen, const char* name, data* out) {
  if (!ValidBytes(name, nameLen) || out == nullptr) return kStoreError;
  return Guarded([&] { return Get(View(name, nameLen), out); });
}

int iterate() { return kStoreOk; }

int deleteLocalSecret() { return kStoreOk; }

int shutdownLocalSecret() {
  cryptoclient::Tessel_Shutdown();
  return kStoreOk;
}

}  // extern "C"

}  // namespace quellis::secretstore
