/*
 * Renders each kind of directory request as one JSON object in a string. Every request function
 * takes the same path: it opens an object in its own writer, writes the record's fields, ends with
 * the Controls key and its value, closes the object and takes the text out of the writer. Lists of
 * strings go through Strings, while Given reduces the two ways a request can hold its controls to
 * one pointer for Controls to print. A key and a nested value are separate calls, so nothing may
 * be written between them.
 */
#include "ldap/request_json.hpp"

#include "json/writer.hpp"

namespace quellis::ldap {
namespace {

void Strings(json::Writer& w, const std::vector<std::string>& items) {
  w.BeginArray();
  for (const auto& s : items) w.String(s);
  w.EndArray();
}

// A null pointer means that no list was given and prints null, whereas a pointer to an empty list
// prints an empty array.
void Controls(json::Writer& w, const ldapclient::ControlList* controls) {
  if (controls == nullptr) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& c : *controls) {
    // An empty element prints as null and keeps its place, so the array stays as long as the list.
    if (!c) {
      w.Null();
      continue;
    }
    w.BeginObject().StringField("ControlType", c->GetControlType()).StringField("Description", c->String());
    w.EndObject();
  }
  w.EndArray();
}

// A plain list cannot tell absent from empty, so an empty one counts as not given. The pointer
// refers into the request and is valid only as long as that list.
const ldapclient::ControlList* Given(const ldapclient::ControlList& c) { return c.empty() ? nullptr : &c; }
// An optional can tell them apart: one that holds an empty list yields a pointer and prints [],
// not null.
const ldapclient::ControlList* Given(const std::optional<ldapclient::ControlList>& c) {
  return c ? &*c : nullptr;
}

}  // namespace

std::string SearchRequestJson(const ldapclient::SearchRequest& r) {
  json::Writer w;
  w.BeginObject()
      .StringField("BaseDN", r.BaseDN)
      .IntField("Scope", r.Scope)
      .IntField("DerefAliases", r.DerefAliases)
      .IntField("SizeLimit", r.SizeLimit)
      .IntField("TimeLimit", r.TimeLimit)
      .BoolField("TypesOnly", r.TypesOnly)
      .StringField("Filter", r.Filter)
      .Key("Attributes");
  Strings(w, r.Attributes);
  w.Key("Controls");
  Controls(w, Given(r.Controls));
  w.EndObject();
  return w.Take();
}

std::string AddRequestJson(const ldapclient::AddRequest& r) {
  json::Writer w;
  w.BeginObject().StringField("DN", r.DN).Key("Attributes").BeginArray();
  // An attribute with Type "cn" and Vals "a" and "b" becomes {"Type":"cn","Vals":["a","b"]}.
  for (const auto& a : r.Attributes) {
    w.BeginObject().StringField("Type", a.Type).Key("Vals");
    Strings(w, a.Vals);
    w.EndObject();
  }
  w.EndArray().Key("Controls");
  Controls(w, Given(r.Controls));
  w.EndObject();
  return w.Take();
}

std::string ModifyRequestJson(const ldapclient::ModifyRequest& r) {
  json::Writer w;
  w.BeginObject().StringField("DN", r.DN).Key("Changes").BeginArray();
  for (const auto& c : r.Changes) {
    w.BeginObject()
        .UintField("Operation", c.Operation)
        .Key("Modification")
        .BeginObject()
        .StringField("Type", c.Modification.Type)
        .Key("Vals");
    Strings(w, c.Modification.Vals);
    // The first call closes Modification, the second the change around it.
    w.EndObject().EndObject();
  }
  w.EndArray().Key("Controls");
  Controls(w, Given(r.Controls));
  w.EndObject();
  return w.Take();
}

std::string DelRequestJson(const ldapclient::DelRequest& r) {
  json::Writer w;
  w.BeginObject().StringField("DN", r.DN).Key("Controls");
  Controls(w, Given(r.Controls));
  w.EndObject();
  return w.Take();
}

std::string CompareRequestJson(const ldapclient::CompareRequest& r) {
  json::Writer w;
  w.BeginObject()
      .StringField("DN", r.DN)
      .StringField("Attribute", r.Attribute)
      .StringField("Values", r.Values)
      .Key("Controls");
  Controls(w, Given(r.Controls));
  w.EndObject();
  return w.Take();
}

std::string ModifyDNRequestJson(const ldapclient::ModifyDNRequest& r) {
  json::Writer w;
  w.BeginObject()
      .StringField("DN", r.DN)
      .StringField("NewRDN", r.NewRDN)
      .BoolField("DeleteOldRDN", r.DeleteOldRDN)
      .StringField("NewSuperior", r.NewSuperior)
      .Key("Controls");
  Controls(w, Given(r.Controls));
  w.EndObject();
  return w.Take();
}

std::string PasswordModifyRequestJson(const ldapclient::PasswordModifyRequest& r) {
  json::Writer w;
  w.BeginObject()
      .StringField("UserIdentity", r.UserIdentity)
      .StringField("OldPassword", r.OldPassword)
      .StringField("NewPassword", r.NewPassword)
      .Key("Controls");
  Controls(w, Given(r.Controls));
  w.EndObject();
  return w.Take();
}

}  // namespace quellis::ldap
