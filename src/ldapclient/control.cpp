/*
 * Converts LDAP controls between typed objects, BER packets and readable text. Going out, an
 * Encode method builds a sequence that starts with the control's OID and adds criticality and
 * value where they apply, and encodeControls wraps a whole list for a request. Coming in,
 * DecodeControl sorts the children of one element into type, criticality and value, then picks the
 * object to build by OID, with ControlString for the types it has no branch for. It also labels
 * the element's packets as it goes, so the caller's packet is changed. FindControl then picks a
 * control out of a decoded list by its OID.
 */
#include "ldapclient/control.hpp"

#include <charconv>
#include <cstdio>

#include "ldapclient/descriptions.hpp"

namespace quellis::ldapclient {

namespace {

using ber::Class;
using ber::Packet;

const char* Bool(bool b) { return b ? "true" : "false"; }

// The control type, quoted as it appears in the texts: its display name and the OID in quotes.
std::string Head(const std::string& oid) {
  // An OID without a table entry has an empty name, so the text then shows two spaces before the
  // bracket.
  return "Control Type: " + ControlTypeName(oid) + " (" + QuoteText(oid) + ")";
}

// Writes a signed number in base 2 with a leading minus sign: 5 gives "101" and -5 gives "-101".
// Zero is answered separately because the loop below would produce no digits for it.
std::string Binary(int64_t v) {
  if (v == 0) return "0";
  bool negative = v < 0;
  // Magnitude as unsigned so that the most negative value is printed correctly too.
  uint64_t m = negative ? ~static_cast<uint64_t>(v) + 1 : static_cast<uint64_t>(v);
  std::string digits;
  // Bits come out lowest first, so each is put in front of the earlier ones: 6 yields 0, 1, 1 and
  // reads "110".
  for (; m; m >>= 1) digits.insert(digits.begin(), static_cast<char>('0' + (m & 1)));
  return negative ? "-" + digits : digits;
}

// Common start of the Encode methods here. The OID has to be the first child, since the format
// goes by position; callers then append criticality, if sent, before the value.
Packet ControlSequence(const std::string& oid) {
  Packet p = Packet::Sequence("Control");
  p.Append(Packet::OctetString(oid, "Control Type (" + ControlTypeName(oid) + ")"));
  return p;
}

// The element inside a control value: already expanded by the descriptions, or decoded from the value's
// content octets.
std::expected<Packet, Error> InnerValue(const Packet& value) {
  // The child is copied out, so the result stays valid on its own, whatever the caller later does
  // to the value packet.
  if (!value.children.empty()) return value.children.front();
  ber::DecodeResult d = ber::Decode(value.data);
  if (!d.ok()) return std::unexpected(PlainError("failed to decode data bytes: " + d.error));
  return std::move(d.packet);
}

Error MissingValue() { return PlainError("failed to decode data bytes: the control has no value"); }

// Reads an integer element's value, decoded or from its content octets.
bool ReadInt(const Packet& p, int64_t& out) {
  // A packet that already holds an int64_t is taken as it is; otherwise the number is parsed from
  // the raw octets, as is needed for elements whose tag did not lead to a decoded integer.
  if (const auto* v = std::get_if<int64_t>(&p.value)) {
    out = *v;
    return true;
  }
  return ber::ParseInteger(p.data, out);
}

}  // namespace

// Display names only: DecodeControl does not consult this table, so a type can be decoded without
// having an entry here. The map is built on the first call, which C++ makes thread-safe, and the
// returned reference stays valid afterwards.
const std::map<std::string, std::string>& ControlTypeMap() {
  static const std::map<std::string, std::string> table = {
      {ControlTypePaging, "Paging"},
      {ControlTypeBeheraPasswordPolicy, "Password Policy - Behera Draft"},
      {ControlTypeManageDsaIT, "Manage DSA IT"},
      {ControlTypeProxiedAuth, "Proxied Authorization Control"},
      {ControlTypeServerSideSort, "Server Side Sort"},
      {ControlTypeVLV, "Virtual List View"},
      {ControlTypeVLVResponse, "Virtual List View Response"},
      {ControlTypeDisableVLVCount, "Disable VLV page count"},
      {ControlTypeMicrosoftNotification, "Change Notification - Microsoft"},
      {ControlTypeMicrosoftShowDeleted, "Show Deleted Objects - Microsoft"},
  };
  return table;
}

// Returns an empty string for an unlisted OID. The view is copied into a string because this map's
// default comparison cannot look up a string_view.
std::string ControlTypeName(std::string_view controlType) {
  const auto& table = ControlTypeMap();
  auto it = table.find(std::string(controlType));
  return it == table.end() ? std::string() : it->second;
}

// Texts for the error codes of the password policy response. DecodeControl copies the matching
// text into ErrorString and leaves it empty for a code not listed.
const std::map<int8_t, std::string>& BeheraPasswordPolicyErrorMap() {
  static const std::map<int8_t, std::string> table = {
      {BeheraPasswordExpired, "Password expired"},
      {BeheraAccountLocked, "Account locked"},
      {BeheraChangeAfterReset, "Password must be changed"},
      {BeheraPasswordModNotAllowed, "Policy prevents password modification"},
      {BeheraMustSupplyOldPassword, "Policy requires old password in order to change password"},
      {BeheraInsufficientPasswordQuality, "Password fails quality checks"},
      {BeheraPasswordTooShort, "Password is too short for policy"},
      {BeheraPasswordTooYoung, "Password has been changed too recently"},
      {BeheraPasswordInHistory, "New password is in list of old passwords"},
  };
  return table;
}

// --- ControlString --------------------------------------------------------------------------------

std::optional<Packet> ControlString::Encode() const {
  Packet p = ControlSequence(ControlType);
  // Criticality is false by default in the protocol, so it is sent only when true. DecodeControl
  // reads an absent flag as false again.
  if (Criticality) p.Append(Packet::Boolean(true, "Criticality"));
  // An empty string means no value here: the element is left out rather than sent with zero
  // length.
  if (!ControlValue.empty()) p.Append(Packet::OctetString(ControlValue, "Control Value"));
  return p;
}

std::string ControlString::String() const {
  return Head(ControlType) + "  Criticality: " + Bool(Criticality) + "  Control Value: " + ControlValue;
}

// --- ControlPaging --------------------------------------------------------------------------------

std::shared_ptr<ControlPaging> NewControlPaging(uint32_t pagingSize) {
  auto c = std::make_shared<ControlPaging>();
  c->PagingSize = pagingSize;
  return c;
}

std::optional<Packet> ControlPaging::Encode() const {
  Packet p = ControlSequence(ControlTypePaging);
  Packet value = Packet::OctetString("", "Control Value (Paging)");
  // The control value is an octet string that wraps a sequence. seq refers to the child stored
  // inside value, so it must be filled before value is moved into p.
  Packet& seq = value.Append(Packet::Sequence("Search Control Value"));
  seq.Append(Packet::Integer(PagingSize, "Paging Size"));
  // The cookie is appended even when empty, as on the first page: the paging value has two fixed
  // elements, and DecodeControl likewise refuses one with fewer.
  seq.Append(Packet::OctetString(Cookie, "Cookie"));
  p.Append(std::move(value));
  return p;
}

std::string ControlPaging::String() const {
  // Criticality is fixed text because Encode does not send the flag for this control.
  return Head(ControlTypePaging) + "  Criticality: false  PagingSize: " + std::to_string(PagingSize) +
         "  Cookie: " + QuoteText(Cookie);
}

// --- ControlServerSideSort ------------------------------------------------------------------------

ControlServerSideSortKey NewControlServerSideSortKey(std::string attributeType, std::string orderingRule,
                                                     bool reverseOrder) {
  return ControlServerSideSortKey{std::move(attributeType), std::move(orderingRule), reverseOrder};
}

std::shared_ptr<ControlServerSideSort> NewControlServerSideSort(std::vector<ControlServerSideSortKey> sortKey,
                                                                bool criticality) {
  auto c = std::make_shared<ControlServerSideSort>();
  c->SortKey = std::move(sortKey);
  c->Criticality = criticality;
  return c;
}

std::optional<Packet> ControlServerSideSort::Encode() const {
  Packet p = ControlSequence(ControlTypeServerSideSort);
  if (Criticality) p.Append(Packet::Boolean(true, "Criticality"));
  Packet value = Packet::OctetString("", "Control Value");
  Packet& list = value.Append(Packet::Sequence("SortKeyList"));
  // The order of SortKey is kept on the wire and matters: the first key is the primary one, and
  // later keys break ties.
  for (const auto& key : SortKey) {
    Packet& k = list.Append(Packet::Sequence("SortKey"));
    k.Append(Packet::OctetString(key.AttributeType, "attributeType"));
    // Both optional fields carry their own context tag, so the receiver can tell which one is
    // present. A key for "cn" with no rule and reverse order becomes the attribute type followed
    // by tag 1 alone.
    if (!key.OrderingRule.empty())
      k.Append(Packet::OctetString(key.OrderingRule, "orderingRule", Class::Context, 0));
    if (key.ReverseOrder) k.Append(Packet::Boolean(true, "reverseOrder", Class::Context, 1));
  }
  p.Append(std::move(value));
  return p;
}

std::string ControlServerSideSort::String() const {
  // Keys are printed in braces, separated by spaces. An empty ordering rule still takes its place,
  // so "cn" in reverse order reads "[{cn  true}]" with two spaces.
  std::string keys = "[";
  for (size_t i = 0; i < SortKey.size(); ++i) {
    if (i) keys += ' ';
    keys += "{" + SortKey[i].AttributeType + " " + SortKey[i].OrderingRule + " " +
            Bool(SortKey[i].ReverseOrder) + "}";
  }
  keys += "]";
  return Head(ControlTypeServerSideSort) + "  Criticality: " + Bool(Criticality) + "  SortKeyList: " + keys;
}

// --- ControlVLV -----------------------------------------------------------------------------------

std::shared_ptr<ControlVLV> NewControlVLV(int64_t beforeCount, int64_t afterCount, int64_t targetOffset,
                                          int64_t contentCount, std::string assertionValue,
                                          std::string contextId) {
  auto c = std::make_shared<ControlVLV>();
  c->BeforeCount = beforeCount;
  c->AfterCount = afterCount;
  c->TargetOffset = targetOffset;
  c->ContentCount = contentCount;
  c->AssertionValue = std::move(assertionValue);
  c->ContextID = std::move(contextId);
  return c;
}

std::optional<Packet> ControlVLV::Encode() const {
  Packet p = ControlSequence(ControlTypeVLV);
  Packet value = Packet::OctetString("", "Control Value (VLV)");
  Packet& seq = value.Append(Packet::Sequence("VLV Request"));
  seq.Append(Packet::Integer(BeforeCount, "Before Count"));
  seq.Append(Packet::Integer(AfterCount, "After Count"));
  // The target is given in one of two ways, told apart by context tag: a value to search for (tag
  // 1) or a position (tag 0). A non-empty AssertionValue wins, and TargetOffset and ContentCount
  // are then not sent.
  if (!AssertionValue.empty()) {
    seq.Append(Packet::OctetString(AssertionValue, "Assertion Value", Class::Context, 1));
  } else {
    // The position is a constructed element holding two integers, offset first. With TargetOffset
    // 50 and ContentCount 200 it asks for the entry around position 50 of a list assumed to hold
    // 200.
    Packet& offset = seq.Append(Packet::Make(Class::Context, true, 0, "Target Offset"));
    offset.Append(Packet::Integer(TargetOffset, "Offset"));
    offset.Append(Packet::Integer(ContentCount, "Content Count"));
  }
  // The context ID comes last, so leaving it out when empty does not shift the other elements.
  if (!ContextID.empty()) seq.Append(Packet::OctetString(ContextID, "Context ID"));
  p.Append(std::move(value));
  return p;
}

std::string ControlVLV::String() const {
  // Prints all the fields, including the offset and content count that Encode leaves out when an
  // assertion value is set.
  return Head(ControlTypeVLV) + "  Criticality: false  Before Count: " + std::to_string(BeforeCount) +
         " After Count: " + std::to_string(AfterCount) + " Target Offset: " + std::to_string(TargetOffset) +
         "  Content Count: " + std::to_string(ContentCount) + "  Assertion Value: " + AssertionValue +
         "  Context ID: " + ContextID;
}

std::string ControlVLVResponse::String() const {
  return Head(ControlTypeVLVResponse) + " Target Position:" + std::to_string(TargetPosition) +
         "  Content Count:" + std::to_string(ContentCount) +
         "  Response Code:" + std::to_string(ResponseCode) + "  Context Id:" + ContextID;
}

// --- Password policy controls ---------------------------------------------------------------------

std::shared_ptr<ControlBeheraPasswordPolicy> NewControlBeheraPasswordPolicy() {
  return std::make_shared<ControlBeheraPasswordPolicy>();
}

std::optional<Packet> ControlBeheraPasswordPolicy::Encode() const {
  // The request consists of the type alone. Expire, Grace and Error belong to the server's answer,
  // where DecodeControl fills them, and are not sent.
  return ControlSequence(ControlTypeBeheraPasswordPolicy);
}

std::string ControlBeheraPasswordPolicy::String() const {
  return Head(ControlTypeBeheraPasswordPolicy) + "  Criticality: false  Expire: " + std::to_string(Expire) +
         "  Grace: " + std::to_string(Grace) + "  Error: " + std::to_string(Error) +
         ", ErrorString: " + ErrorString;
}

std::string ControlVChuPasswordMustChange::String() const {
  return Head(ControlTypeVChuPasswordMustChange) + "  Criticality: false  MustChange: " + Bool(MustChange);
}

std::string ControlVChuPasswordWarning::String() const {
  // Expire is printed in base 2 here, unlike in the Behera control: 10 appears as "1010".
  return Head(ControlTypeVChuPasswordWarning) + "  Criticality: false  Expire: " + Binary(Expire);
}

// --- Type-only controls ---------------------------------------------------------------------------

std::optional<Packet> ControlDisableVLVCount::Encode() const {
  // The type alone switches the behaviour on, so neither criticality nor a value is sent. The two
  // Microsoft controls below work the same way.
  return ControlSequence(ControlTypeDisableVLVCount);
}
std::string ControlDisableVLVCount::String() const { return Head(ControlTypeDisableVLVCount); }

std::optional<Packet> ControlMicrosoftNotification::Encode() const {
  return ControlSequence(ControlTypeMicrosoftNotification);
}
std::string ControlMicrosoftNotification::String() const { return Head(ControlTypeMicrosoftNotification); }

std::optional<Packet> ControlMicrosoftShowDeleted::Encode() const {
  return ControlSequence(ControlTypeMicrosoftShowDeleted);
}
std::string ControlMicrosoftShowDeleted::String() const { return Head(ControlTypeMicrosoftShowDeleted); }

std::shared_ptr<ControlManageDsaIT> NewControlManageDsaIT(bool criticality) {
  auto c = std::make_shared<ControlManageDsaIT>();
  c->Criticality = criticality;
  return c;
}

std::optional<Packet> ControlManageDsaIT::Encode() const {
  Packet p = ControlSequence(ControlTypeManageDsaIT);
  if (Criticality) p.Append(Packet::Boolean(true, "Criticality"));
  return p;
}

std::string ControlManageDsaIT::String() const {
  return Head(ControlTypeManageDsaIT) + "  Criticality: " + Bool(Criticality);
}

std::shared_ptr<ControlProxiedAuth> NewControlProxiedAuth(std::string authzid) {
  auto c = std::make_shared<ControlProxiedAuth>();
  c->AuthzID = std::move(authzid);
  return c;
}

std::optional<Packet> ControlProxiedAuth::Encode() const {
  Packet p = ControlSequence(ControlTypeProxiedAuth);
  // Sent as critical unconditionally: a server that does not support the control must refuse the
  // operation instead of running it under the connection's own identity.
  p.Append(Packet::Boolean(true, "Criticality"));
  // Appended even when AuthzID is empty, because an empty identity has a meaning of its own in
  // this control: anonymous.
  p.Append(Packet::OctetString(AuthzID, "Control Value (Proxied Authorization)"));
  return p;
}

std::string ControlProxiedAuth::String() const {
  return Head(ControlTypeProxiedAuth) + ", authzid: " + AuthzID;
}

// --- Lists ----------------------------------------------------------------------------------------

Packet encodeControls(const ControlList& controls) {
  // Context tag 0 is the place of the controls in an LDAP message. An empty list, or one whose
  // entries are all skipped, still gives this wrapper, without children.
  Packet p = Packet::Make(Class::Context, true, 0, "Controls");
  for (const auto& c : controls) {
    if (!c) continue;
    // A control may return nullopt to stay out of the request; it is passed over without an error.
    if (auto e = c->Encode()) p.Append(std::move(*e));
  }
  return p;
}

// Returns the first control whose OID matches exactly, sharing ownership with the list, or null if
// there is none. Null entries are skipped, so a caller need not filter the list first.
std::shared_ptr<Control> FindControl(const ControlList& controls, std::string_view controlType) {
  for (const auto& c : controls) {
    if (c && c->GetControlType() == controlType) return c;
  }
  return nullptr;
}

namespace {
// A paging state longer than kMaxPagingState: it would stay in a page cache for every page of the search.
// The search ends with the size-limit answer of the other bounds on what a search keeps, so the routes
// answer it as they answer those.
Error StateTooLong(const char* what, size_t size) {
  return NewError(LDAPResultSizeLimitExceeded, std::string("ldap: the server's ") + what + " of " +
                                                   std::to_string(size) + " bytes is longer than the " +
                                                   std::to_string(kMaxPagingState) + " bytes a search keeps");
}
}  // namespace

// Decodes one control element. value points into element.children, so that list must not grow or
// shrink while the function runs. Labels are written before the contents are checked, so an
// element that fails to decode may already be partly relabelled.
std::expected<std::shared_ptr<Control>, Error> DecodeControl(Packet& element) {
  auto& kids = element.children;
  std::string controlType;
  bool criticality = false;
  Packet* value = nullptr;

  switch (kids.size()) {
    case 0:
      return std::unexpected(PlainError("at least one child is required for control type"));
    case 1:
      break;
    case 2:
      // With two children the second may be either optional field, and its tag decides: a
      // universal boolean is the criticality, anything else is the value, with criticality left
      // false.
      if (kids[1].Is(Class::Universal, ber::TagBoolean)) {
        criticality = kids[1].Bool();
        kids[1].value = criticality;
        kids[1].description = "Criticality";
      } else {
        value = &kids[1];
      }
      break;
    case 3:
      // With three children both optional fields are present, so position alone tells them apart.
      criticality = kids[1].Bool();
      kids[1].value = criticality;
      kids[1].description = "Criticality";
      value = &kids[2];
      break;
    default:
      return std::unexpected(PlainError("more than 3 children is invalid for controls"));
  }
  // The switch has already returned for an element without children, so the first child exists
  // here.
  controlType = kids[0].Text();
  kids[0].description = "Control Type (" + ControlTypeName(controlType) + ")";
  if (value) value->description = "Control Value";

  if (controlType == ControlTypePaging) {
    if (!value) return std::unexpected(MissingValue());
    value->description += " (Paging)";
    auto inner = InnerValue(*value);
    if (!inner) return std::unexpected(inner.error());
    // Guards the two indexed reads below: the size is element 0 and the cookie element 1, the
    // order in which ControlPaging::Encode writes them.
    if (inner->children.size() < 2) {
      return std::unexpected(PlainError("failed to decode data bytes: the paging value lacks its elements"));
    }
    auto c = std::make_shared<ControlPaging>();
    int64_t size = 0;
    ReadInt(inner->children[0], size);
    c->PagingSize = static_cast<uint32_t>(size);
    // Checked before the cookie is copied. One of exactly kMaxPagingState bytes is still accepted;
    // a longer one fails the decoding and is not cut, since the server could not recognise a
    // shortened cookie.
    if (inner->children[1].data.size() > kMaxPagingState) {
      return std::unexpected(StateTooLong("paged-results cookie", inner->children[1].data.size()));
    }
    // Taken from the raw octets because the cookie is opaque and has to go back to the server
    // unchanged in the next request.
    c->Cookie = inner->children[1].data;
    return c;
  }
  if (controlType == ControlTypeManageDsaIT) return NewControlManageDsaIT(criticality);
  // The presence of this control is the message: MustChange is set whatever value or criticality
  // came with it.
  if (controlType == ControlTypeVChuPasswordMustChange) {
    auto c = std::make_shared<ControlVChuPasswordMustChange>();
    c->MustChange = true;
    return c;
  }
  if (controlType == ControlTypeVChuPasswordWarning) {
    // The number arrives as decimal text, not as a BER integer. A missing value becomes empty text
    // and is refused below.
    std::string text = value ? value->Content() : std::string();
    int64_t expire = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), expire);
    // The whole text has to be one number that fits int64_t. "3600" passes; "3600s" stops at the
    // "s" and is refused, as are a leading space and an overflowing number.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
      return std::unexpected(PlainError("failed to parse value as int: invalid number " + QuoteText(text)));
    }
    auto c = std::make_shared<ControlVChuPasswordWarning>();
    c->Expire = expire;
    return c;
  }
  if (controlType == ControlTypeVLVResponse) {
    if (!value) return std::unexpected(MissingValue());
    value->description += "VLV Search Response";
    auto inner = InnerValue(*value);
    if (!inner) return std::unexpected(inner.error());
    auto c = std::make_shared<ControlVLVResponse>();
    const auto& f = inner->children;
    // The three numbers are read together or not at all; a shorter sequence leaves the fields as
    // constructed and is not an error.
    if (f.size() >= 3) {
      ReadInt(f[0], c->TargetPosition);
      ReadInt(f[1], c->ContentCount);
      ReadInt(f[2], c->ResponseCode);
    }
    // The context ID is an optional fourth element. It is held to the same limit as the paging
    // cookie, before it is copied.
    if (f.size() >= 4) {
      if (f[3].data.size() > kMaxPagingState) {
        return std::unexpected(StateTooLong("virtual list view context id", f[3].data.size()));
      }
      c->ContextID = f[3].Text();
    }
    return c;
  }
  if (controlType == ControlTypeBeheraPasswordPolicy) {
    auto c = NewControlBeheraPasswordPolicy();
    if (!value) return std::unexpected(MissingValue());
    value->description += " (Password Policy - Behera)";
    auto inner = InnerValue(*value);
    if (!inner) return std::unexpected(inner.error());
    // The answer may hold a warning (tag 0), an error (tag 1), both or neither, and elements with
    // other tags are ignored. Fields without an element keep the values they were constructed
    // with.
    for (const auto& child : inner->children) {
      int64_t v = 0;
      if (child.tag == 0) {
        // The warning wraps a choice one level deeper, whose own tag tells the meaning: a warning
        // holding tag 0 with 300 sets Expire to 300, while tag 1 with 3 sets Grace to 3. The test
        // for children comes first so that element 0 is not read from an empty list.
        if (child.children.empty() || !ReadInt(child.children[0], v)) {
          return std::unexpected(PlainError("failed to decode data bytes: invalid password policy warning"));
        }
        if (child.children[0].tag == 0) c->Expire = v;
        if (child.children[0].tag == 1) c->Grace = v;
      } else if (child.tag == 1) {
        // Unlike the warning, the error element carries the number itself, so it is read directly
        // and not from a child.
        if (!ReadInt(child, v)) {
          return std::unexpected(PlainError("failed to decode data bytes: invalid password policy error"));
        }
        c->Error = static_cast<int8_t>(v);
        const auto& errors = BeheraPasswordPolicyErrorMap();
        auto it = errors.find(c->Error);
        // A code without a text is still reported through Error; only ErrorString stays empty.
        c->ErrorString = it == errors.end() ? std::string() : it->second;
      }
    }
    return c;
  }
  if (controlType == ControlTypeMicrosoftNotification)
    return std::make_shared<ControlMicrosoftNotification>();
  if (controlType == ControlTypeMicrosoftShowDeleted) return std::make_shared<ControlMicrosoftShowDeleted>();

  // Fallback for every OID without a branch above, including types this code can send, such as
  // server-side sorting. The type, criticality and value are kept, so the caller can still find
  // the control by OID and interpret it.
  auto c = std::make_shared<ControlString>();
  c->ControlType = controlType;
  c->Criticality = criticality;
  if (value) c->ControlValue = value->children.empty() ? value->Text() : value->Content();
  return c;
}

}  // namespace quellis::ldapclient
