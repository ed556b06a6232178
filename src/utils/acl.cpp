/*
 * Converts access-control values between their "#"-separated text, records of boolean rights and
 * JSON. One constant table per record type ties each JSON name and bit to a field, and the same
 * templates decode, sum and write rights through whichever table they are given. ParseACL and
 * FormACL are the two directions, and both pick the record type by comparing the attribute with
 * "[Entry Rights]". Trustees are translated on the way, a directory name into a link and a link
 * back into a DN, except for the special names, which pass unchanged.
 */
#include "utils/acl.hpp"

#include <array>
#include <charconv>
#include <vector>

#include "json/decode.hpp"
#include "text/text.hpp"
#include "utils/dn.hpp"

namespace quellis::utils {
namespace {

// The shifts are done in 64 bits so that bit 31 is the positive number 2147483648; in a 32-bit int
// it would be the sign bit.
constexpr int64_t kBit29 = int64_t{1} << 29;
constexpr int64_t kBit30 = int64_t{1} << 30;
constexpr int64_t kBit31 = int64_t{1} << 31;

// One table row. The member pointer lets the templates below reach a field of any record without
// naming it.
template <class Record>
struct Member {
  std::string_view name;
  int64_t bit;
  bool Record::*field;
};

// The row order is the order of the JSON members, so nested (bit 31) comes before entryRBS (bit
// 30). Bit 32 has no row here.
constexpr std::array<Member<EntryPrivilege>, 9> kEntryMembers{{
    {"browse", 1, &EntryPrivilege::Browse},
    {"create", 2, &EntryPrivilege::Create},
    {"delete", 4, &EntryPrivilege::Delete},
    {"rename", 8, &EntryPrivilege::Rename},
    {"supervisor", 16, &EntryPrivilege::Supervisor},
    {"inheritACL", 64, &EntryPrivilege::InheritACL},
    {"dynamic", kBit29, &EntryPrivilege::Dynamic},
    {"nested", kBit31, &EntryPrivilege::Nested},
    {"entryRBS", kBit30, &EntryPrivilege::EntryRBS},
}};

// Supervisor is 32 in this table and 16 has no row, so a rights number must be read with the table
// that fits its attribute: 16 is supervisor on an entry and nothing here.
constexpr std::array<Member<Privilege>, 9> kAttributeMembers{{
    {"compare", 1, &Privilege::Compare},
    {"read", 2, &Privilege::Read},
    {"write", 4, &Privilege::Write},
    {"self", 8, &Privilege::Self},
    {"supervisor", 32, &Privilege::Supervisor},
    {"inheritACL", 64, &Privilege::InheritACL},
    {"dynamic", kBit29, &Privilege::Dynamic},
    {"nested", kBit31, &Privilege::Nested},
    {"attrRBS", kBit30, &Privilege::AttrRBS},
}};

// Bits without a row are dropped, so a number need not survive the way through a record: entry
// rights 33 set only Browse and come back as 1.
template <class Record, size_t N>
Record FromRights(int64_t rights, const std::array<Member<Record>, N>& members) {
  Record r;
  for (const auto& m : members) r.*m.field = (rights & m.bit) != 0;
  return r;
}

// Adding works like a bitwise or because no bit occurs twice in a table: browse, create and
// supervisor on an entry give 1 + 2 + 16 = 19.
template <class Record, size_t N>
int64_t Rights(const Record& r, const std::array<Member<Record>, N>& members) {
  int64_t sum = 0;
  for (const auto& m : members) {
    if (r.*m.field) sum += m.bit;
  }
  return sum;
}

template <class Record, size_t N>
void Write(json::Writer& w, const Record& r, const std::array<Member<Record>, N>& members) {
  w.BeginObject();
  for (const auto& m : members) w.BoolField(m.name, r.*m.field);
  w.EndObject();
}

// The rights of a received privileges object; 0 for anything that is not an object of booleans.
template <class Record, size_t N>
int64_t RightsFromJson(const nlohmann::json& privileges, const std::array<Member<Record>, N>& members) {
  if (!privileges.is_object()) return 0;
  Record r;
  for (const auto& m : members) {
    // One unreadable member discards the rights already collected: read true with write "yes"
    // gives 0, not 2, so a malformed object never grants part of its rights.
    if (!json::ReadBool(privileges, m.name, r.*m.field)) return 0;
  }
  return Rights(r, members);
}

int64_t ParseRights(std::string_view value) { return text::ParseWholeNumber<int64_t>(value).value_or(0); }

// The pieces are views into value and must not outlive it. Empty pieces are kept so that positions
// stay fixed: "3##[Public]#cn" gives four, the second one empty, and an empty value gives one
// empty piece.
std::vector<std::string_view> SplitHash(std::string_view value) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t hash = value.find('#', start);
    if (hash == std::string_view::npos) {
      pieces.push_back(value.substr(start));
      return pieces;
    }
    pieces.push_back(value.substr(start, hash - start));
    start = hash + 1;
  }
}

}  // namespace

