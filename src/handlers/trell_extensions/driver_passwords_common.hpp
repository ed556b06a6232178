#pragma once
// What the password workers share (not part of the module's public header): secrets held in wiped
// buffers for the length of one request. Their bodies are decoded with frame::DecodeBodyAndWipe, so
// the secrets live on only in the `Secret` fields.
#include <openssl/crypto.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/frame/body.hpp"
#include "http/request.hpp"
#include "json/decode.hpp"
#include "wipe/wiping_allocator.hpp"

namespace quellis::trell_extensions::passwords {

using Secret = std::vector<char, wipe::WipingAllocator<char>>;

// A body field whose string value goes into a wiped buffer.
frame::Field SecretField(std::string_view key, Secret* out);

// A secret as the engine request records take it; wiped when it goes.
class SecretText {
 public:
  explicit SecretText(const Secret& secret) : text_(secret.begin(), secret.end()) {}
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { Wipe(text_); }
  const std::string& Text() const { return text_; }

  // Wipes the text in place (a request record's copy, once sent).
  static void Wipe(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }

 private:
  std::string text_;
};

}  // namespace quellis::trell_extensions::passwords
