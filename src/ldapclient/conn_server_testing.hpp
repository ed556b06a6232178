/*
 * Lets a test hold both ends of a TLS connection: TestPKI issues a key and certificate pair, and
 * FakeServer loads it and listens with it on one background thread. That thread alone touches the
 * client's socket and SSL object. Test threads reach it by queueing commands under a mutex and
 * then writing to an eventfd, which ends the poll it sleeps in. Requests travel the other way:
 * decrypted bytes are cut into BER messages, shown to the handler, then queued, and a condition
 * variable wakes whoever waits for them.
 */
#pragma once
// A scriptable LDAPS server for the connection tests: 127.0.0.1, a test CA and certificates made in
// memory at run time, one client at a time. Each test decides what the server answers and when, and reads
// back the requests it received.
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ber/ber.hpp"
#include "support/silent_listener.hpp"

namespace quellis::ldapclient::testing {

// A CA and the certificates it issues, all in PEM.
class TestPKI {
 public:
  struct Issued {
    std::string certPem;
    std::string keyPem;
  };

  TestPKI() : caKey_(NewKey(), EVP_PKEY_free), ca_(nullptr, X509_free) {
    ca_.reset(MakeCert(caKey_.get(), "Quellis Test CA", nullptr, nullptr, true, ""));
    caPem_ = CertPem(ca_.get());
  }
  const std::string& caPem() const { return caPem_; }

  // A server certificate with the given subjectAltName, e.g. "DNS:localhost,IP:127.0.0.1", for a P-256 key
  // (or an Ed25519 one).
  Issued Issue(const std::string& cn, const std::string& san, bool ed25519 = false) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        ed25519 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519") : NewKey(), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        MakeCert(key.get(), cn, ca_.get(), caKey_.get(), false, san), X509_free);
    Issued out;
    out.certPem = CertPem(cert.get());
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    out.keyPem = BioText(bio.get());
    return out;
  }

 private:
  static EVP_PKEY* NewKey() { return EVP_EC_gen("P-256"); }

  static std::string BioText(BIO* bio) {
    char* data = nullptr;
    // The data stays owned by the BIO and carries no terminating zero, so exactly n bytes are
    // copied out before the caller frees it.
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(n));
  }

  static std::string CertPem(X509* cert) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), cert);
    return BioText(bio.get());
  }

  static void AddExt(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
    if (!ext) throw std::runtime_error("bad extension " + value);
    // X509_add_ext stores its own copy (-1 appends it at the end), which is why ext is still freed
    // here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }

  // With a null issuer the certificate is its own issuer and is signed with its own key, which is
  // how the CA is made. The caller owns the returned X509.
  static X509* MakeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey, bool ca,
                        const std::string& san) {
    // Shared by every TestPKI in the process, so two certificates never carry the same issuer name
    // and serial number, even across CAs with the same CN.
    static std::atomic<long> serial{1};
    X509* x = X509_new();
    // The field counts from zero: 2 means X.509 v3, the version that allows the extensions added
    // below.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    // Must come before the extensions: the "hash" subject key identifier is computed from this
    // public key.
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()),
                               -1, -1, 0);
    // Copies the name as it is now, so for the self-signed case the CN has to be in place already.
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    AddExt(x, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    AddExt(x, &ctx, NID_subject_key_identifier, "hash");
    if (ca) {
      AddExt(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      AddExt(x, &ctx, NID_key_usage, "critical,digitalSignature");
      AddExt(x, &ctx, NID_ext_key_usage, "serverAuth");
      if (!san.empty()) AddExt(x, &ctx, NID_subject_alt_name, san);
    }
    // The digest must suit the signing key, not the certified one. The signer is the CA's P-256
    // key in every call, so SHA-256 also works for an Ed25519 leaf; signing with an Ed25519 key
    // would need a null digest.
    X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256());
    return x;
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> caKey_;
  std::unique_ptr<X509, decltype(&X509_free)> ca_;
  std::string caPem_;
};

class FakeServer {
 public:
  struct Options {
    TestPKI::Issued cert;
    int minVersion = TLS1_2_VERSION;
    int maxVersion = TLS1_3_VERSION;
    // Key exchange groups and signature schemes the server accepts (OpenSSL list syntax; empty: defaults).
    std::string groups = "";
    std::string sigalgs = "";
  };
  // Called on the server thread for every request received; may call Send.
  using Handler = std::function<void(FakeServer&, const ber::Packet&)>;

