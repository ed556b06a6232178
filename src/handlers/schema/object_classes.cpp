// Object class resources: the "objectClasses" values of cn=schema.
#include <string>

#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "handlers/schema/schema.hpp"
#include "handlers/schema/subschema.hpp"
#include "ldapclient/update.hpp"
#include "logger/logger.hpp"
#include "text/text.hpp"
#include "utils/dn.hpp"

namespace quellis::schema {

namespace {

using namespace detail;

constexpr std::string_view kObjectClasses = "objectClasses";

// True when `name` is the class's OID or one of its names, ASCII case ignored, so a route may use
// either. The parser gives names as links, hence GetNameFromUrl before comparing.
bool Describes(const std::string& description, std::string_view name) {
  const schemacache::SchemaObjectClass oc = schemacache::parseObjectClassToJson(description, "");
  if (text::EqualFoldAscii(oc.Oid, name)) return true;
  // A class without names can be found by its OID alone.
  if (!oc.Name) return false;
  for (const auto& link : *oc.Name) {
    if (text::EqualFoldAscii(utils::GetNameFromUrl(link), name)) return true;
  }
  return false;
}

// None has two meanings that `answered` tells apart: when it is set, the search failed and the
// error is already answered; otherwise no class was found and the caller still owes the answer.
// Callers must pass it in as false, since it is not reset here.
std::optional<std::string> FindObjectClass(frame::Caller& c, bool& answered) {
  const std::string name(c.request.RouteVar("name"));
  auto [result, err] =
      c.ldap.Search(c.Conn(), SubschemaSearch(c, EqualityFilter(kObjectClasses, name), {}), "GetObjectclass");
  if (err) {
    answered = true;
    frame::AnswerError(c, *err);
    return std::nullopt;
  }
  // The filter selects the entry, which holds the descriptions as values of one attribute, so the
  // value meant still has to be picked out.
  return PickValue(result, kObjectClasses, [&](const std::string& v) { return Describes(v, name); });
}

// The body as a class that can be written, or none after answering 400 with no body.
std::optional<ObjectClassRequest> DecodeWritable(frame::Caller& c) {
  auto parsed = frame::ParseBody(c.request);
  std::optional<ObjectClassRequest> request;
  if (parsed) request = DecodeObjectClass(*parsed);
  // The order matters: `request` is read only once it is known to be there, and the text is formed
  // only from a record found writable. The last step reads back the very text that would be sent,
  // and refuses the body if the reader cannot.
  if (!request || !IsWritable(Prefix(c), *request) ||
      !schemacache::ReadObjectClass(getFormattedObjectClass(Prefix(c), *request), "")) {
    frame::AnswerEmpty(c.response, 400);
    return std::nullopt;
  }
  return request;
}

// Serves the update too, so a replaced class is also answered with 201.
void AnswerCreated(frame::Caller& c) {
  const utils::SchemaError success = Status(0, "Creation Success");
  frame::AnswerJson(c.response, 201, utils::SchemaErrorAnswer(success));
  LogAnswer(c, "successMessage", success);
}

logger::Fields SessionFields(const frame::Caller& c) {
  return {{"treeName", c.session.TreeName}, {"ldapServer", c.session.LDAPServer}};
}

}  // namespace

void GetObjectclasses(frame::Caller& c) {
  auto [result, err] = c.ldap.Search(
      c.Conn(), SubschemaSearch(c, "(objectclass=*)", {std::string(kObjectClasses)}), "GetObjectclasses");
  if (err) return frame::AnswerError(c, *err);
  const std::vector<std::string> values = AllValues(result);
  if (values.empty()) return AnswerStatus(c, 404, Status(16, "No Such ObjectClass"), false);
  const std::string prefix = Prefix(c);
  std::vector<std::string> items;
  items.reserve(values.size());
  // Each value is parsed into a record with the caller's prefix, then turned into JSON text;
  // JsonList makes one list of these.
  for (const auto& v : values) {
    items.push_back(schemacache::ObjectClassToJson(schemacache::parseObjectClassToJson(v, prefix)));
  }
  frame::AnswerJson(c.response, 200, JsonList(items));
}

void GetObjectclass(frame::Caller& c) {
  bool answered = false;
  const auto description = FindObjectClass(c, answered);
  // Tested before the description, or a failed search would be answered a second time with 404.
  if (answered) return;
  if (!description || description->empty()) {
    return AnswerStatus(c, 404, Status(16, "No Such ObjectClass"), true);
  }
  frame::AnswerJson(
      c.response, 200,
      schemacache::ObjectClassToJson(schemacache::parseObjectClassToJson(*description, Prefix(c))));
}

void AddObjectclass(frame::Caller& c) {
  const auto request = DecodeWritable(c);
  // DecodeWritable has already answered 400.
  if (!request) return;
  auto modify = ldapclient::NewModifyRequest(std::string(kSubschemaDN), c.controls);
  modify.Add(std::string(kObjectClasses), {getFormattedObjectClass(Prefix(c), *request)});
  if (auto done = c.ldap.Modify(c.Conn(), modify, "AddObjectclass"); !done) {
    return frame::AnswerError(c, done.error());
  }
  AnswerCreated(c);
}

void UpdateObjectclass(frame::Caller& c) {
  const auto request = DecodeWritable(c);
  if (!request) return;
  const std::string description = getFormattedObjectClass(Prefix(c), *request);
  logger::LogEventInfo(description, SessionFields(c));
  // Both changes travel in one request: the server matches class descriptions by their OID, so the
  // first removes the class's current description whatever its text, and a failure leaves it as it was.
  auto modify = ldapclient::NewModifyRequest(std::string(kSubschemaDN), c.controls);
  // The OID alone names the class: for 1.2.3 the value is "( 1.2.3 )". The delete must stand
  // before the add, as LDAP applies the changes of a modify request in order.
  modify.Delete(std::string(kObjectClasses), {"( " + request->Class.Oid + " )"});
  logger::LogEventInfo("formattedObjectClassString: ", SessionFields(c));
  modify.Add(std::string(kObjectClasses), {description});
  if (auto done = c.ldap.Modify(c.Conn(), modify, "UpdateObjectclass"); !done) {
    return frame::AnswerError(c, done.error());
  }
  AnswerCreated(c);
}

void DeleteObjectclass(frame::Caller& c) {
  bool answered = false;
  const auto description = FindObjectClass(c, answered);
  if (answered) return;
  if (!description || description->empty())
    return AnswerStatus(c, 404, Status(16, "No Such Attribute"), true);
  auto modify = ldapclient::NewModifyRequest(std::string(kSubschemaDN), c.controls);
  // Removes the value as the search returned it, so nothing is rebuilt from a parsed record.
  modify.Delete(std::string(kObjectClasses), {*description});
  if (auto done = c.ldap.Modify(c.Conn(), modify, "DeleteObjectclass"); !done) {
    return frame::AnswerError(c, done.error());
  }
  frame::AnswerEmpty(c.response, 204);
}

}  // namespace quellis::schema
