#pragma once
// The object inspector: which part of a driver's filter applies to one directory object (the filter
// classes that match the object's classes, secret attributes marked hidden), and the driver's state
// on each server of its driver set.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "auth/session.hpp"
#include "http/server.hpp"
#include "ldapclient/error.hpp"

namespace quellis::trell_extensions {

// The parts of a driver filter document that are read; every attribute as text.
struct FilterAttr {
  std::string text;
  std::string attrName, publisher, subscriber, mergeAuthority, publisherOptimizeModify, hidden;
};
struct FilterClass {
  std::string text;
  std::string className, publisher, publisherCreateHomedir, publisherTrackTemplateMember, subscriber;
  std::vector<FilterAttr> attrs;
};
struct Filter {
  bool isFilter = false;  // the root element is "filter"
  std::string text;
  std::vector<FilterClass> classes;
};

// The filter document of a "Velkor-DriverFilter" value, line feeds and tabs taken out of its texts and
// attribute values once read. An empty text or another root element gives an empty document; a text
// that does not read strictly, whole, gives the reader's fault and where it is.
std::expected<Filter, std::string> ReadDriverFilter(std::string_view text);
// The filter as written back: no declaration, no indentation, every attribute of the table in its
// order (empty ones with an empty value), separate end tags, texts and values escaped.
std::string WriteDriverFilter(const Filter& filter);

// The filter classes of `filter` that apply to the object `objectDN`, in document order, each with
// its suppressed attributes marked hidden; the object's read error when its classes cannot be read.
std::expected<Filter, ldapclient::Error> GetFilterClasses(std::string_view treeKey, const Filter& filter,
                                                          const std::string& objectDN,
                                                          const auth::Session& session);
// The filter class with hidden="true" on every attribute whose values are masked.
FilterClass HideSuppressedAttributes(std::string_view treeKey, FilterClass filterClass);

// POST on a path ending "/objectInspectorDriverInfo"; anything else 400 with no body.
http::Handler ObjectInspectorHandler();

}  // namespace quellis::trell_extensions
