// Self-test of the C++ peer helpers: each peer is started, spoken to over TLS with OpenSSL (or with
// ldapsearch), and stopped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "peers/fakedir_peer.hpp"
#include "peers/slapd_peer.hpp"

namespace quellis::testpeers {
namespace {

using namespace std::chrono_literals;

// ---- just enough BER to speak to the peers ----------------------------------------------------

std::string Tlv(uint8_t ident, std::string_view content) {
  // Lengths below 128 take one byte. Longer ones are written big-endian behind a byte that holds
  // 0x80 plus their count: 300 gives 82 01 2c.
  std::string out(1, static_cast<char>(ident));
  if (content.size() < 0x80) {
    out.push_back(static_cast<char>(content.size()));
  } else {
    std::string len;
    for (size_t n = content.size(); n > 0; n >>= 8) len.insert(len.begin(), static_cast<char>(n & 0xff));
    out.push_back(static_cast<char>(0x80 | len.size()));
    out += len;
  }
  return out + std::string(content);
}

// Writes the shortest two's complement form, lowest byte first and each further one in front. The
// loop ends only when the rest is pure sign and the top bit agrees with it: 128 becomes 00 80,
// because 80 alone would read as -128, while -1 is just ff.
std::string Int(int64_t value, uint8_t tag = 0x02) {
  std::string body;
  while (true) {
    body.insert(body.begin(), static_cast<char>(value & 0xff));
    const bool signBit = (body[0] & 0x80) != 0;
    value >>= 8;
    if ((value == 0 && !signBit) || (value == -1 && signBit)) break;
  }
  return Tlv(tag, body);
}

std::string Octets(std::string_view s) { return Tlv(0x04, s); }
std::string Message(int64_t id, std::string_view op) { return Tlv(0x30, Int(id) + std::string(op)); }
// A simple bind: protocol version 3, the name, and the password under context tag 0.
std::string BindRequest(std::string_view dn, std::string_view password) {
  return Tlv(0x60, Int(3) + Octets(dn) + Tlv(0x80, password));
}
// After base and scope come alias handling (never), size and time limits (0, no limit) and
// typesOnly set to false. The filter is a presence test on objectClass, which matches any entry.
// The boolean needs an explicit length because its last byte is NUL.
std::string SearchRequest(std::string_view base, int scope, std::string_view attribute) {
  return Tlv(0x63, Octets(base) + Int(scope, 0x0a) + Int(0, 0x0a) + Int(0) + Int(0) +
                       std::string("\x01\x01\x00", 3) + Tlv(0x87, "objectClass") +
                       Tlv(0x30, Octets(attribute)));
}
// 0x77 is application tag 23, constructed; the request carries an OID and no value.
std::string ExtendedRequest(std::string_view oid) { return Tlv(0x77, Tlv(0x80, oid)); }

struct Element {
  uint8_t ident = 0;
  std::string content;
};

// Splits the concatenated elements of data; nullopt when they do not fit.
std::optional<std::vector<Element>> Elements(std::string_view data) {
  std::vector<Element> out;
  size_t pos = 0;
  while (pos < data.size()) {
    if (pos + 2 > data.size()) return std::nullopt;
    uint8_t ident = static_cast<uint8_t>(data[pos]);
    size_t len = static_cast<uint8_t>(data[pos + 1]);
    pos += 2;
    // In the long form the low seven bits count the length bytes that follow: 84 00 00 00 03 means
    // 3. Padded lengths like this one are accepted; more than four length bytes are refused.
    if (len & 0x80) {
      size_t n = len & 0x7f;
      if (n > 4 || pos + n > data.size()) return std::nullopt;
      len = 0;
      for (size_t i = 0; i < n; ++i) len = len << 8 | static_cast<uint8_t>(data[pos + i]);
      pos += n;
    }
    // A length that runs past the data rejects the whole input, including elements already split
    // off.
    if (pos + len > data.size()) return std::nullopt;
    out.push_back({ident, std::string(data.substr(pos, len))});
    pos += len;
  }
  return out;
}

// Starting from -1 when the top bit is set extends the sign: ff 7f gives -129, and 00 80 gives
// 128. Empty content gives 0.
int64_t IntValue(std::string_view content) {
  int64_t v = content.empty() || !(content[0] & 0x80) ? 0 : -1;
  for (unsigned char c : content) v = v << 8 | c;
  return v;
}

// One received LDAP message: its ID, its operation's tag number and the operation's elements.
struct LdapMessage {
  int64_t id = -1;
  int opTag = -1;
  std::vector<Element> parts;
};

// Malformed input leaves id and opTag at -1, so a test's tag check fails without a separate error
// path. Anything after the operation, such as controls, is ignored. If the operation's content is
// not a list of elements, id and opTag are still set and parts stays empty.
LdapMessage Parse(std::string_view raw) {
  LdapMessage m;
  auto outer = Elements(raw);
  if (!outer || outer->size() != 1) return m;
  auto inner = Elements((*outer)[0].content);
  if (!inner || inner->size() < 2) return m;
  m.id = IntValue((*inner)[0].content);
  // Drops the class and constructed bits: a bind response 0x61 gives 1, an extended response 0x78
  // gives 24.
  m.opTag = (*inner)[1].ident & 0x1f;
  if (auto parts = Elements((*inner)[1].content)) m.parts = *parts;
  return m;
}

// ---- a blocking TLS 1.2 client over OpenSSL -------------------------------------------------------

class TlsClient {
 public:
  // Connects to 127.0.0.1:port trusting only caFile; checkName is an IP address or a host name.
  static std::expected<std::unique_ptr<TlsClient>, std::string> Connect(int port, const std::string& caFile,
                                                                        const std::string& checkName) {
    // Owned from the start, so each early return below frees whatever has been set up so far
    // through the destructor.
    std::unique_ptr<TlsClient> c(new TlsClient());
    c->ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(c->ctx_, caFile.c_str(), nullptr) != 1)
      return std::unexpected("CA file");
    c->fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};  // a broken peer fails the test instead of hanging it
    setsockopt(c->fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(c->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return std::unexpected("connect");
    c->ssl_ = SSL_new(c->ctx_);
    X509_VERIFY_PARAM* param = SSL_get0_param(c->ssl_);
    // Text that is not an IP address is refused here and then checked as a host name. This must be
    // set before the handshake, which is where the certificate is compared with it.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, checkName.c_str()) != 1) {
      X509_VERIFY_PARAM_set1_host(param, checkName.c_str(), 0);
    }
    SSL_set_fd(c->ssl_, c->fd_);
    if (SSL_connect(c->ssl_) != 1) {
      // Read before the connection is freed. It explains certificate failures; when the handshake
      // broke for another reason, the text can be "ok".
      long verify = SSL_get_verify_result(c->ssl_);
      ERR_clear_error();
      return std::unexpected(std::string("handshake: ") + X509_verify_cert_error_string(verify));
    }
    return c;
  }

