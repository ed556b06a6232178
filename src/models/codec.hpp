#pragma once
// The attribute value codec: directory string values <-> their JSON form in the resources, driven by
// the tree's schema cache (the attribute's server syntax number decides the conversion, its
// single-valued flag whether the JSON side is one value or an array).
//
// Directory DNs appear in JSON as entry links (utils::EntryLink); on input a link, a REST path
// (o=org/cn=a) and a plain DN (cn=a,o=org) all name the same entry.
//
// The tree is given by its key (auth::Session::CacheKey): its caches are the key's, its links name
// the key's tree (ldap::TreeNameOf).
//
// Every function here is pure apart from reading the schema cache, and safe on any thread.
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.hpp"
#include "schemacache/schema_cache.hpp"

namespace quellis::models {

// The messages with which FormComplexAttributes refuses a value; callers answer with them.
inline constexpr std::string_view kSingleValued = "attribute is single valued";
inline constexpr std::string_view kNotSingleValued = "attribute is not single valued";
inline constexpr std::string_view kNotBase64 = "attribute should be in base64 format";
inline constexpr std::string_view kNoProperSyntax = "no proper syntax for attribute";
// A value that the stored form cannot carry as given.
inline constexpr std::string_view kNumberOutOfRange = "number out of range for attribute";
inline constexpr std::string_view kHashInText = "text of the value may not hold \"#\"";

// --- Value records of the structured syntaxes (JSON keys in declared order) -------------------------
struct EmailAddressType {
  uint32_t Type = 0;    // "type"
  std::string Address;  // "address"
};
struct PathType {
  uint32_t NameSpaceType = 0;  // "nameSpaceType"
  std::string VolumeDN;        // "volumeDN" (a link)
  std::string VolumePath;      // "volumePath"
};
struct TimeStampType {
  uint32_t Time = 0;           // "time"
  uint16_t ReplicaNumber = 0;  // "replicaNumber"
  uint16_t EventID = 0;        // "eventID"
};
struct BackLinkType {
  uint32_t RemoteID = 0;  // "remoteID"
  std::string ServerDN;   // "serverDN" (a link)
};
struct TypedNameType {
  uint32_t Level = 0;     // "level"
  uint32_t Interval = 0;  // "interval"
  std::string EntryDN;    // "entryDN" (a link)
};
struct HoldType {
  uint32_t Amount = 0;  // "amount"
  std::string EntryDN;  // "entryDN" (a link)
};

void WriteJson(json::Writer& w, const EmailAddressType& v);
void WriteJson(json::Writer& w, const PathType& v);
void WriteJson(json::Writer& w, const TimeStampType& v);
void WriteJson(json::Writer& w, const BackLinkType& v);
void WriteJson(json::Writer& w, const TypedNameType& v);
void WriteJson(json::Writer& w, const HoldType& v);

// Stored "#"-joined text -> record. `linkPrefix` is utils::LinkPrefix(tree), or "" for links that are
// the REST path of the DN alone. Malformed text gives a record of zeros; they never fail.
EmailAddressType ParseEmailAddress(std::string_view value);
TimeStampType ParseTimeStamp(std::string_view value);
PathType ParsePath(std::string_view value, std::string_view linkPrefix);
BackLinkType ParseBackLink(std::string_view value, std::string_view linkPrefix);
TypedNameType ParseTypedName(std::string_view value, std::string_view linkPrefix);
HoldType ParseHold(std::string_view value, std::string_view linkPrefix);

// Record -> stored text. A DN link is read back to a DN (`linkPrefix` dropped when it leads).
std::string formTimeStamp(const TimeStampType& v);
std::string formPath(const PathType& v, std::string_view linkPrefix);
std::string formBackLink(const BackLinkType& v, std::string_view linkPrefix);
std::string formTypedName(const TypedNameType& v, std::string_view linkPrefix);
std::string formHold(const HoldType& v, std::string_view linkPrefix);

// --- JSON -> directory strings -------------------------------------------------------------------------
// The directory values of one attribute's JSON value, or one of the messages above. An empty array
// gives no values and success. What the stored form cannot carry exactly is refused: an Integer number
// beyond 64 bits (it has lost its digits on the way in), a record number outside its field's range, and
// a "#" in a text field of a "#"-joined record that is not its last (a path's volume path may hold one).
std::expected<std::vector<std::string>, std::string> FormComplexAttributes(std::string_view treeKey,
                                                                           std::string_view attributeName,
                                                                           const nlohmann::json& value);

// --- Directory strings -> JSON -----------------------------------------------------------------------
// One attribute's JSON value as JSON text (records keep their declared key order): a single-valued
// attribute gives its first converted value or null, others an array (null when every value was
// dropped). Values of binary syntaxes must already be in base64.
std::string ParseComplexAttributes(std::string_view treeKey, std::string_view attributeName,
                                   const std::vector<std::string>& values);
// The same with the tree's tables already loaded (one schema-cache read per request or page).
std::string ParseComplexAttributes(const schemacache::SchemaTables* tables, std::string_view treeKey,
                                   std::string_view attributeName, const std::vector<std::string>& values);

// Room that the values of a page reuse for what they turn into before they are written.
struct ValueRoom {
  std::string text;
  std::string path;
};

// One entry as JSON: {"dn": the entry's link, "attributes": {name: value}}; the attributes come out
// in byte order of their names. Also the body of an entry creation and the item of a search answer
// (`ObjectType`).
struct Rdn {
  std::string dn;
  // Attribute name -> its value as JSON text.
  std::map<std::string, std::string> attributes;
};
void WriteJson(json::Writer& w, const Rdn& rdn);

// The `Rdn` of an attribute map: "dn" from the link of "entryDN" (any case) when present, else "";
// attributes without values left out; "name;binary" shortened to "name"; binary syntaxes in base64.
Rdn GetRdnJson(std::string_view treeKey, const std::map<std::string, std::vector<std::string>>& attributes);

}  // namespace quellis::models
