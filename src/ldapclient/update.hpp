#pragma once
// Request records of the standard update operations (add, delete, modify, modify DN) and of compare,
// with the builders callers fill them through. The operations themselves are methods of Conn.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ldapclient/control.hpp"

namespace quellis::ldapclient {

// One attribute of an entry to add.
struct Attribute {
  std::string Type;
  std::vector<std::string> Vals;
};

struct AddRequest {
  std::string DN;
  std::vector<ldapclient::Attribute> Attributes;  // sent in this order
  ControlList Controls;                           // attached only when not empty

  // Appends {attrType, attrVals} to Attributes.
  void Attribute(std::string attrType, std::vector<std::string> attrVals);
};
AddRequest NewAddRequest(std::string dn, ControlList controls);

struct DelRequest {
  std::string DN;
  ControlList Controls;  // attached only when not empty
};
DelRequest NewDelRequest(std::string dn, ControlList controls);

// Modification kinds (RFC 4511).
enum : unsigned {
  AddAttribute = 0,
  DeleteAttribute = 1,
  ReplaceAttribute = 2,
};

struct PartialAttribute {
  std::string Type;
  // With DeleteAttribute an empty list removes the whole attribute, with ReplaceAttribute all its values.
  std::vector<std::string> Vals;
};

struct Change {
  unsigned Operation = AddAttribute;
  PartialAttribute Modification;
};

struct ModifyRequest {
  std::string DN;
  std::vector<Change> Changes;  // applied by the server in this order
  ControlList Controls;         // attached only when not empty

  void Add(std::string attrType, std::vector<std::string> attrVals);
  void Delete(std::string attrType, std::vector<std::string> attrVals);
  void Replace(std::string attrType, std::vector<std::string> attrVals);

 private:
  void appendChange(unsigned operation, std::string attrType, std::vector<std::string> attrVals);
};
ModifyRequest NewModifyRequest(std::string dn, ControlList controls);

struct ModifyDNRequest {
  std::string DN;
  std::string NewRDN;
  bool DeleteOldRDN = false;
  std::string NewSuperior;              // empty: stays under its parent
  std::optional<ControlList> Controls;  // attached whenever present, even when empty
};
ModifyDNRequest NewModifyDNRequest(std::string dn, std::string rdn, bool delOld, std::string newSup,
                                   std::optional<ControlList> controls);

struct CompareRequest {
  std::string DN;
  std::string Attribute;
  std::string Values;                   // the single assertion value
  std::optional<ControlList> Controls;  // attached whenever present, even when empty
};
CompareRequest NewCompareRequest(std::string dn, std::string attribute, std::string values,
                                 std::optional<ControlList> controls);

}  // namespace quellis::ldapclient
