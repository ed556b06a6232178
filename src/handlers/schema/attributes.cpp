// Attribute type resources: the "attributeTypes" values of cn=schema.
#include <string>

#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "handlers/schema/schema.hpp"
#include "handlers/schema/subschema.hpp"
#include "ldapclient/update.hpp"
#include "schemacache/tree_init.hpp"
#include "text/text.hpp"
#include "utils/dn.hpp"

namespace quellis::schema {

namespace {

using namespace detail;

constexpr std::string_view kAttributeTypes = "attributeTypes";

// Whether the description names `name` by its OID or one of its NAMEs (any letter case).
bool Describes(const std::string& description, std::string_view name) {
  const schemacache::Attribute a = schemacache::ParseAttributeTypes(description, "");
  if (text::EqualFoldAscii(a.Oid, name)) return true;
  for (const auto& link : a.Name) {
    if (text::EqualFoldAscii(utils::GetNameFromUrl(link), name)) return true;
  }
  return false;
}

// The description of the path's attribute type, read with the filtered search; none when the server
// returns no description of it. On a failed search the error has been answered and `answered` is set.
std::optional<std::string> FindAttributeType(frame::Caller& c, bool& answered) {
  const std::string name(c.request.RouteVar("name"));
  auto [result, err] =
      c.ldap.Search(c.Conn(), SubschemaSearch(c, EqualityFilter(kAttributeTypes, name), {}), "GetAttribute");
  if (err) {
    answered = true;
    frame::AnswerError(c, *err);
    return std::nullopt;
  }
  return PickValue(result, kAttributeTypes, [&](const std::string& v) { return Describes(v, name); });
}

void AnswerNoSuchAttribute(frame::Caller& c) { AnswerStatus(c, 404, Status(16, "No Such Attribute"), true); }

}  // namespace

void GetAllAttributes(frame::Caller& c) {
  auto [result, err] = c.ldap.Search(
      c.Conn(), SubschemaSearch(c, "(objectClass=*)", {std::string(kAttributeTypes)}), "GetAllAttributes");
  if (err) return frame::AnswerError(c, *err);
  const std::vector<std::string> values = AllValues(result);
  if (values.empty()) return AnswerNoSuchAttribute(c);
  const std::string prefix = Prefix(c);
  std::string body = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) body.push_back(',');
    schemacache::AppendAttributeJson(body, schemacache::ParseAttributeTypes(values[i], prefix));
  }
  body.push_back(']');
  frame::AnswerJson(c.response, 200, std::move(body));
}

void GetAttribute(frame::Caller& c) {
  bool answered = false;
  const auto description = FindAttributeType(c, answered);
  if (answered) return;
  if (!description || description->empty()) return AnswerNoSuchAttribute(c);
  frame::AnswerJson(c.response, 200,
                    schemacache::AttributeToJson(schemacache::ParseAttributeTypes(*description, Prefix(c))));
}

void AddAttribute(frame::Caller& c) {
  auto parsed = frame::ParseBody(c.request);
  if (!parsed) return frame::AnswerEmpty(c.response, 400);
  const auto attribute = DecodeAttribute(*parsed);
  if (!attribute || !IsWritable(*attribute)) return frame::AnswerEmpty(c.response, 400);
  std::string description = schemacache::getFormattedAttribute(c.session.CacheKey(), *attribute);
  // What is stored must read back: a syntax the tree does not know would be left out of it.
  const auto readBack = schemacache::ReadAttributeType(description, "");
  if (!readBack || readBack->Syntax.empty() != attribute->Syntax.empty()) {
    return frame::AnswerEmpty(c.response, 400);
  }

  auto modify = ldapclient::NewModifyRequest(std::string(kSubschemaDN), c.controls);
  modify.Add(std::string(kAttributeTypes), {std::move(description)});
  if (auto done = c.ldap.Modify(c.Conn(), modify, "AddAttribute"); !done)
    return frame::AnswerError(c, done.error());

  // The new type converts at once, without waiting for the poller's next rebuild.
  schemacache::EnterAttributeType(c.session.CacheKey(), c.session.LDAPServer, *attribute);
  const utils::SchemaError success = Status(0, "Creation Success");
  frame::AnswerJson(c.response, 201, utils::SchemaErrorAnswer(success));
  LogAnswer(c, "successMessage", success);
}

void DeleteAttribute(frame::Caller& c) {
  bool answered = false;
  const auto description = FindAttributeType(c, answered);
  if (answered) return;
  if (!description || description->empty()) return AnswerNoSuchAttribute(c);

  auto modify = ldapclient::NewModifyRequest(std::string(kSubschemaDN), c.controls);
  modify.Delete(std::string(kAttributeTypes), {*description});
  if (auto done = c.ldap.Modify(c.Conn(), modify, "DeleteAttribute"); !done) {
    return frame::AnswerError(c, done.error());
  }
  frame::AnswerEmpty(c.response, 204);
  LogAnswer(c, "successMessage", Status(0, "Deletion Success"));
}

}  // namespace quellis::schema