  explicit FakeServer(const Options& opt, Handler handler = nullptr) : handler_(std::move(handler)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, opt.minVersion);
    SSL_CTX_set_max_proto_version(ctx_, opt.maxVersion);
    if ((!opt.groups.empty() && SSL_CTX_set1_groups_list(ctx_, opt.groups.c_str()) != 1) ||
        (!opt.sigalgs.empty() && SSL_CTX_set1_sigalgs_list(ctx_, opt.sigalgs.c_str()) != 1)) {
      throw std::runtime_error("bad groups or signature schemes");
    }
    UsePem(opt.cert);
    listen_ = testsupport::ListenOnLoopback(16, port_);
    if (listen_ < 0) throw std::runtime_error("cannot listen");
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Started last, since Run uses the context, the listener and the eventfd without a lock.
    thread_ = std::thread([this] { Run(); });
  }

  ~FakeServer() {
    {
      // The flag is set before the wake, so the thread finds it once its poll returns. The join
      // then precedes the closes because the thread uses these descriptors until it ends.
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    Wake();
    thread_.join();
    ::close(listen_);
    ::close(wake_);
    SSL_CTX_free(ctx_);
  }

  std::string Address(const std::string& host = "127.0.0.1") const {
    return host + ":" + std::to_string(port_);
  }

  // Queues bytes for the current client; they go out in one TLS write.
  void Send(std::string bytes) {
    {
      std::lock_guard lk(mu_);
      commands_.push_back({false, std::move(bytes)});
    }
    Wake();
  }
  // Closes the current client's socket (after what was queued before).
  void DropClient() {
    {
      std::lock_guard lk(mu_);
      commands_.push_back({true, {}});
    }
    Wake();
  }

  // The next request received, in arrival order; none after 30 s (a failing test, not a hang).
  std::optional<ber::Packet> NextRequest() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::seconds(30), [&] { return !received_.empty(); })) return std::nullopt;
    ber::Packet p = std::move(received_.front());
    received_.pop_front();
    return p;
  }
  // Raw bytes of every request received so far.
  std::string RawReceived() {
    std::lock_guard lk(mu_);
    return raw_;
  }
  int Handshakes() {
    std::lock_guard lk(mu_);
    return handshakes_;
  }
  // Waits until `n` handshakes have completed on the server's side (30 s at most).
  bool WaitForHandshakes(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return handshakes_ >= n; });
  }
  // SNI of the last client ("" when none), and its TLS version.
  std::string LastServerName() {
    std::lock_guard lk(mu_);
    return sni_;
  }
  int LastVersion() {
    std::lock_guard lk(mu_);
    return version_;
  }
  // Waits until `n` requests have been received in all (30 s at most).
  bool WaitForRequests(size_t n) {
    std::unique_lock lk(mu_);
    // total_ counts requests already taken by NextRequest too: after three arrivals and two takes,
    // received_ holds one and total_ is still 3.
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return total_ >= n; });
  }

 private:
  struct Command {
    bool drop;
    std::string bytes;
  };

  void UsePem(const TestPKI::Issued& cert) {
    // The BIO reads the string in place, and -1 takes its length up to the terminating zero, so
    // cert must outlive the parsing below.
    std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_mem_buf(cert.certPem.data(), -1), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(cert.keyPem.data(), -1), BIO_free);
    X509* x = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx_, x);
    SSL_CTX_use_PrivateKey(ctx_, k);
    // The context holds its own references by now, so these two can go.
    X509_free(x);
    EVP_PKEY_free(k);
  }

  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }

  bool Stopping() {
    std::lock_guard lk(mu_);
    return stop_;
  }

  void Run() {
    while (!Stopping()) {
      pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_, POLLIN, 0}};
      ::poll(fds, 2, -1);
      // Commands queued while no client is connected lose nothing by this: they stay in commands_,
      // and Serve looks there before it first waits.
      if (fds[1].revents) Drain();
      if (!(fds[0].revents & POLLIN)) continue;
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The handshake runs on a blocking socket. Without a limit, a client that connects and stays
      // silent would hold this thread, and the destructor's join, for good; with it, a read that
      // waits 10 s makes SSL_accept fail.
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        // SSL_get_error also looks at the thread's error queue, so an entry left here could make a
        // later connection's result look like a failure.
        ERR_clear_error();
        SSL_free(ssl);
        ::close(fd);
        continue;
      }
      {
        std::lock_guard lk(mu_);
        ++handshakes_;
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        sni_ = name ? name : "";
        version_ = SSL_version(ssl);
      }
      cv_.notify_all();
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      // The socket is non-blocking from here on, so SSL_read returns when nothing has come and the
      // thread can wait for commands as well.
      Serve(ssl, fd);
      SSL_free(ssl);
      ::close(fd);
    }
  }

  void Drain() {
    uint64_t v;
    [[maybe_unused]] ssize_t n = ::read(wake_, &v, sizeof v);
  }

  // Serves one client until it goes away, a test drops it, or the server stops.
  void Serve(SSL* ssl, int fd) {
    std::string buf;
    char chunk[16384];
    for (;;) {
      // Commands first, so that a drop follows the sends queued before it.
      for (;;) {
        Command c;
        {
          std::lock_guard lk(mu_);
          // Stopping wins over queued commands: whatever is still in commands_ is not sent.
          if (stop_) return;
          if (commands_.empty()) break;
          c = std::move(commands_.front());
          commands_.pop_front();
        }
        if (c.drop) return;
        if (!WriteAll(ssl, fd, c.bytes)) return;
      }
      // Read before polling, because OpenSSL may already hold decrypted bytes that poll on the
      // socket cannot see. The loop reaches the poll only after SSL_read has nothing more to give.
      int n = SSL_read(ssl, chunk, sizeof chunk);
      if (n > 0) {
        buf.append(chunk, static_cast<size_t>(n));
        {
          std::lock_guard lk(mu_);
          // Recorded before the bytes are cut into messages, so raw_ can end in the middle of a
          // request, and it runs on across clients.
          raw_.append(chunk, static_cast<size_t>(n));
        }
        for (;;) {
          ber::Header h;
          std::string err;
          size_t hl = ber::ParseHeader(buf, h, err);
          // One read may bring part of a request or several. With a 2-byte header announcing 12
          // bytes of content, 14 are needed: at 10 the loop leaves them in buf for the next read,
          // at 20 it takes 14 and tries again with 6.
          if (hl == 0 || buf.size() < hl + h.contentLength) break;
          ber::DecodeResult d = ber::Decode(std::string_view(buf).substr(0, hl + h.contentLength));
          buf.erase(0, hl + h.contentLength);
          if (!d.ok()) return;
          // Called without mu_, which Send takes itself. What the handler queues goes out once the
          // complete requests in buf are handled, and NextRequest sees this request only after the
          // handler has returned.
          if (handler_) handler_(*this, d.packet);
          std::lock_guard lk(mu_);
          received_.push_back(std::move(d.packet));
          ++total_;
          cv_.notify_all();
        }
        continue;
      }
      int e = SSL_get_error(ssl, n);
      ERR_clear_error();
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return;
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      ::poll(fds, 2, -1);
      // Drained before the loop returns to commands_: a command queued after the last look there
      // has left the eventfd readable, so the poll ends at once and the command is found.
      if (fds[1].revents) Drain();
    }
  }

  bool WriteAll(SSL* ssl, int fd, const std::string& bytes) {
    for (;;) {
      // Partial writes are not enabled, so a positive result means all the bytes went out. A retry
      // has to pass the same buffer and length, which holds because bytes does not change.
      int n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
      if (n > 0) return true;
      int e = SSL_get_error(ssl, n);
      ERR_clear_error();
      if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) return false;
      if (Stopping()) return false;
      // wake_ is not polled here, so the 100 ms limit is what lets a stop be noticed while the
      // client is not reading.
      pollfd p{fd, static_cast<short>(e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
      ::poll(&p, 1, 100);
    }
  }

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  int wake_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;

  // Guards every field below except cv_, which waits on it. The fields above are set by the
  // constructor before the thread needs them and are read without a lock.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  // Not cleared between clients: what one client leaves behind is carried out for the next.
  std::deque<Command> commands_;
  std::deque<ber::Packet> received_;
  size_t total_ = 0;
  std::string raw_;
  int handshakes_ = 0;
  std::string sni_;
  int version_ = 0;
};

}  // namespace quellis::ldapclient::testing
