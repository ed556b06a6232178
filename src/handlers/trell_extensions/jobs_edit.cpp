// Editing a job (attributes, a new definition, the mail password) and enabling or disabling jobs.
#include <algorithm>
#include <optional>
#include <string_view>

#include "handlers/frame/answer.hpp"
#include "handlers/trell_extensions/jobs.hpp"
#include "handlers/trell_extensions/jobs_workers.hpp"
#include "handlers/trell_extensions/named_passwords.hpp"
#include "handlers/trell_extensions/records.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "ldap/request_json.hpp"
#include "ldapclient/engine/jobs.hpp"
#include "ldapclient/engine/passwords.hpp"
#include "schemacache/schema_cache.hpp"
#include "utils/base64.hpp"
#include "xmldoc/xmldoc.hpp"

namespace quellis::trell_extensions {

namespace {

namespace engine = ldapclient::engine;

// Matched exactly in two roles: as the path of a modification in editJob, and as the attribute
// name configJob asks for and looks up in the entry it gets back.
const std::string kXmlData = "XmlData";
// A path that never goes into the modify: editJob sets such modifications aside and turns them
// into named password requests, one for each server of the job.
const std::string kEmailPassword = "emailServerPwd";
// What stands for a password or a definition in the log.
constexpr std::string_view kMask = "********";

// The result is a view into the argument, so the caller must keep that text alive while using it.
// For " k1 " the first kept index is 1 and the last is 2, which gives substr(1, 2), "k1".
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t first = s.find_first_not_of(kSpace);
  // Blank or empty text has to leave here: substr throws when its start lies past the end, and
  // npos does.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// The fields point into m, so m has to stay in place until decoding is done. This overload stands
// before the next one because the lambda there calls it.
std::vector<frame::Field> Fields(models::RdnPatchRequest& m) {
  return {{"op", &m.Op}, {"path", &m.Path}, {"value", &m.Value}};
}

std::vector<frame::Field> Fields(JobsEditRequest& r) {
  return {{"jobDN", &r.jobDN},
          frame::Field::List<models::RdnPatchRequest>("modifications", &r.modifications,
                                                      [](models::RdnPatchRequest& m) { return Fields(m); })};
}

// The edit request as the log shows it: the values that can carry passwords masked.
nlohmann::json MaskedEditRequest(const JobsEditRequest& r) {
  nlohmann::json modifications = nlohmann::json::array();
  for (const auto& m : r.modifications) {
    // A definition counts as secret as a whole, since its password references may hold a pwd-value
    // in clear and base64 hides nothing.
    const bool secret = m.Path == kEmailPassword || m.Path == kXmlData;
    modifications.push_back(
        {{"op", m.Op}, {"path", m.Path}, {"value", secret ? nlohmann::json(kMask) : m.Value}});
  }
  return {{"jobDN", r.jobDN}, {"modifications", std::move(modifications)}};
}

// Where a base64 text stops being one, in the words the client is told.
std::string Base64Failure(std::string_view text) {
  // The cast keeps bytes above 127 from reaching isalnum as negative numbers, which is undefined.
  // '=' is not accepted, so the scan also stops at padding.
  auto inAlphabet = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
  };
  size_t at = 0;
  while (at < text.size() && inAlphabet(text[at])) ++at;
  // For "abcde" all 5 characters pass, so the position becomes 5 - 5 % 4 = 4, the start of the
  // incomplete group. For "%%%" the scan stops at once and reports 0.
  if (at == text.size()) at = text.size() - text.size() % 4;  // only the length is wrong
  return "illegal base64 data at input byte " + std::to_string(at);
}

// The job's "Velkor-ServerList" values; none when the entry lacks them.
std::expected<std::vector<std::string>, ldapclient::Error> ReadServerList(const std::string& jobDN,
                                                                          const auth::Session& session) {
  auto found = LDAPSearchGeneric(jobDN, ldapclient::ScopeBaseObject, "(objectClass=*)", {"Velkor-ServerList"},
                                 session);
  if (!found) return std::unexpected(std::move(found.error()));
  // A search that succeeds without an entry is treated like a job with no servers, not as a
  // failure.
  if (found->Entries.empty()) return std::vector<std::string>();
  for (const auto& attribute : found->Entries.front().Attributes) {
    if (attribute.Name == "Velkor-ServerList") return attribute.Values;
  }
  return std::vector<std::string>();
}

// One value in the shape the value codec takes for the attribute: a list for a multi-valued one.
nlohmann::json OneValue(std::string_view treeKey, std::string_view attribute, const std::string& value) {
  // Adding the class jobTargetAux to objectClass therefore passes ["jobTargetAux"], while an
  // attribute of any other cardinality gets the bare string.
  if (schemacache::CardinalityOf(treeKey, attribute) == schemacache::Cardinality::MultiValued) {
    return nlohmann::json::array({value});
  }
  return value;
}

// One modify of the job through the value codec; a refusal without a directory error becomes one.
std::optional<ldapclient::Error> ModifyJob(const std::string& jobDN, models::RdnPatchRequest change,
                                           const auth::Session& session) {
  // Two results come back: a directory error, which is looked at first, and a schema refusal,
  // which counts only when its code is not 0.
  auto [error, schemaError] = LDAPModifyGeneric(jobDN, {std::move(change)}, session);
  if (error) return std::move(*error);
  if (schemaError.Code != 0) return OwnError(schemaError.Message, schemaError.Code);
  return std::nullopt;
}

// A definition sent for storing may carry clear passwords only where they are taken out before the
// write: inside the password references.
bool PasswordsOnlyInReferences(const xmldoc::Document& doc) {
  // Compares two counts: the pwd-value elements directly under password-ref definitions, and those
  // found from the root. One inside a dn-ref gives 0 against 1, and editJob refuses the document
  // before it changes anything.
  const xmldoc::Element root = doc.Root();
  size_t inReferences = 0;
  for (const auto& definition : xmldoc::FindDefinitions(root, "password-ref")) {
    inReferences += definition.Children("pwd-value").size();
  }
  return xmldoc::FindAll(root, "pwd-value").size() == inReferences;
}

}  // namespace

