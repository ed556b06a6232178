#pragma once
// Selection criteria: how the console edits the one search that finds a policy's dynamic members (a
// class name, or groups of rows of attribute, operation key and value), and their three stored forms:
// the LDAP filter, the filter XML of "Velkor-SPFilterXML" and the member query URL of "memberQueryURL".
// Also the schema information the criteria editor is offered: the operation keys of an attribute's
// syntax and the attributes of a class, from the tree's engine schema caches.
//
// Filters are built by escaping, never by splicing: values get the escapes of RFC 4515 ("*" stays a
// wildcard in equality rows and their negation only) and attribute names must be descriptors or OIDs.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/session.hpp"
#include "handlers/frame/body.hpp"
#include "json/writer.hpp"
#include "ldapclient/error.hpp"
#include "schemacache/attribute_type.hpp"
#include "schemacache/object_class.hpp"

namespace quellis::entitlement {

struct SPCriteriaRow {
  std::string attribute;  // directory-native ("Object Class") or LDAP name ("objectClass")
  std::string operation;  // an operation key; presence keys in their "U::" form
  std::string value;
  std::string rowOperation;                 // "and" or "or"
  std::vector<std::string> operationsList;  // offered for the attribute; never stored
};

struct SPCriteriaGroup {
  std::vector<SPCriteriaRow> rows;
  std::string groupOperation;  // "and" or "or"
};

struct SPSelectionCriteria {
  std::string types;  // a class name; used only when there are no groups
  // None when the key was missing or null, which differs from an empty list when a page is saved.
  std::optional<std::vector<SPCriteriaGroup>> groups;
};

struct SPAttributesInfo {
  schemacache::Attribute attribute;
  std::vector<std::string> operations;
};

// The dynamic members page of a policy.
struct SPDynamicPageInfo {
  std::string searchIdentity;  // stored as "dgIdentity"
  int64_t searchScope = 0;     // 0 base, 1 one level, 2 subtree, -1 another scope word
  std::string searchBase;      // the tree name stands for the whole tree
  SPSelectionCriteria selectionCriteria;
  std::vector<SPAttributesInfo> attributesInfo;
  nlohmann::json typeClasses;  // class records: accepted as sent, never filled; left out when empty
  std::string searchPwd;  // the filter test's password of searchIdentity: never stored, answered or logged
};

void WriteJson(json::Writer& w, const SPCriteriaRow& r);
void WriteJson(json::Writer& w, const SPCriteriaGroup& r);
void WriteJson(json::Writer& w, const SPSelectionCriteria& r);
void WriteJson(json::Writer& w, const SPAttributesInfo& r);
// Leaves "searchPwd" out always (answers and log records alike).
void WriteJson(json::Writer& w, const SPDynamicPageInfo& r);
std::vector<frame::Field> Fields(SPCriteriaRow& r);
std::vector<frame::Field> Fields(SPCriteriaGroup& r);
std::vector<frame::Field> Fields(SPSelectionCriteria& r);
std::vector<frame::Field> Fields(SPAttributesInfo& r);
std::vector<frame::Field> Fields(SPDynamicPageInfo& r);

// The policy document of creation and saving; only ever received. "name" is the full DN of a new
// policy, "entitlementPolicyDN" that of an existing one. The static-members and entitlements pages are
// kept as sent (their workers read them); a key left out reads as empty.
struct EntitlementPolicy {
  std::string name;
  std::string entitlementPolicyDN;
  std::string description;
  SPDynamicPageInfo dynamicMembersPageInfo;
  nlohmann::json staticMembersPageInfo;
  nlohmann::json entitlementsPageInfo;
};
// Without "searchPwd" (the decode-error record).
void WriteJson(json::Writer& w, const EntitlementPolicy& r);
std::vector<frame::Field> Fields(EntitlementPolicy& r);

// --- Schema information ---------------------------------------------------------------------------

// The class's LDAP name for a directory-native ("User") or LDAP name, from the tree's caches; none
// when no class has that name.
std::optional<std::string> ResolveClassName(std::string_view treeKey, std::string_view className);

// The operation keys that suit the attribute's syntax: the directory's syntax description (the
// "ldapSyntaxes" value of cn=schema whose OID is the attribute's syntax) gives the server syntax
// number. Code 32 "no Such Object" when there is no such description; a search failure unchanged.
std::expected<std::vector<std::string>, ldapclient::Error> GetAttributeSyntaxOperations(
    const auth::Session& session, const schemacache::Attribute& attribute);

// The operation keys of the attribute definition named exactly "objectClass", or the default keys
// when they cannot be had.
std::vector<std::string> ObjectClassOperations(const auth::Session& session);

// The attribute definitions offered for a class: the mandatory, optional and naming attributes of
// its type classes, each OID once, sorted by the lower-case first name. Empty for an unknown class.
std::vector<schemacache::Attribute> getInfo(std::string_view className, const auth::Session& session);
// The class, its superclasses and its subclasses, each class expanded once per call.
std::vector<schemacache::SchemaObjectClass> buildTypeClasses(const auth::Session& session,
                                                             const schemacache::SchemaObjectClass& cls);
std::vector<schemacache::SchemaObjectClass> getSubClasses(const auth::Session& session,
                                                          const schemacache::SchemaObjectClass& cls);

// --- Translations ---------------------------------------------------------------------------------

// The default criteria: types "User", one "or" group with the row (Object Class, AS.Op.isEqual,
// User, and); the row's operations are ObjectClassOperations.
SPSelectionCriteria DefaultSelectionCriteria(const auth::Session& session);

// The LDAP filter of the criteria (RFC 4515 string form). An attribute that is no descriptor or OID
// fails with code 80 "invalid attribute in selection criteria"; a "types" that names no class gives
// the empty filter.
std::expected<std::string, ldapclient::Error> getLDAPFilterFromSelectionCriteria(
    const auth::Session& session, std::string_view types,
    const std::optional<std::vector<SPCriteriaGroup>>& groups);
std::expected<std::string, ldapclient::Error> getLDAPFilterFromSPGroup(const std::vector<SPCriteriaRow>& rows,
                                                                       const auth::Session& session);
std::expected<std::string, ldapclient::Error> getLDAPFilterFromSPRow(const auth::Session& session,
                                                                     const SPCriteriaRow& row);

// The filter XML document of the criteria (presence keys without "U::"); "" when it cannot be written.
std::string constructSPFilterXMLFromSelectionCriteria(
    std::string_view types, const std::optional<std::vector<SPCriteriaGroup>>& groups);
// Reads a filter XML document back, each row's operations filled; an empty text, or a document without
// a "selection-criterion" element, reads as the default criteria. A text that does not read gives the
// reader's fault.
std::expected<SPSelectionCriteria, std::string> parseSPFilterToCriteria(std::string_view xml,
                                                                        const auth::Session& session);

// "ldap:///" + base + "??" + scope word + "?" + filter + "?x-sparse"; the base is empty when it is the
// tree name. "%", "?", space and bytes outside printable ASCII are percent-encoded in base and filter.
std::expected<std::string, ldapclient::Error> constructMemberQueryURL(const auth::Session& session,
                                                                      const SPDynamicPageInfo& page);

struct MemberQuery {
  std::string base;   // the tree name when the URL names none
  std::string scope;  // the scope word; "sub" when the URL names none
};
// The base and scope word of a member query URL, every %XX decoded.
MemberQuery parseLdapQueryFilter(std::string_view url, const auth::Session& session);

// "base" 0, "one" 1, "sub" and "" 2, any other word -1.
int64_t ScopeFromWord(std::string_view word);

}  // namespace quellis::entitlement