  // Also runs on half-built clients, hence the checks. SSL_set_fd does not hand over the socket,
  // so it is closed here, after the SSL object that uses it.
  ~TlsClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }

  std::string Version() const { return SSL_get_version(ssl_); }

  bool Write(std::string_view bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }

  // One whole message, or nullopt at the end of the stream.
  std::optional<std::string> Read() {
    // Works out the message size from the first bytes and reads more until it is all there. With
    // 30 84 00 00 00 03 the header is 6 bytes and the message 9. A length computed from a partial
    // header is harmless, because the size check requires the full header first. Bytes of a
    // following message stay in buffer_ for the next call.
    while (true) {
      if (buffer_.size() >= 2) {
        size_t header = 2, len = static_cast<uint8_t>(buffer_[1]);
        if (len & 0x80) {
          header += len & 0x7f;
          len = 0;
          for (size_t i = 2; i < header && i < buffer_.size(); ++i)
            len = len << 8 | static_cast<uint8_t>(buffer_[i]);
        }
        if (buffer_.size() >= header && buffer_.size() >= header + len) {
          std::string msg = buffer_.substr(0, header + len);
          buffer_.erase(0, header + len);
          return msg;
        }
      }
      char buf[16384];
      int n = SSL_read(ssl_, buf, sizeof buf);
      // The 10-second receive timeout ends up here too, so nullopt can also mean that the peer
      // stayed silent.
      if (n <= 0) {
        ERR_clear_error();
        return std::nullopt;
      }
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  LdapMessage ReadMessage() {
    auto raw = Read();
    return raw ? Parse(*raw) : LdapMessage{};
  }

 private:
  TlsClient() = default;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  std::string buffer_;
};

// ---- slapd --------------------------------------------------------------------------------------

TEST(SlapdPeerTest, AnswersOverTls12WithTheTestCaAndTheTreeName) {
  auto slapd = SlapdPeer::Start();
  ASSERT_TRUE(slapd) << slapd.error();
  const SlapdInfo& info = (*slapd)->Info();
  EXPECT_EQ(info.host, "127.0.0.1");
  EXPECT_EQ(info.address, "127.0.0.1:" + std::to_string(info.port));
  EXPECT_GE(info.users.size(), 5u);

  auto client = TlsClient::Connect(info.port, info.caFile, "127.0.0.1");
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ((*client)->Version(), "TLSv1.2");  // although the client would take 1.3
  // Both requests go out in one write, so the server has to split them itself; the replies are
  // then expected in request order.
  ASSERT_TRUE((*client)->Write(Message(1, BindRequest(info.serviceDn, info.servicePassword)) +
                               Message(2, SearchRequest("", 0, "directoryTreeName"))));
  LdapMessage bind = (*client)->ReadMessage();
  ASSERT_EQ(bind.opTag, 1);
  EXPECT_EQ(IntValue(bind.parts.at(0).content), 0);
  LdapMessage entry = (*client)->ReadMessage();
  ASSERT_EQ(entry.opTag, 4);
  EXPECT_NE(entry.parts.at(1).content.find(info.treeName), std::string::npos);
  LdapMessage done = (*client)->ReadMessage();
  EXPECT_EQ(done.id, 2);
  EXPECT_EQ(done.opTag, 5);
}

TEST(SlapdPeerTest, ProxiedSearchReturnsTheUsersViewOnlyForTheServiceAccount) {
  auto slapd = SlapdPeer::Start();
  ASSERT_TRUE(slapd) << slapd.error();
  const SlapdInfo& info = (*slapd)->Info();
  const SlapdUser& user = info.users.at(0);
  // "1.1" asks for no attributes, so the output holds only DN lines and can be compared as a
  // whole.
  const std::vector<std::string> probe = {"-b", info.baseDn, "(|(employeeNumber=*)(cn=secret-*))", "1.1"};
  auto asUser = probe;
  // The option goes in front because ldapsearch takes what follows the filter as attribute names.
  // The "!" marks the control critical, so a server must refuse the search rather than ignore the
  // control.
  asUser.insert(asUser.begin(), {"-e", "!authzid=dn:" + user.dn});

  auto own = (*slapd)->LdapSearch(info.serviceDn, info.servicePassword, probe);
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(own->exitCode, 0) << own->err;
  EXPECT_NE(own->out.find(info.restrictedDn), std::string::npos);

  auto proxied = (*slapd)->LdapSearch(info.serviceDn, info.servicePassword, asUser);
  ASSERT_TRUE(proxied) << proxied.error();
  EXPECT_EQ(proxied->exitCode, 0) << proxied->err;
  // An exact match: the user sees their own entry and nothing else, while the service account's
  // own search above also found the restricted one.
  EXPECT_EQ(proxied->out, "dn: " + user.dn + "\n\n");

  auto refused = (*slapd)->LdapSearch(info.noAuthzDn, info.noAuthzPassword, asUser);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->exitCode, 123) << refused->err;  // authorizationDenied
}

TEST(SlapdPeerTest, OtherHostCertificateFailsTheHostCheckAndStopCleansUp) {
  auto slapd = SlapdPeer::Start({.serveOtherHostCert = true});
  ASSERT_TRUE(slapd) << slapd.error();
  // A copy, not a reference, because pid and workDir are still needed after the peer is destroyed
  // below.
  const SlapdInfo info = (*slapd)->Info();
  EXPECT_FALSE(TlsClient::Connect(info.port, info.caFile, "127.0.0.1"));
  {
    // The inner scope closes this connection before the server is stopped.
    auto byOtherName = TlsClient::Connect(info.port, info.caFile, info.otherHost);
    EXPECT_TRUE(byOtherName) << byOtherName.error();  // the chain itself is sound
  }

  slapd->reset();
  // Signal 0 only tests whether the pid exists. A zombie would still count, so this also shows
  // that the process was reaped.
  EXPECT_NE(kill(info.pid, 0), 0);
  EXPECT_FALSE(std::filesystem::exists(info.workDir));
}

// ---- fakedir ------------------------------------------------------------------------------------

class FakeDirPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto peer = FakeDirPeer::Start();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use both
    // pointers unchecked.
    ASSERT_TRUE(peer) << peer.error();
    fake_ = std::move(*peer);
    auto c = TlsClient::Connect(fake_->Port(), fake_->CaFile(), "127.0.0.1");
    ASSERT_TRUE(c) << c.error();
    client_ = std::move(*c);
  }

  // Members are destroyed in reverse order, so the client disconnects before the peer goes away.
  std::unique_ptr<FakeDirPeer> fake_;
  std::unique_ptr<TlsClient> client_;
};

