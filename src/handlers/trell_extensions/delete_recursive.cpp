/*
 * Deletes directory subtrees on request and reports, name by name, what went and what failed.
 * DeleteRecursive decodes the list and passes each name that is not blank to
 * SearchAndDeleteOverRidePartition, which gives models::DeleteSubtree two steps: a one-level
 * search for an entry's children, and RemoveEntry for the entry itself. RemoveEntry merges a
 * partition root away first, then repeats the delete while Retryable accepts the refusal. A failed
 * name does not stop the names after it. The pauser is shared by the whole process and is read and
 * set under one mutex.
 */
#include "handlers/trell_extensions/delete_recursive.hpp"

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "blocking/blocking.hpp"
#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "handlers/trell_extensions/association.hpp"
#include "handlers/trell_extensions/driver_common.hpp"
#include "ldapclient/partitions.hpp"
#include "ldapclient/search.hpp"
#include "ldapclient/update.hpp"
#include "models/subtree_delete.hpp"
#include "utils/ldap_error.hpp"

namespace quellis::trell_extensions {

namespace {

// Counts the first delete as well as the retries. A pause follows the last refusal too, so an
// entry that stays busy gets 60 deletes and 60 one-second pauses, and the caller waits about a
// minute for its failure.
constexpr int kDeleteAttempts = 60;
// Compared whole with the parsed message, so a refusal with the same result code but other text is
// final.
constexpr std::string_view kPartitionRootRefusal = "Skarn error: partition root (-667)";

// Guards the object behind Pauser(), which does no locking itself: hold this before using the
// reference.
std::mutex pauserMu;
DeletePauser& Pauser() {
  static DeletePauser pauser;
  return pauser;
}

// Copies the pauser under the lock and runs it after release, so a pause keeps neither other
// deletes nor SetDeletePauserForTest waiting for the mutex.
void Pause() {
  DeletePauser pauser;
  {
    std::lock_guard lock(pauserMu);
    pauser = Pauser();
  }
  blocking::WillBlock();
  if (pauser) return pauser(std::chrono::seconds(1));
  std::this_thread::sleep_for(std::chrono::seconds(1));
}

logger::Fields SearchFields(const ldapclient::SearchRequest& r, const auth::Session& session) {
  return driver::SessionFields(session, {{"request ", nlohmann::json{{"BaseDN", r.BaseDN},
                                                                     {"Scope", r.Scope},
                                                                     {"Filter", r.Filter},
                                                                     {"Attributes", r.Attributes}}}});
}

// A refusal that goes away once the server has finished with the partition: the partition-root text or
// a busy server.
bool Retryable(const ldapclient::Error& e) {
  const utils::SchemaError s = utils::ParseErrorToJson(&e);
  return s.Message == kPartitionRootRefusal || s.Code == ldapclient::LDAPResultBusy;
}

bool Blank(std::string_view dn) { return dn.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// The merge of a partition root into its parent partition, then the delete with its retries.
std::expected<void, ldapclient::Error> RemoveEntry(const std::string& dn, const auth::Session& session,
                                                   const ldapclient::ControlList& controls) {
  ldapclient::Conn& conn = *session.Conn;
  // An entry whose nearest partition is itself is a partition root; the names are compared as
  // plain strings.
  if (getNearestPartition(dn, session) == dn) {
    ldapclient::MergePartitionsRequest merge{dn, 1, controls};
    // Result 16 falls through to the pause and the delete, as after a merge that worked. Another
    // error returns here, before a delete is sent.
    if (auto merged = ldapclient::MergePartitions(conn, merge);
        !merged && merged.error().ResultCode != ldapclient::LDAPResultNoSuchAttribute) {
      return merged;
    }
    Pause();
  }
  std::optional<ldapclient::Error> last;
  for (int attempt = 0; attempt < kDeleteAttempts; ++attempt) {
    auto deleted = conn.Del(ldapclient::NewDelRequest(dn, controls));
    if (deleted) return {};
    logger::LogEventError(deleted.error().Text(), driver::SessionFields(session));
    if (!Retryable(deleted.error())) return deleted;
    last = std::move(deleted.error());
    Pause();
  }
  // Reached only when all the attempts met a retryable refusal, so last is set; that holds while
  // kDeleteAttempts is at least 1.
  return std::unexpected(std::move(*last));
}

void DeleteRecursive(frame::Caller& caller) {
  std::vector<std::string> dns;
  // An unknown key or a wrong type is answered 400, but a missing "dns" leaves the list empty and
  // counts as success.
  if (!frame::DecodeBody(caller.request, {{"dns", &dns}}, frame::Keys::Strict)) {
    return frame::AnswerEmpty(caller.response, 400);
  }
  std::vector<std::string> succeeded;
  std::vector<std::pair<std::string, utils::SchemaError>> failed;
  for (const std::string& dn : dns) {
    // A blank DN names the root of the tree: its subtree is never deleted from here.
    std::expected<void, ldapclient::Error> deleted =
        Blank(dn) ? std::unexpected(ldapclient::NewError(ldapclient::LDAPResultUnwillingToPerform, ""))
                  : SearchAndDeleteOverRidePartition(dn, caller.session, caller.controls);
    if (deleted) {
      succeeded.push_back(dn);
      continue;
    }
    logger::LogEventError(deleted.error().Text(), driver::SessionFields(caller.session));
    failed.emplace_back(dn, utils::ParseErrorToJson(&deleted.error()));
  }
  frame::AnswerJson(caller.response, 200, utils::ItemsAnswer("dn", succeeded, failed));
}

}  // namespace

void SetDeletePauserForTest(DeletePauser pauser) {
  std::lock_guard lock(pauserMu);
  Pauser() = std::move(pauser);
}

std::expected<void, ldapclient::Error> SearchAndDeleteOverRidePartition(
    std::string_view dn, const auth::Session& session, const ldapclient::ControlList& controls) {
  // The steps capture the arguments by reference, so they must not outlive this call.
  models::SubtreeSteps steps{
      .children =
          [&](const std::string& entry) {
            const auto request = ldapclient::NewSearchRequest(
                entry, ldapclient::ScopeSingleLevel, ldapclient::NeverDerefAliases,
                ldapclient::SearchBound::Collected(), 0, false, "(objectClass=*)", {"dn"}, controls);
            auto [result, err] = session.Conn->Search(request);
            if (err) {
              logger::LogEventError("Error while performing LDAP Search: " + err->Text(),
                                    SearchFields(request, session));
            }
            std::vector<std::string> children;
            children.reserve(result.Entries.size());
            for (auto& e : result.Entries) children.push_back(std::move(e.DN));
            return std::pair{std::move(children), std::move(err)};
          },
      .remove = [&](const std::string& entry) { return RemoveEntry(entry, session, controls); },
  };
  return models::DeleteSubtree(std::string(dn), steps);
}

http::Handler DeleteRecursiveHandler() {
  return frame::Dispatch(
      {{"POST", "/deleteRecursive", frame::WithSession(driver::kEngineRoute, DeleteRecursive)}}, 400);
}

}  // namespace quellis::trell_extensions
