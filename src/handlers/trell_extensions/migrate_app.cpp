/*
 * Answers the POST that starts a migration from the application through a driver. The body is
 * decoded, the driver in the path and the caller's rights are checked, and then each query class
 * becomes an XML query that goes to the engine as a request of its own, in body order. The loop
 * stops at the first failure, so classes sent before it stay sent. A 200 therefore means that the
 * requests went out, not that objects have arrived.
 */
#include "handlers/trell_extensions/migrate_app.hpp"

#include <optional>
#include <utility>

#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "handlers/trell_extensions/driver_common.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "ldapclient/engine/jobs.hpp"
#include "xmldoc/xmldoc.hpp"

namespace quellis::trell_extensions {

namespace {

constexpr const char* kMigrateFromAppOID = "2.16.840.1.113719.1.14.100.155";
constexpr std::string_view kSkeleton = R"(<?xml version="1.0" encoding="UTF-8"?><query/>)";

// An absent key leaves the initial value: scope 0 asks for a subtree, and an empty path hands
// dest-dn to the instance.
struct MigrateFromQueryClassRequest {
  int64_t scope = 0;
  std::string path;
  std::string className;
  std::vector<MigrateQueryAttrRequest> attrList;
};

struct MigrateFromAppRequest {
  std::vector<MigrateFromQueryClassRequest> queryClasses;
  std::string hollinInstance;
  std::string ServerDN;
};

// The returned fields point into `a`, so it must stay alive and in place until the decoding is
// done.
std::vector<frame::Field> Fields(MigrateQueryAttrRequest& a) {
  return {{"attrName", &a.attrName}, {"attrValue", &a.attrValue}};
}

std::vector<frame::Field> Fields(MigrateFromQueryClassRequest& q) {
  return {{"scope", &q.scope},
          {"path", &q.path},
          {"className", &q.className},
          frame::Field::List<MigrateQueryAttrRequest>("attrList", &q.attrList,
                                                      [](MigrateQueryAttrRequest& a) { return Fields(a); })};
}

std::vector<frame::Field> Fields(MigrateFromAppRequest& r) {
  return {frame::Field::List<MigrateFromQueryClassRequest>(
              "queryClasses", &r.queryClasses, [](MigrateFromQueryClassRequest& q) { return Fields(q); }),
          {"hollinInstance", &r.hollinInstance},
          {"ServerDN", &r.ServerDN}};
}

void MigrateFromApp(frame::Caller& caller) {
  MigrateFromAppRequest body;
  // Strict refuses a key that has no field, inside the classes too.
  if (auto ok = frame::DecodeBody(caller.request, Fields(body), frame::Keys::Strict); !ok) {
    logger::LogEventError("Decode error:" + ok.error().message, driver::SessionFields(caller.session));
    return frame::AnswerEmpty(caller.response, 400);
  }
  const std::string driverDN = driver::PathDN(caller);
  // The empty DN is tested first, so the directory is not asked about a path that names nothing.
  if (driverDN.empty() || !IsObjectOfType(driverDN, "Velkor-Driver", caller.session)) {
    return frame::AnswerEmpty(caller.response, 400);
  }
  // With no classes nothing is sent, so no rights are needed and the answer is still the success
  // one.
  if (!body.queryClasses.empty()) {
    EngineRights rights(caller.ldap, caller.session);
    if (auto ok = rights.RequireSupervisor(driverDN); !ok) return frame::AnswerError(caller, ok.error());
  }
  // Worked out once, since every class goes to the same server: "cn=srv,o=system" in the tree
  // fakedir-tree gives ".cn=srv.o=system.T=fakedir-tree.".
  const std::string server = TarnToTarnSkarn(caller.session.TreeName, body.ServerDN);
  for (const auto& q : body.queryClasses) {
    auto doc = generateXMLQuery(q.scope, q.path, q.className, q.attrList, body.hollinInstance);
    if (!doc) return frame::AnswerError(caller.response, doc.error());
    // The engine's answer is not awaited: the migration runs on in the engine, which reports nothing
    // back to this request.
    auto sent = ldapclient::engine::HandleDriverMigrate(
        caller.Conn(),
        ldapclient::engine::NewMigrateFromAppRequest(driverDN, std::move(*doc), server, kMigrateFromAppOID));
    if (!sent) return frame::AnswerError(caller, sent.error());
  }
  frame::AnswerJson(caller.response, 200, driver::CodeAnswer(0, "Migrated successfully"));
}

}  // namespace

std::expected<std::string, ldapclient::Error> generateXMLQuery(
    int64_t scope, const std::string& path, const std::string& className,
    const std::vector<MigrateQueryAttrRequest>& attrs, const std::string& hollinInstance) {
  auto doc = xmldoc::Document::Parse(kSkeleton);
  if (!doc) return std::unexpected(OwnError(doc.error()));
  xmldoc::Element query = doc->Root();
  query.SetAttribute("class-name", className);
  query.SetAttribute("dest-dn", !path.empty() ? path : hollinInstance);
  query.SetAttribute("scope", scope == 2 ? "subordinate" : "subtree");
  query.AppendChild("search-class").SetAttribute("class-name", className);
  for (const auto& a : attrs) {
    xmldoc::Element attr = query.AppendChild("search-attr");
    attr.SetAttribute("attr-name", a.attrName);
    attr.AppendChild("value").SetText(a.attrValue);
  }
  // The loop below relies on this profile, which writes a line feed or tab inside a value as a
  // character reference: what the loop drops is layout, and a value "a", line feed, "b" keeps its
  // line feed.
  const std::string written = doc->Write(xmldoc::Profile::Query);
  // The engine takes the query as one line: line feeds and tabs go (the values' own are references).
  std::string out;
  out.reserve(written.size());
  for (char ch : written) {
    if (ch != '\n' && ch != '\t') out += ch;
  }
  return out;
}

http::Handler MigrateFromAppHandler() {
  return frame::Dispatch(
      {{"POST", "/migrateFromApp", frame::WithSession(driver::kEngineRoute, MigrateFromApp)}}, 400);
}

}  // namespace quellis::trell_extensions
