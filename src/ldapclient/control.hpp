#pragma once
// LDAP controls sent with requests and read back from responses.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ber/ber.hpp"
#include "ldapclient/error.hpp"

namespace quellis::ldapclient {

class Control {
 public:
  virtual ~Control() = default;
  // The control as a Control SEQUENCE; response-only controls give none.
  virtual std::optional<ber::Packet> Encode() const = 0;
  virtual std::string GetControlType() const = 0;
  virtual std::string String() const = 0;
};

using ControlList = std::vector<std::shared_ptr<Control>>;

// Control OIDs.
inline constexpr const char* ControlTypePaging = "1.2.840.113556.1.4.319";
inline constexpr const char* ControlTypeBeheraPasswordPolicy = "1.3.6.1.4.1.42.2.27.8.5.1";
inline constexpr const char* ControlTypeVChuPasswordMustChange = "2.16.840.1.113730.3.4.4";
inline constexpr const char* ControlTypeVChuPasswordWarning = "2.16.840.1.113730.3.4.5";
inline constexpr const char* ControlTypeManageDsaIT = "2.16.840.1.113730.3.4.2";
inline constexpr const char* ControlTypeProxiedAuth = "2.16.840.1.113730.3.4.18";
inline constexpr const char* ControlTypeServerSideSort = "1.2.840.113556.1.4.473";
inline constexpr const char* ControlTypeVLV = "2.16.840.1.113730.3.4.9";
inline constexpr const char* ControlTypeVLVResponse = "2.16.840.1.113730.3.4.10";
inline constexpr const char* ControlTypeDisableVLVCount = "2.16.840.1.113719.1.27.101.57";
inline constexpr const char* ControlTypeMicrosoftNotification = "1.2.840.113556.1.4.528";
inline constexpr const char* ControlTypeMicrosoftShowDeleted = "1.2.840.113556.1.4.417";

// OID -> display name of the known controls; built once, never changed. Unknown OIDs have no entry.
const std::map<std::string, std::string>& ControlTypeMap();
// The name of a control type, empty when it is not in ControlTypeMap.
std::string ControlTypeName(std::string_view controlType);

// Password-policy error numbers (Behera draft) and their texts.
enum : int8_t {
  BeheraPasswordExpired = 0,
  BeheraAccountLocked = 1,
  BeheraChangeAfterReset = 2,
  BeheraPasswordModNotAllowed = 3,
  BeheraMustSupplyOldPassword = 4,
  BeheraInsufficientPasswordQuality = 5,
  BeheraPasswordTooShort = 6,
  BeheraPasswordTooYoung = 7,
  BeheraPasswordInHistory = 8,
};
const std::map<int8_t, std::string>& BeheraPasswordPolicyErrorMap();

// Any control this client has no type of its own for.
struct ControlString : Control {
  std::string ControlType;
  bool Criticality = false;
  std::string ControlValue;

  std::optional<ber::Packet> Encode() const override;
  std::string GetControlType() const override { return ControlType; }
  std::string String() const override;
};

// Simple paged results (RFC 2696). Never sent critical.
struct ControlPaging : Control {
  uint32_t PagingSize = 0;
  std::string Cookie;  // raw octets; empty on the last page

  void SetCookie(std::string cookie) { Cookie = std::move(cookie); }
  std::optional<ber::Packet> Encode() const override;
  std::string GetControlType() const override { return ControlTypePaging; }
  std::string String() const override;
};
std::shared_ptr<ControlPaging> NewControlPaging(uint32_t pagingSize);

struct ControlServerSideSortKey {
  std::string AttributeType;
  std::string OrderingRule;
  bool ReverseOrder = false;
};
ControlServerSideSortKey NewControlServerSideSortKey(std::string attributeType, std::string orderingRule,
                                                     bool reverseOrder);

// Server-side sort request (RFC 2891).
struct ControlServerSideSort : Control {
  std::vector<ControlServerSideSortKey> SortKey;
  bool Criticality = false;

  std::optional<ber::Packet> Encode() const override;
  std::string GetControlType() const override { return ControlTypeServerSideSort; }
  std::string String() const override;
};
std::shared_ptr<ControlServerSideSort> NewControlServerSideSort(std::vector<ControlServerSideSortKey> sortKey,
                                                                bool criticality);

// Virtual list view request. Targets by assertion value when one is given, else by offset.
struct ControlVLV : Control {
  int64_t BeforeCount = 0;
  int64_t AfterCount = 0;
  int64_t TargetOffset = 0;
  int64_t ContentCount = 0;
  std::string AssertionValue;
  std::string ContextID;

