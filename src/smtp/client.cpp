// The SMTP exchange on Asio: one io_context per test, every step started asynchronously and run until
// its bound: `timeout` after the step began, and never past the end of the whole test. A step that
// does not finish in time closes the socket, which ends it.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "blocking/blocking.hpp"
#include "namelookup/lookup.hpp"
#include "smtp/smtp.hpp"
#include "wipe/wipe_string.hpp"

namespace quellis::smtp {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// A reply line longer than this, or a reply of more lines, is refused: a server cannot make the
// client hold more than a few hundred kilobytes.
constexpr size_t kMaxLine = 4096;
// A reply whose hundredth line still has "-" after its code is refused.
constexpr size_t kMaxLines = 100;

struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // the text of each line, without code and separator
  // Joins the lines with line breaks. When the text is a base64 challenge, Unbase64 drops those
  // breaks again.
  std::string Text() const {
    std::string t;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) t += "\n";
      t += lines[i];
    }
    return t;
  }
  // "535 5.7.8 text", the form in which a refusal is reported.
  std::string Error() const {
    char code3[8];
    std::snprintf(code3, sizeof code3, "%03d", code);
    return std::string(code3) + " " + Text();
  }
};

// Every started group of 3 bytes becomes 4 characters, and one more byte holds the NUL that
// EVP_EncodeBlock appends: 5 bytes need 4 * 2 + 1 = 9, cut to 8 afterwards. The full size is
// allocated at once, so encoding credentials leaves no outgrown block behind.
std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// Returns nothing for text that is not base64. Whitespace is dropped first, and the length check
// then applies to what remains.
std::optional<std::string> Unbase64(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out(clean.size() / 4 * 3 + 1, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes.
  if (!clean.empty() && clean.back() == '=') --len;
  // A second "=" takes off one more byte: "YQ==" decodes to 3 bytes, less 2, which leaves the
  // single byte "a".
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

using wipe::WipeString;

using Clock = std::chrono::steady_clock;

// Runs one login test over one connection: connect, greeting, EHLO, TLS where it applies, then
// AUTH. Each operation is started asynchronously and then waited for in RunBounded, which returns
// only after the handler has run or the closed socket's pending work has drained. That is why
// handlers may capture a step's local variables by reference. Every wait ends at stepEnd_, so
// BeginStep has to come before the first operation of a step.
class Session {
 public:
  explicit Session(const TestOptions& o)
      : options_(o), socket_(ioc_), end_(Clock::now() + kTestTimeouts * o.timeout), stepEnd_(end_) {}

  // Failures carry the stage they belong to; a bad greeting or a refused EHLO still counts as
  // Connect. Returns that skip Close leave the socket to the destructor.
  std::expected<void, Failure> Run(Auth& auth) {
    if (auto r = Connect(); !r) return Fail(Stage::Connect, r.error());
    // The greeting answers no command, so its step is started here; ReadReply does not start one
    // itself.
    BeginStep();
    auto greeting = ReadReply();
    if (!greeting) return Fail(Stage::Connect, greeting.error());
    if (greeting->code != 220) return Fail(Stage::Connect, greeting->Error());
    if (auto r = Hello(); !r) return Fail(Stage::Connect, r.error());

    const bool loopback = IsLoopback();
    // An empty startTLSPort matches no port, not even an empty one.
    const bool asked =
        options_.useTLS || (!options_.startTLSPort.empty() && options_.port == options_.startTLSPort);
    // When TLS was asked for, STARTTLS is sent even if the server did not list it, so a refusal
    // fails the test instead of letting it go on in plain text. Otherwise TLS is used when
    // offered, except on loopback, where plain text is accepted.
    if (asked || (!loopback && extensions_.contains("STARTTLS"))) {
      if (auto r = StartTLS(); !r) {
        Close();
        return Fail(Stage::StartTLS, r.error());
      }
    }
    // This has to precede Authenticate, which obtains and sends the credentials. A remote server
    // that offers no STARTTLS ends here. A failed handshake has already returned, so a non-null
    // tls_ means an encrypted channel.
    if (!AuthAllowed(tls_ != nullptr, remote_)) {
      Close();
      return Fail(Stage::Auth, "the connection is not encrypted");
    }
    auto authed = Authenticate(auth);
    Close();
    if (!authed) return Fail(Stage::Auth, authed.error());
    return {};
  }

 private:
  static std::expected<void, Failure> Fail(Stage stage, std::string text) {
    return std::unexpected(Failure{stage, std::move(text)});
  }

  // A step (the connection, one command and its whole reply, the TLS handshake) starts: it may last
  // `timeout`, and no longer than the test.
  void BeginStep() { stepEnd_ = std::min(Clock::now() + options_.timeout, end_); }

  // Runs the io_context until `done` or the end of the step; past it the socket is closed, which ends
  // every pending operation, and false is returned.
  bool RunBounded(const bool& done) {
    blocking::WillBlock();
    // An io_context that ran out of work stays stopped, and without the restart the next run would
    // return at once.
    ioc_.restart();
    ioc_.run_until(stepEnd_);
    if (done) return true;
    error_code ignored;
    // Closing makes the pending operation complete with an error, and the run below lets its
    // handler finish while the variables it refers to still exist. The TLS stream sits on this
    // same socket, so this ends its operations too.
    socket_.close(ignored);
    ioc_.restart();
    ioc_.run();
    return false;
  }

  std::expected<void, std::string> Connect() {
    // Leads every error of this step, as in "dial tcp mx:25: i/o timeout".
    const std::string what = "dial tcp " + options_.host + ":" + options_.port + ": ";
    BeginStep();
    // The lookup is part of the step: a resolver that does not answer is left behind at its end.
    auto found =
        namelookup::Lookup(options_.host, options_.port, stepEnd_, namelookup::SystemResolve, options_.owner);
    if (!found) return std::unexpected(what + found.error());
    std::vector<tcp::endpoint> endpoints;
    // Each result is a raw socket address. One larger than an endpoint can hold is skipped, since
    // the copy would overrun it, and resize then sets the real length. If none remain,
    // async_connect reports an error.
    for (const auto& bytes : *found) {
      tcp::endpoint e;
      if (bytes.size() > e.capacity()) continue;
      std::memcpy(e.data(), bytes.data(), bytes.size());
      e.resize(bytes.size());
      endpoints.push_back(e);
    }
    bool done = false;
    error_code ec;
    // The endpoints are tried in turn until one connects, and all attempts share the time the
    // lookup left over.
    asio::async_connect(socket_, endpoints, [&](const error_code& e, const tcp::endpoint&) {
      ec = e;
      done = true;
    });
    if (!RunBounded(done)) return std::unexpected(what + "i/o timeout");
    if (ec) return std::unexpected(what + ec.message());
    error_code ignored;
    remote_ = socket_.remote_endpoint(ignored).address().to_string();
    return {};
  }

  // Without encryption AuthAllowed accepts loopback addresses alone, so both decisions follow one
  // definition, including its handling of mapped IPv4.
  bool IsLoopback() const { return AuthAllowed(false, remote_); }

  // Passes op a completion handler to start one read or write with, and waits for it. It does not
  // begin a step, so all the lines of a reply share the limit set by the caller.
  template <class Op>
  std::expected<size_t, std::string> Io(Op op) {
    bool done = false;
    error_code ec;
    size_t n = 0;
    op([&](const error_code& e, size_t bytes) {
      ec = e;
      n = bytes;
      done = true;
    });
    if (!RunBounded(done)) return std::unexpected(std::string("i/o timeout"));
    if (ec) return std::unexpected(ec == asio::error::eof ? std::string("EOF") : ec.message());
    return n;
  }

  // Completes when the whole line has been written. The buffer only refers to the caller's string,
  // which stays alive because Io waits.
  std::expected<void, std::string> Write(const std::string& line) {
    auto r = Io([&](auto handler) {
      if (tls_) {
        asio::async_write(*tls_, asio::buffer(line), handler);
      } else {
        asio::async_write(socket_, asio::buffer(line), handler);
      }
    });
    if (!r) return std::unexpected(r.error());
    return {};
  }

  // A read may bring in more than one line. The count covers the bytes through the first line
  // break, and the rest stays in buffer_ for the next call: of "250-a\r\n250 b\r\n" the first 7
  // bytes are taken.
  std::expected<std::string, std::string> ReadLine() {
    auto r = Io([&](auto handler) {
      if (tls_) {
        asio::async_read_until(*tls_, buffer_, "\n", handler);
      } else {
        asio::async_read_until(socket_, buffer_, "\n", handler);
      }
    });
    if (!r) {
      // The buffer holds at most kMaxLine bytes, so a full one without a line break means the line
      // exceeds the limit.
      if (buffer_.size() >= buffer_.max_size()) return std::unexpected(std::string("reply line too long"));
      return std::unexpected(r.error());
    }
    std::string line(asio::buffers_begin(buffer_.data()), asio::buffers_begin(buffer_.data()) + *r);
    buffer_.consume(*r);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }

  // Collects lines until one has a space, or nothing, after its code: "250-SIZE" continues the
  // reply and "250 OK" ends it.
  std::expected<Reply, std::string> ReadReply() {
    Reply reply;
    for (size_t i = 0; i < kMaxLines; ++i) {
      auto line = ReadLine();
      if (!line) return std::unexpected(line.error());
      // Requires three digits followed by nothing, a space or "-". The std::stoi below relies on
      // this and cannot throw.
      if (line->size() < 3 || !std::isdigit(static_cast<unsigned char>((*line)[0])) ||
          !std::isdigit(static_cast<unsigned char>((*line)[1])) ||
          !std::isdigit(static_cast<unsigned char>((*line)[2])) ||
          (line->size() > 3 && (*line)[3] != ' ' && (*line)[3] != '-')) {
        return std::unexpected("short response: " + *line);
      }
      const int code = std::stoi(line->substr(0, 3));
      if (i > 0 && code != reply.code) return std::unexpected("mismatched response code: " + *line);
      reply.code = code;
      // "250" and "250 " both give an empty text.
      reply.lines.push_back(line->size() > 4 ? line->substr(4) : "");
      if (line->size() == 3 || (*line)[3] == ' ') return reply;
    }
    return std::unexpected(std::string("reply has too many lines"));
  }

  // One step: the command and the whole of its reply. The line sent is built in one block of its
  // final size and wiped once written: AUTH lines and LOGIN answers carry credentials.
  std::expected<Reply, std::string> Command(const std::string& text) {
    // One limit covers both the write and the full reply.
    BeginStep();
    std::string line;
    line.reserve(text.size() + 2);
    line.append(text).append("\r\n");
    auto written = Write(line);
    WipeString(line);
    if (!written) return std::unexpected(written.error());
    return ReadReply();
  }

  // Fills extensions_ from the EHLO reply. If EHLO is refused, HELO is tried and the map stays
  // empty, so the server counts as offering neither STARTTLS nor AUTH.
  std::expected<void, std::string> Hello() {
    auto ehlo = Command("EHLO " + options_.localName);
    if (!ehlo) return std::unexpected(ehlo.error());
    // StartTLS calls this again, and nothing learned in plain text may carry over into the
    // encrypted session.
    extensions_.clear();
    if (ehlo->code == 250) {
      // The first line is the server's greeting, not an extension. "auth PLAIN LOGIN" is stored as
      // key "AUTH" with value "PLAIN LOGIN"; a line without a space gets an empty value.
      for (size_t i = 1; i < ehlo->lines.size(); ++i) {
        const std::string& l = ehlo->lines[i];
        const size_t sp = l.find(' ');
        std::string key = l.substr(0, sp);
        for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        extensions_[key] = sp == std::string::npos ? "" : l.substr(sp + 1);
      }
      return {};
    }
    auto helo = Command("HELO " + options_.localName);
    if (!helo) return std::unexpected(helo.error());
    if (helo->code != 250) return std::unexpected(helo->Error());
    return {};
  }

  std::expected<void, std::string> StartTLS() {
    auto reply = Command("STARTTLS");
    if (!reply) return std::unexpected(reply.error());
    if (reply->code != 220) return std::unexpected(reply->Error());
    // Whatever came after the 220 was sent in plain text, by the server or by someone on the way; read
    // later, it would pass for the first replies inside TLS.
    if (buffer_.size() != 0) return std::unexpected(std::string("unexpected data after the STARTTLS reply"));
    // The context negotiates the TLS version, and the options rule out everything below 1.2.
    context_.emplace(asio::ssl::context::tls_client);
    context_->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                          asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    error_code ec;
    // A configured file replaces the system's certificates rather than adding to them.
    if (options_.caFile.empty()) {
      context_->set_default_verify_paths(ec);
    } else {
      context_->load_verify_file(options_.caFile, ec);
    }
    if (ec) return std::unexpected("tls: " + ec.message());
    context_->set_verify_mode(asio::ssl::verify_peer);
    // The stream takes the verify mode and options from the context when it is created, so they
    // are set before this. From here on Write and ReadLine go through TLS.
    tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(socket_, *context_);
    SSL* ssl = tls_->native_handle();
    error_code addressError;
    (void)asio::ip::make_address(options_.host, addressError);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // Verifying the peer checks only the certificate chain; these calls tie the certificate to the
    // configured host. An IP address is matched against the addresses in the certificate and sent
    // without SNI. A name is sent as SNI and matched as a host name, where "*.x" may match but
    // "a*.x" may not.
    if (!addressError) {
      X509_VERIFY_PARAM_set1_ip_asc(param, options_.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, options_.host.c_str());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, options_.host.c_str(), 0);
    }
    bool done = false;
    BeginStep();
    tls_->async_handshake(asio::ssl::stream_base::client, [&](const error_code& e) {
      ec = e;
      done = true;
    });
    if (!RunBounded(done)) return std::unexpected(std::string("tls: handshake i/o timeout"));
    if (ec) {
      // The verify result names the actual cause, such as an expired certificate, where the
      // handshake error is only general.
      const long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        return std::unexpected(std::string("tls: failed to verify certificate: ") +
                               X509_verify_cert_error_string(verify));
      }
      return std::unexpected("tls: " + ec.message());
    }
    // The server's extensions may differ once the channel is private.
    return Hello();
  }

  // Start supplies the mechanism and perhaps a first response; Next then answers each challenge.
  // Encoded and raw credentials are wiped as soon as the following form has been built or sent.
  std::expected<void, std::string> Authenticate(Auth& auth) {
    ServerInfo info{options_.host, tls_ != nullptr, {}};
    if (auto it = extensions_.find("AUTH"); it != extensions_.end()) {
      size_t start = 0;
      const std::string& v = it->second;
      // Splits the mechanism list at spaces and skips empty pieces, so "PLAIN  LOGIN" gives two
      // names.
      while (start < v.size()) {
        size_t sp = v.find(' ', start);
        if (sp == std::string::npos) sp = v.size();
        if (sp > start) info.auth.push_back(v.substr(start, sp - start));
        start = sp + 1;
      }
    }
    auto started = auth.Start(info);
    if (!started) return std::unexpected(started.error());
    // Built in place: a temporary holding the encoded credentials would be freed unwiped.
    std::string encoded = started->second ? Base64(*started->second) : std::string();
    if (started->second) WipeString(*started->second);
    std::string line;
    // Room for "AUTH ", the mechanism, a space and the response: PLAIN with 12 characters needs 5
    // + 5 + 1 + 12 = 23. Growing the string later would free a block with credentials unwiped.
    line.reserve(5 + started->first.size() + 1 + encoded.size());
    line.append("AUTH ").append(started->first);
    if (started->second) line.append(" ").append(encoded);
    WipeString(encoded);
    auto reply = Command(line);
    WipeString(line);
    while (true) {
      if (!reply) return std::unexpected(reply.error());
      std::string challenge;
      if (reply->code == 334) {
        // Only a 334 carries base64; the text of a 235 is passed on as it stands.
        auto decoded = Unbase64(reply->Text());
        if (!decoded) return std::unexpected(std::string("illegal base64 data in server challenge"));
        challenge = std::move(*decoded);
      } else if (reply->code == 235) {
        challenge = reply->Text();
      } else {
        return std::unexpected(reply->Error());
      }
      // The flag is true while the server waits for an answer and false once it has accepted the
      // login.
      auto answer = auth.Next(challenge, reply->code == 334);
      if (!answer) {
        // Cancels the exchange (RFC 4954); the server's reply to it is not awaited.
        BeginStep();
        (void)Write("*\r\n");
        return std::unexpected(answer.error());
      }
      if (!*answer) return {};
      std::string encoded = Base64(**answer);
      WipeString(**answer);
      // Command wipes the line it builds but not its argument, so this copy is wiped separately.
      reply = Command(encoded);
      WipeString(encoded);
    }
  }

  // Errors are ignored because the outcome is already decided and the server may have hung up
  // first.
  void Close() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  // Declaration order matters here: socket_ needs ioc_, and tls_ refers to both socket_ and
  // context_. Members are destroyed in reverse, so the stream goes before what it uses.
  TestOptions options_;
  asio::io_context ioc_;
  tcp::socket socket_;
  std::optional<asio::ssl::context> context_;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls_;
  asio::streambuf buffer_{kMaxLine};
  std::string remote_;
  std::map<std::string, std::string> extensions_;
  // Declared before stepEnd_, which is initialised from it.
  const Clock::time_point end_;  // of the whole test
  Clock::time_point stepEnd_;
};

}  // namespace