TEST_F(FakeDirPeerTest, RecordsRawRequestsAndSendsScriptedReplies) {
  // Nine bytes with embedded NULs, hence the explicit length. The inner length is deliberately
  // padded (84 00 00 00 03 for 3): a peer that decoded and re-encoded the value would shorten it
  // and fail the comparison below.
  const std::string value("\x30\x84\x00\x00\x00\x03\x04\x01\x41", 9);
  ASSERT_TRUE(fake_->Script(
      Rule()
          .Op("extended")
          .Oid("1.2.3")
          .Then(Reply::Extended(53).MatchedDn("o=org").Message("busy").Name("1.2.3.4").Value(value))));
  const std::string bind = Message(1, BindRequest("cn=a,o=org", "pw"));
  const std::string extended = Message(2, ExtendedRequest("1.2.3"));
  ASSERT_TRUE(client_->Write(bind + extended));

  LdapMessage bound = client_->ReadMessage();
  EXPECT_EQ(bound.id, 1);
  EXPECT_EQ(bound.opTag, 1);
  EXPECT_EQ(IntValue(bound.parts.at(0).content), 0);  // binds succeed unless scripted
  LdapMessage reply = client_->ReadMessage();
  EXPECT_EQ(reply.id, 2);
  ASSERT_EQ(reply.opTag, 24);
  // Result code, matched DN, message, then the optional name (0x8a) and value (0x8b).
  ASSERT_EQ(reply.parts.size(), 5u);
  EXPECT_EQ(IntValue(reply.parts[0].content), 53);
  EXPECT_EQ(reply.parts[1].content, "o=org");
  EXPECT_EQ(reply.parts[2].content, "busy");
  EXPECT_EQ(reply.parts[3].ident, 0x8a);
  EXPECT_EQ(reply.parts[3].content, "1.2.3.4");
  EXPECT_EQ(reply.parts[4].ident, 0x8b);
  EXPECT_EQ(reply.parts[4].content, value);

  auto requests = fake_->WaitForRequests(2);
  ASSERT_TRUE(requests) << requests.error();
  ASSERT_EQ(requests->size(), 2u);
  EXPECT_EQ((*requests)[0].raw, bind);
  EXPECT_EQ((*requests)[0].op, "bind");
  EXPECT_EQ((*requests)[1].raw, extended);
  EXPECT_EQ((*requests)[1].messageId, 2);
  EXPECT_EQ((*requests)[1].opTag, 23);
  EXPECT_EQ((*requests)[1].json.value("oid", ""), "1.2.3");
  // An error turns into -1 and fails too; 0 means the scripted rule has been used up.
  EXPECT_EQ(fake_->PendingRules().value_or(-1), 0);
}

