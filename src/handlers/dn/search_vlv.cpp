// The general searches: size-limit paging (page N asks the server for N pages' worth of entries and
// cuts page N out), the streamed search, a server's partition roots, and the virtual-list-view search.
#include <charconv>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "auth/session.hpp"
#include "blocking/blocking.hpp"
#include "config/settings.hpp"
#include "handlers/dn/page_cache.hpp"
#include "handlers/dn/search.hpp"
#include "handlers/dn/search_parts.hpp"
#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"
#include "ldapclient/partitions.hpp"
#include "models/entry.hpp"
#include "utils/dn.hpp"
#include "utils/ldap_error.hpp"

namespace quellis::dn {

namespace sp = search_parts;

namespace {

constexpr std::string_view kPageSizePositiveInteger = "Page size should be a positive integer number";
constexpr std::string_view kDefaultFilter = "(objectclass=*)";
constexpr std::string_view kSearchKeyMarker = "/search/";
constexpr std::string_view kCurrentMarker = "&current=";
// The size-limit search never knows how many pages there are.
constexpr int64_t kUnknownPages = std::numeric_limits<int64_t>::max();
// `SizeLimit` is an int: larger limits are sent as this.
constexpr int64_t kMaxSizeLimit = std::numeric_limits<int>::max();

int SizeLimitOf(int64_t wanted) { return static_cast<int>(std::min(wanted, kMaxSizeLimit)); }

// a + 1 and a x b without leaving 64 bits (a, b >= 0): none when they would.
std::optional<int64_t> Times(int64_t a, int64_t b) {
  int64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
  return product;
}

// The link of page `n` of a key: the first character kept, the rest percent-encoded as a path segment.
std::string PageLink(std::string_view treeName, std::string_view key, int64_t n) {
  return utils::EncodeLink(std::string(config::InitPath) + "/" + std::string(treeName) + "/search/" +
                           std::string(key) + std::string(kCurrentMarker) + std::to_string(n));
}

// {"page": ..., "items": ...}, the items written straight from the entries; `emptyAsArray` writes no
// items as [] (else null).
std::string VlvPageJson(const models::VlvPageType& page, std::string_view treeKey,
                        std::span<const ldapclient::Entry> entries, bool emptyAsArray) {
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  w.Key("page");
  models::WriteJson(w, page);
  w.Key("items");
  models::WriteItems(w, treeKey, entries, emptyAsArray);
  w.EndObject();
  return body;
}

// Answers 200 with a page whose entries are gone. A large page held many entries while it was made:
// what they took goes back to the system, as a large request body's does, instead of staying with
// the process after the answer; later and off this request's path, so the answer never waits for it.
void AnswerPage(frame::Caller& c, std::string body) {
  const bool large = body.size() >= json::kLargeBody;
  frame::AnswerJson(c.response, 200, std::move(body));
  if (large) json::ReleaseFreeMemory();
}

// A body that cannot be read or decoded: the `SchemaError` of a failure that is no directory error.
void AnswerUndecodable(frame::Caller& c, std::string_view error) {
  logger::LogEventError(error, sp::SessionFields(c));
  frame::AnswerJson(c.response, 400, utils::SchemaErrorAnswer(utils::ParseErrorToJson(nullptr)));
}

// Reads the body of the size-limit and view searches, with the check of a forward-paging "pageSize"
// that a client may send along; none once answered.
std::optional<SearchWithVlvInput> DecodeSearchWithVlv(frame::Caller& c) {
  SearchWithVlvInput in;
  nlohmann::json pageSizeSeen;  // "pageSize" is looked at below, in the parsed value
  const std::vector<frame::Field> fields = {
      {"scope", &in.scope},
      {"filter", &in.filter},
      {"attributes", &in.attributes},
      {"page_size", &in.page_size},
      frame::Field("Sort",
                   std::vector<frame::Field>{{"order", &in.Sort.order}, {"attributes", &in.Sort.attributes}}),
      {"disableCount", &in.disableCount},
      {"DerefAliases", &in.DerefAliases},
      {"searchPartitionFlag", &in.searchPartitionFlag},
      {"serverDN", &in.serverDN},
      frame::Field("pageSize", &pageSizeSeen).Numbers()};
  // Only what these fields can hold is built: a large body of anything else costs no value tree, and
  // a "pageSize" that is no number is refused at its first byte, with the answer it has when read.
  auto parsed = frame::ParseBody(c.request, fields, frame::Keys::Lenient);
  if (!parsed && parsed.error().message == frame::WrongKind("pageSize", "number").message) {
    frame::AnswerEmpty(c.response, 400);
    return std::nullopt;
  }
  if (!parsed) {
    AnswerUndecodable(c, parsed.error().message);
    return std::nullopt;
  }
  if (!parsed->is_object()) {
    frame::AnswerEmpty(c.response, 400);
    return std::nullopt;
  }
  if (auto pageSize = parsed->find("pageSize"); pageSize != parsed->end()) {
    if (!pageSize->is_number()) {
      frame::AnswerEmpty(c.response, 400);
      return std::nullopt;
    }
    if (!json::IntegerPartAtLeastOne(*pageSize)) {
      logger::Fields fields = sp::SessionFields(c);
      fields.insert(fields.begin(), {"errorMessage", std::string(kPageSizePositiveInteger)});
      logger::LogEventError("", fields);
      frame::AnswerString(c.response, 400, kPageSizePositiveInteger);
      return std::nullopt;
    }
  }
  auto decoded = frame::DecodeValue(*parsed, fields);
  if (!decoded) {
    AnswerUndecodable(c, decoded.error().message);
    return std::nullopt;
  }
  return in;
}

// The filter with its escapes decoded, "(objectclass=*)" when that leaves nothing; none once answered.
std::optional<std::string> FilterOf(frame::Caller& c, std::string_view filter) {
  auto decoded = ConvertHexToString(filter);
  if (!decoded) {
    frame::AnswerJson(c.response, 400, utils::SchemaErrorAnswer(utils::ParseErrorToJson(&decoded.error())));
    return std::nullopt;
  }
  if (decoded->empty()) return std::string(kDefaultFilter);
  return std::move(*decoded);
}

// A decimal page number with an optional sign ("+2" is 2); none for anything else.
std::optional<int64_t> PageNumber(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.starts_with('+')) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Whether a failure ends the page: a directory error other than size-limit-exceeded. The entries that
// came before such an end, and a result beside a failure that is no directory error, are used.
bool Fatal(const std::optional<ldapclient::Error>& err) {
  const uint16_t code = utils::ParseErrorToJson(err).Code;
  return code != 0 && code != ldapclient::LDAPResultSizeLimitExceeded;
}

}  // namespace

std::expected<ldapclient::SearchResult, ldapclient::Error> ListReplicasInfo(
    const auth::Session& session, const ldapclient::ControlList& controls, const std::string& serverDN,
    const std::string& filter, int64_t sizeLimit) {
  ldap::LDAPInter& ldap = frame::Operations();
  auto names = ldap.ListReplicas(*session.Conn, ldapclient::ListReplicaRequest{serverDN, controls});
  if (!names) return std::unexpected(names.error());
  if (sizeLimit >= 0 && names->size() > static_cast<uint64_t>(sizeLimit))
    names->resize(static_cast<size_t>(sizeLimit));
  ldapclient::SearchResult all;
  for (std::string& name : *names) {
    if (name.size() >= 5 && name.starts_with("[Root")) name = "t=" + session.TreeName;
    const auto request = ldapclient::NewSearchRequest(
        name, ldapclient::ScopeBaseObject, ldapclient::DerefAlways, ldapclient::SearchBound::BaseRead(), 0,
        false, filter, {"cn", "objectClass", "structuralObjectClass", "partitionCreationTime"}, controls);
    auto [result, err] = ldap.Search(*session.Conn, request, "getRdn");
    if (err) return std::unexpected(std::move(*err));
    for (auto& entry : result.Entries) all.Entries.push_back(std::move(entry));
  }
  return all;
}

namespace {

// A streamed answer being written: the first entry goes out at once; the items of the entries read
// after it gather in the response and go out together once the thread would wait for the directory, or
// once they make kStreamPiece bytes; so a fast directory costs one write per piece rather than one per
// entry, and no entry waits for a slow one.
class StreamedItems final : blocking::Held {
 public:
  // Beyond this, gathered items go out without waiting for a pause.
  static constexpr size_t kStreamPiece = 64 * 1024;

