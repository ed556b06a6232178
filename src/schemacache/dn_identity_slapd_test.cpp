// Which entry a DN names, checked against slapd's own answer (tests/peers): for each spelling, the
// entry a base search finds (or its refusal) is the entry the tree's schema makes of it, or, for the
// spellings only the directory's Unicode rules merge or refuse, no entry at all: the local reading may
// split one entry in two, never take one entry for another or two for one.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ldapclient/conn.hpp"
#include "ldapclient/search.hpp"
#include "ldapclient/update.hpp"
#include "peers/slapd_peer.hpp"
#include "schemacache/dn_identity.hpp"

namespace quellis::schemacache {
namespace {

TEST(DNIdentitySlapdTest, EverySpellingNamesTheEntrySlapdFinds) {
  auto slapd = testpeers::SlapdPeer::Start();
  ASSERT_TRUE(slapd) << slapd.error();
  const auto& info = (*slapd)->Info();
  auto ctx = ldapclient::NewClientContext({testpeers::ReadTextFile(info.caFile)});
  ASSERT_TRUE(ctx) << ctx.error();
  auto conn = ldapclient::DialTLS("tcp", info.address, ldapclient::TLSConfig{*ctx, ""});
  ASSERT_TRUE(conn) << conn.error().Text();
  ASSERT_TRUE((*conn)->Bind(info.adminDn, info.adminPassword));

  const std::string base = "ou=cs," + info.sandboxDn;
  const std::vector<std::pair<std::string, std::vector<std::string>>> entries = {
      {base, {"organizationalUnit", "cs"}},
      {"cn=UserAdmin," + base, {"organizationalRole", "UserAdmin"}},
      {"labeledURI=A," + base, {"device", "A"}},
      {"labeledURI=a," + base, {"device", "a"}},
      {"cn=\xC3\x84rger," + base, {"organizationalRole", "\xC3\x84rger"}},
      {"cn=Help\\, Desk," + base, {"organizationalRole", "Help, Desk"}},
      {"cn=plus\\+sign," + base, {"organizationalRole", "plus+sign"}},
      {"cn=Two Words," + base, {"organizationalRole", "Two Words"}},
      // Siblings the directory keeps apart, although the C library's case map folds each pair to one.
      {"cn=GRO\xE1\xBA\x9E," + base, {"organizationalRole", "GRO\xE1\xBA\x9E"}},
      {"cn=gro\xC3\x9F," + base, {"organizationalRole", "gro\xC3\x9F"}},
      {"cn=\xE2\xB0\x80x," + base, {"organizationalRole", "\xE2\xB0\x80x"}},
      {"cn=\xE2\xB0\xB0x," + base, {"organizationalRole", "\xE2\xB0\xB0x"}},
  };
  for (const auto& [dn, what] : entries) {
    auto add = ldapclient::NewAddRequest(dn, {});
    add.Attribute("objectClass", {what[0], "extensibleObject"});
    const std::string type = dn.substr(0, dn.find('='));
    add.Attribute(type, {what[1]});
    if (what[0] == "device") add.Attribute("cn", {"uri"});
    ASSERT_TRUE((*conn)->Add(add)) << dn;
  }
  // Each entry's DN as slapd writes it.
  std::vector<std::string> stored;
  for (const auto& [dn, what] : entries) {
    auto [found, err] = (*conn)->Search(ldapclient::NewSearchRequest(
        dn, ldapclient::ScopeBaseObject, ldapclient::NeverDerefAliases, ldapclient::SearchBound::BaseRead(),
        0, false, "(objectClass=*)", {"1.1"}, {}));
    ASSERT_FALSE(err) << dn;
    ASSERT_EQ(found.Entries.size(), 1u) << dn;
    stored.push_back(found.Entries[0].DN);
  }
  // Two entries each, as the directory keeps them.
  for (size_t i = 0; i < stored.size(); ++i) {
    for (size_t k = i + 1; k < stored.size(); ++k) EXPECT_NE(stored[i], stored[k]);
  }
  auto [schema, schemaErr] = (*conn)->Search(ldapclient::NewSearchRequest(
      "cn=schema", ldapclient::ScopeBaseObject, 0, ldapclient::SearchBound::BaseRead(), 0, false,
      "(objectClass=*)", {"attributeTypes"}, {}));
  ASSERT_FALSE(schemaErr);
  const std::vector<std::string> types = ldapclient::AllValues(schema);
  const DNRules rules = *BuildDNRules(types);

  const std::string tail = "," + base;
  // `same`: the local reading names what slapd names; otherwise it names no entry (a split or a
  // refusal), where slapd's Unicode preparation merges or refuses what this reading keeps as bytes.
  const struct {
    std::string spelling;
    bool same;
  } spellings[] = {
      {"cn=UserAdmin" + tail, true},
      {"commonName=UserAdmin" + tail, true},
      {"2.5.4.3=UserAdmin" + tail, true},
      {"OID.2.5.4.3=UserAdmin" + tail, true},
      {"CN=useradmin" + tail, true},
      {"cn=  UserAdmin  " + tail, true},
      {"cn;lang-en=UserAdmin" + tail, true},
      {"cn=UserAdmin;OU=CS;organizationalUnitName=Sandbox, O=ORG", true},
      {"cn=User Admin" + tail, true},
      {"labeledURI=A" + tail, true},
      {"labeledURI=a" + tail, true},
      {"LABELEDURI=A" + tail, true},
      {"1.3.6.1.4.1.250.1.57=a" + tail, true},
      {"cn=\xC3\x84rger" + tail, true},
      {"cn=Help\\, Desk" + tail, true},
      {"cn=\"Help, Desk\"" + tail, true},
      {"cn=help\\2C desk" + tail, true},
      {"cn=Help,cn=Desk" + tail, true},
      {"cn=plus\\+sign" + tail, true},
      {"cn=plus\\2bsign" + tail, true},
      {"cn=plu\\s\\+sign" + tail, true},
      {"cn=Two  Words" + tail, true},
      {"cn=GRO\xE1\xBA\x9E" + tail, true},
      {"cn=gro\xC3\x9F" + tail, true},
      {"cn=\xE2\xB0\x80x" + tail, true},
      {"cn=\xE2\xB0\xB0x" + tail, true},
      // Folded, normalised or refused by the directory's Unicode rules only.
      {"cn=\xC3\xA4rger" + tail, false},
      {"cn=\xC3\x84RGER" + tail, false},
      {"cn=A\xCC\x88rger" + tail, false},         // decomposed
      {"cn=Two\xC2\xA0Words" + tail, false},      // no-break space
      {"cn=\xEF\xBC\xB5serAdmin" + tail, false},  // a compatibility (full-width) letter
      {"x-unknown=UserAdmin" + tail, false},
      {"2.5.4.03=UserAdmin" + tail, false},
      {"cn=User\\C3Admin" + tail, false},  // an escape that is no UTF-8
      {"cn=" + tail, false},
      {"cn=#04095573657241646d696e" + tail, false},
      {"cn=UserAdmin+cn=UserAdmin" + tail, false},
  };
  const bool print = std::getenv("QUELLIS_SPELLINGS_TABLE") != nullptr;
  size_t agreed = 0;
  for (const auto& [spelling, same] : spellings) {
    // slapd's answer: the entry it finds, none (32), or its refusal of the text (34).
    auto [found, err] = (*conn)->Search(ldapclient::NewSearchRequest(
        spelling, ldapclient::ScopeBaseObject, ldapclient::NeverDerefAliases,
        ldapclient::SearchBound::BaseRead(), 0, false, "(objectClass=*)", {"1.1"}, {}));
    std::string directory;
    if (err) {
      directory = "code " + std::to_string(err->ResultCode);
    } else {
      ASSERT_EQ(found.Entries.size(), 1u) << spelling;
      directory = found.Entries[0].DN;
    }
    // Ours: the stored entry whose DN has the same key, none, or the refusal.
    std::string ours;
    auto key = EntryKey(&rules, spelling);
    if (!key) {
      ours = "code 34";
    } else {
      ours = "code 32";
      for (size_t i = 0; i < entries.size(); ++i) {
        if (EntryKey(&rules, entries[i].first) == key) ours = stored[i];
      }
    }
    if (same || ours == directory) {
      EXPECT_EQ(ours, directory) << spelling;
    } else {
      EXPECT_TRUE(ours == "code 32" || ours == "code 34") << spelling << ": " << ours;
    }
    agreed += ours == directory;
    if (print) std::printf("| %s | %s | %s |\n", spelling.c_str(), directory.c_str(), ours.c_str());
  }
  if (print) std::printf("agreed on %zu of %zu\n", agreed, std::size(spellings));
}

}  // namespace
}  // namespace quellis::schemacache
