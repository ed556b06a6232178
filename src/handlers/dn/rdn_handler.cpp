#include <array>
#include <string_view>

#include "config/settings.hpp"
#include "handlers/dn/dn.hpp"
#include "handlers/dn/entry_ops.hpp"
#include "handlers/frame/answer.hpp"

namespace quellis::dn {

namespace {

// Pieces of the paths of the service's other resources. Those routes come ahead of the entry routes
// with their own methods; a request that reaches us with one of them in its path used a method they do
// not take, and is no entry request either.
constexpr std::array<std::string_view, 20> kReservedFragments = {
    "/quoril/",
    "/authcode",
    "/authcoderedirect",
    "/schema/syntaxes",
    "/schema/attributes",
    "/schema/objectClasses",
    "/schema/attributes",
    "/session",
    "/braskconfig",
    "/logger",
    "/move",
    "/privileges",
    "/splitPartition",
    "/addReplica",
    "/removeReplica",
    "/getReplicaInfo",
    "/mergePartitions",
    "/changeReplica",
    "/listReplicas",
    "/triggerQuandle",
};

enum class Test { Any, Contains, EndsWith };

// What a row leads to: an entry operation, or 405 for the forms whose handlers are not built yet.
enum class Target { GetRdn, AddRdn, UpdateRdn, DeleteRdn, Compare, ChangePassword, NotAllowed };

struct Row {
  std::string_view method;
  Test test;
  std::string_view text;
  Target target;
};

// Tried in order, first match wins; the tests are case-sensitive, so "/vlvSearch" and "/forwardSearch"
// do not contain "/search". The search styles answer 405 until they are built.
constexpr std::array<Row, 21> kRows = {{
    {"GET", Test::Contains, "/forwardSearch", Target::NotAllowed},
    {"GET", Test::Contains, "/search", Target::NotAllowed},
    {"GET", Test::Contains, "/vlvSearch", Target::NotAllowed},
    {"GET", Test::Contains, "/compare", Target::NotAllowed},
    {"GET", Test::Contains, "/passwordModify", Target::NotAllowed},
    {"GET", Test::Any, "", Target::GetRdn},
    {"POST", Test::EndsWith, "/forwardSearch", Target::NotAllowed},
    {"POST", Test::EndsWith, "/search", Target::NotAllowed},
    {"POST", Test::EndsWith, "/vlvSearch", Target::NotAllowed},
    {"POST", Test::EndsWith, "/sss", Target::NotAllowed},
    {"POST", Test::Contains, "/compare", Target::Compare},
    {"POST", Test::EndsWith, "/passwordModify", Target::ChangePassword},
    {"POST", Test::Any, "", Target::AddRdn},
    {"PATCH", Test::Contains, "/search", Target::NotAllowed},
    {"PATCH", Test::Contains, "/compare", Target::NotAllowed},
    {"PATCH", Test::Contains, "/passwordModify", Target::NotAllowed},
    {"PATCH", Test::Any, "", Target::UpdateRdn},
    {"DELETE", Test::Contains, "/search", Target::NotAllowed},
    {"DELETE", Test::Contains, "/compare", Target::NotAllowed},
    {"DELETE", Test::Contains, "/passwordModify", Target::NotAllowed},
    {"DELETE", Test::Any, "", Target::DeleteRdn},
}};

bool Matches(const Row& row, std::string_view method, std::string_view path) {
  if (row.method != method) return false;
  switch (row.test) {
    case Test::Any:
      return true;
    case Test::Contains:
      return path.find(row.text) != std::string_view::npos;
    case Test::EndsWith:
      return path.ends_with(row.text);
  }
  return false;
}

Target Route(std::string_view method, std::string_view path) {
  for (std::string_view fragment : kReservedFragments) {
    if (path.find(fragment) != std::string_view::npos) return Target::NotAllowed;
  }
  for (const Row& row : kRows) {
    if (Matches(row, method, path)) return row.target;
  }
  return Target::NotAllowed;
}

const http::Handler& HandlerOf(Target target) {
  static const http::Handler get = frame::WithSession(frame::Prologue{}, getRdn);
  static const http::Handler add = frame::WithSession(frame::Prologue{}, addRdn);
  static const http::Handler update = frame::WithSession(frame::Prologue{}, updateRdn);
  static const http::Handler del = frame::WithSession(frame::Prologue{}, deleteRdn);
  static const http::Handler compare = frame::WithSession(frame::Prologue{}, Compare);
  static const http::Handler changePassword = frame::WithSession(frame::Prologue{}, ChangePassword);
  switch (target) {
    case Target::GetRdn:
      return get;
    case Target::AddRdn:
      return add;
    case Target::UpdateRdn:
      return update;
    case Target::Compare:
      return compare;
    case Target::ChangePassword:
      return changePassword;
    case Target::DeleteRdn:
    case Target::NotAllowed:  // never asked for: answered before
      break;
  }
  return del;
}

}  // namespace

void RdnHandler(http::Request& request, http::Response& response) {
  response.Header().Set("Content-Type", config::ContentType);
  const Target target = Route(request.Method(), request.Path());
  if (target == Target::NotAllowed) return frame::AnswerEmpty(response, 405);
  HandlerOf(target)(request, response);
}

}  // namespace quellis::dn