  StreamedItems(std::string_view treeKey, http::Response& response)
      : entries_(treeKey), response_(response), previous_(blocking::tHeld) {
    blocking::tHeld = this;
  }
  ~StreamedItems() { blocking::tHeld = previous_; }
  StreamedItems(const StreamedItems&) = delete;
  StreamedItems& operator=(const StreamedItems&) = delete;

  // Writes the items of one result; false once the client has gone.
  bool Add(const ldapclient::SearchResult& result) {
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    if (gone_) return false;
    for (const ldapclient::Entry& entry : result.Entries) {
      std::string& out = response_.Body();
      out += written_ == 0 ? "{\n\"items\":[" : ",";
      json::Writer w(out);
      entries_.Write(w, entry);
      out += "\n";
      ++written_;
    }
    // The first entry goes out alone, so that a fast directory does not keep it for a whole piece.
    if (written_ == 1 || response_.Body().size() >= kStreamPiece) Send();
    return !gone_;
  }

  // After the search: the end of the document when items were written and the client is still there.
  void End() {
    blocking::tHeld = previous_;
    if (written_ == 0 || gone_) return;
    std::string& out = response_.Body();
    out += "],\n\"page\":";
    json::Writer w(out);
    models::WriteJson(w, models::VlvPageType{1, written_, 1, "", ""});
    out += "\n}";
  }

