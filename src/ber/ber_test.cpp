/*
 * Checks the BER code against fixed octets and by round trips: packets are built, encoded, and
 * compared with hex dumps or decoded again. Malformed input has to come back as an error, and the
 * stream reader runs over an in-memory source whose position shows how much it took. Bytes builds
 * raw input and FromString the source.
 */
#include "ber/ber.hpp"

#include <gtest/gtest.h>

#include <climits>

#include "support/hex.hpp"

namespace quellis::ber {
namespace {

using testsupport::Hex;

// Takes ints so that values from 80 hex up need no cast, and keeps zero octets, at which a plain C
// string would end.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

TEST(Ber, IntegersUseMinimalTwosComplement) {
  struct Case {
    int64_t v;
    const char* hex;
  } cases[] = {
      {0, "02 01 00"},
      {127, "02 01 7F"},
      {128, "02 02 00 80"},
      {256, "02 02 01 00"},
      {-1, "02 01 FF"},
      {-128, "02 01 80"},
      {-129, "02 02 FF 7F"},
      {INT64_MAX, "02 08 7F FF FF FF FF FF FF FF"},
      {INT64_MIN, "02 08 80 00 00 00 00 00 00 00"},
  };
  // The table includes the edges where the encoding grows by an octet: 127 fits in 7F, while 128
  // needs 00 80 to stay positive.
  for (const auto& c : cases) {
    std::string enc = Packet::Integer(c.v).Encode();
    EXPECT_EQ(Hex(enc), c.hex) << c.v;
    DecodeResult d = Decode(enc);
    ASSERT_TRUE(d.ok()) << d.error;
    EXPECT_EQ(d.packet.Int(), c.v);
  }
}

TEST(Ber, LengthsAreMinimalAndLongFormRoundTrips) {
  struct Case {
    size_t size;
    const char* header;
  } cases[] = {{0, "04 00"},      {127, "04 7F"},       {128, "04 81 80"},
               {200, "04 81 C8"}, {256, "04 82 01 00"}, {70000, "04 83 01 11 70"}};
  for (const auto& c : cases) {
    std::string value(c.size, 'x');
    std::string enc = Packet::OctetString(value).Encode();
    std::string want = c.header;
    // Each octet takes two digits and a space except the last, so an eight-character header such
    // as 04 81 80 gives (8 + 1) / 3 = 3 octets.
    EXPECT_EQ(Hex(enc.substr(0, (want.size() + 1) / 3)), want) << c.size;
    DecodeResult d = Decode(enc);
    ASSERT_TRUE(d.ok()) << d.error;
    EXPECT_EQ(d.packet.Text(), value);
    EXPECT_EQ(d.consumed, enc.size());
  }
}

TEST(Ber, NestedTreeRoundTripsWithClassesAndTags) {
  Packet msg = Packet::Sequence("LDAP Request");
  msg.Append(Packet::Integer(7, "MessageID"));
  // The reference stays valid because nothing more is appended to msg itself after this line.
  Packet& op = msg.Append(Packet::Make(Class::Application, true, 3, "Search Request"));
  op.Append(Packet::OctetString(std::string(300, 'd'), "Base DN"));
  op.Append(Packet::Enumerated(2, "Scope"));
  op.Append(Packet::Boolean(true, "Types Only"));
  op.Append(Packet::OctetString("objectClass", "Present", Class::Context, 7));
  op.Append(Packet::Make(Class::Context, false, 40, "High tag"));

  std::string enc = msg.Encode();
  DecodeResult d = Decode(enc);
  ASSERT_TRUE(d.ok()) << d.error;
  const Packet& p = d.packet;
  ASSERT_EQ(p.children.size(), 2u);
  EXPECT_EQ(p.children[0].Int(), 7);
  const Packet& o = p.children[1];
  EXPECT_TRUE(o.Is(Class::Application, 3));
  EXPECT_TRUE(o.constructed);
  ASSERT_EQ(o.children.size(), 5u);
  EXPECT_EQ(o.children[0].Text().size(), 300u);
  // std::get throws unless decoding filled value with this type, so it checks more than Int()
  // would.
  EXPECT_EQ(std::get<int64_t>(o.children[1].value), 2);
  EXPECT_TRUE(std::get<bool>(o.children[2].value));
  EXPECT_TRUE(o.children[3].Is(Class::Context, 7));
  // A context-class element gets no decoded value, so this text comes from data.
  EXPECT_EQ(o.children[3].Text(), "objectClass");
  EXPECT_EQ(o.children[4].tag, 40u);
  // Re-encoding a decoded tree gives the same octets.
  EXPECT_EQ(p.Encode(), enc);
}

TEST(Ber, PrimitiveWithChildrenCarriesTheirEncodings) {
  Packet value = Packet::Make(Class::Context, false, 1, "Request Value");
  value.Append(Packet::Integer(5));
  value.Append(Packet::OctetString("ab"));
  // 81 is the context class with tag 1 and no constructed bit; 07 is 3 octets of integer plus 4 of
  // string.
  EXPECT_EQ(Hex(value.Encode()), "81 07 02 01 05 04 02 61 62");
  EXPECT_EQ(Hex(value.Content()), "02 01 05 04 02 61 62");
}

TEST(Ber, MalformedInputIsAnErrorNeverAnOverRead) {
  Packet nested = Packet::Null();
  // Each round wraps the tree so far in one more sequence, giving 1000 levels, well past the
  // decoder's limit of 256.
  for (int i = 0; i < 1000; ++i) {
    Packet outer = Packet::Sequence();
    outer.Append(std::move(nested));
    nested = std::move(outer);
  }
  std::string deep = nested.Encode();
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"header only", Bytes({0x04})},
      {"long length cut", Bytes({0x04, 0x82, 0x01})},
      {"content shorter than length", Bytes({0x04, 0x05, 'a', 'b'})},
      {"long form content short", Bytes({0x04, 0x81, 0x80, 'a'})},
      {"child longer than parent", Bytes({0x30, 0x03, 0x04, 0x05, 'a'})},
      {"indefinite length", Bytes({0x30, 0x80, 0x00, 0x00})},
      {"five length octets", Bytes({0x04, 0x85, 0, 0, 0, 0, 1, 'a'})},
      {"integer of nine octets", Bytes({0x02, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9})},
      {"high tag cut", Bytes({0x9F, 0x81})},
      {"too deep", deep},
  };
  for (const auto& c : cases) {
    DecodeResult d = Decode(c.bytes);
    EXPECT_FALSE(d.ok()) << c.name;
  }
}

