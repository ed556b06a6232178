/*
 * Answers a GET with a JSON table of a driver set's drivers, servers and versions. GetVDT searches
 * for the drivers and the set's server list, checks the read rights, then asks the engine for
 * values per driver and server and finally per server, and WriteAnswer puts out the collected
 * rows. A failed search or rights check ends the request with an error; a failed value, version or
 * address read only leaves its text empty. One EngineRights object serves the checks and all the
 * reads. getServerIP finds the address with two directory reads of its own.
 */
#include "handlers/trell_extensions/vdt.hpp"

#include <cctype>

#include "handlers/frame/answer.hpp"
#include "handlers/trell_extensions/driver_common.hpp"
#include "handlers/trell_extensions/server_specific.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "ldapclient/engine/version.hpp"

namespace quellis::trell_extensions {

namespace {

namespace engine = ldapclient::engine;

// The same constants serve the rights check, the engine request and the lookup in the answer, so
// the three cannot drift apart in spelling.
const std::string kDriverId = "Velkor-DriverId";
const std::string kDriverVersion = "Velkor-DriverVersion";
const std::string kLastLogTime = "Velkor-LastLogTime";

// One driver on one server. Both texts stay empty when the value is not set and also when the read
// failed.
struct ServerSpecific {
  std::string serverDN;
  std::string driverId;
  std::string driverVersion;
};

// The attributes hold one element per server of the set, in the order of the server list, even for
// a server whose read failed.
struct DriverRow {
  std::string driverDN;
  std::string cn;
  std::string driverModule;
  std::vector<ServerSpecific> attributes;
};

struct ServerRow {
  std::string serverDN;
  std::string version;
  std::string lastLogTime;
};

// Lists are handled by recursion, so a nested one keeps its own brackets: [5,["a","b"]] gives "[5
// [a b]]". Strings lose their quotes; what is neither string nor list is written as its JSON text,
// such as "true" or "null".
std::string PlainText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += " ";
      out += PlainText(v[i]);
    }
    return out + "]";
  }
  return v.dump();
}

// A name that is not among the values gives an empty text, the same as an empty value. The stored
// values are JSON text, hence the conversion.
std::string ValueOf(const models::Rdn& values, const std::string& name) {
  auto it = values.attributes.find(name);
  return it == values.attributes.end() ? "" : ValueText(it->second);
}

// The values of `names` of `objectDN` on `serverDN`; none when the read failed (logged).
std::optional<models::Rdn> ReadValues(const frame::Caller& caller, const std::string& objectDN,
                                      const std::string& serverDN, const std::vector<std::string>& names,
                                      EngineRights& rights) {
  auto values = ReadServerSpecificAttrsOverride(objectDN, serverDN, names, caller.session, false, &rights);
  if (values) return std::move(*values);
  logger::LogEventError(
      "Error while reading server specific attributes: " + values.error().Text(),
      driver::SessionFields(caller.session,
                            {{"request ", nlohmann::json{{"serverDN", serverDN}, {"attrNames", names}}}}));
  return std::nullopt;
}

// The engine is asked with the typed dotted name, not the DN: "cn=srv,o=system" in tree "t" goes
// out as ".cn=srv.o=system.T=t.". A failure is logged and gives an empty version, so one server
// that does not answer does not cost the whole table.
std::string EngineVersion(const frame::Caller& caller, const std::string& serverDN) {
  auto request = engine::NewVersionRequestV2(TarnToTarnSkarn(caller.session.TreeName, serverDN),
                                             engine::ServerVersionOID);
  auto reply = engine::HandleVersion(caller.Conn(), request);
  if (reply) return std::move(reply->Version);
  logger::LogEventError(
      "Error while reading Trell version attribute: " + reply.error().Text(),
      driver::SessionFields(caller.session,
                            {{"request ", nlohmann::json{{"ServerDN", request.ServerDN},
                                                         {"ReqTypeOID", request.ReqTypeOID}}}}));
  return "";
}

// The last attribute of that name wins if several entries or attributes match. The pointer leads
// into the result, which must outlive it; null means the attribute was not there, as opposed to
// one without values.
const std::vector<std::string>* LastValues(const ldapclient::SearchResult& result, std::string_view name) {
  const std::vector<std::string>* found = nullptr;
  for (const auto& e : result.Entries) {
    for (const auto& a : e.Attributes) {
      if (a.Name == name) found = &a.Values;
    }
  }
  return found;
}

