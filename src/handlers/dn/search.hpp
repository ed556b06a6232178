#pragma once
// The search styles of the entry resource, reached through RdnHandler:
//
//   POST .../{DN}/forwardSearch    SearchWithForwardPaging: first page of an RFC 2696 paged search
//   GET  .../forwardSearch/<key>   SearchNextWithForwardPaging: each later page
//   POST .../{DN}/sss              SearchWithSSS: one server-sorted search, a bare array
//   POST .../{DN}/search           SearchWithVlv: first page of a size-limit paged search, a streamed
//                                  search without "page_size", or a server's partition roots
//   GET  .../search/<key>&current=<n>  SearchNextWithVlv: page n of a size-limit or view search
//   POST .../{DN}/search/vlvSearch VlvSearchFirstPage: first page of a virtual-list-view search
//   GET  ...vlvSearch...           VlvSearchNextPage: refused (every view link leads to .../search/)
//
// Page state lives in the page caches (page_cache.hpp) under keys only the owner session can use.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "auth/session.hpp"
#include "handlers/frame/frame.hpp"
#include "http/response.hpp"
#include "ldapclient/conn.hpp"
#include "ldapclient/control.hpp"
#include "ldapclient/error.hpp"
#include "ldapclient/search.hpp"

namespace quellis::dn {

// The body of the size-limit and view searches.
struct SortType {
  std::string order;  // "ascending" or "descending"
  std::vector<std::string> attributes;
};
struct SearchWithVlvInput {
  std::string scope;
  std::string filter;
  std::vector<std::string> attributes;
  int64_t page_size = 0;
  SortType Sort;
  bool disableCount = false;
  int DerefAliases = 0;
  bool searchPartitionFlag = false;
  std::string serverDN;
};

// Each handler runs behind the session prologue. The forward-paging first page takes a session
// without a connection too: it dials one as the service account (see rdn_handler.cpp).
void SearchWithForwardPaging(frame::Caller& caller);
// `allowedOrigins`: the service's allowed origins; a later page's "next" is an absolute URL on the
// request's Host only when "https://" + Host is one of them.
void SearchNextWithForwardPaging(frame::Caller& caller, const std::vector<std::string>& allowedOrigins);
void SearchWithSSS(frame::Caller& caller);
void SearchWithVlv(frame::Caller& caller);
void SearchNextWithVlv(frame::Caller& caller);
void VlvSearchFirstPage(frame::Caller& caller);
void VlvSearchNextPage(frame::Caller& caller);

// Runs `request` on `conn` and streams its entries to `response` as they arrive: "{" LF "\"items\":["
// item LF "," item LF ... "]," LF "\"page\":{...}" LF "}"; nothing at all when no entry comes. The
// entries read one after another go out together, and each before the search waits for the server's
// next message. A failed search adds its `SchemaError` after what was written; the status is 200 either
// way. When the client has gone, the search is stopped.
void SearchWithChannel(std::string_view treeKey, http::Response& response,
                       const ldapclient::SearchRequest& request, ldapclient::Conn& conn);

// The entries of the partition roots of which the server `serverDN` (comma form) holds replicas, in
// the server's order, read on the session's connection: at most `sizeLimit` roots are read, each as a
// base-object search with `filter` and `controls` (the root partition "[Root] " read as "t=" + the tree
// name). The first failure, of the listing or of a root's read, is the answer.
std::expected<ldapclient::SearchResult, ldapclient::Error> ListReplicasInfo(
    const auth::Session& session, const ldapclient::ControlList& controls, const std::string& serverDN,
    const std::string& filter, int64_t sizeLimit);

}  // namespace quellis::dn
