// Creating a job, and setting one trustee's rights in an entry's ACL.
#include <algorithm>

#include "handlers/frame/answer.hpp"
#include "handlers/trell_extensions/jobs.hpp"
#include "handlers/trell_extensions/jobs_workers.hpp"
#include "handlers/trell_extensions/records.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "ldapclient/update.hpp"
#include "text/text.hpp"
#include "utils/acl.hpp"
#include "utils/dn.hpp"
#include "wipe/wipe_string.hpp"
#include "xmldoc/xmldoc.hpp"

namespace quellis::trell_extensions {

namespace {

constexpr std::string_view kMask = "********";

struct CreateJobRequest {
  std::string jobDN;
  std::string xmlData;
  std::vector<std::string> serverDNList;
};

// The request as the log shows it: the definition masked (it may carry passwords).
logger::RawJson MaskedCreateRequest(const CreateJobRequest& r) {
  logger::RawJson raw;
  json::Writer w(raw.text);
  w.BeginObject()
      .StringField("jobDN", r.jobDN)
      .StringField("xmlData", kMask)
      .Key("serverDNList")
      .BeginArray();
  for (const auto& s : r.serverDNList) w.String(s);
  w.EndArray().EndObject();
  return raw;
}

logger::RawJson MaskedAddRequest(const ldapclient::AddRequest& r) {
  logger::RawJson raw;
  json::Writer w(raw.text);
  w.BeginObject().StringField("DN", r.DN).Key("Attributes").BeginArray();
  for (const auto& a : r.Attributes) {
    w.BeginObject().StringField("Type", a.Type).Key("Vals").BeginArray();
    for (const auto& v : a.Vals) w.String(a.Type == "XmlData" ? kMask : std::string_view(v));
    w.EndArray().EndObject();
  }
  w.EndArray().EndObject();
  return raw;
}

struct GrantRightsRequest {
  std::string targetObjectDN;
  std::string trusteeDN;
  std::string attribute;
  nlohmann::json privileges;
};

// The right names of an ACL value's kind, each with its flag, in the record's order.
std::vector<std::pair<std::string_view, bool*>> Rights(utils::EntryPrivilege& p) {
  return {{"browse", &p.Browse},   {"create", &p.Create},         {"delete", &p.Delete},
          {"rename", &p.Rename},   {"supervisor", &p.Supervisor}, {"inheritACL", &p.InheritACL},
          {"dynamic", &p.Dynamic}, {"nested", &p.Nested},         {"entryRBS", &p.EntryRBS}};
}
std::vector<std::pair<std::string_view, bool*>> Rights(utils::Privilege& p) {
  return {{"compare", &p.Compare},       {"read", &p.Read},
          {"write", &p.Write},           {"self", &p.Self},
          {"supervisor", &p.Supervisor}, {"inheritACL", &p.InheritACL},
          {"dynamic", &p.Dynamic},       {"nested", &p.Nested},
          {"attrRBS", &p.AttrRBS}};
}

// The request's value for a right: the member of exactly that name, else one that differs only in
// letter case (the last one wins, as in every body); none when it names no boolean for it.
std::optional<bool> Requested(const nlohmann::json& privileges, std::string_view name) {
  if (!privileges.is_object()) return std::nullopt;
  if (auto exact = privileges.find(std::string(name)); exact != privileges.end()) {
    return exact->is_boolean() ? std::optional<bool>(exact->get<bool>()) : std::nullopt;
  }
  // -1: not named (an optional<bool> here trips a false warning of the compiler).
  int found = -1;
  const std::string lower = text::AsciiLower(name);
  for (const auto& [key, value] : privileges.items()) {
    if (text::AsciiLower(key) == lower) found = value.is_boolean() ? value.get<bool>() : -1;
  }
  if (found < 0) return std::nullopt;
  return found == 1;
}

// The new rights: the current ones with what the request names; as the JSON the ACL form reads.
template <class P>
nlohmann::json NewRights(P current, const nlohmann::json& privileges) {
  nlohmann::json out = nlohmann::json::object();
  for (auto& [name, flag] : Rights(current)) {
    if (auto wanted = Requested(privileges, name)) *flag = *wanted;
    out[std::string(name)] = *flag;
  }
  return out;
}

}  // namespace

bool validateJobXML(const std::string& text) {
  auto doc = xmldoc::Document::Parse(text);
  if (!doc) return false;
  const xmldoc::Element root = doc->Root();
  if (root.Name() != "job-aggregation") return false;
  for (const auto& definition : root.Children("job-definition")) {
    for (const auto& values : definition.Children("configuration-values")) {
      if (values.Child("definitions")) return true;
    }
  }
  return false;
}

std::expected<std::vector<std::string>, ldapclient::Error> readACL(const std::string& targetDN,
                                                                   const auth::Session& session) {
  auto found = LDAPSearchGeneric(targetDN, ldapclient::ScopeBaseObject, "(objectClass=*)", {"ACL"}, session);
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->Entries.empty()) return std::vector<std::string>();
  for (const auto& attribute : found->Entries.front().Attributes) {
    if (attribute.Name == "ACL") return attribute.Values;
  }
  return std::vector<std::string>();
}

