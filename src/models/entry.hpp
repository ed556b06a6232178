#pragma once
// The result shapes every search style shares: one entry (`ObjectType`, the same shape as `Rdn`), a
// one-page answer of the paged styles (`SearchOutput`) and of the view styles (`VlvSearchOutput`).
// The paging handlers adjust the page fields after these conversions.
#include <cstdint>
#include <span>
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
// Writes entries as the items of SearchResultToObjectType are written, without building them: the
// answer of a page goes from the directory's reply to its JSON text in one step. One writer serves the
// entries of one search (it holds the tree's schema tables for as long as it lives).
class EntryJsonWriter {
 public:
  explicit EntryJsonWriter(std::string_view treeKey);
  ~EntryJsonWriter();
  EntryJsonWriter(const EntryJsonWriter&) = delete;
  EntryJsonWriter& operator=(const EntryJsonWriter&) = delete;

  // One entry as its `ObjectType`.
  void Write(json::Writer& w, const ldapclient::Entry& entry);
  // About the bytes that the entries take as JSON (text that needs no escapes, a little room for
  // those that do): what a page's answer reserves, so that it does not grow by copies of itself.
  size_t SizeHint(std::span<const ldapclient::Entry> entries) const;

 private:
  struct Column {
    std::string name;  // as the server spelled it
    size_t shortSize;  // the length of its shortened name ("name;binary" is "name")
    std::string key;   // the shortened name as a JSON string
    int8_t syntax;
    schemacache::Cardinality cardinality;
  };
  void Learn(const ldapclient::Entry& entry);
  std::string_view ShortOf(size_t i) const;

  schemacache::SchemaTablesPtr tables_;
  std::string linkPrefix_;
  std::vector<Column> columns_;  // of the last entry's attributes, in its order
  std::vector<size_t> order_;    // the positions of columns_ by shortened name
  ValueRoom room_;
};

// The "items" of a page: each entry as its `ObjectType`; no entries are null, or [] when
// `emptyAsArray`.
void WriteItems(json::Writer& w, std::string_view treeKey, std::span<const ldapclient::Entry> entries,
                bool emptyAsArray = false);

// A one-page answer: count 1, size = number of entries, current 1, next "".
SearchOutput ParseSearch(std::string_view treeKey, const ldapclient::SearchResult& result);
// A one-page view answer: total_pages 1, page_size = number of entries, current 1, previous/next "".
VlvSearchOutput ParseVlvSearch(std::string_view treeKey, const ldapclient::SearchResult& result);

}  // namespace quellis::models
