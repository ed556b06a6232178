/*
 * Answers an SMTP server's LOGIN prompts from credentials copied at construction: Start names the
 * mechanism, then Next picks each reply by the prompt's text, not its position, while answered_
 * counts replies across calls.
 */
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>

#include "smtp/smtp.hpp"

namespace quellis::smtp {

namespace {

Secret Hold(std::string_view text) { return Secret(text.begin(), text.end()); }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

loginAuth::loginAuth(std::string_view username, std::string_view password)
    : username_(Hold(username)), password_(Hold(password)) {}

std::expected<std::pair<std::string, std::optional<std::string>>, std::string> loginAuth::Start(
    const ServerInfo&) {
  return std::pair<std::string, std::optional<std::string>>{"LOGIN", std::nullopt};
}

std::expected<std::optional<std::string>, std::string> loginAuth::Next(std::string_view challenge,
                                                                       bool more) {
  // Tested before the limit, so that a server ending the exchange after two answers is not
  // refused.
  if (!more) return std::optional<std::string>{};
  // A server that keeps asking would otherwise be answered for as long as it likes.
  if (answered_ == 2) return std::unexpected(std::string("too many server challenges"));
  std::string_view trimmed = Trim(challenge);
  // Trimming came first so that the colon is last: " Username: " becomes "Username:", then
  // "Username". A space before the colon would stay and match nothing.
  if (trimmed.ends_with(':')) trimmed.remove_suffix(1);
  std::string normal(trimmed);
  std::transform(normal.begin(), normal.end(), normal.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (normal == "username") {
    // Either prompt counts, so "username" asked twice uses up both answers.
    ++answered_;
    return std::string(username_.begin(), username_.end());
  }
  if (normal == "password") {
    ++answered_;
    return std::string(password_.begin(), password_.end());
  }
  // Carries the normalised text: "Login:" is reported as "login".
  return std::unexpected("unexpected server challenge: " + normal);
}

}  // namespace quellis::smtp
