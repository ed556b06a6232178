// The searches that rest on standard controls: RFC 2696 forward paging and the server-sorted search.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "auth/session.hpp"
#include "config/settings.hpp"
#include "handlers/dn/page_cache.hpp"
#include "handlers/dn/search.hpp"
#include "handlers/dn/search_parts.hpp"
#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"
#include "ldap/connections.hpp"
#include "localsecret/local_secret_access.hpp"
#include "models/entry.hpp"
#include "utils/dn.hpp"
#include "utils/ldap_error.hpp"

namespace quellis::dn {

namespace sp = search_parts;

namespace {

using Decoded = std::expected<void, json::DecodeError>;

// The answer for a size of 0, which is also what a body without "pageSize" leaves behind.
constexpr std::string_view kPageSizePositive = "Page size should be a positive number";
// The bare word ends the route of a first page. The marker below has slashes on both sides, so
// what follows it in a later page's path is the key.
constexpr std::string_view kForwardSearch = "forwardSearch";
constexpr std::string_view kForwardSearchKeyMarker = "/forwardSearch/";

// {"page": ..., "items": ...}, the items written straight from the entries (null when none).
std::string PageJson(const models::PageType& page, std::string_view treeKey,
                     const ldapclient::SearchResult& result) {
  // The writer appends to `body` in call order, so "page" comes before "items" in the answer and
  // the text is whole only after EndObject.
  std::string body;
  json::Writer w(body);
  w.BeginObject().Key("page");
  models::WriteJson(w, page);
  w.Key("items");
  models::WriteItems(w, treeKey, result.Entries);
  w.EndObject();
  return body;
}

// The page fields of a one-page answer: count 1, size = number of entries, current 1, next "".
models::PageType OnePage(const ldapclient::SearchResult& result) {
  // The forward handlers start from these values and overwrite them as they learn more. An empty
  // later page therefore keeps count 1, size 0 and current 1.
  return {1, static_cast<int64_t>(result.Entries.size()), 1, ""};
}

// Pages from the server's estimate, rounded up, without leaving 32 bits.
uint32_t PagesOf(uint32_t estimate, uint32_t pageSize) {
  // An estimate of 95 in pages of 10 gives 9 + 1 = 10, and an estimate of 0 gives 0 pages. Adding
  // pageSize - 1 before dividing would wrap for estimates near 4294967295. `pageSize` must not be
  // 0; the first page refuses that before it gets here.
  return estimate / pageSize + (estimate % pageSize != 0 ? 1 : 0);
}

// Makes a new control for each page instead of changing the one already cached. The size is the
// client's page size: in a response the same field holds the server's estimate, so a returned
// control must not be stored as it came.
std::shared_ptr<const ldapclient::ControlPaging> PagingWithCookie(uint32_t pageSize, std::string cookie) {
  auto paging = ldapclient::NewControlPaging(pageSize);
  paging->SetCookie(std::move(cookie));
  return paging;
}

// The server's paging control of a result, when it hands out a cookie for a further page.
std::shared_ptr<const ldapclient::ControlPaging> MorePages(const ldapclient::SearchResult& result) {
  // The cast yields null both when the result has no paging control and when the control found is
  // of another type, so one test covers them. An empty cookie is how RFC 2696 marks the last page.
  auto found = std::dynamic_pointer_cast<ldapclient::ControlPaging>(
      ldapclient::FindControl(result.Controls, ldapclient::ControlTypePaging));
  if (!found || found->Cookie.empty()) return nullptr;
  return found;
}

// A session without a connection gets one bound as the service account, kept in the session; its
// searches then act for the session's user whatever the simple-bind flag said.
bool EnsureConnection(frame::Caller& c) {
  // Call this before `c.controls` is copied into a request, because a new connection replaces
  // those controls. On failure the answer has already been written and the caller just returns.
  if (c.session.Conn) return true;
  const std::string bindDN = config::LDAPBind();
  // The secret is filed under the dot form of the DN, while the bind itself takes the comma form.
  const std::string password = localsecret::GetLocalSecret(utils::CommaToDotRdn(bindDN)).value;
  auto conn = ldap::GetNewConn(bindDN, password);
  if (!conn) {
    logger::LogEventError(conn.error().Text());
    frame::AnswerJson(c.response, 500, utils::SchemaErrorAnswer(utils::ParseErrorToJson(&conn.error())));
    return false;
  }
  // The connection is set before the session is put back in the cache, so later requests of the
  // session find it there.
  c.session.Conn = *conn;
  auth::SessionCache().Put(c.session);
  // The connection is bound as the service account, so without this control the server would apply
  // that account's rights instead of the user's. The assignment drops whatever controls the caller
  // had before.
  c.controls = {ldapclient::NewControlProxiedAuth("dn:" + c.session.DN)};
  return true;
}

}  // namespace

// Everything that can be refused from the path and body is checked before a connection is dialled,
// so a bad request costs no bind. The search then runs once, and only a cookie from the server
// leads to a page key and a cache entry.
void SearchWithForwardPaging(frame::Caller& c) {
  auto base = sp::BaseFromPath(c, kForwardSearch);
  if (!base) return frame::AnswerEmpty(c.response, 400);

  std::string scope, filter;
  std::vector<std::string> attributes;
  uint32_t pageSize = 0;
  auto decoded = frame::DecodeBody(
      c.request,
      {{"scope", &scope},
       {"filter", &filter},
       {"attributes", &attributes},
       frame::Field("pageSize", [&](const nlohmann::json& v, frame::Keys) -> Decoded {
         auto n = json::AsUint32(v);
         if (!n) return std::unexpected(frame::WrongKind("pageSize", "whole number from 0 to 4294967295"));
         pageSize = *n;
         return {};
       }).Numbers()});
  if (!decoded || !sp::AttributesWithinBound(attributes)) return frame::AnswerEmpty(c.response, 400);
  // Besides being useless to the client, a size of 0 would divide by zero in PagesOf.
  if (pageSize == 0) {
    logger::Fields fields = sp::SessionFields(c);
    fields.insert(fields.begin(), {"errorMessage", std::string(kPageSizePositive)});
    logger::LogEventError("", fields);
    return frame::AnswerString(c.response, 400, kPageSizePositive);
  }
  // A uint32_t reaches 4294967295, but the control carries at most 2147483647, so 2147483648
  // decodes well and is refused here. The helper writes the answer itself.
  if (!sp::PageSizeCarried(c, pageSize)) return;
  const auto scopeNumber = sp::ScopeOf(scope);
  if (!scopeNumber) return frame::AnswerEmpty(c.response, 400);
  if (!EnsureConnection(c)) return;

  // Paging comes first, then the caller's controls, which EnsureConnection may just have replaced.
  ldapclient::ControlList controls{ldapclient::NewControlPaging(pageSize)};
  controls.insert(controls.end(), c.controls.begin(), c.controls.end());
  // Held by shared pointer because the page cache keeps the request after this call; later pages
  // copy it and change only the controls.
  auto request = std::make_shared<const ldapclient::SearchRequest>(ldapclient::NewSearchRequest(
      *base, *scopeNumber, ldapclient::DerefAlways, ldapclient::SearchBound::Collected(), 0, false, filter,
      sp::AttributesOr(attributes), controls));

  auto [result, err] = c.ldap.SearchUsingConnection(*c.session.Conn, *request, "SearchWithForwardPaging");
  if (err) {
    // Search errors of this style are answered 404, whatever their result code.
    logger::LogEventError(err->Text());
    return frame::AnswerJson(c.response, 404, utils::SchemaErrorAnswer(utils::ParseErrorToJson(err)));
  }
  models::PageType page = OnePage(result);
  auto returned = MorePages(result);
  // Without a cookie the result is complete: nothing is stored, and the page keeps count 1 and an
  // empty "next".
  if (!returned) return frame::AnswerJson(c.response, 200, PageJson(page, c.session.CacheKey(), result));

  auto key = NewPageKey();
  if (!key) return sp::AnswerNoPageKey(c, key.error());
  // The returned control's size is the server's estimate of all entries. When the server gives
  // none, count is 0 although a next page exists.
  page.count = PagesOf(returned->PagingSize, pageSize);
  page.next = std::string(config::InitPath) + "/" + c.session.TreeName + "/forwardSearch/" + *key;
  // Stored before the answer goes out, so a client never receives a link whose entry was refused.
  // A full cache turns a successful search into a 503.
  if (!PageInfoCache().Store(*key,
                             NextPageType{c.session.Conn, PagingWithCookie(pageSize, returned->Cookie),
                                          request, page.count, 1, auth::UnixSeconds(auth::Now())},
                             c.session.ID)) {
    return sp::AnswerPageCacheFull(c);
  }
  frame::AnswerJson(c.response, 200, PageJson(page, c.session.CacheKey(), result));
}

// Finds the entry by the key in the path, repeats its search with the stored cookie, and stores
// the new cookie under the same key. The link thus stays the same for the whole search.
void SearchNextWithForwardPaging(frame::Caller& c, const std::vector<std::string>& allowedOrigins) {
  const std::string_view path = c.request.Path();
  // "/Quellis/v1/t1/forwardSearch/<key>" has exactly five slashes; page keys contain none
  // themselves.
  if (sp::Slashes(path) != 5) return frame::AnswerEmpty(c.response, 404);
  const size_t marker = path.find(kForwardSearchKeyMarker);
  if (marker == std::string_view::npos) return frame::AnswerEmpty(c.response, 400);
  const std::string key(path.substr(marker + kForwardSearchKeyMarker.size()));

  auto stored = PageInfoCache().Lookup(key);
  if (!stored) return sp::AnswerIdNotFound(c);
  const auto& [entry, owner] = *stored;
  // Checked before the search, so a foreign key neither uses the owner's connection nor moves its
  // cookie on.
  if (!OwnerMatches(c.session, owner)) return sp::AnswerTokenNotMatching(c);

  // The cached request is const and still lists the controls of the page before, so a copy is made
  // and its list is replaced as a whole. Appending instead would send two paging controls.
  auto request = std::make_shared<ldapclient::SearchRequest>(*entry.SearchRequest);
  // The control list takes non-const pointers, hence the cast; this function does not write
  // through it.
  request->Controls = {std::const_pointer_cast<ldapclient::ControlPaging>(entry.Paging)};
  request->Controls.insert(request->Controls.end(), c.controls.begin(), c.controls.end());

  // Runs on the connection stored with the entry, which is the one the first page used, not on
  // whatever the calling session holds now.
  auto [result, err] =
      c.ldap.SearchUsingConnection(*entry.Connection, *request, "SearchNextWithForwardPaging");
  if (err) {
    logger::LogEventError(err->Text());
    return frame::AnswerString(c.response, 404, err->Text());
  }
  models::PageType page = OnePage(result);
  // The count stays the first page's figure and is not worked out again from later estimates.
  if (!result.Entries.empty()) {
    page.count = entry.TotalPages;
    page.current = entry.Current + 1;
  }
  auto returned = MorePages(result);
  if (!returned) return frame::AnswerJson(c.response, 200, PageJson(page, c.session.CacheKey(), result));

  // An absolute link names the Host the client used only when that host is one of ours: anything else
  // could send the client to an address of an attacker's choosing.
  const std::string origin = "https://" + std::string(c.request.Host());
  if (std::find(allowedOrigins.begin(), allowedOrigins.end(), origin) != allowedOrigins.end()) {
    // Cuts the key off the request's path and puts it back after the origin, so the path is the
    // one the client used.
    page.next = origin + std::string(path.substr(0, path.rfind('/'))) + "/" + key;
  } else {
    page.next = std::string(config::InitPath) + "/" + c.session.TreeName + "/forwardSearch/" + key;
  }
  // Storing again renews the creation time, so a search paged every 600 seconds outlives the
  // 900-second sweep. `owner` is passed on rather than the caller's ID, since a different session
  // may match the owner by its correlation ID.
  if (!PageInfoCache().Store(
          key,
          NextPageType{entry.Connection, PagingWithCookie(entry.Paging->PagingSize, returned->Cookie),
                       request, page.count, page.current, auth::UnixSeconds(auth::Now())},
          owner)) {
    return sp::AnswerPageCacheFull(c);
  }
  frame::AnswerJson(c.response, 200, PageJson(page, c.session.CacheKey(), result));
}

// Needs no page state: the sorted result is answered whole, on the caller's own connection and
// with the controls the caller already has.
void SearchWithSSS(frame::Caller& c) {
  auto base = sp::BaseFromPath(c, "sss");
  if (!base) return frame::AnswerEmpty(c.response, 400);

  std::string scope, filter;
  std::vector<std::string> attributes;
  SortType sort;
  auto decoded = frame::DecodeBody(
      c.request,
      {{"scope", &scope},
       {"filter", &filter},
       {"attributes", &attributes},
       frame::Field("Sort", [&](const nlohmann::json& v, frame::Keys keys) -> Decoded {
         return frame::DecodeValue(v, {{"order", &sort.order}, {"attributes", &sort.attributes}}, keys);
       })});
  if (!decoded) {
    logger::LogEventError(decoded.error().message, sp::SessionFields(c));
    return frame::AnswerJson(c.response, 400, utils::SchemaErrorAnswer(utils::ParseErrorToJson(nullptr)));
  }
  const auto scopeNumber = sp::ScopeOf(scope);
  if (!scopeNumber) return frame::AnswerEmpty(c.response, 400);
  // Unlike the scope, the order has no default: an absent "Sort" leaves it empty and is refused.
  if (sort.order != "ascending" && sort.order != "descending") return frame::AnswerEmpty(c.response, 400);

  // A copy, so the sort control is added to this search only.
  ldapclient::ControlList controls = c.controls;
  controls.push_back(
      ldapclient::NewControlServerSideSort(sp::SortKeys(sort.attributes, sort.order == "descending"), true));
  const auto request = ldapclient::NewSearchRequest(*base, *scopeNumber, ldapclient::DerefAlways,
                                                    ldapclient::SearchBound::Collected(), 0, false, filter,
                                                    sp::AttributesOr(attributes), controls);
  auto [result, err] = c.ldap.Search(c.Conn(), request, "SearchWithSSS");
  if (err) {
    logger::LogEventError(err->Text(), sp::SessionFields(c));
    return frame::AnswerJson(c.response, 404, utils::SchemaErrorAnswer(utils::ParseErrorToJson(err)));
  }
  std::string body;
  json::Writer w(body);
  models::WriteItems(w, c.session.CacheKey(), result.Entries);
  frame::AnswerJson(c.response, 200, std::move(body));
}

}  // namespace quellis::dn
