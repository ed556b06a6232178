// The engine operations against the fake directory server: the exact request bytes each sends and
// how each reads the engine's replies.
#include <gtest/gtest.h>

#include <string>

#include "ldapclient/engine/engine.hpp"
#include "ldapclient/engine/engine_testing.hpp"
#include "ldapclient/engine/extended_modify.hpp"
#include "ldapclient/engine/version.hpp"
#include "support/hex.hpp"

namespace quellis::ldapclient::engine {
namespace {

using testing::EngineTest;
using testing::ExtendedOp;
using testing::PieceValue;
using testing::Value;
using testpeers::Reply;
using testpeers::Rule;
using testsupport::Hex;
using testsupport::Unhex;

// The request value is three integers followed by the server DN as an OCTET STRING. On the way
// back the reply's element becomes ResponseString, and a success reply without a value reads as
// empty text, not as an error.
TEST_F(EngineTest, ChunkedResultRequestAndReply) {
  Answer(ChunkedResultOID, Reply::Extended(0).Value(PieceValue("<a/>")));
  auto r = HandleChunkedResult(*conn_, NewChunkedresultRequestV2(7, 300, 0, "cn=s,o=org", ChunkedResultOID));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ResponseString, "<a/>");
  // An empty server DN is left out.
  Answer(ChunkedResultOID, Reply::Extended(0));
  auto none = HandleChunkedResult(*conn_, NewChunkedresultRequest(-1, 1, 0, ChunkedResultOID));
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(none->ResponseString, "");