// --- Definition rewrites ---------------------------------------------------------------------------

std::expected<std::string, ldapclient::Error> handlePasswordRefs(const std::string& jobDN,
                                                                 const std::string& document,
                                                                 const std::vector<std::string>& servers,
                                                                 const auth::Session& session,
                                                                 EngineRights& rights) {
  // Sends each password found to every server given and returns the document with the pwd-value
  // taken out. The first refusal ends the work, so no text is returned for storing, though servers
  // earlier in the list have already been sent the password.
  auto doc = xmldoc::Document::Parse(document);
  if (!doc) return std::unexpected(OwnError(doc.error()));
  for (auto definition : xmldoc::FindDefinitions(doc->Root(), "password-ref")) {
    xmldoc::Element pwdValue = definition.Child("pwd-value");
    // A reference sent without a pwd-value causes no request, so a password stored earlier under
    // its key is not touched.
    if (!pwdValue) continue;
    const std::string password = pwdValue.Text();
    if (!password.empty()) {
      const xmldoc::Element value = definition.Child("value");
      const std::string text = value ? value.Text() : "";
      // Only the key sent to the engine is trimmed. The value element in the document keeps its
      // blanks.
      const std::string key(TrimSpace(text));
      if (!key.empty()) {
        for (const auto& server : servers) {
          if (auto failed = setNamedpassword(jobDN, server, key, password, session, &rights)) {
            return std::unexpected(std::move(*failed));
          }
        }
      }
    }
    // Outside the password check on purpose: the element is also dropped when it is empty or when
    // the reference has no key, cases in which no request is sent.
    pwdValue.Remove();
  }
  return doc->Write();
}

