// DER of the store record ("{iooo}") and of the entry list ("{{oo}...}") through liblber.
#include <lber.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "secretstore/local_secret.hpp"
#include "secretstore/store_steps.hpp"

namespace quellis::secretstore::detail {
namespace {

// Reads from a buffer we own, without liblber copying it.
class Reader {
 public:
  // The element reads straight from the caller's bytes, so they must outlive the Reader; the
  // const_cast only fits berval's non-const pointer. If the allocation fails, get() returns null,
  // and callers test for that before they scan.
  explicit Reader(ByteView bytes) : ber_(ber_alloc_t(0)) {
    if (ber_ == nullptr) return;
    berval bv{bytes.size(), reinterpret_cast<char*>(const_cast<std::uint8_t*>(bytes.data()))};
    ber_init2(ber_, &bv, LBER_USE_DER);
  }
  // The 0 makes ber_free release the element but not the buffer behind it, which belongs to the
  // caller.
  ~Reader() {
    if (ber_ != nullptr) ber_free(ber_, 0);
  }
  // A copy would free the same element twice.
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  BerElement* get() const { return ber_; }

 private:
  BerElement* ber_;
};

// Frees a berval's bytes that liblber allocated, wiping them first.
void WipeAndFree(berval& bv) {
  // Resetting pointer and length afterwards makes a second call on the same berval do nothing.
  if (bv.bv_val != nullptr) {
    OPENSSL_cleanse(bv.bv_val, bv.bv_len);
    ber_memfree(bv.bv_val);
  }
  bv.bv_val = nullptr;
  bv.bv_len = 0;
}

// Works for plain and wiping vectors alike. Old contents of out are replaced, and a null pointer
// with length 0 simply empties it.
template <class Out>
void Assign(Out& out, const berval& bv) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bv.bv_val);
  out.assign(p, p + bv.bv_len);
}

// Copies the encoded bytes out of a writer and wipes the writer's buffer before freeing it.
template <class Out>
int Flatten(BerElement* ber, Out& out) {
  // With 0 as its last argument ber_flatten2 does not copy: bv points into the writer's own
  // buffer. So the bytes must be copied out first, then wiped, and only then may ber_free release
  // them.
  berval bv{0, nullptr};
  int rc = ber_flatten2(ber, &bv, 0);
  if (rc == 0 && bv.bv_val != nullptr) {
    Assign(out, bv);
    OPENSSL_cleanse(bv.bv_val, bv.bv_len);
  }
  // The writer is freed on success and on failure, so a caller must not touch or free ber after
  // Flatten returns.
  ber_free(ber, 1);
  return rc == 0 ? kStoreOk : kStoreError;
}

// An empty view may have a null data(); this gives ber_printf a valid pointer in that case too.
// The length passed beside it is 0, so the byte is not read.
const char* Chars(ByteView bytes) {
  static const char kEmpty = 0;
  return bytes.empty() ? &kEmpty : reinterpret_cast<const char*>(bytes.data());
}

}  // namespace

// Writes a sequence of one integer and three octet strings, in the order decode_ber_from_file
// reads them back. der is assigned only when the whole encoding succeeded.
int encode_ber(const Stash& record, Bytes& der) {
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  if (ber == nullptr) {
    Say("\nDer_alloc failed");
    return kStoreError;
  }
  // ber_printf is variadic, so nothing converts its arguments: each "o" takes a char pointer and a
  // ber_len_t, and the casts must match exactly.
  if (ber_printf(ber, "{iooo}", static_cast<ber_int_t>(record.type), Chars(record.wrappedKey),
                 static_cast<ber_len_t>(record.wrappedKey.size()), Chars(record.encryptedList),
                 static_cast<ber_len_t>(record.encryptedList.size()), Chars(record.checksum),
                 static_cast<ber_len_t>(record.checksum.size())) == -1) {
    Say("\nBer_printf failed");
    ber_free(ber, 1);
    return kStoreError;
  }
  if (Flatten(ber, der) != kStoreOk) {
    Say("\nBer_printf failed");
    return kStoreError;
  }
  return kStoreOk;
}

// Scans into local bervals and copies them to record only after all checks passed, so a rejected
// file leaves record unchanged.
int decode_ber_from_file(ByteView file, Stash& record) {
  Reader reader(file);
  if (reader.get() == nullptr) {
    Say("\nBer_init failed");
    return kStoreError;
  }
  ber_int_t type = 0;
  berval wrapped{0, nullptr};
  berval encrypted{0, nullptr};
  berval checksum{0, nullptr};
  ber_len_t after = 0;
  // Each "o" allocates its bytes, which this function then has to free on every path where the
  // scan succeeded.
  const bool read = ber_scanf(reader.get(), "{iooo}", &type, &wrapped, &encrypted, &checksum) != LBER_ERROR;
  // The file is the record and nothing else: bytes behind it mean the file is not a store.
  if (!read || ber_get_option(reader.get(), LBER_OPT_BER_REMAINING_BYTES, &after) != LBER_OPT_SUCCESS ||
      after != 0) {
    if (read) {  // a failed scan has freed what it read
      WipeAndFree(wrapped);
      WipeAndFree(encrypted);
      WipeAndFree(checksum);
    }
    Say("\nBer_scanf failed");
    return kStoreError;
  }
  record.type = type;
  Assign(record.wrappedKey, wrapped);
  Assign(record.encryptedList, encrypted);
  Assign(record.checksum, checksum);
  WipeAndFree(wrapped);
  WipeAndFree(encrypted);
  WipeAndFree(checksum);
  return kStoreOk;
}