  std::optional<ber::Packet> Encode() const override;
  std::string GetControlType() const override { return ControlTypeVLV; }
  std::string String() const override;
};
std::shared_ptr<ControlVLV> NewControlVLV(int64_t beforeCount, int64_t afterCount, int64_t targetOffset,
                                          int64_t contentCount, std::string assertionValue,
                                          std::string contextId);

// Virtual list view response (read only).
struct ControlVLVResponse : Control {
  int64_t TargetPosition = 0;
  int64_t ContentCount = 0;
  int64_t ResponseCode = 0;
  std::string ContextID;

  std::optional<ber::Packet> Encode() const override { return std::nullopt; }
  std::string GetControlType() const override { return ControlTypeVLVResponse; }
  std::string String() const override;
};

// Password policy (Behera draft): sent as a bare request, read back with the policy state.
struct ControlBeheraPasswordPolicy : Control {
  int64_t Expire = -1;
  int64_t Grace = -1;
  int8_t Error = -1;
  std::string ErrorString;

  std::optional<ber::Packet> Encode() const override;
  std::string GetControlType() const override { return ControlTypeBeheraPasswordPolicy; }
  std::string String() const override;
};
std::shared_ptr<ControlBeheraPasswordPolicy> NewControlBeheraPasswordPolicy();

// Password must be changed (read only).
struct ControlVChuPasswordMustChange : Control {
  bool MustChange = false;

  std::optional<ber::Packet> Encode() const override { return std::nullopt; }
  std::string GetControlType() const override { return ControlTypeVChuPasswordMustChange; }
  std::string String() const override;
};

// Password expires in `Expire` seconds (read only).
struct ControlVChuPasswordWarning : Control {
  int64_t Expire = 0;

  std::optional<ber::Packet> Encode() const override { return std::nullopt; }
  std::string GetControlType() const override { return ControlTypeVChuPasswordWarning; }
  std::string String() const override;
};

// Asks the directory server not to count the entries of a virtual list view.
struct ControlDisableVLVCount : Control {
  std::optional<ber::Packet> Encode() const override;
  std::string GetControlType() const override { return ControlTypeDisableVLVCount; }
  std::string String() const override;
};

struct ControlManageDsaIT : Control {
  bool Criticality = false;

  std::optional<ber::Packet> Encode() const override;
  std::string GetControlType() const override { return ControlTypeManageDsaIT; }
  std::string String() const override;
};
std::shared_ptr<ControlManageDsaIT> NewControlManageDsaIT(bool criticality);

// Proxied authorization (RFC 4370): always critical; the value is the authorization identity as given,
// e.g. "dn:" followed by a DN.
struct ControlProxiedAuth : Control {
  std::string AuthzID;

  std::optional<ber::Packet> Encode() const override;
  std::string GetControlType() const override { return ControlTypeProxiedAuth; }
  std::string String() const override;
};
std::shared_ptr<ControlProxiedAuth> NewControlProxiedAuth(std::string authzid);

struct ControlMicrosoftNotification : Control {
  std::optional<ber::Packet> Encode() const override;
  std::string GetControlType() const override { return ControlTypeMicrosoftNotification; }
  std::string String() const override;
};

struct ControlMicrosoftShowDeleted : Control {
  std::optional<ber::Packet> Encode() const override;
  std::string GetControlType() const override { return ControlTypeMicrosoftShowDeleted; }
  std::string String() const override;
};

// The [0] Controls element of a message envelope: each control's encoding in list order (controls that
// encode to nothing are left out).
ber::Packet encodeControls(const ControlList& controls);

// The first control of the list whose type is `controlType`, or null.
std::shared_ptr<Control> FindControl(const ControlList& controls, std::string_view controlType);

// A received Control SEQUENCE as a typed control; a plain error when it cannot be read. The element's
// descriptions are set on the way.
// Longest paged-results cookie or virtual-list-view context id taken from a server: a page cache keeps it
// for every later page of the search.
inline constexpr size_t kMaxPagingState = 4096;

std::expected<std::shared_ptr<Control>, Error> DecodeControl(ber::Packet& element);

}  // namespace quellis::ldapclient