  auto got = Received(2);
  ASSERT_EQ(got.size(), 2u);
  // 300 needs two content octets, hence 02 02 01 2C, and 0x0A counts the ten octets of the DN. The
  // length and the DN stay separate literals because \x0a followed directly by c would be read as
  // one longer hex escape.
  EXPECT_EQ(Hex(got[0].op), Hex(ExtendedOp(ChunkedResultOID, Unhex("02 01 07 02 02 01 2C 02 01 00") +
                                                                 "\x04\x0a" + "cn=s,o=org")));
  EXPECT_EQ(got[0].controls, "");
  // -1 goes out in two's complement as the single octet FF, and the value ends after the third
  // integer.
  EXPECT_EQ(Hex(got[1].op), Hex(ExtendedOp(ChunkedResultOID, Unhex("02 01 FF 02 01 01 02 01 00"))));
}

// The amounts asked for follow the total, not what each piece brought: a 64513-octet result is asked
// for as 64512 octets and then 1. (The fake server's control channel takes replies up to about 32 KiB,
// so the pieces here are shorter than asked for; a long-form piece length is read over the wire too.)
TEST_F(EngineTest, ChunkedFetchTakesChunkSizeThenTheRemainder) {
  // 20000 is 0x4E20, so PieceValue writes the piece length as 82 4E 20, a long form with two
  // length octets.
  const std::string first(20000, 'a');
  Answer(ChunkedResultOID, Reply::Extended(0).Value(PieceValue(first)));
  Answer(ChunkedResultOID, Reply::Extended(0).Value(PieceValue("b")));
  auto whole = ReadChunkedResult(*conn_, 3, ChunkSize + 1, "");
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_EQ(whole->size(), first.size() + 1);
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 20001 octets.
  EXPECT_TRUE(*whole == first + "b");

  auto got = Received(2);
  ASSERT_EQ(got.size(), 2u);
  // 64512 is 0xFC00. Its top bit is set, so the INTEGER needs a leading 00 to stay positive. The
  // next request asks for 64513 - 64512 = 1 although only 20000 octets had arrived, and the third
  // integer is 0 in both.
  EXPECT_EQ(Hex(got[0].op), Hex(ExtendedOp(ChunkedResultOID, Unhex("02 01 03 02 03 00 FC 00 02 01 00"))));
  EXPECT_EQ(Hex(got[1].op), Hex(ExtendedOp(ChunkedResultOID, Unhex("02 01 03 02 01 01 02 01 00"))));
}

TEST_F(EngineTest, ChunkedFetchEndsOnAnErrorOrAnEmptyPiece) {
  // A refused piece ends the fetch with the server's own result code and message, and no partial
  // text is returned.
  Answer(ChunkedResultOID, Reply::Extended(53).Message("busy"));
  auto failed = ReadChunkedResult(*conn_, 3, 10, "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().ResultCode, 53);
  EXPECT_EQ(failed.error().Err, "busy");

  // This total would take three requests, but the empty piece ends the fetch after one, and as a
  // success. Together with the refused fetch above that makes the two requests counted below.
  Answer(ChunkedResultOID, Reply::Extended(0).Value(PieceValue("")));
  auto empty = ReadChunkedResult(*conn_, 3, 3 * ChunkSize, "");
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(*empty, "");
  EXPECT_EQ(Received(2).size(), 2u);
  ASSERT_TRUE(ReadChunkedResult(*conn_, 3, 0, ""));  // nothing to fetch, nothing sent
  // The count is read without waiting for a further request, since a total of 0 must not produce
  // one.
  auto all = fake_->Requests();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
}

// One call runs the whole exchange: a size query, data requests until the computed size has been
// asked for, then a close under its own OID. The replies sharing an OID are scripted in the order
// in which the requests use them up.
TEST_F(EngineTest, PersistentChunkedResult) {
  // The size is 1000 x (0 + 1 + 44 + 64) = 109000: a sum of per-octet products, two pieces.
  Answer(PersistChunkedResultOID, Reply::Extended(0).Value(Value(Unhex("04 04 00 01 2C 40"))));
  // Both pieces are far shorter than the amounts asked for. The result is the text that arrived,
  // 201 octets, and the gap to 109000 is not an error.
  Answer(PersistChunkedResultOID, Reply::Extended(0).Value(PieceValue(std::string(200, 'x'))));
  Answer(PersistChunkedResultOID, Reply::Extended(0).Value(PieceValue("y")));
  Answer(PersistCloseChunkedResultOID, Reply::Extended(0).Value(Value(Unhex("04 00"))));
  auto whole = ReadPersistChunkedResult(*conn_, "", 5, 7);
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_EQ(*whole, std::string(200, 'x') + "y");

  auto got = Received(4);
  ASSERT_EQ(got.size(), 4u);
  // The last integer selects the kind of request: 1 asks for the size, 2 for data. The 5 and 7
  // before it are the key and subkey from the call, and the empty server DN leaves no element
  // between them and the 0.
  EXPECT_EQ(Hex(got[0].op), Hex(ExtendedOp(PersistChunkedResultOID,
                                           Unhex("02 01 01 02 01 04 02 01 00 02 01 05 02 01 07 02 01 01"))));
  EXPECT_EQ(Hex(got[1].op),
            Hex(ExtendedOp(PersistChunkedResultOID,
                           Unhex("02 01 01 02 03 00 FC 00 02 01 00 02 01 05 02 01 07 02 01 02"))));
  // The second amount is the rest of the computed size: 109000 - 64512 = 44488, which is 0xADC8
  // and again takes a leading 00.
  EXPECT_EQ(Hex(got[2].op),
            Hex(ExtendedOp(PersistChunkedResultOID,
                           Unhex("02 01 01 02 03 00 AD C8 02 01 00 02 01 05 02 01 07 02 01 02"))));
  // The close repeats the key and subkey but carries no amount and no kind. It must follow the
  // last data request.
  EXPECT_EQ(Hex(got[3].op),
            Hex(ExtendedOp(PersistCloseChunkedResultOID, Unhex("02 01 01 02 01 05 02 01 07"))));
}

TEST_F(EngineTest, PersistentChunkedResultReplies) {
  // A data reply of exactly eight octets gives an empty text; a size query without a value gives 0.
  Answer(PersistChunkedResultOID, Reply::Extended(0).Value(Unhex("30 84 00 00 00 02 04 00")));
  auto data = HandlePersistChunkedResult(
      *conn_, NewPersistChunkedresultRequestV2(1, 10, 0, "cn=s", 0, 0, 2, PersistChunkedResultOID));
  ASSERT_TRUE(data) << data.error().Text();
  EXPECT_EQ(data->ResponseString, "");
  EXPECT_EQ(data->DataSize, 0);
  Answer(PersistChunkedResultOID, Reply::Extended(0));
  auto size = HandlePersistChunkedResult(
      *conn_, NewPersistChunkedresultRequestV2(1, 4, 0, "", 0, 0, 1, PersistChunkedResultOID));
  ASSERT_TRUE(size) << size.error().Text();
  EXPECT_EQ(size->DataSize, 0);
  // The size is read from octet 8 on, whatever the header says: an eight-octet value with a short-form
  // header has nothing there, though its element holds 00 01 2C 40.
  Answer(PersistChunkedResultOID, Reply::Extended(0).Value(Unhex("30 06 04 04 00 01 2C 40")));
  // Had the short header been honoured, the four content octets would have given 109000, as in the
  // test above.
  auto shortForm = HandlePersistChunkedResult(
      *conn_, NewPersistChunkedresultRequestV2(1, 4, 0, "", 0, 0, 1, PersistChunkedResultOID));
  ASSERT_TRUE(shortForm) << shortForm.error().Text();
  EXPECT_EQ(shortForm->DataSize, 0);
  // 6F 6B is "ok". The text of a close reply lands in ResponseString, and DataSize stays 0.
  Answer(PersistCloseChunkedResultOID, Reply::Extended(0).Value(Value(Unhex("04 02 6F 6B"))));
  auto closed = HandleClosePersistChunkedResult(
      *conn_, ClosePersistChunkedresultRequestV2(1, "cn=s", 0, 0, PersistCloseChunkedResultOID));
  ASSERT_TRUE(closed) << closed.error().Text();
  EXPECT_EQ(closed->ResponseString, "ok");
  EXPECT_EQ(closed->DataSize, 0);

  // Zero is dropped just for those trailing fields: the third integer is 0 too and still goes out
  // as 02 01 00. The two size queries in between are counted but their bytes are not compared.
  auto got = Received(4);
  ASSERT_EQ(got.size(), 4u);
  // Key, SubKey and ChunkType 0 are left out; the server DN follows the three integers.
  EXPECT_EQ(Hex(got[0].op),
            Hex(ExtendedOp(PersistChunkedResultOID,
                           Unhex("02 01 01 02 01 0A 02 01 00 04 04") + "cn=s" + Unhex("02 01 02"))));
  EXPECT_EQ(Hex(got[3].op), Hex(ExtendedOp(PersistCloseChunkedResultOID, Unhex("02 01 01 04 04") + "cn=s")));
}

TEST_F(EngineTest, ExchangeFailuresComeBackUnchanged) {
  // The reply carries result code 0, so the failure comes from the operation tag alone: the tag
  // has to be right before a success code counts.
  ASSERT_TRUE(fake_->Script(Rule().Op("extended").Then(Reply::Extended(0).OpTag(7))));
  auto wrongTag = HandleChunkedResult(*conn_, NewChunkedresultRequest(1, 1, 0, ChunkedResultOID));
  ASSERT_FALSE(wrongTag);
  EXPECT_EQ(wrongTag.error().ResultCode, ldapclient::ErrorUnexpectedResponse);
  EXPECT_EQ(wrongTag.error().Err, "Unexpected Response: 7");

  // The matched DN must survive along with the code, since a caller may need both to tell which
  // entry was not found.
  Answer(PersistChunkedResultOID, Reply::Extended(32).MatchedDn("o=org").Message("gone"));
  auto server = HandlePersistChunkedResult(
      *conn_, NewPersistChunkedresultRequestV2(1, 4, 0, "", 1, 1, 1, PersistChunkedResultOID));
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().ResultCode, 32);
  EXPECT_EQ(server.error().MatchedDN, "o=org");
}

TEST_F(EngineTest, SentWithoutWaiting) {
  // The engine refuses, but the caller only learns that the request was queued.
  Answer("2.16.840.1.113719.1.14.100.70", Reply::Extended(53).Message("no"));
  // The return value is an optional error, so false means that nothing went wrong in sending. The
  // refusal with code 53 never reaches the caller.
  EXPECT_FALSE(SendWithoutWaiting(
      *conn_, ldapclient::NewExtendedRequest("2.16.840.1.113719.1.14.100.70", {ldapclient::TextField("d")})));
  auto got = Received(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Hex(got[0].op), Hex(ExtendedOp("2.16.840.1.113719.1.14.100.70", Unhex("04 01") + "d")));
  // The connection goes on serving requests after the dropped reply.
  Answer(VersionOID, Reply::Extended(0).Value(Value(Unhex("04 04 30 21 04 50"))));
  // A successful read here shows that the unclaimed refusal was not taken for the answer to this
  // later request.
  auto version = HandleVersion(*conn_, NewVersionRequest(VersionOID));
  ASSERT_TRUE(version) << version.error().Text();

  // Sending on a closed connection is a failure the caller does see, because the request cannot
  // even be queued.
  conn_->Close();
  auto closed = SendWithoutWaiting(*conn_, ldapclient::NewExtendedRequest("2.16.840.1.113719.1.14.100.70"));
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->ResultCode, ldapclient::ErrorNetwork);
  EXPECT_EQ(closed->Err, "ldap: connection closed");
}

