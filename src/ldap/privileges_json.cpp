/*
 * Turns a list of effective-privileges items into a JSON array, one object per item in list order.
 * Each item is a variant, and the Write overload for the type it holds decides which set of flags
 * appears.
 */
#include "ldap/privileges_json.hpp"

#include <variant>

namespace quellis::ldap {

namespace {

void Write(json::Writer& w, const ldapclient::GetEffectivePrivilegesEntryResponse& r) {
  const auto& p = r.Privileges;
  w.BeginObject().StringField("attribute", r.Attribute).Key("privileges").BeginObject();
  w.BoolField("browse", p.Browse).BoolField("create", p.Create).BoolField("delete", p.Delete);
  w.BoolField("rename", p.Rename).BoolField("supervisor", p.Supervisor).BoolField("inheritACL", p.InheritACL);
  w.BoolField("entryRBS", p.EntryRBS).EndObject().EndObject();
}

void Write(json::Writer& w, const ldapclient::GetEffectivePrivilegesResponse& r) {
  const auto& p = r.Privileges;
  w.BeginObject().StringField("attribute", r.Attribute).Key("privileges").BeginObject();
  w.BoolField("compare", p.Compare).BoolField("read", p.Read).BoolField("write", p.Write);
  w.BoolField("self", p.Self).BoolField("supervisor", p.Supervisor).BoolField("inheritACL", p.InheritACL);
  w.BoolField("attrRBS", p.AttrRBS).EndObject().EndObject();
}

}  // namespace

void WriteJson(json::Writer& w, const std::vector<ldapclient::EffectivePrivilegesItem>& items) {
  // The array is opened and closed whatever the list holds, so an empty list gives an empty array.
  w.BeginArray();
  for (const auto& item : items) {
    // Overload resolution picks the Write for the held type, so a new alternative in the variant
    // needs its own overload here.
    std::visit([&w](const auto& r) { Write(w, r); }, item);
  }
  w.EndArray();
}

std::string EffectivePrivilegesAnswer(const std::vector<ldapclient::EffectivePrivilegesItem>& items) {
  std::string out;
  json::Writer w(out);
  WriteJson(w, items);
  // The writer fills out, so the writing has to be finished before out is returned.
  w.Finish();
  return out;
}

}  // namespace quellis::ldap
