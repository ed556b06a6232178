#pragma once
// The request and answer records that several synchronization resources share. Answers are written in
// the declared key order; request records come with the field tables their bodies are decoded by.
#include <cstdint>
#include <string>
#include <vector>

#include "handlers/frame/body.hpp"
#include "json/writer.hpp"
#include "utils/ldap_error.hpp"

namespace quellis::trell_extensions {

// One failed item of a list operation.
struct Failed {
  std::string key;
  utils::SchemaError error;
};

// The answer of every operation that works through a list of items.
struct ResponseStatusJson {
  bool success = true;
  std::vector<std::string> succeeded;  // left out when empty
  std::vector<Failed> failed;          // left out when empty
};

struct ServerJsonRequest {
  std::string serverDN;
};

struct ObjectJsonRequest {
  std::string objectDN;
};

struct ServerSpecificAttrJsonRequestArr {
  std::string serverDN;
  std::vector<std::string> attrNames;
};

struct DriverActionRequest {
  int64_t driverAction = 0;
  std::string serverDN;
};

struct DriverActionResponse {
  int64_t state = 0;
  std::string message;
  std::string driverDN;  // left out when empty
};

struct GCVResponse {
  std::string dn;
  std::string configValues;
};

struct DriverAssociationsRequest {
  std::string objectDN;
  std::string objectID;
  std::string state;
};

void WriteJson(json::Writer& w, const Failed& f);
void WriteJson(json::Writer& w, const ResponseStatusJson& r);
void WriteJson(json::Writer& w, const DriverActionResponse& r);
void WriteJson(json::Writer& w, const GCVResponse& r);
void WriteJson(json::Writer& w, const DriverAssociationsRequest& r);

// Field tables of the request records.
std::vector<frame::Field> Fields(ServerJsonRequest& r);
std::vector<frame::Field> Fields(ObjectJsonRequest& r);
std::vector<frame::Field> Fields(ServerSpecificAttrJsonRequestArr& r);
std::vector<frame::Field> Fields(DriverActionRequest& r);
std::vector<frame::Field> Fields(DriverAssociationsRequest& r);

// A record as the answer text (JSON and a line feed).
template <class T>
std::string AnswerText(const T& record) {
  std::string out;
  json::Writer w(out);
  WriteJson(w, record);
  w.Finish();
  return out;
}

}  // namespace quellis::trell_extensions
