// Discovery of the job templates that the engine offers on the servers of a driver set.
#include <algorithm>
#include <unordered_set>

#include "handlers/frame/answer.hpp"
#include "handlers/trell_extensions/jobs.hpp"
#include "handlers/trell_extensions/jobs_workers.hpp"
#include "handlers/trell_extensions/records.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "json/budget.hpp"
#include "ldapclient/engine/engine.hpp"
#include "ldapclient/engine/jobs.hpp"
#include "text/text.hpp"
#include "xmldoc/xmldoc.hpp"

namespace quellis::trell_extensions {

namespace {

namespace engine = ldapclient::engine;

constexpr std::string_view kDeclaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";

struct DiscoverJobRequest {
  std::string containerDN;
};

void WriteJson(json::Writer& w, const DiscoverJobRequest& r) {
  w.BeginObject().StringField("containerDN", r.containerDN).EndObject();
}

logger::RawJson DiscoverRequestField(const engine::DiscoverJobsRequest& r) {
  logger::RawJson raw;
  json::Writer w(raw.text);
  w.BeginObject()
      .StringField("ContainerDn", r.ContainerDn)
      .IntField("FilterFlag", r.FilterFlag)
      .IntField("Timeout", r.Timeout)
      .StringField("ServerDN", r.ServerDN)
      .StringField("ReqTypeOID", r.ReqTypeOID)
      .EndObject();
  return raw;
}

// The first byte of `s` that starts no valid sequence; the size of `s` when there is none.
size_t FirstInvalid(std::string_view s) {
  for (size_t at = 0; at < s.size();) {
    if (static_cast<unsigned char>(s[at]) < 0x80) {
      ++at;
      continue;
    }
    const size_t n = text::Utf8SequenceLength(s.substr(at));
    if (n == 0) return at;
    at += n;
  }
  return s.size();
}

std::string DropInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t run = 0;  // start of the valid bytes not yet copied
  for (size_t at = 0; at < s.size();) {
    if (static_cast<unsigned char>(s[at]) < 0x80) {
      ++at;
      continue;
    }
    const size_t n = text::Utf8SequenceLength(s.substr(at));
    if (n == 0) {
      out.append(s.substr(run, at - run));
      run = ++at;
      continue;
    }
    at += n;
  }
  out.append(s.substr(run));
  return out;
}

// The class of a "java" template (letter case folded), by which two templates are the same job; none
// for any other template. `flat`: the class as the template's answered text reads, its line feeds and
// tabs gone.
std::optional<std::string> JavaKey(xmldoc::Element aggregation, bool flat = false) {
  const xmldoc::Element definition = aggregation.Child("job-definition");
  if (!definition) return std::nullopt;
  std::string type(definition.Attribute("type").value_or(""));
  if (text::AsciiLower(type) != "java") return std::nullopt;
  const xmldoc::Element javaClass = definition.Child("java-class");
  if (!javaClass) return std::nullopt;
  std::string key = text::AsciiLower(javaClass.Text());
  if (flat) std::erase_if(key, [](char c) { return c == '\n' || c == '\t'; });
  return key;
}

// The templates taken so far, with the keys they are compared by: a candidate is looked up, never
// compared with every text read again.
class TemplateList {
 public:
  bool IsJobInList(xmldoc::Element candidate) const {
    const auto key = JavaKey(candidate);
    return key && keys_.contains(*key);
  }
  // Takes a template: `text` as it will be answered, `aggregation` its element as offered.
  void Add(std::string text, xmldoc::Element aggregation) {
    if (auto key = JavaKey(aggregation, true)) keys_.insert(std::move(*key));
    texts_.push_back(std::move(text));
  }
  std::vector<std::string>& Texts() { return texts_; }

