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

// Inclusive upper bound, checked both for the set in the path and for the one in a body.
constexpr int64_t kLastPolicySet = 16;

struct PolicySetRequest {
  int64_t policySetType = 0;
  std::vector<Policy> policies;
};

// The fields point into `r`, so decoding fills the request in place and `r` must outlive the
// returned list.
std::vector<frame::Field> Fields(PolicySetRequest& r) {
  return {{"policySetType", &r.policySetType},
          frame::Field::List<Policy>("policies", &r.policies, [](Policy& p) {
            return std::vector<frame::Field>{
                {"entryDN", &p.entryDN}, {"level", &p.level}, {"interval", &p.interval}};
          })};
}

// An optional sign and decimal digits, nothing else.
std::expected<int64_t, std::string> ParseSetNumber(std::string_view text) {
  // The sign is taken off first because from_chars accepts no leading "+". The digits are then
  // read as a positive number, so the lowest 64-bit value is reported as out of range.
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
  // The text cannot be empty here, as a text without digits was refused above. "-0" gives 0 and so
  // passes the later range check.
  return text.front() == '-' ? -number : number;
}

void LogReadFailure(const auth::Session& session, const ldapclient::Error& error) {
  logger::LogEventError("Error reading policy set:" + error.Text(), driver::SessionFields(session));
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
  // Only a failed read is an error; a set without references goes on and answers an empty array.
  if (error) {
    LogReadFailure(c.session, *error);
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

  // The set number comes from the body, not from the path; entries of `policies` that name another
  // set do not fail the request but are left out by the callee.
  if (auto replaced = ReplacePolicySetValues(dn, body.policySetType, body.policies, c.session); !replaced) {
    return frame::AnswerError(c, replaced.error());
  }
  frame::AnswerJson(c.response, 200, driver::CodeAnswer(0, "Policy Set modified successfully"));
}

}  // namespace

// Example for set 4 with "A#1#4" stored: given B at level 1 in set 4 and C in set 0, C is dropped,
// "A#1#4" is deleted and "B#1#4" is added. An empty wanted list just clears the set.
std::expected<void, ldapclient::Error> ReplacePolicySetValues(std::string_view dn, int64_t setType,
                                                              const std::vector<Policy>& policies,
                                                              const auth::Session& session) {
  std::vector<Policy> wanted;
  for (const auto& p : policies) {
    if (p.interval == setType) wanted.push_back(p);
  }
  // Here the suffix is built from the number, so it has no sign "+" or leading zeros, unlike the
  // path text that the GET matches with.
  auto [old, error] = getPoliciesByPolicyType(dn, "#" + std::to_string(setType), session);
  if (error) {
    LogReadFailure(session, *error);
    return std::unexpected(std::move(*error));
  }
  // Read, then modify, with no guard between: the old values are named as this service writes them,
  // so a stored value in another form is not found and the directory refuses the whole modify.
  auto request = ldapclient::NewModifyRequest(std::string(dn), frame::SessionControls(session));
  const std::string attribute(kPoliciesAttr);
  // The check for an empty list matters: in LDAP a delete without values removes the whole
  // attribute, and with it the references of the other sets. The delete must also precede the add,
  // since changes apply in order and a reference kept in both lists would otherwise be refused as
  // already present.
  if (!old.empty()) request.Delete(attribute, getPoliciesStringFromPolicies(old));
  // LDAP requires an add to carry at least one value, so an empty list adds no change.
  if (!wanted.empty()) request.Add(attribute, getPoliciesStringFromPolicies(wanted));
  // Both changes travel in one modify, which a directory applies entirely or not at all; a refused
  // add therefore leaves the old references in place.
  if (auto modified = session.Conn->Modify(request); !modified) {
    logger::LogEventError(
        "Error performing LDAP Modify :" + modified.error().Text(),
        driver::SessionFields(session, {{"Request", logger::RawJson{ldap::ModifyRequestJson(request)}}}));
    return std::unexpected(std::move(modified.error()));
  }
  return {};
}

// Both methods run through WithSession, as the functions behind them read and modify under the
// caller's session.
http::Handler PolicySetHandler() {
  return frame::Dispatch({{"POST", "", frame::WithSession(driver::kEngineRoute, ReplacePolicySet)},
                          {"GET", "", frame::WithSession(driver::kEngineRoute, GetPolicySet)}},
                         400);
}

}  // namespace quellis::trell_extensions
