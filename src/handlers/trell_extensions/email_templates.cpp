// The notification collection and its default e-mail templates.
#include <pugixml.hpp>

#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "handlers/trell_extensions/driver_common.hpp"
#include "handlers/trell_extensions/email.hpp"
#include "handlers/trell_extensions/email_common.hpp"
#include "handlers/trell_extensions/records.hpp"
#include "handlers/trell_extensions/server_config_xml.hpp"
#include "handlers/trell_extensions/tables.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "ldap/request_json.hpp"
#include "ldapclient/conn.hpp"
#include "ldapclient/update.hpp"
#include "logger/logger.hpp"
#include "schemacache/engine_schema.hpp"

namespace quellis::trell_extensions {

namespace {

constexpr std::string_view kSecurityDN = "cn=Security";
constexpr std::string_view kCollectionClass = "notfTemplateCollection";

// Looks through the cached object classes of one tree for the collection class. A class can carry
// several names and a match on one of them is enough; classes without names are passed over. The
// comparison is exact, so case counts.
bool CollectionClassKnown(std::string_view treeKey) {
  const auto classes = schemacache::GlobalObjectClassesSchema(treeKey);
  for (const auto& oc : *classes) {
    if (!oc.Name) continue;
    for (const auto& name : *oc.Name) {
      if (name == kCollectionClass) return true;
    }
  }
  return false;
}

// Sends one add and turns the result round: nullopt means the entry was created, a value is the
// directory's error. Each failure is logged with its request before the caller sees it, so "entry
// already exists" appears in the log even where the caller goes on.
std::optional<ldapclient::Error> Add(const auth::Session& session, const ldapclient::AddRequest& add) {
  auto added = session.Conn->Add(add);
  if (added) return std::nullopt;
  logger::LogEventError(
      added.error().Text(),
      driver::SessionFields(session, {{"Add Request", logger::RawJson{ldap::AddRequestJson(add)}}}));
  return std::move(added.error());
}

void CreateDefaultEmailTemplates(frame::Caller& caller) {
  ObjectJsonRequest body;
  if (auto ok = frame::DecodeBody(caller.request, Fields(body), frame::Keys::Strict); !ok) {
    logger::LogEventError(
        "Request Decode Error : " + ok.error().message,
        driver::SessionFields(caller.session, {{"request ", nlohmann::json{{"objectDN", body.objectDN}}}}));
    return frame::AnswerEmpty(caller.response, 400);
  }
  // The DN is compared as text, so another case or spacing of the same DN is refused as well. The
  // body cannot choose where the entries are created.
  if (body.objectDN != kNotificationCollectionDN) {
    return frame::AnswerError(caller.response, OwnError("invalid container name"));
  }
  if (auto err = CreateDefaultNotificationCollectionObjects(caller.session)) {
    return frame::AnswerError(caller.response, *err);
  }
  frame::AnswerEmpty(caller.response, 200);
}

}  // namespace

// The result has three states: an error when the document does not parse, an empty optional when
// it parses but has no title below a head, and otherwise the title's leading text.
std::expected<std::optional<std::string>, std::string> TemplateSubject(std::string_view document) {
  pugi::xml_document doc;
  if (auto fault = config_xml::Read(doc, document); !fault.empty()) return std::unexpected(fault);
  // A fixed path, never built from request or document text.
  const pugi::xpath_node title = doc.select_node("//head/title");
  if (!title) return std::optional<std::string>{};
  return config_xml::LeadingText(title.node());
}

// Can be repeated: it adds what is absent and leaves existing entries as they are. The order
// matters, since a directory entry needs its parent first: the security container must exist, then
// the collection is added, then the templates below it.
std::optional<ldapclient::Error> CreateDefaultNotificationCollectionObjects(const auth::Session& session) {
  auto security = LDAPSearchGeneric(kSecurityDN, ldapclient::ScopeBaseObject, "(objectClass=*)", {}, session);
  if (!security && security.error().ResultCode != ldapclient::LDAPResultNoSuchObject) {
    return std::move(security.error());
  }
  // A "no such object" error and a successful search without entries both mean that the container
  // is absent, and get the same answer. Other search errors were returned above.
  if (!security || security->Entries.empty()) {
    return OwnError("the default security container was not found", ldapclient::LDAPResultNoSuchObject);
  }
  auto collection = LDAPSearchGeneric(kNotificationCollectionDN, ldapclient::ScopeBaseObject,
                                      "(objectClass=*)", email::kSMTPAttributes, session);
  const bool missing = !collection || collection->Entries.empty();
  const ldapclient::ControlList controls = frame::SessionControls(session);
  if (missing) {
    // The schema is consulted only when the collection has to be created; an existing collection
    // goes straight to its templates.
    if (!CollectionClassKnown(session.CacheKey())) {
      return OwnError("default template collection class not defined");
    }
    auto add = ldapclient::NewAddRequest(std::string(kNotificationCollectionDN), controls);
    add.Attribute("objectClass", {std::string(kCollectionClass)});
    add.Attribute("ACL", {"1#subtree#[Public]#[Entry Rights]", "3#subtree#[Public]#[All Attributes Rights]"});
    if (auto err = Add(session, add)) return err;
  }
  for (const auto& [name, document] : DefaultEmailTemplatesMap()) {
    auto subject = TemplateSubject(document);
    // A document that does not parse costs only its own template; the loop goes on with the
    // others.
    if (!subject) continue;
    auto add =
        ldapclient::NewAddRequest("cn=" + name + "," + std::string(kNotificationCollectionDN), controls);
    add.Attribute("objectClass", {"notfMergeTemplate"});
    add.Attribute("notfMergeTemplateData", {document});
    // A document without a title gives a template without a subject rather than an empty one.
    if (*subject) add.Attribute("notfMergeTemplateSubject", {**subject});
    if (auto err = Add(session, add)) {
      // This makes a repeated run work: with one of four templates deleted, three adds end here
      // and the fourth restores the missing one. Other errors stop the loop, and templates added
      // before that stay.
      if (err->ResultCode == ldapclient::LDAPResultEntryAlreadyExists) continue;
      return err;
    }
  }
  return std::nullopt;
}

// The session wrapper is built once and copied into the returned handler. A request other than a
// POST to a path ending in "/emailTemplates" gets an empty 400 without reaching it.
http::Handler EmailTemplatesHandler() {
  auto create = frame::WithSession(email::kEmailRoute, CreateDefaultEmailTemplates);
  return [create](http::Request& request, http::Response& response) {
    if (request.Method() == "POST" && request.Path().ends_with("/emailTemplates")) {
      return create(request, response);
    }
    frame::AnswerEmpty(response, 400);
  };
}

}  // namespace quellis::trell_extensions