 private:
  std::unordered_set<std::string> keys_;
  std::vector<std::string> texts_;
};

// What the parsed tree takes per "<" of a reply, about: an element node with its name and an attribute.
constexpr uint64_t kTreeBytesPerMark = 96;

bool isValidContainmentType(bool driver, xmldoc::Element aggregation) {
  const xmldoc::Element definition = aggregation.Child("job-definition");
  const xmldoc::Element containment = definition ? definition.Child("containment") : xmldoc::Element();
  if (!containment) return false;
  return text::AsciiLower(containment.Text()) == (driver ? "velkor-driver" : "velkor-driverset");
}

// Takes the templates of one server's reply into the list; the reader's fault when the reply's XML does
// not read (a reply without XML offers no template).
std::optional<std::string> TakeTemplates(const std::string& reply, bool driver, TemplateList& list) {
  const size_t start = reply.find('<');
  if (start == std::string::npos) return std::nullopt;
  const std::string_view xml = std::string_view(reply).substr(start);
  // The document tree costs a node per markup: it is counted against the request's budget before it is
  // built, so a reply of millions of empty elements is refused rather than read.
  const uint64_t marks = static_cast<uint64_t>(std::count(xml.begin(), xml.end(), '<'));
  if (!json::ChargeAnswer(marks * kTreeBytesPerMark + xml.size())) {
    return "the document would take more than the bytes one request may use";
  }
  // Most replies are valid throughout: they are read where they are, without a cleaned copy.
  auto doc = FirstInvalid(xml) == xml.size() ? xmldoc::Document::Parse(xml)
                                             : xmldoc::Document::Parse(DropInvalidUtf8(xml));
  if (!doc) return std::move(doc.error());
  for (const auto& jobs : xmldoc::FindAll(doc->Root(), "jobs")) {
    for (const auto& aggregation : jobs.Children("job-aggregation")) {
      if (list.IsJobInList(aggregation) || !isValidContainmentType(driver, aggregation)) continue;
      // Written without line feeds and tabs and indented anew, in one pass: the same text as writing the
      // template, taking them out, reading it again and writing it indented.
      list.Add(xmldoc::WriteElement(aggregation, xmldoc::Profile::Template), aggregation);
    }
  }
  return std::nullopt;
}

// One server's reply, fetched in chunks: a failed or empty chunk ends the fetch with what arrived; a
// fetch beyond its bounds is the error. Control characters other than tab and line feed are taken out.
std::expected<std::string, Error> FetchReply(const engine::DriverCacheResponse& found,
                                             const std::string& server, const auth::Session& session,
                                             const engine::FetchBounds& bounds) {
  auto fetched = FetchEngineResult(*session.Conn, found.DataHandle, found.DataTotalSize, server, bounds);
  if (fetched.refused) return std::unexpected(std::move(*fetched.refused));
  std::string reply = std::move(fetched.data);
  reply.erase(
      std::remove_if(reply.begin(), reply.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n'; }),
      reply.end());
  return reply;
}

}  // namespace

std::expected<std::vector<std::string>, UnreadableReply> DiscoveredJobTemplates(
    const std::vector<std::string>& replies, bool driver) {
  TemplateList list;
  for (size_t i = 0; i < replies.size(); ++i) {
    if (auto fault = TakeTemplates(replies[i], driver, list))
      return std::unexpected(UnreadableReply{i, *fault});
  }
  std::vector<std::string> texts = std::move(list.Texts());
  for (auto& text : texts) {
    if (!text.starts_with(kDeclaration)) text = std::string(kDeclaration) + "\n" + text;
  }
  return texts;
}

void jobs::discoverJobs(frame::Caller& caller) {
  const auto& session = caller.session;
  DiscoverJobRequest body;
  if (auto decoded =
          frame::DecodeBody(caller.request, {{"containerDN", &body.containerDN}}, frame::Keys::Strict);
      !decoded) {
    logger::LogEventError("Decode error:" + decoded.error().message,
                          SessionFields(session, {{"Decode Request", RecordField(body)}}));
    return frame::AnswerEmpty(caller.response, 400);
  }
  const auto invalid = [&] {
    logger::LogEventError("invalid container", SessionFields(session, {{"Request", RecordField(body)}}));
    frame::AnswerEmpty(caller.response, 400);
  };
  if (body.containerDN.empty()) return invalid();
  std::string driverSet;
  const bool driver = IsObjectOfType(body.containerDN, "Velkor-Driver", session);
  if (driver) {
    driverSet = GetParentDN(body.containerDN);
  } else if (IsObjectOfType(body.containerDN, "Velkor-DriverSet", session)) {
    driverSet = body.containerDN;
  } else {
    return invalid();
  }

  auto found = LDAPSearchGeneric(driverSet, ldapclient::ScopeBaseObject, "(objectClass=*)",
                                 {"Velkor-ServerList"}, session);
  if (!found) return frame::AnswerError(caller, found.error());
  std::vector<std::string> servers;
  if (!found->Entries.empty()) {
    for (const auto& attribute : found->Entries.front().Attributes) {
      if (attribute.Name == "Velkor-ServerList") servers = attribute.Values;
    }
  }

  EngineRights rights(caller.ldap, session);
  // The servers' replies share one budget and one deadline.
  engine::FetchBounds bounds = EngineFetchBounds(caller.response);
  std::vector<std::string> replies;
  replies.reserve(servers.size());
  for (const auto& serverDN : servers) {
    if (auto allowed = rights.RequireSupervisor(body.containerDN); !allowed) {
      return frame::AnswerError(caller, allowed.error());
    }
    const std::string server = TarnToTarnSkarn(session.TreeName, serverDN);
    const auto request = engine::NewDiscoverJobsRequest(body.containerDN, 0, 0, server);
    auto discovered = engine::HandleDiscoverJobsRequest(*session.Conn, request);
    if (!discovered) {
      logger::LogEventError("Error while discovering jobs request : " + discovered.error().Text(),
                            SessionFields(session, {{"request ", DiscoverRequestField(request)}}));
      return frame::AnswerError(caller, discovered.error());
    }
    auto reply = FetchReply(*discovered, server, session, bounds);
    if (!reply) {
      logger::LogEventError("Error while fetching discovered jobs : " + reply.error().Text(),
                            SessionFields(session));
      return frame::AnswerError(caller, reply.error());
    }
    if (bounds.maxTotal > 0) bounds.maxTotal = std::max<uint64_t>(bounds.maxTotal - reply->size(), 1);
    replies.push_back(std::move(*reply));
  }

  auto discovered = DiscoveredJobTemplates(replies, driver);
  replies.clear();
  // One template that does not read spoils its server's whole reply: the list without that server's
  // templates would read as all that the servers offer.
  if (!discovered) {
    return frame::AnswerError(caller, OwnError("The job templates of " + servers[discovered.error().index] +
                                               " do not read: " + discovered.error().fault));
  }
  const std::vector<std::string> templates = std::move(*discovered);
  std::string out;
  size_t size = 64;
  for (const auto& t : templates) size += t.size() + t.size() / 4 + 3;  // room for the escapes
  out.reserve(size);
  json::Writer w(out);
  w.BeginObject().Key("jobsList");
  if (templates.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& t : templates) w.String(t);
    w.EndArray();
  }
  w.EndObject();
  w.Finish();
  frame::AnswerJson(caller.response, 200, std::move(out));
}

}  // namespace quellis::trell_extensions
