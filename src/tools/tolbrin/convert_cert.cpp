/*
 * Has the toolkit export the PEM file to PKCS#12 in memory, then passes those bytes and the same
 * one-time password to storecert, whose result is returned. The toolkit's context owns the
 * exported bytes, so it must outlive the store that reads them.
 */
#include "tools/tolbrin/convert_cert.hpp"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <vector>

#include "platform/brimmel/brimmel.hpp"
#include "tools/tolbrin/store_cert.hpp"

namespace quellis::tolbrin {

std::optional<secretstore::SecureText> convertcert::genRandomPassword() {
  std::array<unsigned char, 5> raw{};
  if (RAND_bytes(raw.data(), raw.size()) != 1) return std::nullopt;
  BIO* base64 = BIO_new(BIO_f_base64());
  BIO* memory = BIO_new(BIO_s_secmem());
  std::optional<secretstore::SecureText> password;
  if (base64 != nullptr && memory != nullptr) {
    // Data written to the encoder comes out in the memory stream. The flush is needed to emit the
    // last incomplete group: 5 bytes make one group of 3 and a padded one of 2, so 8 characters
    // and a line feed.
    BIO* chain = BIO_push(base64, memory);
    BUF_MEM* bytes = nullptr;
    if (BIO_write(chain, raw.data(), raw.size()) == static_cast<int>(raw.size()) && BIO_flush(chain) == 1 &&
        BIO_get_mem_ptr(memory, &bytes) == 1 && bytes != nullptr) {
      // Copied before the chain is freed, because the buffer belongs to the memory stream.
      password.emplace(bytes->data, bytes->data + bytes->length);
    }
    BIO_free_all(chain);
  } else {
    // No chain was formed, so each is freed alone; BIO_free accepts the null one.
    BIO_free(base64);
    BIO_free(memory);
  }
  OPENSSL_cleanse(raw.data(), raw.size());
  return password;
}

int convertcert::parseAndStore() {
  namespace br = quellis::brimmel;
  if (_pInFile.empty() || _pOutFile.empty()) return -1;
  br::BrimmelContext context = nullptr;
  if (int rc = br::BRIMMEL_CacheCreateContext(&context); rc != 0) {
    std::fprintf(stderr, "Could not create Cache Context, error: %d\n", rc);
    return -1;
  }
  std::optional<secretstore::SecureText> password = genRandomPassword();
  if (!password) {
    std::fputs("Error generating random password - malloc failed.\n", stderr);
    br::BRIMMEL_CacheFreeContext(context);
    return -1;
  }
  // The toolkit takes 16-bit characters; each byte is widened with its sign, as a char is.
  std::vector<std::uint16_t> wide;
  for (char c : *password)
    wide.push_back(static_cast<std::uint16_t>(static_cast<std::int16_t>(static_cast<signed char>(c))));
  wide.push_back(0);

  std::uint8_t* pkcs12 = nullptr;
  std::uint32_t length = 0;
  if (int rc =
          br::BRIMMEL_CacheExportToPKCS12(context, br::kBrimmelSourcePemFile, 0, _pInFile.c_str(),
                                          wide.data(), &pkcs12, &length, nullptr, nullptr, nullptr, nullptr);
      rc != 0) {
    std::fprintf(stderr, "BRIMMEL_CacheExportToPKCS12 failed, error: %d\n", rc);
    // A failed export goes on with no bytes: the store then fails to read PKCS#12 and returns -1,
    // and the cleanup below serves both paths.
    pkcs12 = nullptr;
    length = 0;
  }
  int result;
  {
    // The inner scope destroys the store, and with it the stream, before the context is freed.
    storecert store;
    static const std::uint8_t kNothing = 0;
    // The stream reads the bytes in place without copying them, and the store takes ownership of
    // it. BIO_new_mem_buf rejects a null pointer, hence the dummy byte with length 0.
    store.setInBio(BIO_new_mem_buf(pkcs12 != nullptr ? pkcs12 : &kNothing, static_cast<int>(length)));
    store.setOutFile(_pOutFile);
    store.setParseMode(true);
    store.setUserPassword(*password);
    result = store.parseAndStore();
  }
  OPENSSL_cleanse(wide.data(), wide.size() * sizeof(std::uint16_t));
  br::BRIMMEL_CacheFreeContext(context);  // also releases the PKCS#12 bytes
  return result;
}

}  // namespace quellis::tolbrin
