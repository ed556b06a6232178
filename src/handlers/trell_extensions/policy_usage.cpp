// The drivers of the tree whose policy references name one policy.
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "handlers/frame/answer.hpp"
#include "handlers/trell_extensions/driver_common.hpp"
#include "handlers/trell_extensions/policies.hpp"
#include "handlers/trell_extensions/policy_sets.hpp"
#include "json/writer.hpp"
#include "ldap/request_json.hpp"
#include "ldapclient/conn.hpp"
#include "ldapclient/search.hpp"
#include "logger/logger.hpp"
#include "text/text.hpp"

namespace quellis::trell_extensions {

namespace {

struct PolicyUsageInfo {
  std::string driverDN;
  int64_t policySetID = 0;
};

// The set of a reference that names `policyDN` exactly: its third field as a number (0 when it is not
// one), -1 when the reference has not exactly three fields. None for a reference of another policy.
std::optional<int64_t> SetOfReference(std::string_view value, std::string_view policyDN) {
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    const size_t hash = value.find('#', start);
    fields.push_back(
        value.substr(start, hash == std::string_view::npos ? std::string_view::npos : hash - start));
    if (hash == std::string_view::npos) break;
    start = hash + 1;
  }
  if (fields[0] != policyDN) return std::nullopt;
  if (fields.size() != 3) return -1;
  const auto number = text::ParseWholeNumber<int64_t>(fields[2]);
  return number ? *number : 0;
}

void GetPolicyUsage(frame::Caller& c) {
  const std::string policyDN = driver::PathDN(c);
  const auto request = ldapclient::NewSearchRequest(
      "", ldapclient::ScopeWholeSubtree, ldapclient::NeverDerefAliases, ldapclient::SearchBound::Streamed(),
      0, false, "(objectClass=Velkor-Driver)", {std::string(kPoliciesAttr)}, c.controls);
  // The entries are read as they arrive and only the uses are kept, so a tree of many drivers never
  // sits in memory whole.
  std::vector<PolicyUsageInfo> uses;
  auto channel = std::make_shared<ldapclient::SearchChannel>(0);
  std::jthread reader([&uses, &policyDN, channel] {
    while (auto result = channel->Receive()) {
      for (const auto& entry : result->Entries) {
        for (const auto& value : entry.GetAttributeValues(kPoliciesAttr)) {
          if (auto set = SetOfReference(value, policyDN)) uses.push_back({entry.DN, *set});
        }
      }
    }
  });
  auto searched = c.Conn().SearchWithChannel(request, channel);
  reader.join();
  if (!searched) {
    frame::AnswerError(c, searched.error());
    logger::LogEventError(
        "Error performing LDAP Search :" + searched.error().Text(),
        driver::SessionFields(c.session, {{"request", logger::RawJson{ldap::SearchRequestJson(request)}}}));
    return;
  }
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("policyUsageInfo").BeginArray();
  for (const auto& use : uses) {
    w.BeginObject()
        .StringField("driverDN", use.driverDN)
        .IntField("policySetID", use.policySetID)
        .EndObject();
  }
  w.EndArray().EndObject().Finish();
  frame::AnswerJson(c.response, 200, std::move(out));
}

}  // namespace

http::Handler PolicyUsageHandler() {
  return frame::Dispatch({{"GET", "/policyUsage", frame::WithSession(driver::kEngineRoute, GetPolicyUsage)}},
                         400);
}

}  // namespace quellis::trell_extensions
