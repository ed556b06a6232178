// Which entry a DN names, checked against slapd's own answer (tests/peers): for each spelling, the
// entry a base search finds (or its refusal) is the entry the tree's schema makes of it.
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
    auto [found, err] = (*conn)->Search(ldapclient::NewSearchRequest(dn, ldapclient::ScopeBaseObject,
                                                                     ldapclient::NeverDerefAliases, 0, 0,
                                                                     false, "(objectClass=*)", {"1.1"}, {}));
    ASSERT_FALSE(err) << dn;
    ASSERT_EQ(found.Entries.size(), 1u) << dn;
    stored.push_back(found.Entries[0].DN);
  }
  auto [schema, schemaErr] = (*conn)->Search(ldapclient::NewSearchRequest(
      "cn=schema", ldapclient::ScopeBaseObject, 0, 0, 0, false, "(objectClass=*)", {"attributeTypes"}, {}));
  ASSERT_FALSE(schemaErr);
  const std::vector<std::string> types = ldapclient::AllValues(schema);
  const DNRules rules = *BuildDNRules(types);

  const std::string tail = "," + base;
  const std::vector<std::string> spellings = {
      "cn=UserAdmin" + tail,
      "commonName=UserAdmin" + tail,
      "2.5.4.3=UserAdmin" + tail,
      "OID.2.5.4.3=UserAdmin" + tail,
      "CN=useradmin" + tail,
      "cn=  UserAdmin  " + tail,
      "cn=UserAdmin;OU=CS;organizationalUnitName=Sandbox, O=ORG",
      "cn=User Admin" + tail,
      "labeledURI=A" + tail,
      "labeledURI=a" + tail,
      "LABELEDURI=A" + tail,
      "1.3.6.1.4.1.250.1.57=a" + tail,
      "cn=\xC3\x84rger" + tail,
      "cn=\xC3\xA4rger" + tail,
      "cn=\xC3\x84RGER" + tail,
      "cn=Help\\, Desk" + tail,
      "cn=\"Help, Desk\"" + tail,
      "cn=help\\2C desk" + tail,
      "cn=Help,cn=Desk" + tail,
      "cn=plus\\+sign" + tail,
      "cn=plus\\2bsign" + tail,
      "cn=plu\\s\\+sign" + tail,
  };
  const bool print = std::getenv("QUELLIS_SPELLINGS_TABLE") != nullptr;
  for (const auto& spelling : spellings) {
    // slapd's answer: the entry it finds, none (32), or its refusal of the text (34).
    auto [found, err] = (*conn)->Search(ldapclient::NewSearchRequest(spelling, ldapclient::ScopeBaseObject,
                                                                     ldapclient::NeverDerefAliases, 0, 0,
                                                                     false, "(objectClass=*)", {"1.1"}, {}));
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
    EXPECT_EQ(ours, directory) << spelling;
    if (print) std::printf("| %s | %s | %s |\n", spelling.c_str(), directory.c_str(), ours.c_str());
  }
}

}  // namespace
}  // namespace quellis::schemacache
