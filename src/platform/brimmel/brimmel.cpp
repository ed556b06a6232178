/*
 * Turns a PEM file with a private key and certificates into PKCS#12 bytes behind a C interface.
 * The export entry checks its arguments, then a helper converts the password, reads the file,
 * picks the key and its certificate and encodes them. The result is stored in the context and the
 * caller gets a pointer into it, so a later export that stores its own result makes that pointer
 * stale. Nothing here locks a context, so calls that share one must not overlap.
 */
#include "platform/brimmel/brimmel.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

namespace quellis::brimmel {

struct BrimmelCache {
  std::vector<std::uint8_t> exported;

  void Wipe() {
    // Cleansing has to come before clear(), which drops the size but leaves the old bytes in the
    // buffer.
    if (!exported.empty()) OPENSSL_cleanse(exported.data(), exported.size());
    exported.clear();
  }
};

namespace {

struct InfoStackFree {
  // Frees the certificates and keys inside the infos too, so pointers borrowed from them are valid
  // only while the stack lives.
  void operator()(STACK_OF(X509_INFO) * s) const { sk_X509_INFO_pop_free(s, X509_INFO_free); }
};
struct CertStackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }  // the certificates belong to the infos
};

// Refuses encrypted PEM keys instead of prompting on a terminal from inside a library.
int NoPassphrase(char*, int, int, void*) { return 0; }

// UTF-16 code units to UTF-8; false on an unpaired surrogate.
bool ToUtf8(const std::uint16_t* in, std::string& out) {
  for (std::size_t i = 0; in[i] != 0; ++i) {
    std::uint32_t c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // Reading one unit ahead stays inside the text: at its end this is the terminating zero,
      // which fails the range test below.
      std::uint32_t low = in[i + 1];
      if (low < 0xDC00 || low > 0xDFFF) return false;
      // Each half carries ten bits. For 0xD83D 0xDE00 this is 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    // The size of the code point decides between one and four bytes. 0x00E4 takes two: 0xC0 | 3 =
    // 0xC3, then 0x80 | 0x24 = 0xA4.
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return true;
}

int Export(BrimmelCache& cache, const char* source, const std::uint16_t* password) {
  std::string pass;
  if (!ToUtf8(password, pass)) return kBrimmelBadPassword;
  // Declared after the password text and so destroyed before it, this cleanses the text on each
  // return below and also when an exception passes through.
  struct PassWipe {
    std::string& p;
    ~PassWipe() { OPENSSL_cleanse(p.data(), p.size()); }
  } wipe{pass};

  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(source, "r"), &BIO_free);
  if (!in) return kBrimmelCannotRead;
  std::unique_ptr<STACK_OF(X509_INFO), InfoStackFree> infos(
      PEM_X509_INFO_read_bio(in.get(), nullptr, NoPassphrase, nullptr));
  if (!infos) return kBrimmelCannotRead;

  // The key and the certificates are borrowed from the infos and are not freed here.
  EVP_PKEY* key = nullptr;
  std::vector<X509*> certificates;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
    if (info->x509 != nullptr) certificates.push_back(info->x509);
    // The first readable key wins. An entry whose key was not decrypted has a null dec_pkey and is
    // passed over.
    if (key == nullptr && info->x_pkey != nullptr && info->x_pkey->dec_pkey != nullptr)
      key = info->x_pkey->dec_pkey;
  }
  if (key == nullptr) return kBrimmelNoPrivateKey;
  X509* leaf = nullptr;
  std::unique_ptr<STACK_OF(X509), CertStackFree> chain(sk_X509_new_null());
  if (!chain) return kBrimmelNoMemory;
  for (X509* c : certificates) {
    // The position in the file does not matter for the leaf: the first certificate that fits the
    // key is taken. A second one that fits goes into the chain like the others.
    if (leaf == nullptr && X509_check_private_key(c, key) == 1) {
      leaf = c;
    } else if (sk_X509_push(chain.get(), c) <= 0) {
      return kBrimmelNoMemory;
    }
  }
  if (leaf == nullptr) return kBrimmelNoCertificate;

  // The zeros leave the ciphers, iteration counts and key type at the library's defaults, and the
  // null means no friendly name.
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(
      PKCS12_create(pass.c_str(), nullptr, key, leaf, chain.get(), 0, 0, 0, 0, 0), &PKCS12_free);
  if (!p12) return kBrimmelExportFailed;
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_PKCS12 allocates the buffer itself, which is why it is released with
  // OPENSSL_free.
  int length = i2d_PKCS12(p12.get(), &der);
  if (length <= 0) return kBrimmelExportFailed;
  // The previous export is dropped only now, so a refusal further up leaves its bytes in place.
  cache.Wipe();
  cache.exported.assign(der, der + length);
  OPENSSL_free(der);
  return kBrimmelOk;
}

}  // namespace

extern "C" {

int BRIMMEL_CacheCreateContext(BrimmelContext* context) {
  if (context == nullptr) return kBrimmelBadArgument;
  *context = new (std::nothrow) BrimmelCache();
  return *context == nullptr ? kBrimmelNoMemory : kBrimmelOk;
}

int BRIMMEL_CacheExportToPKCS12(BrimmelContext context, std::uint32_t sourceKind, std::uint32_t flags,
                                const char* source, const std::uint16_t* password, std::uint8_t** pkcs12,
                                std::uint32_t* pkcs12Length, const void* reserved1, const void* reserved2,
                                const void* reserved3, const void* reserved4) {
  if (context == nullptr || sourceKind != kBrimmelSourcePemFile || flags != 0 || source == nullptr ||
      password == nullptr || pkcs12 == nullptr || pkcs12Length == nullptr || reserved1 != nullptr ||
      reserved2 != nullptr || reserved3 != nullptr || reserved4 != nullptr) {
    return kBrimmelBadArgument;
  }
  int rc = kBrimmelExportFailed;
  // No C++ exception may leave through the C interface, so each becomes a return code.
  try {
    rc = Export(*context, source, password);
  } catch (const std::bad_alloc&) {
    rc = kBrimmelNoMemory;
  } catch (...) {
    rc = kBrimmelExportFailed;
  }
  // The out parameters are written only after success; on a refusal they keep the caller's values.
  if (rc != kBrimmelOk) return rc;
  *pkcs12 = context->exported.data();
  *pkcs12Length = static_cast<std::uint32_t>(context->exported.size());
  return kBrimmelOk;
}

int BRIMMEL_CacheFreeContext(BrimmelContext context) {
  if (context == nullptr) return kBrimmelBadArgument;
  // The vector's destructor would release the memory without clearing it.
  context->Wipe();
  delete context;
  return kBrimmelOk;
}

}  // extern "C"

}  // namespace quellis::brimmel