// Copies the DN of each dn-ref into the job attribute named by attr-name, then writes it in dotted
// form into the definition. For cn=x,o=org the attribute gets "cn=x,o=org" and the document
// "cn=x.o=org". These modifies reach the directory before the definition itself is stored.
std::expected<std::string, ldapclient::Error> handleDNRefs(const std::string& jobDN,
                                                           const std::string& document,
                                                           const auth::Session& session) {
  auto doc = xmldoc::Document::Parse(document);
  if (!doc) return std::unexpected(OwnError(doc.error()));
  const xmldoc::Element root = doc->Root();
  for (auto definition : xmldoc::FindDefinitions(root, "dn-ref")) {
    xmldoc::Element value = definition.Child("value");
    const std::string attrName(definition.Attribute("attr-name").value_or(""));
    if (!value || attrName.empty()) continue;
    const std::string dn = value.Text();
    const std::string auxClass(definition.Attribute("aux-class-name").value_or(""));

    // Read again for each reference, so a class added for an earlier one is seen here and not
    // added a second time.
    auto found =
        LDAPSearchGeneric(jobDN, ldapclient::ScopeBaseObject, jobs::kJobFilter, {"objectClass"}, session);
    if (!found) return std::unexpected(std::move(found.error()));
    std::vector<std::string> classes;
    if (!found->Entries.empty()) {
      for (const auto& attribute : found->Entries.front().Attributes) {
        if (attribute.Name == "objectClass") classes = attribute.Values;
      }
    }
    // The class goes on before the attribute is set, because a directory refuses an attribute that
    // none of the entry's classes allows.
    if (!auxClass.empty() && std::find(classes.begin(), classes.end(), auxClass) == classes.end()) {
      if (auto failed =
              ModifyJob(jobDN, {"add", "objectClass", OneValue(session.CacheKey(), "objectClass", auxClass)},
                        session)) {
        return std::unexpected(std::move(*failed));
      }
    }
    // A replace leaves just this DN in the attribute, so when two references name the same
    // attribute the later one in the document wins.
    if (auto failed =
            ModifyJob(jobDN, {"replace", attrName, OneValue(session.CacheKey(), attrName, dn)}, session)) {
      return std::unexpected(std::move(*failed));
    }
    if (dn.find(',') != std::string::npos) {
      std::string dotted = dn;
      std::replace(dotted.begin(), dotted.end(), ',', '.');
      value.SetDocumentText(dotted);
    }
  }
  // Runs over the definitions of every type, not only the dn-refs, so the stored text has its
  // attributes in a fixed order even when no reference was rewritten.
  for (auto definition : xmldoc::FindDefinitions(root)) definition.SortAttributes();
  return doc->Write();
}

// Works on the text and not on a parsed document, so everything outside the first job-definition
// start tag stays byte for byte as it was. State 1 enables the job, state 0 disables it, and any
// other state returns the text unchanged.
std::expected<std::string, ldapclient::Error> updateJobConfigXml(const std::string& document, int64_t state) {
  const size_t start = document.find("<job-definition");
  if (start == std::string::npos) return document;
  const size_t end = document.find('>', start);
  // Checked before the state, so a start tag that never closes is an error even when nothing would
  // be switched.
  if (end == std::string::npos) return std::unexpected(OwnError("Invalid Job XML"));
  if (state != 0 && state != 1) return document;
  // The stored attribute says the opposite of the state: configState 1 turns disabled="true" into
  // disabled="false". The match is literal, so single quotes or blanks around the sign leave the
  // tag as it is.
  const std::string_view from = state == 1 ? R"(disabled="true")" : R"(disabled="false")";
  const std::string_view to = state == 1 ? R"(disabled="false")" : R"(disabled="true")";
  std::string tag = document.substr(start, end - start);
  // The search goes on behind the inserted text, whose length differs from what it replaced: 15
  // characters for the "true" form, 16 for the "false" form.
  for (size_t at = tag.find(from); at != std::string::npos; at = tag.find(from, at + to.size())) {
    tag.replace(at, from.size(), to);
  }
  return document.substr(0, start) + tag + document.substr(end);
}

// --- The edit resource -----------------------------------------------------------------------------