int populate_stash(ByteView file, Stash& stash) {
  if (decode_ber_from_file(file, stash) != kStoreOk) {
    Say("\ndecode_ber_from_file failed");
    Say("\npopulate_stash failed");
    return kStoreError;
  }
  return kStoreOk;
}

// "V" yields a null-terminated array of bervals, one for each element of the outer sequence. They
// are copied to wiping buffers, in order. A list without elements is an error here, not an empty
// result.
int obtain_ber_vals(ByteView list, std::vector<SecureBytes>& elements) {
  elements.clear();
  Reader reader(list);
  berval** values = nullptr;
  if (reader.get() == nullptr || ber_scanf(reader.get(), "{V}", &values) == LBER_ERROR) {
    Say("\nBer_scanf failed");
    Say("\nFailed at obtain_ber_vals");
    return kStoreError;
  }
  if (values == nullptr || values[0] == nullptr) {
    if (values != nullptr) ber_bvecfree(values);
    Say("\nFile Corrupted");
    return kStoreError;
  }
  for (berval** v = values; *v != nullptr; ++v) {
    elements.emplace_back();
    Assign(elements.back(), **v);
    // ber_bvecfree releases the memory without wiping it, so each value is wiped right after it is
    // copied.
    OPENSSL_cleanse((*v)->bv_val, (*v)->bv_len);
  }
  ber_bvecfree(values);
  return kStoreOk;
}

// Takes one element from obtain_ber_vals. EncodeEntryList wrote it as "{oo}", but "V" has already
// stripped the inner sequence's header, so only the two octet strings remain and the format has no
// braces.
int DecodeEntry(const SecureBytes& element, Entry& entry) {
  Reader reader(element);
  if (reader.get() == nullptr) {
    Say("\nBer_init failed");
    return kStoreError;
  }
  berval name{0, nullptr};
  berval value{0, nullptr};
  if (ber_scanf(reader.get(), "oo", &name, &value) == LBER_ERROR) {
    Say("\nBer_scanf failed");
    return kStoreError;
  }
  Assign(entry.name, name);
  Assign(entry.value, value);
  WipeAndFree(name);
  WipeAndFree(value);
  return kStoreOk;
}

// Builds the list piecewise: the sequence opened by the first call stays open while the entries
// are added and is closed by the last. After a failed call ok stays false, the remaining writes
// are skipped and one message covers them all.
int EncodeEntryList(const std::vector<Entry>& entries, SecureBytes& list) {
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  if (ber == nullptr) {
    Say("\nDer_alloc failed");
    return kStoreError;
  }
  bool ok = ber_printf(ber, "{") != -1;
  for (const auto& e : entries) {
    if (!ok) break;
    ok = ber_printf(ber, "{oo}", Chars(e.name), static_cast<ber_len_t>(e.name.size()), Chars(e.value),
                    static_cast<ber_len_t>(e.value.size())) != -1;
  }
  ok = ok && ber_printf(ber, "}") != -1;
  if (!ok) {
    Say("\nBer_printf failed");
    ber_free(ber, 1);
    return kStoreError;
  }
  if (Flatten(ber, list) != kStoreOk) {
    Say("\nBer_flatten failed");
    return kStoreError;
  }
  return kStoreOk;
}

// Decodes the whole list, changes it in memory and encodes it again; entry order is kept. With
// entries a=1 and b=2, setting b to 3 gives a=1, b=3, while setting c to 3 appends c=3 as a third
// entry.
int retrieve_values_from_ber(ByteView list, ByteView name, ByteView value, SecureBytes& newList) {
  std::vector<SecureBytes> elements;
  if (int rc = obtain_ber_vals(list, elements); rc != kStoreOk) return rc;
  std::vector<Entry> entries(elements.size());
  bool replaced = false;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (int rc = DecodeEntry(elements[i], entries[i]); rc != kStoreOk) return rc;
    // The comparison is bytewise over the full length, so "ab" does not match "abc". The loop goes
    // on after a match: later entries must still be decoded, and a duplicate name gets the new
    // value too.
    if (std::ranges::equal(entries[i].name, name)) {
      entries[i].value.assign(value.begin(), value.end());
      replaced = true;
    }
  }
  if (!replaced) {
    entries.push_back(Entry{SecureBytes(name.begin(), name.end()), SecureBytes(value.begin(), value.end())});
  }
  return EncodeEntryList(entries, newList);
}

}  // namespace quellis::secretstore::detail
