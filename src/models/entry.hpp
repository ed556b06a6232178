#pragma once
// The result shapes every search style shares: one entry (`ObjectType`, the same shape as `Rdn`), a
// one-page answer of the paged styles (`SearchOutput`) and of the view styles (`VlvSearchOutput`).
// The paging handlers adjust the page fields after these conversions.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.hpp"
#include "ldapclient/search.hpp"
#include "models/codec.hpp"

namespace quellis::models {

using ObjectType = Rdn;

struct PageType {
  uint32_t count = 0;    // "count": number of pages
  int64_t size = 0;      // "size": number of entries
  uint32_t current = 0;  // "current": page number from 1
  std::string next;      // "next": the next page's address, "" when none
};
struct SearchOutput {
  PageType page;                  // "page"
  std::vector<ObjectType> items;  // "items": null when empty
};

struct VlvPageType {
  int64_t total_pages = 0;  // "total_pages"
  int64_t page_size = 0;    // "page_size"
  int64_t current = 0;      // "current"
  std::string previous;     // "previous"
  std::string next;         // "next"
};
struct VlvSearchOutput {
  VlvPageType page;               // "page"
  std::vector<ObjectType> items;  // "items": null when empty
};

void WriteJson(json::Writer& w, const PageType& p);
void WriteJson(json::Writer& w, const SearchOutput& s);
void WriteJson(json::Writer& w, const VlvPageType& p);
void WriteJson(json::Writer& w, const VlvSearchOutput& s);

// One `ObjectType` per entry, in order: "dn" the link of the entry's DN (never an attribute),
// attributes converted by syntax ("name;binary" shortened, binary syntaxes in base64, a later
// attribute of the same shortened name replacing an earlier one, attributes without values left out).
std::vector<ObjectType> SearchResultToObjectType(std::string_view treeKey,
                                                 const ldapclient::SearchResult& result);
// A one-page answer: count 1, size = number of entries, current 1, next "".
SearchOutput ParseSearch(std::string_view treeKey, const ldapclient::SearchResult& result);
// A one-page view answer: total_pages 1, page_size = number of entries, current 1, previous/next "".
VlvSearchOutput ParseVlvSearch(std::string_view treeKey, const ldapclient::SearchResult& result);

}  // namespace quellis::models