// The order of the calls is the order of the keys in the answer. Lists and texts are written even
// when empty, so each row has all its keys.
void WriteAnswer(json::Writer& w, const std::vector<ServerRow>& servers,
                 const std::vector<DriverRow>& drivers, const std::string& address) {
  w.BeginObject();
  w.Key("servers").BeginArray();
  for (const auto& s : servers) {
    w.BeginObject()
        .StringField("serverDN", s.serverDN)
        .StringField("version", s.version)
        .StringField("lastLogTime", s.lastLogTime)
        .EndObject();
  }
  w.EndArray();
  w.Key("driverResponses").BeginArray();
  for (const auto& d : drivers) {
    w.BeginObject()
        .StringField("driverDN", d.driverDN)
        .StringField("cn", d.cn)
        .StringField("driverModule", d.driverModule);
    w.Key("attributes").BeginArray();
    for (const auto& a : d.attributes) {
      w.BeginObject()
          .StringField("serverDN", a.serverDN)
          .StringField("driverId", a.driverId)
          .StringField("driverVersion", a.driverVersion)
          .EndObject();
    }
    w.EndArray().EndObject();
  }
  w.EndArray();
  w.StringField("defaultServerIP", address);
  w.EndObject();
}

void GetVDT(frame::Caller& caller) {
  const std::string setDN = driver::PathDN(caller);
  auto [found, err] = caller.Conn().Search(ldapclient::NewSearchRequest(
      setDN, ldapclient::ScopeWholeSubtree, ldapclient::NeverDerefAliases,
      ldapclient::SearchBound::Collected(), 0, false, "(objectClass=VELKOR-Driver)",
      {"cn", "Velkor-JavaModule", "Velkor-NativeModule"}, caller.controls));
  if (err) return frame::AnswerError(caller, *err);
  // The filter also tests the class of the set: an entry of another class gives an empty result,
  // not an error, and is then treated as a set without servers.
  auto [set, setErr] = caller.Conn().Search(ldapclient::NewSearchRequest(
      setDN, ldapclient::ScopeBaseObject, ldapclient::NeverDerefAliases, ldapclient::SearchBound::BaseRead(),
      0, false, "(objectClass=VELKOR-DriverSet)", {"Velkor-ServerList"}, caller.controls));
  if (setErr) return frame::AnswerError(caller, *setErr);
  const auto* listed = LastValues(set, "Velkor-ServerList");
  // A set without the attribute gives an empty list. The drivers are still listed, but each with
  // an empty attribute list.
  const std::vector<std::string> servers = listed ? *listed : std::vector<std::string>{};

  // The values the table shows are checked before the first engine request: a session that may not
  // read one of them is refused rather than shown empty columns, which read as values not set.
  EngineRights rights(caller.ldap, caller.session);
  // Without servers no engine value is read, so no right is needed and the drivers are shown to a
  // session that lacks them.
  if (!servers.empty()) {
    for (const auto& entry : found.Entries) {
      if (auto ok = driver::RequireRead(rights, entry.DN, {kDriverId, kDriverVersion}); !ok) {
        return frame::AnswerError(caller, ok.error());
      }
    }
    if (auto ok = driver::RequireRead(rights, setDN, kLastLogTime); !ok) {
      return frame::AnswerError(caller, ok.error());
    }
  }
  std::vector<DriverRow> drivers;
  drivers.reserve(found.Entries.size());
  for (const auto& entry : found.Entries) {
    DriverRow row{entry.DN, "", "", {}};
    bool cnSeen = false;
    for (const auto& a : entry.Attributes) {
      // The flag keeps the first "cn" even when it has no values; testing for an empty text
      // instead would let a second one replace it.
      if (a.Name == "cn" && !cnSeen) {
        cnSeen = true;
        row.cn = a.Values.empty() ? "" : a.Values.front();
      } else if (a.Name == "Velkor-JavaModule" || a.Name == "Velkor-NativeModule") {
        // Of the two module attributes the one that comes later in the entry wins, whichever it
        // is: "com.example.Old" followed by "native.so" shows "native.so".
        row.driverModule = a.Values.empty() ? "" : a.Values.front();
      }
    }
    // One engine read for each pair, one after another: three drivers on two servers make six
    // reads.
    for (const auto& server : servers) {
      ServerSpecific one{server, "", ""};
      if (auto values = ReadValues(caller, entry.DN, server, {kDriverId, kDriverVersion}, rights)) {
        one.driverId = ValueOf(*values, kDriverId);
        one.driverVersion = ValueOf(*values, kDriverVersion);
      }
      row.attributes.push_back(std::move(one));
    }
    drivers.push_back(std::move(row));
  }

  std::vector<ServerRow> serverRows;
  for (const auto& server : servers) {
    ServerRow row{server, "", ""};
    if (auto values = ReadValues(caller, setDN, server, {kLastLogTime}, rights)) {
      row.lastLogTime = ValueOf(*values, kLastLogTime);
    }
    // Asked for whether or not the log time could be read, since the two values are independent.
    row.version = EngineVersion(caller, server);
    serverRows.push_back(std::move(row));
  }

  // Without an address of its own the table offers the TLS settings' server name, which the service
  // never sets: the empty text.
  auto address = getServerIP(caller.session);
  std::string out;
  json::Writer w(out);
  // A failed address read is not answered as an error: the text stays empty and the status is
  // still 200.
  WriteAnswer(w, serverRows, drivers, address.second ? "" : address.first);
  // The writer fills the string that the next line moves away, so it has to be finished first.
  w.Finish();
  frame::AnswerJson(caller.response, 200, std::move(out));
}

