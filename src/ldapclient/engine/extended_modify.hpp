#pragma once
// Extended modify: changes attributes of an object through the engine of a given server, with the same
// change records as the standard modify operation.
#include <optional>
#include <string>
#include <vector>

#include "ldapclient/conn.hpp"
#include "ldapclient/control.hpp"
#include "ldapclient/update.hpp"

namespace quellis::ldapclient::engine {

inline constexpr const char* ExtendedModifyOID = "2.16.840.1.113719.1.14.100.148";

struct ExtendedModifyRequest {
  std::string DN;                           // the object; callers pass its typed dotted name
  std::string ServerDN;                     // the server whose engine performs the change
  std::vector<ldapclient::Change> Changes;  // applied in this order
  ldapclient::ControlList Controls;         // attached to the message only when not empty

  void Add(std::string attrType, std::vector<std::string> attrVals);
  void Delete(std::string attrType, std::vector<std::string> attrVals);
  void Replace(std::string attrType, std::vector<std::string> attrVals);

 private:
  void appendChange(unsigned operation, std::string attrType, std::vector<std::string> attrVals);
};

// A request with no changes.
ExtendedModifyRequest NewExtendedModifyRequest(std::string dn, std::string serverdn,
                                               ldapclient::ControlList controls);

// The ExtendedRequest element: request name ExtendedModifyOID and the flat value DN, ServerDN (both
// always sent, also when empty) and a SEQUENCE of the changes encoded as in the standard modify (an
// empty SEQUENCE when there are none).
ber::Packet EncodeExtendedModify(const ExtendedModifyRequest& request);

// Performs the extended modify and waits for the reply: none on success, else the server's `Error`, the
// exchange's failure, `Error` 200 "Invalid packet format" for a reply of fewer than two elements, or,
// for a reply of another kind, the line "Unexpected Response: %d" on the process log and `Error` 205
// with that text (such a reply does not say whether the change was made, so it is never success).
std::optional<ldapclient::Error> ExtendedModify(ldapclient::Conn& conn,
                                                const ExtendedModifyRequest& modifyRequest);

}  // namespace quellis::ldapclient::engine