// Splits at the last colon. An IPv6 host needs brackets: "[::1]:25" gives "::1" and "25", while
// "::1:25" is refused for too many colons. Host and port may each be empty, so ":25" is accepted,
// and the port is not checked to be a number.
std::expected<std::pair<std::string, std::string>, std::string> SplitHostPort(std::string_view hostport) {
  const std::string whole(hostport);
  auto fail = [&](std::string_view why) {
    return std::unexpected("address " + whole + ": " + std::string(why));
  };
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!hostport.empty() && hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    // The closing bracket must stand directly before the last colon. "[::1]:25:26" has too many
    // colons, and "[::1]x:25" counts as missing its port.
    if (end + 1 != colon)
      return fail(hostport[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = hostport.substr(1, end - 1);
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  }
  const std::string_view port = hostport.substr(colon + 1);
  if (port.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair<std::string, std::string>{std::string(host), std::string(port)};
}

// Decides whether credentials may be sent. The address must be numeric; text that does not parse,
// such as a host name or an empty string, is refused unless the channel is encrypted.
bool AuthAllowed(bool encrypted, std::string_view remoteAddress) {
  if (encrypted) return true;
  error_code ec;
  const auto address = asio::ip::make_address(std::string(remoteAddress), ec);
  if (ec) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

// Blocks the calling thread until the test ends. Each call builds its own Session, so no
// connection or extension list is shared between tests.
std::expected<void, Failure> TestLogin(const TestOptions& options, Auth& auth) {
  Session session(options);
  return session.Run(auth);
}

}  // namespace quellis::smtp