TEST_F(EngineTest, Version) {
  Answer(VersionOID, Reply::Extended(0).Value(Value(Unhex("04 04 30 21 04 50"))));
  auto v = HandleVersion(*conn_, NewVersionRequest(VersionOID));
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->Version, "3.0.33.69");

  // 0x40000521 splits into 4, 0, 00, 052 (82) and a last digit 1, which becomes the suffix AE.
  Answer(ServerVersionOID, Reply::Extended(0).Value(Value(Unhex("04 04 40 00 05 21"))));
  auto server = HandleVersion(*conn_, NewVersionRequestV2("cn=s,o=org", ServerVersionOID));
  ASSERT_TRUE(server) << server.error().Text();
  EXPECT_EQ(server->Version, "4.0.0.82 AE");

  // A missing value is a success with an empty version, whereas the four-octet value further down,
  // too short for its own header, is an error.
  Answer(VersionOID, Reply::Extended(0));
  auto noValue = HandleVersion(*conn_, NewVersionRequest(VersionOID));
  ASSERT_TRUE(noValue) << noValue.error().Text();
  EXPECT_EQ(noValue->Version, "");

  Answer(VersionOID, Reply::Extended(2).Message("unknown request"));
  auto absent = HandleVersion(*conn_, NewVersionRequest(VersionOID));
  ASSERT_FALSE(absent);
  EXPECT_TRUE(ldapclient::IsErrorWithCode(&absent.error(), ldapclient::LDAPResultProtocolError));

  Answer(VersionOID, Reply::Extended(0).Value(Unhex("30 84 00 00")));
  auto tooShort = HandleVersion(*conn_, NewVersionRequest(VersionOID));
  ASSERT_FALSE(tooShort);
  EXPECT_EQ(tooShort.error().ResultCode, ldapclient::ErrorUnexpectedResponse);

  auto got = Received(5);
  ASSERT_EQ(got.size(), 5u);
  // ExtendedOp still writes the value element, so an empty value is expected as 81 00 and not as
  // an absent element.
  EXPECT_EQ(Hex(got[0].op), Hex(ExtendedOp(VersionOID, "")));  // empty server DN: empty value
  EXPECT_EQ(Hex(got[1].op), Hex(ExtendedOp(ServerVersionOID,
                                           "\x04\x0a"
                                           "cn=s,o=org")));
}

