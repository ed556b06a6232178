/*
 * Lists and removes the Velkor-Associations values that belong to one driver, whose DN comes from
 * the request path. A value is the driver DN, a state and an object ID joined by "#". GET parses
 * the values found in the tree and keeps those that name the driver; PUT rebuilds a value from the
 * three fields the client sends and deletes just that one. The objects GET answers can therefore
 * be sent back as the entries of PUT's "associations" list. A failed search or a body that does
 * not decode ends in an empty 400, while failures on single objects are gathered in PUT's answer.
 */
#include "handlers/trell_extensions/driver_inspector.hpp"

#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "handlers/trell_extensions/association_value.hpp"
#include "handlers/trell_extensions/driver_common.hpp"
#include "handlers/trell_extensions/records.hpp"
#include "ldap/request_json.hpp"
#include "ldapclient/update.hpp"

namespace quellis::trell_extensions {

namespace {

const std::string kAssociations = "Velkor-Associations";

nlohmann::json Json(const DriverAssociationsRequest& r) {
  return {{"objectDN", r.objectDN}, {"objectID", r.objectID}, {"state", r.state}};
}

void GetDriverAssociations(frame::Caller& caller) {
  const std::string driverDN = driver::PathDN(caller);
  // One search of the whole tree, as the caller may read it; the driver's own values are picked out
  // here, since no filter can match the first field of a value.
  auto request = ldapclient::NewSearchRequest(
      "", ldapclient::ScopeWholeSubtree, ldapclient::NeverDerefAliases, ldapclient::SearchBound::Collected(),
      0, false, "(&(Velkor-Associations=*)(objectClass=*))", {kAssociations}, caller.controls);
  auto [result, err] = caller.Conn().Search(request);
  if (err) {
    logger::LogEventError("Error performing LDAP Search :" + err->Text(),
                          driver::SessionFields(caller.session, {{"Attribute", kAssociations}}));
    return frame::AnswerEmpty(caller.response, 400);
  }
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  for (const auto& entry : result.Entries) {
    // The check for no attributes has to come before front() below, which is undefined on an empty
    // list. The driver's own entry is left out here just as PUT refuses to change it.
    if (entry.Attributes.empty() || entry.DN == driverDN) continue;
    for (const auto& value : entry.Attributes.front().Values) {
      // Only the first two "#" separate fields: "cn=Drv,cn=Set,o=system#0#key#with#hash" gives
      // state "0" and object ID "key#with#hash".
      auto parsed = ParseAssociationValue(value);
      // The whole first field names the driver: a driver whose DN merely begins with this one's has
      // associations of its own.
      if (!parsed || parsed->driverDN != driverDN) continue;
      WriteJson(w,
                DriverAssociationsRequest{entry.DN, std::move(parsed->objectID), std::move(parsed->state)});
    }
  }
  w.EndArray();
  w.Finish();
  frame::AnswerJson(caller.response, 200, std::move(out));
}

// Each association gets a modify of its own, so removals already done stay done when a later one
// fails. The status is 200 even then; the client has to read "success" and "failed".
void DeleteDriverAssociations(frame::Caller& caller) {
  const std::string driverDN = driver::PathDN(caller);
  std::vector<DriverAssociationsRequest> associations;
  auto decoded = frame::DecodeBody(
      caller.request,
      {frame::Field::List<DriverAssociationsRequest>(
          "associations", &associations, [](DriverAssociationsRequest& r) { return Fields(r); })});
  if (!decoded) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& a : associations) list.push_back(Json(a));
    logger::LogEventError(
        "Decode error:" + decoded.error().message,
        driver::SessionFields(caller.session, {{"Decode Request", nlohmann::json{{"associations", list}}}}));
    return frame::AnswerEmpty(caller.response, 400);
  }
  ResponseStatusJson status;
  for (const auto& a : associations) {
    if (a.objectDN == driverDN) {
      // The driver's own object is never changed.
      logger::LogEventError("error deleting driver association",
                            driver::SessionFields(caller.session, {{"Velkor-Association", Json(a)}}));
      status.failed.push_back({a.objectDN, utils::SchemaError{}});
      status.success = false;
      continue;
    }
    auto request = ldapclient::NewModifyRequest(a.objectDN, caller.controls);
    // The delete names one value, so the object's other associations stay. The state goes before
    // the object ID: state "1" and ID "alice" form "cn=Drv,cn=Set,o=system#1#alice". A client that
    // sends a state that has since changed names a value the object does not hold.
    request.Delete(kAssociations, {FormAssociationValue(driverDN, a.state, a.objectID)});
    auto done = caller.Conn().Modify(request);
    if (!done) {
      logger::LogEventError(
          "Error performing LDAP Modify :" + done.error().Text(),
          driver::SessionFields(caller.session,
                                {{"Request", logger::RawJson{ldap::ModifyRequestJson(request)}}}));
      status.failed.push_back({a.objectDN, utils::ParseErrorToJson(&done.error())});
      status.success = false;
      continue;
    }
    status.succeeded.push_back(a.objectDN);
  }
  frame::AnswerJson(caller.response, 200, AnswerText(status));
}

}  // namespace

http::Handler DriverInspectorHandler() {
  return frame::Dispatch(
      {{"GET", "/driverInspector", frame::WithSession(driver::kEngineRoute, GetDriverAssociations)},
       {"PUT", "/driverInspector", frame::WithSession(driver::kEngineRoute, DeleteDriverAssociations)}},
      400);
}

}  // namespace quellis::trell_extensions
