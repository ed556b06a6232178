/*
 * Lists the jobs one level below an object and rewrites each job's XML definition before it is
 * answered. The rewrite fills directory references with the job's current attribute values, marks
 * whether each named password exists on the job's servers, and strips clear-text passwords. It
 * works on the search result in memory and writes nothing back to the directory. One definition
 * that fails to parse, or a failed search, turns the whole answer into an error.
 */
#include <algorithm>
#include <string_view>

#include "handlers/frame/answer.hpp"
#include "handlers/trell_extensions/jobs.hpp"
#include "handlers/trell_extensions/jobs_workers.hpp"
#include "handlers/trell_extensions/named_passwords.hpp"
#include "handlers/trell_extensions/records.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "models/entry.hpp"
#include "xmldoc/xmldoc.hpp"

namespace quellis::trell_extensions {

namespace {

const std::string kXmlData = "XmlData";
const std::string kServerList = "Velkor-ServerList";

// The result is a view into the argument, so the caller has to keep the text alive. A string of
// white space alone gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// The values of the first entry's attribute named exactly `name`; none when there is no entry.
std::optional<std::vector<std::string>> FirstEntryValues(const ldapclient::SearchResult& result,
                                                         std::string_view name) {
  if (result.Entries.empty()) return std::nullopt;
  for (const auto& attribute : result.Entries.front().Attributes) {
    if (attribute.Name == name) return attribute.Values;
  }
  // An entry without the attribute gives an empty list, not none. The caller relies on the
  // difference: an empty list blanks the reference's value, while a missing entry leaves it as it
  // was.
  return std::vector<std::string>();
}

}  // namespace

// The passes share one parsed document, and the text is written out only after the last of them.
// An early return therefore yields an error and no half-rewritten definition.
std::expected<std::string, ldapclient::Error> processJobXML(const std::string& jobDN,
                                                            const std::string& document,
                                                            const auth::Session& session,
                                                            EngineRights& rights) {
  auto doc = xmldoc::Document::Parse(document);
  if (!doc) return std::unexpected(OwnError(doc.error()));
  const xmldoc::Element root = doc->Root();

  for (auto definition : xmldoc::FindDefinitions(root, "dn-ref")) {
    xmldoc::Element value = definition.Child("value");
    // The child is added before the attribute name is checked, so a definition without a name
    // still comes out with a value element.
    if (!value) value = definition.AppendChild("value");
    const std::string attrName(definition.Attribute("attr-name").value_or(""));
    if (attrName.empty()) continue;
    // Each named reference costs one search on the job itself. When the attribute has several
    // values, only the first is used.
    auto found = LDAPSearchGeneric(jobDN, ldapclient::ScopeBaseObject, jobs::kJobFilter, {attrName}, session);
    if (!found) return std::unexpected(std::move(found.error()));
    if (auto values = FirstEntryValues(*found, attrName)) {
      if (!value.SetText(values->empty() ? "" : values->front()))
        return std::unexpected(OwnError(std::string(xmldoc::kCannotEncode)));
    }
  }

  // The server list belongs to the job, so it is read once here and serves all the password
  // references below.
  auto listed =
      LDAPSearchGeneric(jobDN, ldapclient::ScopeBaseObject, jobs::kJobFilter, {kServerList}, session);
  if (!listed) return std::unexpected(std::move(listed.error()));
  const std::vector<std::string> servers =
      FirstEntryValues(*listed, kServerList).value_or(std::vector<std::string>{});

  for (auto definition : xmldoc::FindDefinitions(root, "password-ref")) {
    const xmldoc::Element value = definition.Child("value");
    if (!value) continue;
    // The key below is a view into this string, so the string needs a name of its own to outlive
    // the loop over the servers.
    const std::string text = value.Text();
    const std::string_view key = TrimSpace(text);
    if (key.empty()) continue;
    // True means that no server was found lacking the key. With servers A and B and the key only
    // on A, B turns it to false; with an empty server list the loop does not run and it stays
    // true.
    bool everyServer = true;
    for (const auto& server : servers) {
      auto passwords = ReadNamedPasswords(server, jobDN, session, &rights);
      // A failed read is logged but does not end the request. It counts as a missing password, so
      // the mark becomes "false".
      if (!passwords) logger::LogEventError(passwords.error().Text(), jobs::SessionFields(session));
      const bool found = passwords && std::any_of(passwords->begin(), passwords->end(),
                                                  [&](const auto& p) { return p.key == key; });
      if (!found) {
        everyServer = false;
        break;
      }
    }
    definition.SetAttribute("pwd-exists", everyServer ? "true" : "false");
  }

  // No resource hands out a stored password: a clear-text password left in a stored definition goes.
  if (const size_t removed = xmldoc::RemoveAll(root, "pwd-value")) {
    logger::LogEventInfo("Password values removed from a job definition",
                         jobs::SessionFields(session, {{"jobDN", jobDN}, {"count", removed}}));
  }
  return doc->Write();
}

void jobs::readJobs(frame::Caller& caller) {
  ObjectJsonRequest body;
  // What a broken body held before its fault is used, as far as it goes.
  frame::DecodeBodyPartial(caller.request, Fields(body));
  const auto& session = caller.session;
  logger::LogEventInfo(
      "Get Job status request",
      SessionFields(session, {{"setScriptTrace", nlohmann::json{{"objectDN", body.objectDN}}}}));
  auto found = LDAPSearchGeneric(body.objectDN, ldapclient::ScopeSingleLevel, kJobFilter,
                                 {kXmlData, "cn", kServerList, "Velkor-Scope", "Velkor-EmailTemplates",
                                  "Velkor-EmailServer", "Velkor-uiXMLBigPerReplica"},
                                 session);
  if (!found) return frame::AnswerError(caller, found.error());
  EngineRights rights(caller.ldap, session);
  // Both loops take references because the rewritten text replaces the stored value inside the
  // search result, which is then turned into the answer. Empty definitions are skipped, so they
  // never reach the XML parser.
  for (auto& entry : found->Entries) {
    for (auto& attribute : entry.Attributes) {
      if (attribute.Name != kXmlData || attribute.Values.empty() || attribute.Values.front().empty())
        continue;
      auto rewritten = processJobXML(entry.DN, attribute.Values.front(), session, rights);
      if (!rewritten) return frame::AnswerError(caller, rewritten.error());
      attribute.Values.front() = std::move(*rewritten);
    }
  }
  frame::AnswerJson(caller.response, 200, AnswerText(models::ParseSearch(session.CacheKey(), *found)));
}

}  // namespace quellis::trell_extensions
