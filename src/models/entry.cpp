/*
 * Turns directory search results into JSON by two routes. ParseSearch and ParseVlvSearch first
 * build a list of ObjectType with one-page paging fields, which the WriteJson overloads then
 * write; WriteItems sends entries straight to the writer through EntryJsonWriter. Both routes pass
 * one writer along, so after each Key call the next call must write exactly one complete value, be
 * it an object, an array or null.
 */
#include "models/entry.hpp"

namespace quellis::models {
namespace {

void WriteObjectItems(json::Writer& w, const std::vector<ObjectType>& items) {
  // A page without entries has no list at all.
  if (items.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const ObjectType& item : items) WriteJson(w, item);
  w.EndArray();
}

}  // namespace

void WriteJson(json::Writer& w, const PageType& p) {
  w.BeginObject()
      .UintField("count", p.count)
      .IntField("size", p.size)
      .UintField("current", p.current)
      .StringField("next", p.next)
      .EndObject();
}

void WriteJson(json::Writer& w, const SearchOutput& s) {
  w.BeginObject().Key("page");
  WriteJson(w, s.page);
  w.Key("items");
  WriteObjectItems(w, s.items);
  w.EndObject();
}

void WriteJson(json::Writer& w, const VlvPageType& p) {
  w.BeginObject()
      .IntField("total_pages", p.total_pages)
      .IntField("page_size", p.page_size)
      .IntField("current", p.current)
      .StringField("previous", p.previous)
      .StringField("next", p.next)
      .EndObject();
}

void WriteJson(json::Writer& w, const VlvSearchOutput& s) {
  w.BeginObject().Key("page");
  WriteJson(w, s.page);
  w.Key("items");
  WriteObjectItems(w, s.items);
  w.EndObject();
}

void WriteItems(json::Writer& w, std::string_view treeKey, std::span<const ldapclient::Entry> entries,
                bool emptyAsArray) {
  if (entries.empty() && !emptyAsArray) {
    w.Null();
    return;
  }
  w.BeginArray();
  // With no entries the array closes at once, and no EntryJsonWriter is built for the tree.
  if (!entries.empty()) {
    EntryJsonWriter entryWriter(treeKey);
    // Room is reserved before the first entry is written, since the hint covers the whole span.
    w.Reserve(entryWriter.SizeHint(entries));
    for (const ldapclient::Entry& entry : entries) entryWriter.Write(w, entry);
  }
  w.EndArray();
}

SearchOutput ParseSearch(std::string_view treeKey, const ldapclient::SearchResult& result) {
  SearchOutput out;
  out.items = SearchResultToObjectType(treeKey, result);
  // The size is read after the items are in place: three entries give {1, 3, 1, ""}, and an empty
  // result still counts as one page, of size 0.
  out.page = {1, static_cast<int64_t>(out.items.size()), 1, ""};
  return out;
}

VlvSearchOutput ParseVlvSearch(std::string_view treeKey, const ldapclient::SearchResult& result) {
  VlvSearchOutput out;
  out.items = SearchResultToObjectType(treeKey, result);
  out.page = {1, static_cast<int64_t>(out.items.size()), 1, "", ""};
  return out;
}

}  // namespace quellis::models
