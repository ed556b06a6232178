#pragma once
// The engine's schema caches of each tree: attribute types and object classes under their LDAP names
// and under their directory-native names ("X-SKARN_NAME"), the superior classes of every class and
// the set of auxiliary classes. Each kind is filled once per tree from cn=schema; a fill that fails or
// finds nothing installs nothing and is tried again at the next use of that cache or the next poll
// of the tree's schema poller, with the tree's schema connection of that moment.
//
// A tree is named here by its key (ldap::TreeKey): the configured server's tree by its name, a tree
// of a server that a client named by its name and that server. Records and links show the name.
//
// All caches sit under one reader-writer lock; a tree's records are installed whole and never
// changed, so a reader may keep what it looked up.
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ldapclient/conn.hpp"
#include "schemacache/attribute_type.hpp"
#include "schemacache/object_class.hpp"

namespace quellis::schemacache {

using schemacache::Attribute;
using schemacache::SchemaObjectClass;
using NameMap = std::unordered_map<std::string, std::vector<std::string>>;

struct GlobalTarnToSkarnAttrNameMapStruct {
  bool IsSet = false;
  NameMap AttrNameMap;  // native attribute name -> the attribute's LDAP names
};
struct GlobalTarnToSkarnClassNameMapStruct {
  bool IsSet = false;
  NameMap ClassNameMap;  // native class name -> the class's LDAP names
};
struct GlobalSupClassMapStruct {
  bool IsSet = false;
  NameMap SupClasses;  // class name -> names of its superior classes
};
struct GlobalAuxClassSetStruct {
  bool IsSet = false;
  std::unordered_set<std::string> AuxClassSet;
};

// Readers. A tree without records gives an empty list or a record with IsSet false (and asks for the
// fill to be tried again).
std::shared_ptr<const std::vector<Attribute>> GlobalAttributesSchema(std::string_view treeName);
std::shared_ptr<const GlobalTarnToSkarnAttrNameMapStruct> GlobalTarnToSkarnAttrNameMap(
    std::string_view treeName);
std::shared_ptr<const std::vector<SchemaObjectClass>> GlobalObjectClassesSchema(std::string_view treeName);
std::shared_ptr<const GlobalTarnToSkarnClassNameMapStruct> GlobalTarnToSkarnClassNameMap(
    std::string_view treeName);
std::shared_ptr<const GlobalSupClassMapStruct> GlobalSupClassMap(std::string_view treeName);
std::shared_ptr<const GlobalAuxClassSetStruct> GlobalAuxClassSet(std::string_view treeName);

// The fills, on the caller's thread. Each returns at once when its tree's records are installed;
// otherwise it reads cn=schema on `conn` and installs the records, unless the search fails or yields
// nothing (nothing is logged then) or another fill installed them meanwhile.
void InitializeAttributesSchema(const std::string& treeName, const ldapclient::ConnPtr& conn);
void InitializeObjectClassesSchema(const std::string& treeName, const ldapclient::ConnPtr& conn);

// Start-up and a tree's first login: both fills on background threads, without waiting for them.
void StartEngineSchemaFills(const std::string& treeName, const ldapclient::ConnPtr& conn);
// Waits until no background fill runs (tests, shutdown).
void WaitForEngineSchemaFills();

// True when `className` is `knownClassName`, or, with `derived` and a known class other than "Top",
// derives from it. `classList` stands in for the superior-class map while that is not filled.
bool IsOfClass(std::string_view treeName, std::string_view className, std::string_view knownClassName,
               bool derived, const std::vector<SchemaObjectClass>& classList);
// True when `knownClassName` is a superior class of `className`, directly or further up. A cycle of
// superior classes ends the walk.
bool IsOfParentCLass(std::string_view treeName, std::string_view className, std::string_view knownClassName,
                     const std::vector<SchemaObjectClass>& classList);

// Names from schema links: "%2F" becomes "/", then the text after the last "/" is kept (a text
// without "/", or ending in one, gives "").
std::vector<std::string> TrimSchemaAttributesString(const std::vector<std::string>& names);
std::vector<std::string> TrimSchemaClassesString(const std::vector<std::string>& names);

// Forgets the tree's records (a tree whose last session ended); a fill of it still running installs
// nothing.
void DropEngineSchema(std::string_view treeName);

// Drops every tree's records (tests only; waits for background fills first).
void ResetEngineSchemaForTest();

}  // namespace quellis::schemacache
