#pragma once
// For the engine's tests only: response values as the engine writes them, the exact request elements
// the fake directory server received, and a fixture with a connection to it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ber/ber.hpp"
#include "ldapclient/engine/engine.hpp"
#include "ldapclient/fakedir_conn_testing.hpp"
#include "support/hex.hpp"

namespace quellis::ldapclient::engine::testing {

// The full OID of engine operation `n`.
inline std::string Oid(int n) { return std::string(EngineOIDArc) + std::to_string(n); }

// A BER length in minimal form.
inline std::string Length(size_t n) {
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  std::string body;
  for (; n > 0; n >>= 8) body.insert(body.begin(), static_cast<char>(n & 0xFF));
  return std::string(1, static_cast<char>(0x80 | body.size())) + body;
}

// A response value as the engine writes it: SEQUENCE with a four-octet length around `content`.
inline std::string Value(const std::string& content) {
  std::string v = testsupport::Unhex("30 84");
  for (int shift = 24; shift >= 0; shift -= 8)
    v.push_back(static_cast<char>((content.size() >> shift) & 0xFF));
  return v + content;
}

// A chunk reply's value: one OCTET STRING whose length is in long form, as the engine writes pieces.
inline std::string PieceValue(const std::string& piece) {
  std::string len = Length(piece.size());
  if (len.size() == 1) len = "\x81" + len;
  return Value("\x04" + len + piece);
}

// The response value of an integer list: one INTEGER element per number, minimal content.
inline std::string IntegersValue(const std::vector<int64_t>& numbers) {
  std::string content;
  for (int64_t n : numbers) content += ber::Packet::Integer(n).Encode();
  return Value(content);
}

// The elements of a message envelope exactly as received: the protocol operation and the controls.
struct Envelope {
  std::string op;
  std::string controls;
};
inline Envelope Split(const std::string& raw) {
  auto tlv = [](std::string_view s, size_t pos) {
    ber::Header h;
    std::string err;
    size_t hl = ber::ParseHeader(s.substr(pos), h, err);
    return hl + static_cast<size_t>(h.contentLength);
  };
  ber::Header outer;
  std::string err;
  size_t pos = ber::ParseHeader(raw, outer, err);
  pos += tlv(raw, pos);  // message ID
  size_t opLen = tlv(raw, pos);
  Envelope e{raw.substr(pos, opLen), raw.substr(pos + opLen)};
  return e;
}

// The ExtendedRequest element for `oid` with the request value `value`.
inline std::string ExtendedOp(std::string_view oid, const std::string& value) {
  std::string body = "\x80" + Length(oid.size()) + std::string(oid) + "\x81" + Length(value.size()) + value;
  return "\x77" + Length(body.size()) + body;
}

class EngineTest : public ldapclient::testing::FakeDirConnTest {
 protected:
  // The protocol operations (and controls) of the requests received, in order.
  std::vector<Envelope> Received(size_t count) {
    auto requests = fake_->WaitForRequests(count);
    EXPECT_TRUE(requests) << requests.error();
    std::vector<Envelope> out;
    if (requests) {
      for (const auto& r : *requests) out.push_back(Split(r.raw));
    }
    return out;
  }

  // How many requests the fake server has received so far.
  static size_t ReceivedCount() {
    auto requests = fake_->Requests();
    EXPECT_TRUE(requests) << requests.error();
    return requests ? requests->size() : 0;
  }

  // One request of a table: what the call sends, as the OID and the request value in hex.
  struct SentCase {
    std::string name;
    std::function<void(Conn&)> call;
    std::string oid;
    std::string valueHex;
  };

  // Makes every call in order, each answered with success and no value, and compares the requests
  // received with the table byte for byte.
  void ExpectSent(const std::vector<SentCase>& cases) {
    ASSERT_TRUE(fake_->Script(testpeers::Rule().Op("extended").Times(0).Then(testpeers::Reply::Extended(0))));
    for (const auto& c : cases) c.call(*conn_);
    auto got = Received(cases.size());
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(testsupport::Hex(got[i].op),
                testsupport::Hex(ExtendedOp(cases[i].oid, testsupport::Unhex(cases[i].valueHex))))
          << cases[i].name;
      EXPECT_EQ(got[i].controls, "") << cases[i].name;
    }
  }

  static void Answer(std::string_view oid, const testpeers::Reply& reply, int times = 1) {
    ASSERT_TRUE(
        fake_->Script(testpeers::Rule().Op("extended").Oid(std::string(oid)).Times(times).Then(reply)));
  }
};

}  // namespace quellis::ldapclient::engine::testing