// The digits and dots of the host of an LDAPS URL inside `value`; none when the value holds none.
std::optional<std::string> LdapsHost(std::string_view value) {
  size_t pos = 0;
  for (char letter : std::string_view("ldaps")) {
    pos = value.find(letter, pos);
    if (pos == std::string_view::npos) return std::nullopt;
  }
  const size_t colon = value.find(':', pos);
  if (colon == std::string_view::npos) return std::nullopt;
  const size_t end = value.find(':', colon + 1);
  if (end == std::string_view::npos) return std::nullopt;
  std::string host;
  for (char c : value.substr(colon + 1, end - colon - 1)) {
    // Drops the two slashes in front of the host. The cast is needed because isdigit is undefined
    // for negative char values.
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') host.push_back(c);
  }
  return host;
}

}  // namespace

std::string ValueText(std::string_view jsonText) {
  // With exceptions turned off, text that is not JSON comes back as a discarded value and is then
  // returned unchanged.
  auto v = nlohmann::json::parse(jsonText, nullptr, false);
  if (v.is_discarded()) return std::string(jsonText);
  return PlainText(v);
}

std::pair<std::string, std::optional<ldapclient::Error>> getServerIP(const auth::Session& session) {
  // An empty DN with base scope reads the server's root entry.
  auto root = LDAPSearchGeneric("", ldapclient::ScopeBaseObject, "(objectClass=*)", {"dsaName"}, session);
  if (!root) {
    logger::LogEventError("Error performing LDAP Search :" + root.error().Text(),
                          driver::SessionFields(session));
    return {"", std::move(root.error())};
  }
  std::string serverDN;
  // Tested from the outside in, because front() on an empty vector is undefined.
  if (!root->Entries.empty() && !root->Entries.front().Attributes.empty() &&
      !root->Entries.front().Attributes.front().Values.empty()) {
    serverDN = root->Entries.front().Attributes.front().Values.front();
  }
  if (serverDN.empty()) {
    logger::LogEventError("dsaName not present in ldap", driver::SessionFields(session));
    return {"", std::nullopt};
  }
  auto [result, err] = session.Conn->Search(
      ldapclient::NewSearchRequest(serverDN, ldapclient::ScopeBaseObject, ldapclient::NeverDerefAliases,
                                   ldapclient::SearchBound::BaseRead(), 0, false, "(objectClass=*)",
                                   {"networkAddress"}, frame::SessionControls(session)));
  if (err) return {"", std::move(*err)};
  // Only "networkAddress" was asked for, so the last attribute below is that one; this test makes
  // both back() calls valid.
  if (result.Entries.empty() || result.Entries.back().Attributes.empty()) return {"", std::nullopt};
  // Several LDAPS addresses would run together digit by digit: the first one is offered.
  for (const auto& value : result.Entries.back().Attributes.back().Values) {
    if (auto host = LdapsHost(value)) return {std::move(*host), std::nullopt};
  }
  return {"", std::nullopt};
}

http::Handler VDTHandler() {
  return frame::Dispatch({{"GET", "/VDT", frame::WithSession(driver::kEngineRoute, GetVDT)}}, 400);
}

}  // namespace quellis::trell_extensions
