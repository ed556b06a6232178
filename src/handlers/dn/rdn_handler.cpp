#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/settings.hpp"
#include "handlers/dn/dn.hpp"
#include "handlers/dn/entry_ops.hpp"
#include "handlers/dn/search.hpp"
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

// What a row leads to: an entry operation, a search style, or 405.
enum class Target {
  GetRdn,
  AddRdn,
  UpdateRdn,
  DeleteRdn,
  Compare,
  ChangePassword,
  ForwardFirst,
  ForwardNext,
  SizeLimitFirst,
  SizeLimitNext,
  VlvFirst,
  VlvNext,
  Sorted,
  NotAllowed
};

struct Row {
  std::string_view method;
  Test test;
  std::string_view text;
  Target target;
};

// Tried in order, first match wins; the tests are case-sensitive, so "/vlvSearch" and "/forwardSearch"
// do not contain "/search".
constexpr std::array<Row, 21> kRows = {{
    {"GET", Test::Contains, "/forwardSearch", Target::ForwardNext},
    {"GET", Test::Contains, "/search", Target::SizeLimitNext},
    {"GET", Test::Contains, "/vlvSearch", Target::VlvNext},
    {"GET", Test::Contains, "/compare", Target::NotAllowed},
    {"GET", Test::Contains, "/passwordModify", Target::NotAllowed},
    {"GET", Test::Any, "", Target::GetRdn},
    {"POST", Test::EndsWith, "/forwardSearch", Target::ForwardFirst},
    {"POST", Test::EndsWith, "/search", Target::SizeLimitFirst},
    {"POST", Test::EndsWith, "/vlvSearch", Target::VlvFirst},
    {"POST", Test::EndsWith, "/sss", Target::Sorted},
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
  // The first forward page dials a connection for a session that has none.
  static const http::Handler forwardFirst =
      frame::WithSession(frame::Prologue{.takesSessionWithoutConn = true}, SearchWithForwardPaging);
  static const http::Handler sizeLimitFirst = frame::WithSession(frame::Prologue{}, SearchWithVlv);
  static const http::Handler sizeLimitNext = frame::WithSession(frame::Prologue{}, SearchNextWithVlv);
  static const http::Handler vlvFirst = frame::WithSession(frame::Prologue{}, VlvSearchFirstPage);
  static const http::Handler vlvNext = frame::WithSession(frame::Prologue{}, VlvSearchNextPage);
  static const http::Handler sorted = frame::WithSession(frame::Prologue{}, SearchWithSSS);
  static const http::Handler compare = frame::WithSession(frame::Prologue{}, Compare);
  static const http::Handler changePassword = frame::WithSession(frame::Prologue{}, ChangePassword);
  switch (target) {
    case Target::GetRdn:
      return get;
    case Target::AddRdn:
      return add;
    case Target::UpdateRdn:
      return update;
    case Target::ForwardFirst:
      return forwardFirst;
    case Target::SizeLimitFirst:
      return sizeLimitFirst;
    case Target::SizeLimitNext:
      return sizeLimitNext;
    case Target::VlvFirst:
      return vlvFirst;
    case Target::VlvNext:
      return vlvNext;
    case Target::Sorted:
      return sorted;
    case Target::Compare:
      return compare;
    case Target::ChangePassword:
      return changePassword;
    case Target::DeleteRdn:
    case Target::ForwardNext:  // never asked for: needs the allowed origins (Dispatch)
    case Target::NotAllowed:   // never asked for: answered before
      break;
  }
  return del;
}

void Dispatch(http::Request& request, http::Response& response,
              const frame::AllowedOriginsFn& allowedOrigins) {
  response.Header().Set("Content-Type", config::ContentType);
  const Target target = Route(request.Method(), request.Path());
  if (target == Target::NotAllowed) return frame::AnswerEmpty(response, 405);
  if (target == Target::ForwardNext) {
    if (auto caller = frame::Open(frame::Prologue{}, request, response)) {
      static const std::vector<std::string> kNone;
      SearchNextWithForwardPaging(*caller, allowedOrigins ? allowedOrigins() : kNone);
    }
    return;
  }
  HandlerOf(target)(request, response);
}

}  // namespace

void RdnHandler(http::Request& request, http::Response& response) { Dispatch(request, response, nullptr); }

http::Handler RdnHandlerFor(frame::AllowedOriginsFn allowedOrigins) {
  return [allowedOrigins = std::move(allowedOrigins)](http::Request& request, http::Response& response) {
    Dispatch(request, response, allowedOrigins);
  };
}

}  // namespace quellis::dn