void jobs::editJob(frame::Caller& caller) {
  JobsEditRequest body;
  // The mail password and a new definition's password references are in the body: it is wiped once
  // decoded, and the decoded values when the request ends.
  frame::WipeAtExit wipeValues([&body] {
    // Taken by reference so that the request's own values are wiped and not copies. The guard is
    // declared after body and so runs while body still exists, on every return below.
    for (auto& m : body.modifications) frame::WipeStrings(m.Value);
  });
  // With strict keys an unknown member, at the top or inside a modification, ends the request with
  // 400 and no body.
  if (!frame::DecodeBodyAndWipe(caller.request, Fields(body), frame::Keys::Strict)) {
    return frame::AnswerEmpty(caller.response, 400);
  }
  const auto& session = caller.session;
  logger::LogEventInfo("Edit Job request",
                       SessionFields(session, {{"JobsEditRequest", MaskedEditRequest(body)}}));
  if (!IsObjectOfType(body.jobDN, "Velkor-Job", session)) {
    return frame::AnswerError(caller, OwnError("Invalid Job DN"));
  }
  // Every edit ends with engine requests on the job: a session without the right to make them changes
  // nothing.
  EngineRights rights(caller.ldap, session);
  if (auto allowed = rights.RequireSupervisor(body.jobDN); !allowed) {
    return frame::AnswerError(caller, allowed.error());
  }

  // Each new definition is read before anything is changed, so a broken one changes nothing.
  std::vector<std::optional<std::string>> documents(body.modifications.size());
  // documents runs parallel to the modifications: a slot is filled only for an XmlData path, which
  // is what lets the second loop dereference it without a check.
  for (size_t i = 0; i < body.modifications.size(); ++i) {
    const auto& m = body.modifications[i];
    if (m.Path != kXmlData) continue;
    // A value that is not a string is dumped only to give the error message a text to measure. It
    // is never decoded.
    const std::string text = m.Value.is_string() ? m.Value.get<std::string>() : m.Value.dump();
    auto decoded = m.Value.is_string() ? utils::Base64Decode(text) : std::nullopt;
    if (!decoded) return frame::AnswerError(caller, OwnError(Base64Failure(text)));
    auto doc = xmldoc::Document::Parse(*decoded);
    if (!doc) return frame::AnswerError(caller, OwnError(doc.error()));
    if (!PasswordsOnlyInReferences(*doc)) return frame::AnswerError(caller, OwnError("Invalid Job XML"));
    documents[i] = std::move(*decoded);
  }

  std::vector<models::RdnPatchRequest> changes;
  // These point into body.modifications, which must not grow or shrink from here on.
  std::vector<const models::RdnPatchRequest*> passwords;
  // Unset means the list has not been read yet, which differs from a job that has no servers.
  std::optional<std::vector<std::string>> servers;
  for (size_t i = 0; i < body.modifications.size(); ++i) {
    const auto& m = body.modifications[i];
    if (m.Path == kEmailPassword) {
      passwords.push_back(&m);
      continue;
    }
    if (m.Path != kXmlData) {
      changes.push_back(m);
      continue;
    }
    auto listed = ReadServerList(body.jobDN, session);
    if (!listed) return frame::AnswerError(caller, listed.error());
    servers = std::move(*listed);
    // The passwords come out first and the DN step works on the result, so the text that is
    // finally encoded has been through both rewrites.
    auto withoutPasswords = handlePasswordRefs(body.jobDN, *documents[i], *servers, session, rights);
    // The helper's error is wrapped again, so the client sees this handler's own code with the
    // directory's text as the message, whatever code the directory gave.
    if (!withoutPasswords) return frame::AnswerError(caller, OwnError(withoutPasswords.error().Text()));
    auto final = handleDNRefs(body.jobDN, *withoutPasswords, session);
    if (!final) return frame::AnswerError(caller, OwnError(final.error().Text()));
    // Keeps the client's op and its place among the other changes. The codec takes the definition
    // as base64, so the rewritten text is encoded again.
    changes.push_back({m.Op, m.Path, utils::Base64Encode(*final)});
  }

  // All attribute changes travel in one modify, which is sent even when the list is empty, as with
  // an edit that holds only a mail password. The mail passwords wait until it has succeeded.
  auto [error, schemaError] = LDAPModifyGeneric(body.jobDN, changes, session);
  if (error) return frame::AnswerError(caller, *error);
  if (schemaError.Code != 0)
    return frame::AnswerJson(caller.response, 400, utils::SchemaErrorAnswer(schemaError));

  // Reached without a list only when no definition was in the request. A list read for a
  // definition dates from before the modify and is used again here.
  if (!passwords.empty() && !servers) {
    auto listed = ReadServerList(body.jobDN, session);
    if (!listed) return frame::AnswerError(caller, listed.error());
    servers = std::move(*listed);
  }
  for (const auto* m : passwords) {
    for (const auto& server : *servers) {
      if (m->Op == "delete") {
        if (auto failed =
                clearNamedPassword(body.jobDN, server, std::string(kJobEmailPasswordKey), session, &rights)) {
          return frame::AnswerError(caller, *failed);
        }
      } else if (m->Op == "add" || m->Op == "replace") {
        // A value that is not a string is stored as its JSON text, so the number 12 becomes the
        // password "12".
        const std::string password = m->Value.is_string() ? m->Value.get<std::string>() : m->Value.dump();
        const std::string key(kJobEmailPasswordKey);
        const auto request =
            engine::NewNamedPasswordRequest(body.jobDN, key, key, password, engine::kSetNamedPasswordOID,
                                            TarnToTarnSkarn(session.TreeName, server));
        if (auto set = engine::HandleNamedPassword(*session.Conn, request); !set) {
          return frame::AnswerError(caller, set.error());
        }
      } else {
        return frame::AnswerError(caller, OwnError("operation is not valid"));
      }
    }
  }

  // The notices go to the servers the job has now, the modify included.
  auto notified = ReadServerList(body.jobDN, session);
  if (!notified) return frame::AnswerError(caller, notified.error());
  for (const auto& server : *notified) {
    // A failure here is reported although the modify and the passwords have already taken effect;
    // nothing is rolled back.
    auto sent = engine::HandleJob(*session.Conn, engine::NewNotifyUpdateJobRequest(
                                                     body.jobDN, TarnToTarnSkarn(session.TreeName, server)));
    if (!sent) return frame::AnswerError(caller, sent.error());
  }
  frame::AnswerEmpty(caller.response, 204);
}