 private:
  void Release() noexcept override {
    try {
      Send();
    } catch (...) {
      // Thrown again from the next Add, on the handler's own path.
      failure_ = std::current_exception();
    }
  }
  void Send() {
    if (gone_ || response_.Body().empty()) return;
    // A client that has gone ends the search at the server's next message.
    if (!response_.Flush()) gone_ = true;
  }

  models::EntryJsonWriter entries_;  // the pages' writer: an entry goes from the reply to its text
  http::Response& response_;
  blocking::Held* const previous_;
  int64_t written_ = 0;
  bool gone_ = false;
  std::exception_ptr failure_;
};

}  // namespace

void SearchWithChannel(std::string_view treeKey, http::Response& response,
                       const ldapclient::SearchRequest& request, ldapclient::Conn& conn) {
  std::optional<ldapclient::Error> failed;
  {
    StreamedItems items(treeKey, response);
    auto searched = conn.SearchWithCallback(
        request, [&](ldapclient::SearchResult&& result) { return items.Add(result); });
    items.End();
    if (!searched) failed = std::move(searched.error());
  }
  if (failed) {
    logger::LogEventError(failed->Text());
    response.Write(utils::SchemaErrorAnswer(utils::ParseErrorToJson(&*failed)));
  }
  response.SetStatus(200);
}

void SearchWithVlv(frame::Caller& c) {
  auto base = sp::BaseFromPath(c, "search");
  if (!base) return frame::AnswerEmpty(c.response, 400);
  auto in = DecodeSearchWithVlv(c);
  if (!in) return;
  const auto scope = sp::ScopeOf(in->scope);
  if (!scope) return frame::AnswerEmpty(c.response, 400);
  ldapclient::ControlList controls = c.controls;
  if (in->disableCount) controls.push_back(std::make_shared<ldapclient::ControlDisableVLVCount>());
  if (!sp::AttributesWithinBound(in->attributes)) return frame::AnswerEmpty(c.response, 400);
  const auto attributes = sp::AttributesOr(in->attributes);
  auto filter = FilterOf(c, in->filter);
  if (!filter) return;

  if (in->page_size < 1) {
    const auto request =
        ldapclient::NewSearchRequest(*base, *scope, in->DerefAliases, ldapclient::SearchBound::Streamed(), 0,
                                     false, *filter, attributes, controls);
    return SearchWithChannel(c.session.CacheKey(), c.response, request, c.Conn());
  }

  const int64_t limit =
      in->page_size == std::numeric_limits<int64_t>::max() ? in->page_size : in->page_size + 1;
  std::optional<ldapclient::SearchResult> result;
  std::optional<ldapclient::Error> err;
  std::shared_ptr<const ldapclient::SearchRequest> sent;
  std::string serverDN = in->serverDN;
  if (in->searchPartitionFlag) {
    serverDN = utils::RestToTarnRdn(in->serverDN);
    auto listed = ListReplicasInfo(c.session, controls, serverDN, *filter, limit);
    if (listed) {
      result = std::move(*listed);
    } else {
      err = std::move(listed.error());
    }
  } else {
    sent = std::make_shared<const ldapclient::SearchRequest>(ldapclient::NewSearchRequest(
        *base, *scope, in->DerefAliases, ldapclient::SearchBound::UpTo(SizeLimitOf(limit)), 0, false, *filter,
        attributes, controls));
    auto [searched, searchErr] = c.ldap.SearchUsingConnection(c.Conn(), *sent, "Search");
    result = std::move(searched);
    err = std::move(searchErr);
  }
  if (Fatal(err)) return frame::AnswerError(c, *err);
  const std::string tree = c.session.CacheKey();
  if (!result) return frame::AnswerJson(c.response, 200, VlvPageJson(models::VlvPageType{}, tree, {}, true));
  if (result->Entries.empty()) {
    return frame::AnswerJson(c.response, 200,
                             VlvPageJson(models::VlvPageType{1, 0, 1, "", ""}, tree, {}, true));
  }

  const int64_t returned = static_cast<int64_t>(result->Entries.size());
  models::VlvPageType page{kUnknownPages, in->page_size, 1, "", ""};
  // The page's entries: the one asked for beyond it only tells that a next page exists.
  const std::span<const ldapclient::Entry> shown(result->Entries.data(),
                                                 static_cast<size_t>(std::min(returned, in->page_size)));
  if (static_cast<int64_t>(shown.size()) < in->page_size) {
    std::string body = VlvPageJson(page, tree, shown, true);
    result.reset();
    return AnswerPage(c, std::move(body));
  }
  auto key = NewPageKey();
  if (!key) return sp::AnswerNoPageKey(c, key.error());
  page.next = PageLink(c.session.TreeName, *key, 2);
  VlvPageDetails record;
  record.Connection = c.session.Conn;
  record.SearchRequest = sent;
  record.Size = in->page_size;
  record.TotalPages = kUnknownPages;
  record.ContentCount = returned;
  record.CreateTime = auth::UnixSeconds(auth::Now());
  record.DisableCount = in->disableCount;
  record.SearchPartitionFlag = in->searchPartitionFlag;
  record.ServerDN = serverDN;
  record.Filter = *filter;
  if (!VlvPageInfoCache().Store(*key, std::move(record), c.session.ID)) return sp::AnswerPageCacheFull(c);
  std::string body = VlvPageJson(page, tree, shown, true);
  result.reset();
  AnswerPage(c, std::move(body));
}

void SearchNextWithVlv(frame::Caller& c) {
  const std::string_view path = c.request.Path();
  if (sp::Slashes(path) != 5) return frame::AnswerEmpty(c.response, 404);
  const size_t marker = path.find(kSearchKeyMarker);
  if (marker == std::string_view::npos) return frame::AnswerEmpty(c.response, 400);
  const std::string_view rest = path.substr(marker + kSearchKeyMarker.size());
  const size_t current = rest.find(kCurrentMarker);
  if (current == std::string_view::npos) return frame::AnswerEmpty(c.response, 400);
  const std::string key(rest.substr(0, current));
  std::string_view number = rest.substr(current + kCurrentMarker.size());
  number = number.substr(0, number.find(kCurrentMarker));  // later pieces are not read
  const auto number64 = PageNumber(number);
  if (!number64) return frame::AnswerEmpty(c.response, 400);
  const int64_t n = *number64;

  auto stored = VlvPageInfoCache().Lookup(key);
  if (!stored || n < 1) return sp::AnswerIdNotFound(c);
  auto [record, owner] = std::move(*stored);
  if (!OwnerMatches(c.session, owner)) return sp::AnswerTokenNotMatching(c);
  if (record.TotalPages < n) {
    record.TotalPages = n;
    VlvPageInfoCache().Store(key, record, owner);
  }
  // Pages past what 64 bits can count do not exist.
  const auto skipped = Times(n - 1, record.Size);
  if (!skipped) return sp::AnswerIdNotFound(c);
  const auto wanted = Times(n, record.Size);
  const int64_t limit = wanted ? *wanted : std::numeric_limits<int64_t>::max();

  // The entries of page n, and how many came in all: the pages before it are counted and dropped
  // as they arrive, so a late page holds no more than an early one.
  ldapclient::SearchResult kept;
  int64_t received = 0;
  std::optional<ldapclient::Error> err;
  if (record.SearchPartitionFlag) {
    auto listed = ListReplicasInfo(c.session, c.controls, record.ServerDN, record.Filter, limit);
    if (listed) {
      received = static_cast<int64_t>(listed->Entries.size());
      kept = std::move(*listed);
      const auto from = std::min(kept.Entries.size(), static_cast<size_t>(*skipped));
      kept.Entries.erase(kept.Entries.begin(), kept.Entries.begin() + static_cast<std::ptrdiff_t>(from));
      if (kept.Entries.size() > static_cast<uint64_t>(record.Size))
        kept.Entries.resize(static_cast<size_t>(record.Size));
    } else {
      err = std::move(listed.error());
    }
  } else {
    if (!record.SearchRequest) return sp::AnswerIdNotFound(c);
    ldapclient::SearchRequest request = *record.SearchRequest;
    request.SizeLimit = SizeLimitOf(limit);
    request.Controls = c.controls;
    // Only the page's window is kept: the entries before it are counted and dropped as they come.
    request.Bound = ldapclient::SearchBound::Streamed();
    auto searched = c.ldap.SearchWithCallbackUsingConnection(
        *record.Connection, request, "Search", [&](ldapclient::SearchResult&& r) {
          for (auto& entry : r.Entries) {
            if (received >= *skipped && received - *skipped < record.Size) {
              kept.Entries.push_back(std::move(entry));
            }
            ++received;
          }
          return true;
        });
    if (!searched) err = std::move(searched.error());
  }
  if (Fatal(err)) return frame::AnswerError(c, *err);
  if (received <= *skipped) return sp::AnswerIdNotFound(c);

  models::VlvPageType page{record.TotalPages, record.Size, n, "", ""};
  if (wanted && received == *wanted) page.next = PageLink(c.session.TreeName, key, n + 1);
  if (*skipped > 0 || record.DisableCount) page.previous = PageLink(c.session.TreeName, key, n - 1);
  std::string body = VlvPageJson(page, c.session.CacheKey(), kept.Entries, false);
  kept = {};
  AnswerPage(c, std::move(body));
}

void VlvSearchFirstPage(frame::Caller& c) {
  auto base = sp::BaseFromPath(c, "search");
  if (!base) return frame::AnswerEmpty(c.response, 400);
  auto in = DecodeSearchWithVlv(c);
  if (!in || !sp::PageSizeCarried(c, in->page_size)) return;
  const auto scope = sp::ScopeOf(in->scope);
  if (!scope) return frame::AnswerEmpty(c.response, 400);
  const bool sortGiven = !in->Sort.attributes.empty();
  if (sortGiven && in->Sort.order != "ascending" && in->Sort.order != "descending") {
    return frame::AnswerEmpty(c.response, 400);
  }
  auto sort = ldapclient::NewControlServerSideSort(
      sortGiven ? sp::SortKeys(in->Sort.attributes, in->Sort.order == "descending")
                : std::vector{ldapclient::NewControlServerSideSortKey("GUID", "", false)},
      true);

  ldapclient::ControlList controls = c.controls;
  if (in->page_size >= 1) {
    controls.push_back(sort);
    controls.push_back(ldapclient::NewControlVLV(0, in->page_size - 1, 1, 0, "", ""));
  } else if (sortGiven) {
    controls.push_back(sort);
  }
  if (in->disableCount) controls.push_back(std::make_shared<ldapclient::ControlDisableVLVCount>());
  if (!sp::AttributesWithinBound(in->attributes)) return frame::AnswerEmpty(c.response, 400);
  const auto attributes = sp::AttributesOr(in->attributes);
  auto filter = FilterOf(c, in->filter);
  if (!filter) return;
  auto request = std::make_shared<const ldapclient::SearchRequest>(ldapclient::NewSearchRequest(
      *base, *scope, in->DerefAliases,
      in->page_size < 1 ? ldapclient::SearchBound::Streamed() : ldapclient::SearchBound::Collected(), 0,
      false, *filter, attributes, controls));

  if (in->page_size < 1) return SearchWithChannel(c.session.CacheKey(), c.response, *request, c.Conn());

  auto [result, err] = c.ldap.SearchUsingConnection(c.Conn(), *request, "Search");
  // Unlike the size-limit search, size-limit-exceeded is a failure here.
  if (utils::ParseErrorToJson(err).Code != 0) return frame::AnswerError(c, *err);
  const int64_t returned = static_cast<int64_t>(result.Entries.size());
  models::VlvPageType page{returned == 0 ? 0 : 1, returned, 1, "", ""};

  auto view = ldapclient::FindControl(result.Controls, ldapclient::ControlTypeVLVResponse);
  if (!view)
    return frame::AnswerJson(c.response, 200, VlvPageJson(page, c.session.CacheKey(), result.Entries, false));
  VlvPageDetails record;
  if (auto response = std::dynamic_pointer_cast<ldapclient::ControlVLVResponse>(view)) {
    record.ContextID = response->ContextID;
    record.ContentCount = response->ContentCount;
    if (returned > 0) {
      // On 32 bits, as the page count always was; a page size whose low 32 bits are 0 gives 0.
      const auto count = static_cast<uint32_t>(response->ContentCount);
      const auto size = static_cast<uint32_t>(in->page_size);
      page.total_pages = size == 0 ? 0 : count / size + (count % size != 0 ? 1 : 0);
    }
  }
  if (returned < in->page_size)
    return frame::AnswerJson(c.response, 200, VlvPageJson(page, c.session.CacheKey(), result.Entries, false));

  auto key = NewPageKey();
  if (!key) return sp::AnswerNoPageKey(c, key.error());
  page.next = PageLink(c.session.TreeName, *key, 2);
  record.Connection = c.session.Conn;
  record.SearchRequest = request;
  record.Size = returned;
  record.TotalPages = page.total_pages;
  record.SSSControl = sort;
  record.CreateTime = auth::UnixSeconds(auth::Now());
  record.DisableCount = in->disableCount;
  if (!VlvPageInfoCache().Store(*key, std::move(record), c.session.ID)) return sp::AnswerPageCacheFull(c);
  frame::AnswerJson(c.response, 200, VlvPageJson(page, c.session.CacheKey(), result.Entries, false));
}

void VlvSearchNextPage(frame::Caller& c) {
  // Every page link of a view search leads to .../search/<key>&current=<n>: nothing is served here.
  frame::AnswerEmpty(c.response, sp::Slashes(c.request.Path()) == 5 ? 400 : 404);
}

}  // namespace quellis::dn