EntryPrivilege EntryPrivilegeFromRights(int64_t rights) { return FromRights(rights, kEntryMembers); }
Privilege PrivilegeFromRights(int64_t rights) { return FromRights(rights, kAttributeMembers); }
int64_t RightsOf(const EntryPrivilege& p) { return Rights(p, kEntryMembers); }
int64_t RightsOf(const Privilege& p) { return Rights(p, kAttributeMembers); }

// The comparison is exact, including letter case; "[public]" is not special and would be handled
// as a name to translate.
bool IsSpecialTrustee(std::string_view trustee) {
  static constexpr std::array<std::string_view, 7> kSpecial{
      "[Self]", "[Creator]", "[Public]", "[Inheritance Mask]", "[Root]", "[This]", "[Root Template]"};
  for (auto s : kSpecial) {
    if (s == trustee) return true;
  }
  return false;
}

ACLType ParseACL(std::string_view aclValue, std::string_view linkPrefix) {
  ACLType acl;
  auto pieces = SplitHash(aclValue);
  // The record returned here holds no privileges alternative, which WriteJson turns into null.
  if (pieces.size() < 4) return acl;
  int64_t rights = ParseRights(pieces[0]);
  std::string_view trustee = pieces[2];
  if (trustee.empty() || IsSpecialTrustee(trustee)) {
    acl.TrusteeDN = std::string(trustee);
  } else {
    std::string path = TarnToRestRdn(trustee);
    // When the trustee yields no path, TrusteeDN stays empty while the other fields are still
    // filled in.
    if (!path.empty()) acl.TrusteeDN = EncodeLink(std::string(linkPrefix) + path);
  }
  // The same number means different rights by attribute: 3 is Browse and Create for "[Entry
  // Rights]", but Compare and Read for cn.
  if (pieces[3] == EntryRightsAttribute) {
    acl.Privileges = EntryPrivilegeFromRights(rights);
  } else {
    acl.Privileges = PrivilegeFromRights(rights);
  }
  acl.Scope = std::string(pieces[1]);
  acl.Attribute = std::string(pieces[3]);
  return acl;
}

std::string FormACL(const nlohmann::json& privileges, std::string_view scope, std::string_view trustee,
                    std::string_view attribute, std::string_view linkPrefix) {
  std::string trusteeDN;
  if (IsSpecialTrustee(trustee)) {
    trusteeDN = std::string(trustee);
  } else {
    trusteeDN = LinkToDN(trustee, linkPrefix);
  }
  // The attribute picks the table as in ParseACL. With only read and write true, scope entry,
  // trustee [Public] and attribute cn, the result is 6#entry#[Public]#cn.
  int64_t rights = attribute == EntryRightsAttribute ? RightsFromJson(privileges, kEntryMembers)
                                                     : RightsFromJson(privileges, kAttributeMembers);
  std::string out = std::to_string(rights);
  out.push_back('#');
  out.append(scope);
  out.push_back('#');
  out.append(trusteeDN);
  out.push_back('#');
  out.append(attribute);
  return out;
}

void WriteJson(json::Writer& w, const EntryPrivilege& p) { Write(w, p, kEntryMembers); }
void WriteJson(json::Writer& w, const Privilege& p) { Write(w, p, kAttributeMembers); }

void WriteJson(json::Writer& w, const ACLType& acl) {
  w.BeginObject().Key("privileges");
  // Each branch writes exactly one value for the key already begun; without the null branch an
  // empty record would leave "privileges" without a value.
  if (const auto* e = std::get_if<EntryPrivilege>(&acl.Privileges)) {
    WriteJson(w, *e);
  } else if (const auto* p = std::get_if<Privilege>(&acl.Privileges)) {
    WriteJson(w, *p);
  } else {
    w.Null();
  }
  w.StringField("scope", acl.Scope)
      .StringField("trusteeDN", acl.TrusteeDN)
      .StringField("attribute", acl.Attribute)
      .EndObject();
}

}  // namespace quellis::utils