// --- The configuration resource --------------------------------------------------------------------

void jobs::configJob(frame::Caller& caller) {
  JobsConfigRequest body;
  if (!frame::DecodeBody(caller.request, Fields(body))) return frame::AnswerEmpty(caller.response, 400);
  const auto& session = caller.session;
  logger::LogEventInfo("Get Job config request",
                       SessionFields(session, {{"JobsConfigRequest", RecordField(body)}}));
  // No state given changes nothing, like any state other than 0 and 1.
  const int64_t state = body.configState.value_or(-1);

  ResponseStatusJson answer;
  // Jobs are handled one by one and a failure is noted in the answer, so one bad job does not keep
  // the later ones from being switched.
  for (const auto& jobDN : body.jobDNList) {
    auto request =
        ldapclient::NewSearchRequest(jobDN, ldapclient::ScopeBaseObject, ldapclient::NeverDerefAliases,
                                     ldapclient::SearchBound::BaseRead(), 0, false, std::string(kJobFilter),
                                     {kXmlData}, frame::SessionControls(session));
    auto [result, err] = session.Conn->Search(request);
    if (err) {
      logger::LogEventError(
          "Error while reading Job's xml data: " + err->Text(),
          SessionFields(session, {{"request ", logger::RawJson{ldap::SearchRequestJson(request)}}}));
      continue;
    }
    // A DN that the job filter does not match yields no entry and appears in neither list of the
    // answer.
    if (result.Entries.empty()) continue;
    std::string document;
    for (const auto& attribute : result.Entries.front().Attributes) {
      if (attribute.Name == kXmlData && !attribute.Values.empty()) {
        document = attribute.Values.front();
        break;
      }
    }
    // With no start tag to switch, the job counts as succeeded and nothing is written.
    if (document.find("<job-definition") == std::string::npos) {
      answer.succeeded.push_back(jobDN);
      continue;
    }
    // The text is stored even when it came back unchanged, so a job that already has the wanted
    // state still gets one modify.
    auto updated = updateJobConfigXml(document, state);
    std::optional<ldapclient::Error> failure;
    if (!updated) {
      failure = std::move(updated.error());
    } else if (auto stored = UpdateXmlAttribute(jobDN, *updated, session)) {
      logger::LogEventError(
          "Error while reading policies data to update script trace : " + stored->Text(),
          SessionFields(session, {{"request ", logger::RawJson{ldap::SearchRequestJson(request)}}}));
      failure = std::move(*stored);
    }
    if (failure) {
      answer.success = false;
      answer.failed.push_back({jobDN, utils::ParseErrorToJson(&*failure)});
    } else {
      answer.succeeded.push_back(jobDN);
    }
  }
  // The status is 200 even when jobs failed. The client has to look at the success flag and the
  // failed list.
  frame::AnswerJson(caller.response, 200, AnswerText(answer));
}

}  // namespace quellis::trell_extensions