TEST_F(EngineTest, ExtendedModify) {
  ASSERT_TRUE(fake_->Script(Rule().Op("extended").Oid(ExtendedModifyOID).Times(2).Then(Reply::Extended(0))));
  // The object name has 17 octets, which is the 0x11 in the expected bytes below.
  auto r = NewExtendedModifyRequest(".cn=d.o=org.T=t1.", "cn=s,o=org", {});
  r.Replace("description", {"x"});
  EXPECT_FALSE(ExtendedModify(*conn_, r));

  auto control = std::make_shared<ldapclient::ControlString>();
  control->ControlType = "1.2.3";
  control->Criticality = true;
  // This request has no names and no changes, so that the control is the part that differs on the
  // wire.
  auto withControl = NewExtendedModifyRequest("", "", {control});
  EXPECT_FALSE(ExtendedModify(*conn_, withControl));

  auto got = Received(2);
  ASSERT_EQ(got.size(), 2u);
  // Comparing with the encoder shows that it is sent unaltered; the handwritten bytes that follow
  // check the encoder itself.
  EXPECT_EQ(Hex(got[0].op), Hex(EncodeExtendedModify(r).Encode()));
  EXPECT_EQ(Hex(got[0].op), Hex(ExtendedOp(ExtendedModifyOID,
                                           "\x04\x11.cn=d.o=org.T=t1.\x04\x0a"
                                           "cn=s,o=org" +
                                               Unhex("30 19 30 17 0A 01 02 30 12 04 0B") + "description" +
                                               Unhex("31 03 04 01 78"))));
  EXPECT_EQ(got[0].controls, "");  // no controls: no [0] element
  // Unlike the server DN of the chunked requests, empty names are kept here as 04 00, and an empty
  // change list as 30 00.
  EXPECT_EQ(Hex(got[1].op), Hex(ExtendedOp(ExtendedModifyOID, Unhex("04 00 04 00 30 00"))));
  // The control holds 1.2.3 in five octets and the criticality as 01 01 FF: 7 + 3 = 10 octets
  // inside the SEQUENCE, 12 inside the [0] element. Without a control value no element follows.
  EXPECT_EQ(Hex(got[1].controls), "A0 0C 30 0A 04 05 31 2E 32 2E 33 01 01 FF");
}

// ExtendedModify returns an optional error, so a true result is the failure in both cases.
TEST_F(EngineTest, ExtendedModifyFailures) {
  Answer(ExtendedModifyOID, Reply::Extended(50).Message("denied"));
  auto refused = ExtendedModify(*conn_, NewExtendedModifyRequest("a", "b", {}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->ResultCode, 50);
  // A reply of another kind does not say whether the change was made: it is not reported as success.
  Answer(ExtendedModifyOID, Reply::Extended(0).OpTag(7));
  auto wrongTag = ExtendedModify(*conn_, NewExtendedModifyRequest("a", "b", {}));
  ASSERT_TRUE(wrongTag);
  EXPECT_EQ(wrongTag->ResultCode, ldapclient::ErrorUnexpectedResponse);
  EXPECT_EQ(wrongTag->Err, "Unexpected Response: 7");
}

}  // namespace
}  // namespace quellis::ldapclient::engine