TEST_F(FakeDirPeerTest, HoldsRepliesPushesNoticesAndDropsTheConnection) {
  ASSERT_TRUE(fake_->Script(Rule().Oid("1.1").Then(Reply::Extended().HoldUntil(2))));
  ASSERT_TRUE(client_->Write(Message(1, ExtendedRequest("1.1")) + Message(2, ExtendedRequest("1.2"))));
  // The replies arrive in the opposite order to the requests, which shows that the first one was
  // held back.
  EXPECT_EQ(client_->ReadMessage().id, 2);
  EXPECT_EQ(client_->ReadMessage().id, 1);

  auto pushed = fake_->Send({Reply::Extended(52).Name("1.3.6.1.4.1.1466.20036")});
  ASSERT_TRUE(pushed) << pushed.error();
  LdapMessage notice = client_->ReadMessage();
  // Message ID 0 marks a notice that answers no request; the OID is the one for a notice of
  // disconnection.
  EXPECT_EQ(notice.id, 0);
  EXPECT_EQ(notice.opTag, 24);

  ASSERT_TRUE(fake_->Script(
      Rule().Op("search").Then(Reply::Entry("cn=x,o=org", {{"cn", {"x"}}})).Close(CloseMode::kAbort)));
  ASSERT_TRUE(client_->Write(Message(3, SearchRequest("o=org", 2, "cn"))));
  EXPECT_EQ(client_->ReadMessage().opTag, 4);
  EXPECT_FALSE(client_->Read());  // closed before the search was done
  auto connections = fake_->Connections();
  ASSERT_TRUE(connections) << connections.error();
  // The default is true, so a record without "open" fails the test instead of passing by accident.
  EXPECT_FALSE((*connections)[0].value("open", true));
}

