/*
 * Lists, sets and takes back a driver's exclusions, which are stored as association values on the
 * objects themselves. A PUT decodes two lists of DNs and handles them one by one, collecting each
 * outcome in one status, so a failing object does not stop the rest. Writes go through
 * RewriteAssociations, which reads the stored values, hands them to the caller's plan, reduces the
 * result to real differences and sends one modify. A GET instead searches the whole tree and
 * filters the values by driver and state.
 */
#include "handlers/trell_extensions/excluded_objects.hpp"

#include <algorithm>

#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "handlers/trell_extensions/association_value.hpp"
#include "handlers/trell_extensions/driver_common.hpp"
#include "ldap/request_json.hpp"
#include "ldapclient/update.hpp"
#include "logger/logger.hpp"
#include "utils/dn.hpp"

namespace quellis::trell_extensions {

namespace {

const std::string kAttr(kAssociationsAttr);

bool Contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The change reduced to what alters the stored values: a value both taken away and put in stays, a value
// put in that is stored already (and stays) is not sent again, nothing is listed twice.
AssociationChanges Reduce(AssociationChanges c, const std::vector<std::string>& stored) {
  // With A and B stored, removing A and adding A, C and C reduces to adding C once: A is on both
  // sides and stays, and the second C is dropped.
  AssociationChanges out;
  for (auto& v : c.remove) {
    if (Contains(stored, v) && !Contains(c.add, v) && !Contains(out.remove, v)) out.remove.push_back(v);
  }
  for (auto& v : c.add) {
    // This tests the reduced removals, not the requested ones, so the first loop must have
    // finished. A value that is stored and not really being deleted is never added, which the
    // directory would refuse as a duplicate.
    const bool kept = Contains(stored, v) && !Contains(out.remove, v);
    if (!kept && !Contains(out.add, v)) out.add.push_back(v);
  }
  return out;
}

// Kept values hold their stored order and added ones follow. With "D#1#k" and "E#1#m" stored,
// excluding for D gives "E#1#m", "D#0#k".
std::vector<std::string> After(const std::vector<std::string>& stored, const AssociationChanges& c) {
  std::vector<std::string> out;
  for (const auto& v : stored) {
    if (!Contains(c.remove, v)) out.push_back(v);
  }
  out.insert(out.end(), c.add.begin(), c.add.end());
  return out;
}

// Builds the key under which a failed modify is reported: the values the object would have had,
// separated by blanks.
std::string JoinBlank(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& v : values) {
    if (!out.empty()) out += ' ';
    out += v;
  }
  return out;
}

// The first code answers the delete of a value that is gone, the second the add of a value that is
// already there. Both mean the values read before the modify may be out of date, so planning
// afresh can help; other errors are not worth a second try.
bool IsConcurrentChange(const ldapclient::Error& e) {
  return IsErrorWithCode(&e, ldapclient::LDAPResultNoSuchAttribute) ||
         IsErrorWithCode(&e, ldapclient::LDAPResultAttributeOrValueExists);
}

// An object is written once per matching value, in the order GetAssociations gives them, so the
// same DN can appear twice.
void GetExcludedObjects(frame::Caller& caller) {
  auto found = GetAssociations(driver::PathDN(caller), caller.session);
  if (!found) return frame::AnswerError(caller, found.error());
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("ExcludedObjects").BeginArray();
  for (const auto& dn : *found) w.String(dn);
  w.EndArray().EndObject().Finish();
  frame::AnswerJson(caller.response, 200, std::move(out));
}

struct UpdateExcludedObjectRequest {
  std::vector<std::string> excludeDN;
  std::vector<std::string> removeExcludeDN;
};

nlohmann::json Json(const UpdateExcludedObjectRequest& r) {
  return {{"excludeDN", r.excludeDN}, {"removeExcludeDN", r.removeExcludeDN}};
}

// One failure turns success to false for the whole answer, while objects already in succeeded stay
// there.
void Fail(ResponseStatusJson& status, std::string key, const ldapclient::Error& e) {
  status.success = false;
  status.failed.push_back({std::move(key), utils::ParseErrorToJson(&e)});
}

// Sets every value of this driver to the excluded state and keeps its key, so "D#1#k" becomes
// "D#0#k". For a value that is excluded already, the plan removes and adds the same string; Reduce
// cancels the pair and nothing is sent.
void Exclude(frame::Caller& caller, const std::string& driverDN, const std::string& sent,
             ResponseStatusJson& status) {
  const std::string dn = utils::RestToTarnRdn(sent);
  auto result = RewriteAssociations(dn, caller.session, [&](const std::vector<std::string>& stored) {
    AssociationChanges c;
    bool found = false;
    for (const auto& value : stored) {
      auto parsed = ParseAssociationValue(value);
      // Values that do not parse or belong to another driver stay out of the plan, and so are left
      // as stored.
      if (!parsed || parsed->driverDN != driverDN) continue;
      found = true;
      c.remove.push_back(value);
      c.add.push_back(FormAssociationValue(driverDN, kStateExcluded, parsed->objectID));
    }
    // An object without a value of this driver gets a new one with an empty key: "D#0#".
    if (!found) c.add.push_back(FormAssociationValue(driverDN, kStateExcluded, ""));
    return std::optional(c);
  });
  // The failure key depends on the step: the object's DN when the read failed, the joined planned
  // values when the modify failed. Success reports the string as the client sent it.
  if (result.readError) {
    logger::LogEventError(
        "Error while performing ldap search for excluded objects: " + result.readError->Text(),
        driver::SessionFields(caller.session, {{"dn ", dn}}));
    return Fail(status, dn, *result.readError);
  }
  if (result.modifyError) {
    logger::LogEventError(
        "Error while performing ldap modify for excluded objects: " + result.modifyError->Text(),
        driver::SessionFields(caller.session, {{"dn ", dn}}));
    return Fail(status, JoinBlank(result.after), *result.modifyError);
  }
  status.succeeded.push_back(sent);
}

// Treats values by their key. One keyed by the object's own DN is changed to the migrated state,
// any other of this driver is deleted. An object holding both kinds gets two separate rewrites and
// can be reported twice. One holding neither is reported in neither list.
void RemoveExclusion(frame::Caller& caller, const std::string& driverDN, const std::string& sent,
                     ResponseStatusJson& status) {
  const std::string dn = utils::RestToTarnRdn(sent);
  auto stored = ReadAssociationValues(dn, caller.session);
  if (!stored) {
    logger::LogEventError(
        "Error while performing ldap search for remove excluded objects: " + stored.error().Text(),
        driver::SessionFields(caller.session, {{"dn ", dn}}));
    return Fail(status, dn, stored.error());
  }
  // This first read only decides which rewrites are needed. Each rewrite reads the values again
  // and plans from what it finds then.
  bool ownKey = false, others = false;
  for (const auto& value : *stored) {
    auto parsed = ParseAssociationValue(value);
    if (!parsed || parsed->driverDN != driverDN) continue;
    (parsed->objectID == dn ? ownKey : others) = true;
  }
  if (ownKey) {
    // The engine keyed the object by its own DN: the association stays, marked as taken over.
    auto result = RewriteAssociations(dn, caller.session, [&](const std::vector<std::string>& values) {
      AssociationChanges c;
      for (const auto& value : values) {
        auto parsed = ParseAssociationValue(value);
        // The same tests are repeated because the values may have changed since the first read. If
        // none match any more, the plan is empty, nothing is sent and the object still counts as a
        // success.
        if (!parsed || parsed->driverDN != driverDN || parsed->objectID != dn) continue;
        c.remove.push_back(value);
        c.add.push_back(FormAssociationValue(driverDN, kStateMigrated, parsed->objectID));
      }
      return std::optional(c);
    });
    // A failure here does not return: the deletion below is still tried and reported on its own.
    if (result.Failed()) {
      const auto& e = result.readError ? *result.readError : *result.modifyError;
      logger::LogEventError("Error while performing ldap modify for excluded objects: " + e.Text(),
                            driver::SessionFields(caller.session, {{"dn ", dn}}));
      Fail(status, JoinBlank(result.after), e);
    } else {
      status.succeeded.push_back(dn);
    }
  }
  if (others) {
    auto result = RewriteAssociations(dn, caller.session, [&](const std::vector<std::string>& values) {
      AssociationChanges c;
      for (const auto& value : values) {
        auto parsed = ParseAssociationValue(value);
        if (parsed && parsed->driverDN == driverDN && parsed->objectID != dn) c.remove.push_back(value);
      }
      return std::optional(c);
    });
    if (result.Failed()) {
      const auto& e = result.readError ? *result.readError : *result.modifyError;
      // This request is built for the log record alone and is not sent; RewriteAssociations has
      // already sent its own. After a failed first read the planned changes are empty, so the list
      // of deleted values is too.
      auto request = ldapclient::NewModifyRequest(dn, caller.controls);
      request.Delete(kAttr, result.changes.remove);
      logger::LogEventError(
          "Error performing LDAP Modify :" + e.Text(),
          driver::SessionFields(caller.session,
                                {{"Request", logger::RawJson{ldap::ModifyRequestJson(request)}}}));
      Fail(status, sent, e);
    } else {
      status.succeeded.push_back(sent);
    }
  }
}

// Only a body that does not decode gives 400. Failures of single objects are told inside a 200
// answer.
void UpdateExcludedObjects(frame::Caller& caller) {
  const std::string driverDN = driver::PathDN(caller);
  UpdateExcludedObjectRequest body;
  if (auto ok = frame::DecodeBody(
          caller.request, {{"excludeDN", &body.excludeDN}, {"removeExcludeDN", &body.removeExcludeDN}});
      !ok) {
    logger::LogEventError("Error while decode : " + ok.error().message,
                          driver::SessionFields(caller.session, {{"request ", Json(body)}}));
    return frame::AnswerEmpty(caller.response, 400);
  }
  ResponseStatusJson status;
  // Exclusions run before removals, so a DN in both lists is excluded first and then has that
  // exclusion taken back.
  for (const auto& s : body.excludeDN) Exclude(caller, driverDN, s, status);
  for (const auto& s : body.removeExcludeDN) RemoveExclusion(caller, driverDN, s, status);
  frame::AnswerJson(caller.response, 200, AnswerText(status));
}

}  // namespace

