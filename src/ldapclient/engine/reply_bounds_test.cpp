// Replies at the edge of their form against the fake directory server: every decoder checks counts,
// widths and names before it builds anything, and what it would build is counted against the request's
// byte budget, so a reply within the message limit never turns into many times its size.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "json/budget.hpp"
#include "ldapclient/engine/driver_data.hpp"
#include "ldapclient/engine/driver_state.hpp"
#include "ldapclient/engine/engine_testing.hpp"
#include "ldapclient/engine/jobs.hpp"
#include "ldapclient/engine/passwords.hpp"
#include "ldapclient/engine/version.hpp"
#include "ldapclient/partitions.hpp"

namespace quellis::ldapclient::engine {
namespace {

using testing::IntegersValue;
using testing::Oid;
using testing::PieceValue;
using testing::Value;
using testpeers::Reply;
using testsupport::Unhex;
using ReplyBounds = testing::EngineTest;

// The error of a call, none on success.
using Call = std::function<std::optional<Error>(Conn&)>;
template <typename T>
std::optional<Error> ErrorOf(const std::expected<T, Error>& r) {
  return r ? std::nullopt : std::optional<Error>(r.error());
}

// Elements of one-octet length: tag 04, length, content.
std::string Text(const std::string& s) { return "\x04" + std::string(1, static_cast<char>(s.size())) + s; }
// A named-password list entry: its SEQUENCE header of six octets around `elements`.
std::string Entry(const std::string& elements) { return Value(elements); }
std::string Repeated(const std::string& s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

TEST_F(ReplyBounds, RepliesBeyondTheirFormAreRefusedBeforeTheyAreBuilt) {
  const Call namedPasswords = [](Conn& c) {
    return ErrorOf(HandleNamedPassword(c, NewNamedPasswordAllRequest("d", kListNamedPasswordsOID, "")));
  };
  const Call pairs = [](Conn& c) {
    return ErrorOf(HandleServerSpecificAttrArr(
        c, NewServerSpecificAttrRequestArr("d", "s", 1, 0, 1, {"Velkor-State"}, -1, Oid(129))));
  };
  const Call jobStatus = [](Conn& c) { return ErrorOf(HandleJobStatus(c, NewJobsStatusRequest("j", "s"))); };
  const Call cacheLimit = [](Conn& c) {
    return ErrorOf(HandleDriverCacheLimitCall(c, NewDriverCacheLimitRequest("d", "s", -1, Oid(131))));
  };
  const Call version = [](Conn& c) { return ErrorOf(HandleVersion(c, NewVersionRequest(VersionOID))); };
  const Call replicas = [](Conn& c) { return ErrorOf(ListReplicas(c, NewListReplicaRequest("s", {}))); };
  const Call chunk = [](Conn& c) {
    return ErrorOf(HandleChunkedResult(c, NewChunkedresultRequest(1, 4096, 0, ChunkedResultOID)));
  };
  struct Case {
    std::string name;
    Call call;
    std::string oid;
    std::string value;
    uint64_t budget;        // the request's byte budget; 0: none
    bool refused;           // 205 expected; otherwise success
    std::string inMessage;  // a part of the error's text
  } cases[] = {
      {"named passwords: two elements per entry", namedPasswords, kListNamedPasswordsOID,
       Value(Entry(Text("k") + Text("d"))), 0, false, ""},
      {"named passwords: a third element", namedPasswords, kListNamedPasswordsOID,
       Value(Entry(Text("k") + Text("d") + Text("x"))), 0, true, "could not be decoded"},
      {"named passwords: empty entries beyond the budget", namedPasswords, kListNamedPasswordsOID,
       Value(Repeated(Entry(""), 200)), 4096, true, "bytes one request may use"},
      {"named passwords: empty entries within the budget", namedPasswords, kListNamedPasswordsOID,
       Value(Repeated(Entry(""), 10)), 4096, false, ""},
      {"pairs: the name asked for, in another case", pairs, Oid(129), Value(Text("velkor-state") + Text("2")),
       0, false, ""},
      {"pairs: a name not asked for", pairs, Oid(129),
       Value(Text("Velkor-State") + Text("2") + Text("x") + Text("")), 0, true, "could not be decoded"},
      {"pairs: values beyond the budget", pairs, Oid(129),
       Value(Repeated(Text("Velkor-State") + Text(""), 100)), 2048, true, "bytes one request may use"},
      {"integer list: four numbers", jobStatus, kJobStatusOID, IntegersValue({1, 2, 3, 4}), 0, false, ""},
      {"integer list: five numbers", jobStatus, kJobStatusOID, IntegersValue({1, 2, 3, 4, 5}), 0, true,
       "could not be decoded"},
      {"integer list: nine octets", jobStatus, kJobStatusOID,
       Value(Unhex("02 09 01 00 00 00 00 00 00 00 00")), 0, true, "could not be decoded"},
      {"cache limit: the largest", cacheLimit, Oid(131), Value(Unhex("04 04 7F FF FF FF")), 0, false, ""},
      {"cache limit: out of range", cacheLimit, Oid(131), Value(Unhex("04 04 80 00 00 00")), 0, true,
       "\"80000000\" is out of range"},
      {"cache limit: wider than a number", cacheLimit, Oid(131), Value(Text(std::string(9, '\xFF'))), 0, true,
       "ffffffffffffffff... (9 octets)\" is wider"},
      {"version: leading zero octets", version, VersionOID, Value(Unhex("04 08 00 00 00 00 40 00 05 21")), 0,
       false, ""},
      {"version: nine octets", version, VersionOID, Value(Text(std::string(9, '\x01'))), 0, true,
       "is wider than a 32-bit number"},
      {"version: out of range", version, VersionOID, Value(Unhex("04 04 80 00 00 00")), 0, true,
       "is out of range"},
      {"version: no octets", version, VersionOID, Value(Unhex("04 00")), 0, true, "has no octets"},
      {"replicas: one root", replicas, std::string(ListReplicasOID), Value(Text("") + Text("o=a")), 0, false,
       ""},
      {"replicas: a second root", replicas, std::string(ListReplicasOID), Value(Text("") + Text("")), 0, true,
       "Unexpected Response"},
      {"replicas: names beyond the budget", replicas, std::string(ListReplicasOID),
       Value(Repeated(Text("o"), 200)), 4096, true, "bytes one request may use"},
      {"chunk: a piece beyond the budget", chunk, ChunkedResultOID, PieceValue(std::string(3000, 'x')), 2048,
       true, "bytes one request may use"},
      {"chunk: a piece within the budget", chunk, ChunkedResultOID, PieceValue(std::string(1000, 'x')), 2048,
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake_->ClearRequests());
    Answer(c.oid, Reply::Extended(0).Value(c.value));
    json::AnswerBudget budget(c.budget);
    std::optional<Error> err;
    {
      json::ScopedAnswerBudget scope(c.budget ? &budget : nullptr);
      err = c.call(*conn_);
    }
    if (!c.refused) {
      EXPECT_FALSE(err) << err->Text();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err->ResultCode, ErrorUnexpectedResponse) << err->Text();
    EXPECT_NE(err->Err.find(c.inMessage), std::string::npos) << err->Err;
    // The error names the value in a few octets at most, whatever its size.
    EXPECT_LT(err->Err.size(), 200u) << err->Err;
  }
}

// A long version value costs its message and no more: the error is found from the value's width, and its
// text does not grow with the value.
TEST_F(ReplyBounds, LongVersionValueIsRefusedByItsWidth) {
  Answer(VersionOID,
         Reply::Extended(0).Value(Value(std::string("\x04\x82\x20\x00", 4) + std::string(8192, '\xFF'))));
  auto v = HandleVersion(*conn_, NewVersionRequest(VersionOID));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().ResultCode, ErrorUnexpectedResponse);
  EXPECT_EQ(v.error().Err,
            "ldap: HandleVersion: the engine's version number \"ffffffffffffffff... (8192 octets)\" is wider "
            "than a 32-bit number");
}

}  // namespace
}  // namespace quellis::ldapclient::engine
