// One policy set of a driver, read and replaced.
#include "handlers/trell_extensions/policy_sets.hpp"

#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "handlers/trell_extensions/driver_common.hpp"
#include "handlers/trell_extensions/policies.hpp"
#include "json/writer.hpp"
#include "ldap/request_json.hpp"
#include "ldapclient/conn.hpp"
#include "ldapclient/update.hpp"
#include "logger/logger.hpp"

namespace quellis::trell_extensions {

namespace {

constexpr int64_t kLastPolicySet = 16;

struct PolicySetRequest {
  int64_t policySetType = 0;
  std::vector<Policy> policies;
};

std::vector<frame::Field> Fields(PolicySetRequest& r) {
  return {{"policySetType", &r.policySetType},
          frame::Field::List<Policy>("policies", &r.policies, [](Policy& p) {
            return std::vector<frame::Field>{
                {"entryDN", &p.entryDN}, {"level", &p.level}, {"interval", &p.interval}};
          })};
}

// An optional sign and decimal digits, nothing else.
std::expected<int64_t, std::string> ParseSetNumber(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  const std::string quoted = "\"" + std::string(text) + "\"";
  if (digits.empty()) return std::unexpected("not a decimal number: " + quoted);
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::unexpected("not a decimal number: " + quoted);
  }
  int64_t number = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return std::unexpected("number out of range: " + quoted);
  }
  return text.front() == '-' ? -number : number;
}

void LogReadFailure(const frame::Caller& c, const ldapclient::Error& error) {
  logger::LogEventError("Error reading policy set:" + error.Text(), driver::SessionFields(c.session));
}

void GetPolicySet(frame::Caller& c) {
  const std::string dn = driver::PathDN(c);
  const std::string id(c.request.RouteVar("PolicySetID"));
  auto number = ParseSetNumber(id);
  if (!number) {
    logger::LogEventError("Decode error:" + number.error(), driver::SessionFields(c.session));
    return frame::AnswerEmpty(c.response, 400);
  }
  if (*number < 0 || *number > kLastPolicySet) return frame::AnswerEmpty(c.response, 400);
  // The set is matched as the path writes it: "07" names no stored set.
  auto [policies, error] = getPoliciesByPolicyType(dn, "#" + id, c.session);
  if (error) {
    LogReadFailure(c, *error);
    return frame::AnswerError(c, *error);
  }
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  for (const auto& p : policies) {
    w.BeginObject()
        .StringField("entryDN", p.entryDN)
        .IntField("level", p.level)
        .IntField("interval", p.interval)
        .EndObject();
  }
  w.EndArray().Finish();
  frame::AnswerJson(c.response, 200, std::move(out));
}

void ReplacePolicySet(frame::Caller& c) {
  const std::string dn = driver::PathDN(c);
  PolicySetRequest body;
  if (auto ok = frame::DecodeBody(c.request, Fields(body), frame::Keys::Strict); !ok) {
    logger::LogEventError("Decode error:" + ok.error().message, driver::SessionFields(c.session));
    return frame::AnswerEmpty(c.response, 400);
  }
  if (body.policySetType < 0 || body.policySetType > kLastPolicySet)
    return frame::AnswerEmpty(c.response, 400);

  std::vector<Policy> wanted;
  for (auto& p : body.policies) {
    if (p.interval == body.policySetType) wanted.push_back(std::move(p));
  }
  auto [old, error] = getPoliciesByPolicyType(dn, "#" + std::to_string(body.policySetType), c.session);
  if (error) {
    LogReadFailure(c, *error);
    return frame::AnswerError(c, *error);
  }
  // Read, then modify, with no guard between: the old values are named as this service writes them,
  // so a stored value in another form is not found and the directory refuses the whole modify.
  auto request = ldapclient::NewModifyRequest(dn, c.controls);
  const std::string attribute(kPoliciesAttr);
  if (!old.empty()) request.Delete(attribute, getPoliciesStringFromPolicies(old));
  if (!wanted.empty()) request.Add(attribute, getPoliciesStringFromPolicies(wanted));
  if (auto modified = c.Conn().Modify(request); !modified) {
    logger::LogEventError(
        "Error performing LDAP Modify :" + modified.error().Text(),
        driver::SessionFields(c.session, {{"Request", logger::RawJson{ldap::ModifyRequestJson(request)}}}));
    return frame::AnswerError(c, modified.error());
  }
  frame::AnswerJson(c.response, 200, driver::CodeAnswer(0, "Policy Set modified successfully"));
}

}  // namespace

http::Handler PolicySetHandler() {
  return frame::Dispatch({{"POST", "", frame::WithSession(driver::kEngineRoute, ReplacePolicySet)},
                          {"GET", "", frame::WithSession(driver::kEngineRoute, GetPolicySet)}},
                         400);
}

}  // namespace quellis::trell_extensions
