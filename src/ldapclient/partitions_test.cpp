// Partition and replica operations: the request values as the fake directory server receives them, the
// three readers of the answers, and how the operations answer the server's refusals.
#include "ldapclient/partitions.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ldapclient/extended_testing.hpp"
#include "ldapclient/fakedir_conn_testing.hpp"
#include "support/hex.hpp"

namespace quellis::ldapclient {
namespace {

using testing::ExtendedOp;
using testing::Seq84;
using testing::SplitRequest;
using testing::Tlv;
using testpeers::Reply;
using testpeers::Rule;
using testsupport::Hex;
using testsupport::Unhex;

// Joined to a case's number to form the full OID, so "15" gives the change-replica OID. The cases
// spell the number out instead of using the header's constants, so a mistyped constant there makes
// the comparison fail.
constexpr std::string_view kArc = "2.16.840.1.113719.1.27.100.";

class PartitionsTest : public testing::FakeDirConnTest {
 protected:
  // The raw bytes of the last request received.
  std::string LastRaw() {
    // Waits until the fake server has a request on record, then takes the newest. Callers that
    // loop clear the record first, so the newest belongs to their own case. A failed wait is
    // reported with EXPECT and gives an empty string, because ASSERT cannot be used in a function
    // that returns a value.
    auto reqs = fake_->WaitForRequests(1);
    EXPECT_TRUE(reqs) << reqs.error();
    if (!reqs || reqs->empty()) return {};
    return reqs->back().raw;
  }
};

TEST_F(PartitionsTest, RequestValues) {
  struct Case {
    const char* what;
    std::function<bool(Conn&)> send;
    // The last arc of the operation's OID, appended to kArc.
    std::string number;
    // The expected request value in hex, without the OID or the surrounding elements.
    std::string value;
  };
  // The "set filter" case captures this by reference, so it has to outlive the loop that runs the
  // cases.
  const ClassFilterRequest aWithB{"a", {"b"}};
  // The constructors' argument order differs from the order on the wire.
  // NewAddReplicaRequest("o=x", "cn=s", 300, -1, {}) goes out as flags -1 (02 01 FF), type 300 (02
  // 02 01 2C), server DN, then DN. Merge and change replica carry their numbers under tag 4, so
  // flags 300 there become 04 02 01 2C. The trailing {} is an absent control list, not an empty
  // one.
  const std::vector<Case> cases = {
      {"split", [](Conn& c) { return !!SplitPartition(c, NewSplitPartitionRequest("o=x", 0, {})); }, "3",
       "02 01 00 04 03 6F 3D 78"},
      {"split, empty DN left out",
       [](Conn& c) { return !!SplitPartition(c, NewSplitPartitionRequest("", 0, {})); }, "3", "02 01 00"},
      {"merge", [](Conn& c) { return !!MergePartitions(c, NewMergePartitionsRequest("o=x", 1, {})); }, "5",
       "04 01 01 04 03 6F 3D 78"},
      {"merge, empty DN left out",
       [](Conn& c) { return !!MergePartitions(c, NewMergePartitionsRequest("", 1, {})); }, "5", "04 01 01"},
      {"add replica, empty server DN still sent",
       [](Conn& c) { return !!AddReplica(c, NewAddReplicaRequest("o=x", "", 2, 0, {})); }, "7",
       "02 01 00 02 01 02 04 00 04 03 6F 3D 78"},
      {"add replica, numbers as given",
       [](Conn& c) { return !!AddReplica(c, NewAddReplicaRequest("o=x", "cn=s", 300, -1, {})); }, "7",
       "02 01 FF 02 02 01 2C 04 04 63 6E 3D 73 04 03 6F 3D 78"},
      {"change replica, empty server DN left out",
       [](Conn& c) { return !!ChangeReplica(c, NewChangeReplicaRequest("o=x", 0, 2, "", {})); }, "15",
       "04 01 00 04 01 02 04 03 6F 3D 78"},
      {"change replica with server DN",
       [](Conn& c) { return !!ChangeReplica(c, NewChangeReplicaRequest("o=x", 300, 4, "cn=s", {})); }, "15",
       "04 02 01 2C 04 01 04 04 04 63 6E 3D 73 04 03 6F 3D 78"},
      {"remove replica",
       [](Conn& c) { return !!RemoveReplica(c, NewRemoveReplicaRequest("o=x", "", 0, {})); }, "11",
       "02 01 00 04 03 6F 3D 78"},
      {"remove replica with server DN",
       [](Conn& c) { return !!RemoveReplica(c, NewRemoveReplicaRequest("o=x", "cn=s", 1, {})); }, "11",
       "02 01 01 04 04 63 6E 3D 73 04 03 6F 3D 78"},
      {"replica information",
       [](Conn& c) { return !!GetReplicaInfo(c, NewGetReplicaInfoRequest("o=x", "", {})); }, "17",
       "04 03 6F 3D 78"},
      {"replica information with server DN",
       [](Conn& c) { return !!GetReplicaInfo(c, NewGetReplicaInfoRequest("o=x", "cn=s", {})); }, "17",
       "04 04 63 6E 3D 73 04 03 6F 3D 78"},
      {"list, empty server DN", [](Conn& c) { return !!ListReplicas(c, NewListReplicaRequest("", {})); },
       "19", ""},
      {"list", [](Conn& c) { return !!ListReplicas(c, NewListReplicaRequest("cn=s", {})); }, "19",
       "04 04 63 6E 3D 73"},
      {"set filter",
       [&](Conn& c) { return !!SetReplicaFilter(c, NewSetReplicaFilterRequest("o=x", {aWithB}, {})); }, "35",
       "04 03 6F 3D 78 30 0A 30 08 04 01 61 30 03 04 01 62"},
      {"set filter, no classes",
       [](Conn& c) { return !!SetReplicaFilter(c, NewSetReplicaFilterRequest("o=x", {}, {})); }, "35",
       "04 03 6F 3D 78 30 00"},
      {"set filter, class without attributes, empty server DN",
       [](Conn& c) {
         // A class without attributes still carries its attribute list, as 30 00. The class
         // content is then 04 01 61 30 00, five octets, and the outer SEQUENCE holds seven.
         return !!SetReplicaFilter(c, NewSetReplicaFilterRequest("", {{"a", {}}}, {}));
       },
       "35", "04 00 30 07 30 05 04 01 61 30 00"},
      {"get filter", [](Conn& c) { return !!GetReplicaFilter(c, NewGetReplicaFilterRequest("", {})); }, "37",
       ""},
      {"get filter with server DN",
       [](Conn& c) { return !!GetReplicaFilter(c, NewGetReplicaFilterRequest("cn=s", {})); }, "37",
       "04 04 63 6E 3D 73"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, LastRaw could return the request of an earlier case before the new one is on
    // record.
    ASSERT_TRUE(fake_->ClearRequests());
    // The fake server answers an unscripted extended request with success and no value.
    EXPECT_TRUE(c.send(*conn_));
    auto sent = SplitRequest(LastRaw());
    // Compares the whole extended operation, so a wrong OID fails as well as a wrong value.
    EXPECT_EQ(Hex(sent.op), Hex(ExtendedOp(std::string(kArc) + c.number, Unhex(c.value))));
    EXPECT_EQ(sent.controls, "") << "no control list: no Controls element";
  }
}

// Checks the lengths of the complete message, which the table above does not. The OID text has 28
// octets (1C) and the value 8, each with a two-octet header, making 40 (28 hex). That operation
// with its own header, plus the three-octet message ID, makes 45 (2D).
TEST_F(PartitionsTest, WholeMergeMessage) {
  ASSERT_TRUE(MergePartitions(*conn_, NewMergePartitionsRequest("o=x", 1, std::nullopt)));
  EXPECT_EQ(Hex(LastRaw()), "30 2D 02 01 01 77 28 80 1C " + Hex("2.16.840.1.113719.1.27.100.5") +
                                " 81 08 04 01 01 04 03 6F 3D 78");
}

// Absent and empty control lists must stay distinct: std::nullopt sends nothing, while an empty
// ControlList sends A0 00. Code that tested for emptiness instead of presence would fail the
// second case.
TEST_F(PartitionsTest, ControlsAreAttachedWheneverTheRecordCarriesAList) {
  const std::string authz = "dn:uid=adams,ou=people,o=org";
  struct Case {
    const char* what;
    std::optional<ControlList> controls;
    std::string expected;
  };
  // The proxied authorization control is a SEQUENCE of its OID, criticality TRUE (01 01 FF) and
  // the authorization identity as plain octets, inside the A0 element.
  const Case cases[] = {
      {"none", std::nullopt, ""},
      {"empty list", ControlList{}, "A0 00"},
      {"proxied authorization", ControlList{NewControlProxiedAuth(authz)},
       Hex(Tlv(0xA0,
               Tlv(0x30, Tlv(0x04, "2.16.840.1.113730.3.4.18") + Unhex("01 01 FF") + Tlv(0x04, authz))))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(fake_->ClearRequests());
    ASSERT_TRUE(AddReplica(*conn_, NewAddReplicaRequest("o=x", "cn=s", 1, 0, c.controls)));
    EXPECT_EQ(Hex(SplitRequest(LastRaw()).controls), c.expected);
  }
}

// --- The readers ---------------------------------------------------------------------------------

// The answer of the information request in the example: 5, state 49, 255, 0, 7, "o=x", type 4, 0.
const std::string kInfo =
    Unhex("02 01 05 04 01 31 02 01 FF 02 01 00 02 01 07 04 03 6F 3D 78 04 01 04 02 01 00");

// Reads `bytes` as a value of only its first `length` octets: what lies behind them must not be read.
std::string_view Cut(const std::string& bytes, size_t length) {
  // The result is a view into `bytes`, which must outlive it. A length beyond the end is cut down
  // to what the string holds.
  return std::string_view(bytes).substr(0, length);
}

TEST(ReplicaReaders, List) {
  std::string many;
  std::vector<std::string> manyDns;
  // Counting from 100 keeps the names equally long. Each has 14 octets, 16 with its header, so
  // thirty make 480 (01 E0), a length that needs more than one octet. A reader that used just the
  // lowest octet would see 224.
  for (int i = 0; i < 30; ++i) {
    manyDns.push_back("ou=unit" + std::to_string(100 + i) + ",o=x");
    many += Tlv(0x04, manyDns.back());
  }
  // Guards the case's purpose: if the names were shortened, the content could fit a one-octet
  // length and the test would pass without exercising longer ones.
  ASSERT_GT(many.size(), 255u);
  // 203 octets exceed 127, the limit of the short length form, so the DN's own length needs the
  // long form. The "o=x" placed after it in the list shows that the reader steps over the longer
  // header correctly.
  const std::string longDn = "cn=" + std::string(200, 'd');
  struct Case {
    const char* what;
    std::string value;
    std::vector<std::string> dns;
  };
  // In the first case the content is ten octets: 04 00, which becomes "[Root] ", and 04 06 with
  // the six octets of "o=acme".
  const std::vector<Case> cases = {
      {"root and o=acme", Unhex("30 84 00 00 00 0A 04 00 04 06 6F 3D 61 63 6D 65"), {"[Root] ", "o=acme"}},
      {"content over 255 octets", Seq84(many), manyDns},
      {"a DN of 203 octets in the long form", Seq84(Tlv(0x04, longDn) + Tlv(0x04, "o=x")), {longDn, "o=x"}},
      {"no replicas", Seq84(""), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto dns = ReadReplicaList(c.value);
    ASSERT_TRUE(dns) << dns.error().Text();
    EXPECT_EQ(*dns, c.dns);
  }
}

TEST(ReplicaReaders, Info) {
  auto info = ReadReplicaInfo(kInfo);
  ASSERT_TRUE(info) << info.error().Text();
  // The state octet 31 is 49, hence "Split". The single octet FF must read as 255; sign extension
  // would make it -1.
  EXPECT_EQ(*info, (GetReplicaInfoResponse{5, "Split", 255, 0, 7, "o=x", "SPARSE-WRITE", 0}));

  struct Case {
    const char* what;
    std::string value;
    GetReplicaInfoResponse expected;
  };
  const std::string longDn = "cn=" + std::string(200, 'd');
  // In the second case 00 00 01 00 00 00 00 01 is 2^40 + 1, 80 is 128 rather than -128, and the
  // integer without content (02 00) reads as 0. In the third, the ninth field claims 127 octets
  // that are not there, which does no harm because reading stops after the eighth.
  const std::vector<Case> cases = {
      {"state 5 and type 9 are not in the tables",
       Unhex("02 01 05 04 01 05 02 01 FF 02 01 00 02 01 07 04 03 6F 3D 78 04 01 09 02 01 00"),
       {5, "", 255, 0, 7, "o=x", "", 0}},
      {"eight-octet numbers without sign extension, state 64, type 0, empty DN",
       Unhex("02 08 00 00 01 00 00 00 00 01 04 01 40 02 02 01 00 02 01 80 02 00 04 00 04 01 00 02 01 03"),
       {(int64_t{1} << 40) + 1, "Join", 256, 128, 0, "", "MASTER", 3}},
      {"a DN of 203 octets in the long form, and a ninth field not read",
       Unhex("02 01 01 04 01 00 02 01 02 02 01 03 02 01 04") + Tlv(0x04, longDn) +
           Unhex("04 01 06 02 01 09 04 7F"),
       {1, "ON", 2, 3, 4, longDn, "COUNT", 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = ReadReplicaInfo(c.value);
    ASSERT_TRUE(read) << read.error().Text();
    EXPECT_EQ(*read, c.expected);
  }
}

TEST(ReplicaReaders, Filter) {
  // Two classes, the second with an empty attribute list. The list element must be present even
  // then; leaving it out is a layout fault, tested below.
  const std::string value = Seq84(Seq84(Tlv(0x04, "person") + Seq84(Tlv(0x04, "cn") + Tlv(0x04, "sn"))) +
                                  Seq84(Tlv(0x04, "device") + Seq84("")));
  auto filter = ReadReplicaFilter(value);
  ASSERT_TRUE(filter) << filter.error().Text();
  EXPECT_EQ(*filter, (std::vector<EachClassFilterResponse>{{"person", {"cn", "sn"}}, {"device", {}}}));
  // A filter without classes is a valid answer and gives an empty vector, not an error.
  auto none = ReadReplicaFilter(Seq84(""));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(ReplicaReaders, LayoutFaultsGiveUnexpectedResponse) {
  const std::string list = Unhex("30 84 00 00 00 0A 04 00 04 06 6F 3D 61 63 6D 65");
  const std::string filter = Seq84(Seq84(Tlv(0x04, "person") + Seq84(Tlv(0x04, "cn"))));
  struct Case {
    const char* what;
    // The readers return different result types, so the lambdas below reduce them to one
    // signature: the error, or nullopt when the reader accepted the value.
    std::function<std::optional<Error>(std::string_view)> read;
    std::string value;  // owned: several cases are made from temporaries
  };
  auto info = [](std::string_view v) -> std::optional<Error> {
    auto r = ReadReplicaInfo(v);
    return r ? std::nullopt : std::optional(r.error());
  };
  auto dns = [](std::string_view v) -> std::optional<Error> {
    auto r = ReadReplicaList(v);
    return r ? std::nullopt : std::optional(r.error());
  };
  auto classes = [](std::string_view v) -> std::optional<Error> {
    auto r = ReadReplicaFilter(v);
    return r ? std::nullopt : std::optional(r.error());
  };
  // The last field, 02 01 00, takes three octets, so cutting them off leaves seven complete
  // fields.
  const std::string sevenFields = kInfo.substr(0, kInfo.size() - 3);
  // An empty integer reads as 0, but state and type are taken from their first octet, so without
  // content there is nothing to take and the reader must refuse.
  const std::string emptyState =
      Unhex("02 01 05 04 00 02 01 FF 02 01 00 02 01 07 04 03 6F 3D 78 04 01 04 02 01 00");
  const std::string emptyType =
      Unhex("02 01 05 04 01 31 02 01 FF 02 01 00 02 01 07 04 03 6F 3D 78 04 00 02 01 00");
  const std::string nineOctets = Unhex(
      "02 09 01 00 00 00 00 00 00 00 00 04 01 31 02 01 FF 02 01 00 02 01 07 04 03 6F 3D 78 04 01 04 02 01 "
      "00");
  // The content of this last field would start exactly at the end of the value, so the field is
  // not taken and the count stays at seven. An empty field with more octets behind it, as in the
  // Info test, is accepted.
  const std::string emptyLastField = kInfo.substr(0, kInfo.size() - 3) + Unhex("02 00");
  // The element needs seven octets and the value holds them, but the SEQUENCE claims four.
  // Checking against the end of the value alone would let this through.
  const std::string elementPastContent = Unhex("30 84 00 00 00 04 04 05 41 42 43 44 45");
  // The name claims nine octets and its class holds six. The octets that follow the class would
  // supply the rest, so the name must be bounded by the class, not by the outer SEQUENCE.
  const std::string namePastClass = Seq84(Seq84(Unhex("04 09") + "person") + Seq84("") + "xyz");
  // The attribute list claims four octets at the very end of its class. The "cn" element behind
  // the class is exactly four octets long, so a reader that ignored the class's end would accept
  // it as an attribute.
  const std::string listPastClass =
      Seq84(Seq84(Tlv(0x04, "person") + Unhex("30 84 00 00 00 04")) + Tlv(0x04, "cn"));
  const std::string noAttributeList = Seq84(Seq84(Tlv(0x04, "person")));
  const std::string attributePastList = Seq84(Seq84(Tlv(0x04, "person") + Seq84(Unhex("04 03 63 6E"))));
  const std::vector<Case> cases = {
      {"information: empty", info, ""},
      {"information: one octet", info, Unhex("02")},
      {"information: seven fields", info, sevenFields},
      {"information: an empty last field is not taken", info, emptyLastField},
      {"information: empty state", info, emptyState},
      {"information: empty type", info, emptyType},
      {"information: nine-octet integer", info, nineOctets},
      {"information: field past the end", info, std::string(Cut(kInfo, kInfo.size() - 1))},
      {"list: shorter than its header", dns, Unhex("30 84 00 00")},
      {"list: length claims more than the value holds", dns, std::string(Cut(list, list.size() - 1))},
      {"list: element past its content", dns, elementPastContent},
      {"filter: shorter than its header", classes, Unhex("30 84 00")},
      {"filter: length claims more than the value holds", classes,
       std::string(Cut(filter, filter.size() - 1))},
      {"filter: class name past the class", classes, namePastClass},
      {"filter: attribute list past the class", classes, listPastClass},
      {"filter: no attribute list", classes, noAttributeList},
      {"filter: attribute past its list", classes, attributePastList},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto err = c.read(c.value);
    ASSERT_TRUE(err);
    EXPECT_TRUE(IsErrorWithCode(err, ErrorUnexpectedResponse));
    // The exact text matters: a reply of another kind has the same code, but its text goes on with
    // a number.
    EXPECT_EQ(err->Err, "Unexpected Response");
  }
}

// --- The reading operations on the wire ----------------------------------------------------------

// A message {id, ExtendedResponse {0, "", "", values as [11]...}} written by hand.
std::string RawAnswer(int id, const std::vector<std::string>& values) {
  // Result code 0, then an empty matched DN and an empty message, as at the start of any
  // successful LDAP result.
  std::string op = Unhex("0A 01 00 04 00 04 00");
  for (const auto& v : values) op += Tlv(0x8B, v);
  // The message ID is written as a single octet, which as a BER integer holds positive IDs up to
  // 127.
  return Tlv(0x30, Unhex("02 01") + std::string(1, static_cast<char>(id)) + Tlv(0x78, op));
}

TEST_F(PartitionsTest, WithoutAValueTheReadersGiveEmptyResults) {
  ASSERT_TRUE(fake_->Script(Rule().Op("extended").Times(0).Then(Reply::Extended(0))));
  auto info = GetReplicaInfo(*conn_, NewGetReplicaInfoRequest("o=x", "", {}));
  ASSERT_TRUE(info) << info.error().Text();
  // The caller gets a default record, with zeros and empty texts, and no error to show that the
  // value was missing.
  EXPECT_EQ(*info, GetReplicaInfoResponse{});
  auto dns = ListReplicas(*conn_, NewListReplicaRequest("", {}));
  ASSERT_TRUE(dns) << dns.error().Text();
  EXPECT_TRUE(dns->empty());
  auto filter = GetReplicaFilter(*conn_, NewGetReplicaFilterRequest("", {}));
  ASSERT_TRUE(filter) << filter.error().Text();
  EXPECT_TRUE(filter->AllFilterResponse.empty());
}

TEST_F(PartitionsTest, SeveralValuesTheInformationKeepsTheLastTheOthersAppend) {
  const std::string otherInfo =
      Unhex("02 01 09 04 01 00 02 01 01 02 01 02 02 01 03 04 01 41 04 01 01 02 01 04");
  const std::string list1 = Seq84(Tlv(0x04, "o=a"));
  const std::string list2 = Seq84(Tlv(0x04, "") + Tlv(0x04, "o=b"));
  const std::string filter1 = Seq84(Seq84(Tlv(0x04, "c1") + Seq84(Tlv(0x04, "cn"))));
  const std::string filter2 = Seq84(Seq84(Tlv(0x04, "c2") + Seq84("")));
  // The IDs 1, 2 and 3 have to match the requests in the order they are sent below, on a fresh
  // connection. Adding an operation before them, or reordering them, breaks the match.
  ASSERT_TRUE(fake_->Script(Rule().Op("extended").Then(Reply::Raw(RawAnswer(1, {kInfo, otherInfo})))));
  ASSERT_TRUE(fake_->Script(Rule().Op("extended").Then(Reply::Raw(RawAnswer(2, {list1, list2})))));
  ASSERT_TRUE(fake_->Script(Rule().Op("extended").Then(Reply::Raw(RawAnswer(3, {filter1, filter2})))));

  auto info = GetReplicaInfo(*conn_, NewGetReplicaInfoRequest("o=x", "", {}));
  ASSERT_TRUE(info) << info.error().Text();
  // Every field comes from the second value: state 0 is "ON", octet 41 is "A" and type 1 is
  // "READ-WRITE". Nothing of kInfo remains.
  EXPECT_EQ(*info, (GetReplicaInfoResponse{9, "ON", 1, 2, 3, "A", "READ-WRITE", 4}));
  auto dns = ListReplicas(*conn_, NewListReplicaRequest("", {}));
  ASSERT_TRUE(dns) << dns.error().Text();
  EXPECT_EQ(*dns, (std::vector<std::string>{"o=a", "[Root] ", "o=b"}));
  auto filter = GetReplicaFilter(*conn_, NewGetReplicaFilterRequest("", {}));
  ASSERT_TRUE(filter) << filter.error().Text();
  EXPECT_EQ(filter->AllFilterResponse, (std::vector<EachClassFilterResponse>{{"c1", {"cn"}}, {"c2", {}}}));
}

TEST_F(PartitionsTest, RefusalsOfTheServerAndOfTheReaders) {
  struct Case {
    const char* what;
    Reply reply;
    uint16_t code;
    std::string text;
  };
  // The first case attaches a value that the information reader would accept, so it shows that the
  // result code is checked before the value counts. The last one claims nine octets of content and
  // supplies two, a fault for any of the three readers.
  const std::vector<Case> cases = {
      {"server's code, even with a value",
       Reply::Extended(53).MatchedDn("o=x").Message("not now").Value(kInfo), 53, "not now"},
      {"reply of another kind", Reply::Result(0).OpTag(7), ErrorUnexpectedResponse, "Unexpected Response: 7"},
      {"value the reader refuses", Reply::Extended(0).Value(Unhex("30 84 00 00 00 09 04 01")),
       ErrorUnexpectedResponse, "Unexpected Response"},
  };
  using Call = std::function<std::optional<Error>(Conn&)>;
  const std::pair<const char*, Call> calls[] = {
      {"information",
       [](Conn& c) -> std::optional<Error> {
         auto r = GetReplicaInfo(c, NewGetReplicaInfoRequest("o=x", "", {}));
         return r ? std::nullopt : std::optional(r.error());
       }},
      {"list",
       [](Conn& c) -> std::optional<Error> {
         auto r = ListReplicas(c, NewListReplicaRequest("", {}));
         return r ? std::nullopt : std::optional(r.error());
       }},
      {"filter",
       [](Conn& c) -> std::optional<Error> {
         auto r = GetReplicaFilter(c, NewGetReplicaFilterRequest("", {}));
         return r ? std::nullopt : std::optional(r.error());
       }},
  };
  for (const auto& c : cases) {
    for (const auto& [name, call] : calls) {
      SCOPED_TRACE(std::string(c.what) + ", " + name);
      // Scripted inside the inner loop, so each of the nine combinations gets its own rule.
      ASSERT_TRUE(fake_->Script(Rule().Op("extended").Then(c.reply)));
      auto err = call(*conn_);
      ASSERT_TRUE(err);
      EXPECT_TRUE(IsErrorWithCode(err, c.code));
      EXPECT_EQ(err->Err, c.text);
      if (c.code == 53) {
        EXPECT_EQ(err->MatchedDN, "o=x");
      }
    }
  }
  // The operations without data ignore a value and give the server's refusal.
  ASSERT_TRUE(fake_->Script(Rule().Op("extended").Then(Reply::Extended(0).Value("junk"))));
  // The value is not a valid element, yet the split succeeds, because this operation has nothing
  // to read from a reply beyond its result.
  EXPECT_TRUE(SplitPartition(*conn_, NewSplitPartitionRequest("o=x", 0, {})));
  ASSERT_TRUE(fake_->Script(Rule().Op("extended").Then(Reply::Extended(50).Message("no"))));
  auto refused = SetReplicaFilter(*conn_, NewSetReplicaFilterRequest("o=x", {}, {}));
  ASSERT_FALSE(refused);
  // An operation without data also hands on the server's own code, rather than one of the
  // client's.
  EXPECT_EQ(refused.error().ResultCode, 50);
}

}  // namespace
}  // namespace quellis::ldapclient