std::optional<ldapclient::Error> setACLValue(const std::string& targetDN, const std::string& trusteeDN,
                                             const nlohmann::json& privileges, const std::string& attribute,
                                             const auth::Session& session) {
  auto values = readACL(targetDN, session);
  if (!values) return std::move(values.error());
  const bool entryRights = attribute == utils::EntryRightsAttribute;
  std::vector<std::string> dropped;
  utils::ACLType current;
  for (const auto& value : *values) {
    utils::ACLType acl = utils::ParseACL(value, "");
    if (acl.Attribute != attribute || utils::RestToTarnRdn(utils::UrlPathDecode(acl.TrusteeDN)) != trusteeDN)
      continue;
    dropped.push_back(value);
    current = std::move(acl);
  }
  nlohmann::json rights;
  if (entryRights) {
    auto* held = std::get_if<utils::EntryPrivilege>(&current.Privileges);
    rights = NewRights(held ? *held : utils::EntryPrivilege{}, privileges);
  } else {
    auto* held = std::get_if<utils::Privilege>(&current.Privileges);
    rights = NewRights(held ? *held : utils::Privilege{}, privileges);
  }
  // Only the trustee's own values change: every other value stays as stored, malformed ones too, and a
  // change made meanwhile by someone else to another value is not undone.
  auto request = ldapclient::NewModifyRequest(targetDN, frame::SessionControls(session));
  if (!dropped.empty()) request.Delete("ACL", dropped);
  request.Add("ACL",
              {utils::FormACL(rights, "entry", trusteeDN, attribute, utils::LinkPrefix(session.TreeName))});
  if (auto changed = session.Conn->Modify(request); !changed) return std::move(changed.error());
  return std::nullopt;
}

void jobs::createJob(frame::Caller& caller) {
  const auto& session = caller.session;
  CreateJobRequest body;
  // A definition may come with clear passwords (it is refused then): the body is wiped once decoded,
  // and the decoded definition when the request ends.
  frame::WipeAtExit wipeDefinition([&body] { wipe::WipeString(body.xmlData); });
  if (auto decoded = frame::DecodeBodyAndWipe(
          caller.request,
          {{"jobDN", &body.jobDN}, {"xmlData", &body.xmlData}, {"serverDNList", &body.serverDNList}},
          frame::Keys::Strict);
      !decoded) {
    logger::LogEventError("Request Decode Error : " + decoded.error().message,
                          SessionFields(session, {{"request ", MaskedCreateRequest(body)}}));
    return frame::AnswerEmpty(caller.response, 400);
  }
  const std::string parent = GetParentDN(body.jobDN);
  if (!IsObjectOfType(parent, "Velkor-Driver", session) &&
      !IsObjectOfType(parent, "Velkor-DriverSet", session)) {
    return frame::AnswerError(caller, OwnError("Invalid container type"));
  }
  if (body.serverDNList.empty()) return frame::AnswerError(caller, OwnError("Server list cannot be empty"));
  for (const auto& server : body.serverDNList) {
    if (!IsObjectOfType(server, "corvelServer", session)) {
      return frame::AnswerError(caller, OwnError("Invalid serverDN in list"));
    }
  }
  // A new definition carries no clear password: nothing would take it out before it is stored.
  auto doc = xmldoc::Document::Parse(body.xmlData);
  if (!doc || !validateJobXML(body.xmlData) || !xmldoc::FindAll(doc->Root(), "pwd-value").empty()) {
    return frame::AnswerError(caller, OwnError("Invalid Job XML"));
  }

  auto request = ldapclient::NewAddRequest(body.jobDN, frame::SessionControls(session));
  request.Attribute("objectClass", {"Velkor-Job"});
  request.Attribute("Velkor-ServerList", body.serverDNList);
  request.Attribute("XmlData", {body.xmlData});
  if (auto added = session.Conn->Add(request); !added) {
    logger::LogEventError(added.error().Text(),
                          SessionFields(session, {{"Add Request", MaskedAddRequest(request)}}));
    return frame::AnswerError(caller, added.error());
  }
  logger::LogEventInfo("Job created successfully",
                       SessionFields(session, {{"Add Request", MaskedAddRequest(request)}}));
  frame::AnswerJson(caller.response, 201, utils::SchemaErrorAnswer({0, "Job created successfully", {}, {}}));
}

void jobs::grantRights(frame::Caller& caller) {
  GrantRightsRequest body;
  // What a broken body held before its fault is used, as far as it goes.
  frame::DecodeBodyPartial(caller.request, {{"targetObjectDN", &body.targetObjectDN},
                                            {"trusteeDN", &body.trusteeDN},
                                            {"attribute", &body.attribute},
                                            {"privileges", &body.privileges}});
  logger::LogEventInfo("Get Job status request",
                       logger::Fields{{"Job status", nlohmann::json{{"targetObjectDN", body.targetObjectDN},
                                                                    {"trusteeDN", body.trusteeDN},
                                                                    {"attribute", body.attribute},
                                                                    {"privileges", body.privileges}}}});
  if (body.targetObjectDN.empty() || body.trusteeDN.empty() || body.attribute.empty()) {
    return frame::AnswerError(caller, OwnError("not enough information to grant rights"));
  }
  if (auto failed =
          setACLValue(body.targetObjectDN, body.trusteeDN, body.privileges, body.attribute, caller.session)) {
    return frame::AnswerError(caller, *failed);
  }
  frame::AnswerJson(caller.response, 200,
                    utils::SchemaErrorAnswer({0, "Granted rights successfully.", {}, {}}));
}

}  // namespace quellis::trell_extensions
