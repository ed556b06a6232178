#pragma once
// For the configuration resources' tests: driver cn=Drv in the set cn=Set,o=system, server
// cn=srv,o=system, on the fake directory server's engine model.
#include <string>
#include <vector>

#include "handlers/trell_extensions/trell_testing.hpp"
#include "utils/base64.hpp"

namespace quellis::trell_extensions::testing {

inline const std::string kDriver = "cn=Drv,cn=Set,o=system";
inline const std::string kSet = "cn=Set,o=system";
inline const std::string kServer = "cn=srv,o=system";
inline const std::string kTypedServer = ".cn=srv.o=system.T=fakedir-tree.";
inline const std::string kTypedDriver = ".cn=Drv.cn=Set.o=system.T=fakedir-tree.";
inline const std::string kTypedSet = ".cn=Set.o=system.T=fakedir-tree.";
inline const std::string kBase = "/TrellAPI/v1/fakedir-tree/";
inline const std::string kDriverPath = kBase + "driver/o=system/cn=Set/cn=Drv/";
inline const std::string kEngineOid = "2.16.840.1.113719.1.14.100.";
inline const std::string kServerBody = R"({"serverDN":"cn=srv,o=system"})";

class ConfigTest : public TrellFakeTest {
 protected:
  // The fields of the engine requests of one OID suffix (".148" is "148"), in the order sent.
  std::vector<nlohmann::json> Sent(const std::string& suffix) {
    std::vector<nlohmann::json> out;
    for (auto& r : Received(kEngineOid + suffix))
      out.push_back(r.json.value("engine", nlohmann::json::object()));
    return out;
  }
  // Every engine request's OID suffix, in the order sent (rights checks left out).
  std::vector<std::string> EngineSequence() {
    std::vector<std::string> out;
    auto all = fake_->Requests();
    EXPECT_TRUE(all);
    if (!all) return out;
    for (auto& r : *all) {
      const std::string oid = r.json.value("oid", "");
      if (oid.starts_with(kEngineOid)) out.push_back(oid.substr(kEngineOid.size()));
    }
    return out;
  }
  static void Fail(const nlohmann::json& target, const std::string& oidSuffix, int code,
                   const std::string& message) {
    nlohmann::json c{
        {"action", "fail"}, {"oid", kEngineOid + oidSuffix}, {"code", code}, {"message", message}};
    c.update(target);
    ASSERT_TRUE(Engine(c));
  }
  static void Named(const std::string& objectDN, std::vector<std::vector<std::string>> list) {
    ASSERT_TRUE(Engine(
        {{"action", "named_passwords"}, {"object", objectDN}, {"server", kTypedServer}, {"list", list}}));
  }
  static std::string B64(const std::string& s) { return utils::Base64Encode(s); }
  // A value of an answer's attribute map decoded from base64.
  static std::string Decoded(const nlohmann::json& answer, const std::string& attribute) {
    auto v = answer["attributes"].value(attribute, "");
    auto d = utils::Base64Decode(v);
    return d ? *d : "<undecodable>";
  }
};

}  // namespace quellis::trell_extensions::testing