TEST_F(FakeDirPeerTest, TreeAnswersSearchesWithoutScript) {
  const std::string binary("\x00\xff\x10", 3);
  ASSERT_TRUE(fake_->PutEntry("cn=bin,ou=people,o=org",
                              {{"objectClass", {"person"}}, {"cn", {"bin"}}, {"photo", {binary}}}));
  ASSERT_TRUE(client_->Write(Message(5, SearchRequest("cn=bin,ou=people,o=org", 0, "photo"))));
  LdapMessage entry = client_->ReadMessage();
  ASSERT_EQ(entry.opTag, 4);
  EXPECT_EQ(entry.parts.at(0).content, "cn=bin,ou=people,o=org");
  EXPECT_NE(entry.parts.at(1).content.find(binary), std::string::npos);
  EXPECT_EQ(client_->ReadMessage().opTag, 5);

  // Case and spacing differ from the stored DN on purpose: the tree has to treat both spellings as
  // the same entry. An error counts as not deleted.
  ASSERT_TRUE(fake_->DeleteEntry("CN=bin, ou=People,o=org").value_or(false));
  ASSERT_TRUE(client_->Write(Message(6, SearchRequest("cn=bin,ou=people,o=org", 0, "cn"))));
  LdapMessage missing = client_->ReadMessage();
  EXPECT_EQ(missing.opTag, 5);
  // 32 is noSuchObject: the search base itself is gone, which differs from a search that finds
  // nothing.
  EXPECT_EQ(IntValue(missing.parts.at(0).content), 32);
}

TEST_F(FakeDirPeerTest, ServesTheOtherHostCertificateOnRequest) {
  ASSERT_TRUE(fake_->UseOtherHostCertificate(true));
  // Each check opens a new connection, because the certificate is only seen in a handshake; the
  // fixture's own client finished its handshake before the switch.
  EXPECT_FALSE(TlsClient::Connect(fake_->Port(), fake_->CaFile(), "127.0.0.1"));
  ASSERT_TRUE(fake_->UseOtherHostCertificate(false));
  EXPECT_TRUE(TlsClient::Connect(fake_->Port(), fake_->CaFile(), "127.0.0.1"));
}

}  // namespace
}  // namespace quellis::testpeers
