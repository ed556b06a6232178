#pragma once
// The store's internal steps, one job each; the exported functions of local_secret.hpp chain them.
// Each returns 0 or a store or crypto-service code and prints its own messages.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "secretstore/secure_buffer.hpp"

namespace quellis::secretstore::detail {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kDataKeyLength = 32;
inline constexpr std::size_t kChecksumLength = 20;
inline constexpr std::size_t kRecordLimit = 65536;  // a record must stay below this
inline constexpr int kTypeAes128 = 1;
inline constexpr int kTypeAes256 = 2;
// Names a writer's copy of the store beside it, "tarnsec.cfg.writing.XXXXXX": only names of this form
// are removed as left-overs of killed writers, never a copy an administrator made.
inline constexpr std::string_view kCopyMarker = ".writing";

// The four fields of a store record, in file order.
struct Stash {
  long type = 0;
  Bytes wrappedKey;
  Bytes encryptedList;
  Bytes checksum;
};

struct Entry {
  SecureBytes name;
  SecureBytes value;
};

// Prints a message on standard error after a message-catalogue lookup.
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));

int get_file_path(std::string& path);
int get_file_size(int fd, std::size_t& size);
// Reads `size` bytes from the start of the open store file: the descriptor whose size was measured, so
// that a store renamed over it meanwhile is never read in part.
int read_from_file(int fd, std::size_t size, Bytes& out);
int encode_ber(const Stash& record, Bytes& der);
// Encodes the record and makes it the store file: a 0600 copy beside it (named with kCopyMarker),
// synced, then renamed over it. kStoreTooLarge leaves the file untouched.
int stash_to_file(const Stash& record);
int decode_ber_from_file(ByteView file, Stash& record);
int populate_stash(ByteView file, Stash& stash);
// The raw elements of the entry list (each the content of one name/value SEQUENCE).
int obtain_ber_vals(ByteView list, std::vector<SecureBytes>& elements);
int DecodeEntry(const SecureBytes& element, Entry& entry);
int EncodeEntryList(const std::vector<Entry>& entries, SecureBytes& list);
// The list with the entry of that name given the new value in place, or the entry appended.
int retrieve_values_from_ber(ByteView list, ByteView name, ByteView value, SecureBytes& newList);
int getRandom(std::size_t n, SecureBytes& out);
int encrypt_2(int storeType, const SecureBytes& dataKey, ByteView list, Bytes& encrypted);
int decrypt_2(int storeType, const SecureBytes& dataKey, ByteView encrypted, SecureBytes& list);
int encrypt_with_machine_key(const SecureBytes& dataKey, Bytes& wrapped);
int decrypt_with_machine_key(ByteView wrapped, SecureBytes& dataKey);
int generate_checksum(const SecureBytes& dataKey, ByteView der, Bytes& checksum);
// Checksum of the record with its checksum field taken as 20 zero bytes.
int generate_checksum_wrapper(const Stash& record, const SecureBytes& dataKey, Bytes& checksum);
int verify_checksum(const Stash& record, const SecureBytes& dataKey);
int get_key_type(std::uint32_t& keyType);

}  // namespace quellis::secretstore::detail