TEST(Ber, DecodeLeavesTrailingBytes) {
  std::string two = Packet::Integer(1).Encode() + Packet::Integer(2).Encode();
  DecodeResult d = Decode(two);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.consumed, 3u);
  EXPECT_EQ(Decode(std::string_view(two).substr(d.consumed)).packet.Int(), 2);
}

// The returned function keeps references to src and pos, so both must outlive it. A request for
// more than is left fails and leaves pos where it was.
ReadExactly FromString(const std::string& src, size_t& pos) {
  return [&src, &pos](char* buf, size_t n) -> std::string {
    if (src.size() - pos < n) return "EOF";
    std::copy_n(src.data() + pos, n, buf);
    pos += n;
    return {};
  };
}

TEST(Ber, ReadElementTakesExactlyOneElementFromAStream) {
  Packet big = Packet::Sequence();
  big.Append(Packet::OctetString(std::string(70000, 'z')));
  std::string stream = big.Encode() + Packet::Integer(9).Encode();
  size_t pos = 0;
  ReadResult r = ReadElement(FromString(stream, pos));
  ASSERT_TRUE(r.ok()) << r.error;
  // Equality here shows that the read stopped before the integer that follows in the stream.
  EXPECT_EQ(r.bytes, big.Encode());
  r = ReadElement(FromString(stream, pos));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Decode(r.bytes).packet.Int(), 9);
  // End of stream, mid-content end, and a length over the limit are errors.
  r = ReadElement(FromString(stream, pos));
  EXPECT_EQ(r.error, "EOF");
  std::string cut = Bytes({0x04, 0x05, 'a'});
  pos = 0;
  // The two header octets are read, then five content octets are asked for and only one is left.
  EXPECT_FALSE(ReadElement(FromString(cut, pos)).ok());
  // Announces 2147483647 octets, over the limit of 1048576. pos ends at 6: two octets at first,
  // then four single ones.
  std::string huge = Bytes({0x04, 0x84, 0x7F, 0xFF, 0xFF, 0xFF});
  pos = 0;
  r = ReadElement(FromString(huge, pos), 1 << 20);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(pos, huge.size());  // refused before any content was read
}

TEST(Ber, DumpShowsDescriptionsIndented) {
  Packet msg = Packet::Sequence("LDAP Response");
  msg.Append(Packet::Integer(1, "Message ID"));
  msg.Append(Packet::OctetString("a\"b", "Name"));
  std::string dump = DumpString(msg);
  // Len is the content length: 3 octets for the encoded integer and 5 for the string make 8.
  EXPECT_EQ(dump,
            "LDAP Response(Universal, Constructed, Sequence and Sequence of) Len=8\n"
            "  Message ID(Universal, Primitive, Integer) Len=1 1\n"
            "  Name(Universal, Primitive, Octet String) Len=3 \"a\\\"b\"\n");
}

}  // namespace
}  // namespace quellis::ber
