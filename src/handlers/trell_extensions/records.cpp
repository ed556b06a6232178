/*
 * Writes the shared answer records as JSON and, for the request records, builds tables that pair
 * each JSON key with the address of the member to fill. AnswerText picks a writer by overload on
 * the record type, and the list answer hands each failed item to the overload for one item. The
 * tables point into the record passed in, so it must outlive the decoding that uses them.
 */
#include "handlers/trell_extensions/records.hpp"

namespace quellis::trell_extensions {

void WriteJson(json::Writer& w, const Failed& f) {
  w.BeginObject().StringField("key", f.key).Key("error");
  utils::WriteJson(w, f.error);
  w.EndObject();
}

void WriteJson(json::Writer& w, const ResponseStatusJson& r) {
  // `success` is written as stored, not worked out from the lists; a fresh record gives
  // {"success":true}.
  w.BeginObject().BoolField("success", r.success);
  if (!r.succeeded.empty()) {
    w.Key("succeeded").BeginArray();
    for (const auto& s : r.succeeded) w.String(s);
    w.EndArray();
  }
  if (!r.failed.empty()) {
    w.Key("failed").BeginArray();
    for (const auto& f : r.failed) WriteJson(w, f);
    w.EndArray();
  }
  w.EndObject();
}

void WriteJson(json::Writer& w, const DriverActionResponse& r) {
  w.BeginObject().IntField("state", r.state).StringField("message", r.message);
  if (!r.driverDN.empty()) w.StringField("driverDN", r.driverDN);
  w.EndObject();
}

// Both keys are written even when empty, unlike driverDN above.
void WriteJson(json::Writer& w, const GCVResponse& r) {
  w.BeginObject().StringField("dn", r.dn).StringField("configValues", r.configValues).EndObject();
}

void WriteJson(json::Writer& w, const DriverAssociationsRequest& r) {
  w.BeginObject()
      .StringField("objectDN", r.objectDN)
      .StringField("objectID", r.objectID)
      .StringField("state", r.state)
      .EndObject();
}

std::vector<frame::Field> Fields(ServerJsonRequest& r) { return {{"serverDN", &r.serverDN}}; }

std::vector<frame::Field> Fields(ObjectJsonRequest& r) { return {{"objectDN", &r.objectDN}}; }

std::vector<frame::Field> Fields(ServerSpecificAttrJsonRequestArr& r) {
  return {{"serverDN", &r.serverDN}, {"attrNames", &r.attrNames}};
}

std::vector<frame::Field> Fields(DriverActionRequest& r) {
  return {{"driverAction", &r.driverAction}, {"serverDN", &r.serverDN}};
}

std::vector<frame::Field> Fields(DriverAssociationsRequest& r) {
  return {{"objectDN", &r.objectDN}, {"objectID", &r.objectID}, {"state", &r.state}};
}

}  // namespace quellis::trell_extensions