std::expected<std::vector<std::string>, ldapclient::Error> ReadAssociationValues(
    const std::string& objectDN, const auth::Session& session) {
  // The outer parentheses are redundant; the filter compiler reads the plain AND filter.
  auto request = ldapclient::NewSearchRequest(
      objectDN, ldapclient::ScopeBaseObject, ldapclient::NeverDerefAliases,
      ldapclient::SearchBound::BaseRead(), 0, false, "((&(Velkor-Associations=*)(objectClass=*)))", {kAttr},
      frame::SessionControls(session));
  // Read once per object of a migration: the request is written out only when the record is kept.
  if (logger::Logs(logger::Level::Info)) {
    logger::LogEventInfo("LDAP Search Call",
                         driver::SessionFields(
                             session, {{"LDAP Request", logger::RawJson{ldap::SearchRequestJson(request)}}}));
  }
  auto [result, err] = session.Conn->Search(request);
  if (err) {
    logger::LogEventError(
        "Error while performing ldap search : " + err->Text(),
        driver::SessionFields(session, {{"request ", logger::RawJson{ldap::SearchRequestJson(request)}}}));
    return std::unexpected(std::move(*err));
  }
  std::vector<std::string> out;
  for (auto& entry : result.Entries) {
    // An entry returned without attributes has nothing at the front of the list, so it must be
    // skipped before front() is called. The request names a single attribute, which is why the
    // first one is enough.
    if (entry.Attributes.empty()) continue;
    auto& values = entry.Attributes.front().Values;
    out.insert(out.end(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
  }
  return out;
}

std::expected<std::vector<DriverAssociationsRequest>, ldapclient::Error> ReadAssociationsInObject(
    const std::string& objectDN, const auth::Session& session) {
  auto values = ReadAssociationValues(objectDN, session);
  if (!values) return std::unexpected(std::move(values.error()));
  std::vector<DriverAssociationsRequest> out;
  for (const auto& value : *values) {
    if (auto parsed = ParseAssociationValue(value)) {
      out.push_back({std::move(parsed->driverDN), std::move(parsed->objectID), std::move(parsed->state)});
    }
  }
  return out;
}

// Runs at most two rounds. The plan can therefore be called twice and must work only from the
// values passed to it, without carrying anything over from the first call.
RewriteResult RewriteAssociations(const std::string& objectDN, const auth::Session& session,
                                  const AssociationPlan& plan) {
  RewriteResult result;
  for (int attempt = 0;; ++attempt) {
    auto stored = ReadAssociationValues(objectDN, session);
    if (!stored) {
      // If this is the second round's read, changes and after still describe the first round's
      // plan.
      result.readError = std::move(stored.error());
      return result;
    }
    auto planned = plan(*stored);
    result.changes = planned ? Reduce(std::move(*planned), *stored) : AssociationChanges{};
    result.after = After(*stored, result.changes);
    // Nothing to change leaves written false and both errors unset, so Failed() is false and
    // callers count the object as done.
    if (result.changes.remove.empty() && result.changes.add.empty()) return result;
    auto request = ldapclient::NewModifyRequest(objectDN, frame::SessionControls(session));
    // Deletes go before adds in the one request. Naming single values instead of replacing the
    // attribute keeps values that others have written since the read.
    if (!result.changes.remove.empty()) request.Delete(kAttr, result.changes.remove);
    if (!result.changes.add.empty()) request.Add(kAttr, result.changes.add);
    auto done = session.Conn->Modify(request);
    if (done) {
      result.written = true;
      return result;
    }
    // Only the first round may go back to the read. The same refusal in the second round ends the
    // loop as modifyError.
    if (attempt == 0 && IsConcurrentChange(done.error())) continue;
    result.modifyError = std::move(done.error());
    return result;
  }
}

std::expected<std::vector<std::string>, ldapclient::Error> GetAssociations(const std::string& driverDN,
                                                                           const auth::Session& session) {
  // The search starts at the empty base and spans the whole subtree, so it finds objects wherever
  // they lie in the tree.
  auto request = ldapclient::NewSearchRequest(
      "", ldapclient::ScopeWholeSubtree, ldapclient::NeverDerefAliases, ldapclient::SearchBound::Collected(),
      0, false, "(&(Velkor-Associations=*)(objectClass=*))", {kAttr}, frame::SessionControls(session));
  auto [result, err] = session.Conn->Search(request);
  if (err) {
    logger::LogEventError("Error performing LDAP Search :" + err->Text(),
                          driver::SessionFields(session, {{"Attribute", kAttr}}));
    return std::unexpected(std::move(*err));
  }
  std::vector<std::string> out;
  for (const auto& entry : result.Entries) {
    if (entry.Attributes.empty() || entry.DN == driverDN) continue;
    for (const auto& value : entry.Attributes.front().Values) {
      // The whole first field names the driver, as an update compares it: a driver whose DN merely
      // begins with this one's has exclusions of its own.
      auto parsed = ParseAssociationValue(value);
      if (parsed && parsed->driverDN == driverDN && parsed->state == kStateExcluded) out.push_back(entry.DN);
    }
  }
  return out;
}

http::Handler ExcludeObjectsHandler() {
  return frame::Dispatch(
      {{"GET", "/excludeObjects", frame::WithSession(driver::kEngineRoute, GetExcludedObjects)},
       {"PUT", "/excludeObjects", frame::WithSession(driver::kEngineRoute, UpdateExcludedObjects)}},
      400);
}

}  // namespace quellis::trell_extensions
