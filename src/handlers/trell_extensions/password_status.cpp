/*
 * Answers a POST with a JSON array of password check rows for the object its path names. The work
 * nests: association, then driver, then server of the driver's set, then settings object, and a
 * level that returns false has already written an error answer, so its callers must stop at once.
 * Rows are gathered in memory and turned into JSON only at the end, so an error found late
 * replaces the whole answer instead of following half an array. The pending message text is shared
 * by all levels, and a row picks it up only after its own status has been worked out.
 */
#include "handlers/trell_extensions/password_status.hpp"

#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "handlers/frame/answer.hpp"
#include "handlers/trell_extensions/commands.hpp"
#include "handlers/trell_extensions/driver_common.hpp"
#include "handlers/trell_extensions/excluded_objects.hpp"
#include "handlers/trell_extensions/gcv.hpp"
#include "handlers/trell_extensions/password_sync.hpp"
#include "handlers/trell_extensions/search.hpp"
#include "handlers/trell_extensions/server_config_xml.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "json/writer.hpp"
#include "ldapclient/engine/driver_data.hpp"
#include "ldapclient/engine/engine.hpp"
#include "ldapclient/engine/passwords.hpp"
#include "ldapclient/engine/version.hpp"
#include "logger/logger.hpp"
#include "text/text.hpp"
#include "xmldoc/xmldoc.hpp"

namespace quellis::trell_extensions {

namespace {

namespace engine = ldapclient::engine;

constexpr const char* kCheckPasswordOID = "2.16.840.1.113719.1.14.100.177";
// Starting value of message_, so it goes to the first row appended unless a step of that row's
// check replaces it first.
constexpr std::string_view kFirstMessage = "Check password connection validation";
constexpr std::string_view kFanoutClass = "com.pellinor.trell.driver.fanoutshim.FanoutDriverShim";
constexpr std::string_view kSkarnClass = "com.vestrane.skarn.velkor.driver.skarn.DriverShimImpl";
const std::string kModuleAttr = "Velkor-JavaModule";
const std::string kServerListAttr = "Velkor-ServerList";
// Covers element text only. Quotes are not escaped, so text passed through this table must not be
// placed inside an attribute value.
constexpr xmldoc::Escape kTextEscapes[] = {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}};

// One element of the answer. assocObjectID is filled only when a fan-out module answered the
// check, and errMessage can hold an informative text beside a status of 0.
struct PwdCheck {
  std::string driverDN;
  std::string serverDN;
  std::string assocObjectID;
  std::string errMessage;
  int64_t syncStatus = 0;
};

void WriteJson(json::Writer& w, const PwdCheck& r) {
  w.BeginObject()
      .StringField("driverDN", r.driverDN)
      .StringField("serverDN", r.serverDN)
      .StringField("assocObjectID", r.assocObjectID)
      .StringField("errMessage", r.errMessage)
      .IntField("syncStatus", r.syncStatus)
      .EndObject();
}

// Without a dollar sign find returns npos and substr keeps the whole value: "V1$x" gives "V1", and
// "V1" stays "V1".
std::string UpToDollar(const std::string& value) { return value.substr(0, value.find('$')); }

std::string MessageOf(const ldapclient::Error& e) { return utils::ParseErrorToJson(&e).Message; }

// One request's checks. `message` is the text the next row carries; a row takes it and leaves it empty.
class StatusCheck {
 public:
  // Keeps a reference to the caller, so the object must not outlive the request;
  // CheckPasswordStatus uses it as a temporary within one statement.
  explicit StatusCheck(frame::Caller& caller) : c_(caller), rights_(caller.ldap, caller.session) {}

  // Answers the request.
  void Run() {
    const std::string objectDN = driver::PathDN(c_);
    // An object whose associations cannot be read has no rows.
    auto associations = ReadAssociationsInObject(objectDN, c_.session);
    if (associations) {
      for (const auto& a : *associations) {
        // The error answer is already written at this point; going on would answer the same
        // request twice.
        if (!Association(objectDN, a)) return;
      }
    }
    // With no rows this still answers 200, with an empty array.
    std::string out;
    json::Writer w(out);
    w.BeginArray();
    for (const auto& r : rows_) WriteJson(w, r);
    w.EndArray().Finish();
    frame::AnswerJson(c_.response, 200, std::move(out));
  }

 private:
  // False when the request has been answered with an error.
  bool Association(const std::string& objectDN, const DriverAssociationsRequest& a) {
    // The search starts at the DN the association names, and the class filter keeps the driver
    // objects at or below it.
    auto request = ldapclient::NewSearchRequest(
        a.objectDN, ldapclient::ScopeWholeSubtree, ldapclient::NeverDerefAliases,
        ldapclient::SearchBound::Collected(), 0, false, "(objectClass=Velkor-Driver)",
        {"cn", std::string(kManifestAttr)}, c_.controls);
    auto [drivers, err] = c_.Conn().Search(request);
    if (err) return Fail(*err);
    for (const auto& d : drivers.Entries) {
      // A driver with an empty manifest has no capabilities and is passed over below, while a
      // manifest that does not parse ends the whole request.
      const auto capabilities = ManifestCapabilities(d.DN, d.GetAttributeValue(kManifestAttr));
      if (!capabilities) return Fail(capabilities.error());
      if (!HasCapability(*capabilities, "password-check")) continue;
      // The parent of the associated DN is read as the driver set. If it is not of that class the
      // filter matches nothing, no server is visited and the driver adds no row.
      auto sets = LDAPSearchGeneric(GetParentDN(a.objectDN), ldapclient::ScopeBaseObject,
                                    "(objectClass=Velkor-DriverSet)", {kServerListAttr}, c_.session);
      if (!sets) return Fail(sets.error());
      for (const auto& set : sets->Entries) {
        for (const auto& server : set.GetAttributeValues(kServerListAttr)) {
          if (!Server(objectDN, d.DN, server, a)) return false;
        }
      }
    }
    return true;
  }

  // Adds one row for each settings object that turns on publishing or subscribing. A server
  // therefore gives no row when none does, and several when several do, each with its own engine
  // check.
  bool Server(const std::string& objectDN, const std::string& driverDN, const std::string& server,
              const DriverAssociationsRequest& a) {
    auto gcvs = SearchForServerSpecific(driverDN, server, ldapclient::ScopeWholeSubtree,
                                        "(&(|(ObjectClass=Velkor-GlobalConfigDef))(cn=*-GCVs))", c_.session,
                                        {std::string(kConfigValuesAttr)}, c_.controls, &rights_);
    if (!gcvs) return Fail(gcvs.error());
    for (const auto& gcv : *gcvs) {
      if (!gcv.attributes.contains(std::string(kConfigValuesAttr))) continue;
      const std::string decoded = DecodeBase64Lenient(ServerSpecificText(gcv, kConfigValuesAttr));
      const size_t lt = decoded.find('<');
      // A value without markup (a suppressed one, say) holds no settings.
      if (lt == std::string::npos) continue;
      // Parsing starts at the first angle bracket, so characters before it are dropped: when two
      // characters precede it, lt is 2 and reading begins there. Exact matching needs definition
      // names in lower case as written in the reader.
      auto settings = ReadPasswordSyncDocument(std::string_view(decoded).substr(lt), DefinitionMatch::Exact);
      if (!settings) return Fail(OwnError(settings.error()));
      // The document is well formed but is not a password synchronization one, so it says nothing
      // about this driver.
      if (!*settings) continue;
      // The fallback text only has to differ from "true", so a setting that is not defined counts
      // as off.
      const std::string publish = (*settings)->publish.value_or("Not Available");
      const std::string subscribe = (*settings)->subscribe.value_or("Not Available");
      // One enabled direction is enough. "TRUE" counts because case is ignored, but "yes" or "1"
      // does not.
      if (!text::EqualFoldAscii(publish, "true") && !text::EqualFoldAscii(subscribe, "true")) continue;
      PwdCheck row{driverDN, server, "", "", 0};
      bool fanout = false;
      if (!Status(objectDN, driverDN, server, a, row.syncStatus, fanout)) return false;
      if (fanout) row.assocObjectID = UpToDollar(a.objectID);
      // Status may replace message_, so the text is taken only after that call; taken earlier, a
      // check's text would land on the following row.
      row.errMessage = std::exchange(message_, "");
      rows_.push_back(std::move(row));
    }
    return true;
  }

  // The row's status; false when the request has been answered with an error.
  bool Status(const std::string& objectDN, const std::string& driverDN, const std::string& server,
              const DriverAssociationsRequest& a, int64_t& status, bool& fanout) {
    // Decided before the version request, so a disabled association costs no engine call. message_
    // is left alone, so the opening text still reaches this row if no earlier row took it.
    if (a.state == "2") {
      status = kStatusAssociationDisabled;
      return true;
    }
    const std::string typedServer = server.empty() ? "" : TarnToTarnSkarn(c_.session.TreeName, server);
    // An empty server DN selects the version request that names no server; otherwise the request
    // carries the server's converted name.
    auto versionRequest = server.empty() ? engine::NewVersionRequest(engine::VersionOID)
                                         : engine::NewVersionRequestV2(typedServer, engine::ServerVersionOID);
    logger::LogEventInfo(
        "version request",
        driver::SessionFields(
            c_.session, {{"VersionRequest", nlohmann::json{{"ServerDN", versionRequest.ServerDN},
                                                           {"ReqTypeOID", versionRequest.ReqTypeOID}}}}));
    auto version = engine::HandleVersion(c_.Conn(), versionRequest);
    if (!version) return Fail(version.error());
    // Zero remains the row's status when the engine is too old to check passwords, or when no
    // module entry below leads to a check.
    status = 0;
    if (!VersionChecksPasswords(version->Version)) return true;

    auto modules = SearchForServerSpecific(driverDN, server, ldapclient::ScopeWholeSubtree,
                                           "(ObjectClass=Velkor-Driver)", c_.session, {kModuleAttr},
                                           c_.controls, &rights_);
    if (!modules) return Fail(modules.error());
    const std::string typedDriver = TarnToTarnSkarn(c_.session.TreeName, driverDN);
    const std::string typedObject = TarnToTarnSkarn(c_.session.TreeName, objectDN);
    // Modules are handled in turn and each one checked overwrites status, so the last one decides
    // it, while fanout stays set once a fan-out module has answered.
    for (const auto& m : *modules) {
      const bool hasModule = m.attributes.contains(kModuleAttr);
      const std::string module = driver::FirstValueText(m, kModuleAttr);
      // A missing attribute and a blank one differ: without the attribute the check is still made
      // in its plain form, but a value that is present and empty skips the entry.
      if (hasModule && module.empty()) continue;
      const bool isFanout = hasModule && text::EqualFoldAscii(module, kFanoutClass);
      // A refusal becomes this row's status and text instead of ending the request, so the other
      // servers and drivers are still visited.
      if (auto allowed = rights_.RequireSupervisor(driverDN); !allowed) {
        status = kStatusCheckFailed;
        message_ = MessageOf(allowed.error());
        continue;
      }
      // The fan-out form names the account by the association up to its dollar sign, so "V1$x"
      // sends "V1"; the plain form leaves that argument empty.
      auto request =
          isFanout ? engine::NewCheckObjectPasswordRequestV2(typedServer, typedDriver, typedObject, 2, 2,
                                                             UpToDollar(a.objectID), kCheckPasswordOID)
                   : engine::NewCheckObjectPasswordRequestV2(typedServer, typedDriver, typedObject, 1, 1, "",
                                                             kCheckPasswordOID);
      auto checked = engine::HandleCheckObjectPasswordRequest(c_.Conn(), request);
      if (!checked) {
        // A failed fan-out check ends the request with an error answer, while a failed plain check
        // only marks the row with kStatusCheckFailed and goes on.
        if (isFanout) return Fail(checked.error());
        logger::LogEventError("Error while checking the password: " + checked.error().Text(),
                              driver::SessionFields(c_.session));
        status = kStatusCheckFailed;
        message_ = MessageOf(checked.error());
        continue;
      }
      status = checked->ResultCode;
      fanout = fanout || isFanout;
      // Only these two results have a text to fetch. When the module attribute is absent the
      // status is kept but the text is not read.
      if (hasModule && (status == kResultPasswordMismatch || status == kResultCheckText)) {
        ReadCheckText(*checked, typedServer);
      }
      // LoginDisabled sends a command to the driver, so it stands last in the condition and runs
      // only for a mismatch on this module class. A status of 9046 then becomes -2, while the text
      // read above stays in message_.
      if (status == kResultPasswordMismatch && text::EqualFoldAscii(module, kSkarnClass) &&
          LoginDisabled(driverDN, typedServer, a.objectID)) {
        status = kStatusLoginDisabled;
      }
    }
    return true;
  }

  // Fetches the text by the handle and size from the check's response and puts it in message_ for
  // the current row. A failed read leaves the status as it is and puts the error's message there
  // instead.
  void ReadCheckText(const engine::CheckObjectPasswordResponse& checked, const std::string& typedServer) {
    auto text = engine::HandleChunkedResult(
        c_.Conn(), engine::NewChunkedresultRequestV2(checked.DataHandle, checked.DataSize, 0, typedServer,
                                                     engine::ChunkedResultOID));
    if (!text) {
      logger::LogEventError("Error while reading the password check's text: " + text.error().Text(),
                            driver::SessionFields(c_.session));
      message_ = MessageOf(text.error());
      return;
    }
    message_ = std::move(text->ResponseString);
  }

  // Whether the driver reports the connected account's login as disabled.
  bool LoginDisabled(const std::string& driverDN, const std::string& typedServer,
                     const std::string& association) {
    // The association goes in whole, not cut at the dollar sign as it is for the fan-out check.
    auto request = engine::NewDriverCommandEventRequest(driverDN, 0, SkarnLoginDisabledQuery(association),
                                                        kSubmitCommandOID, typedServer);
    logger::LogEventInfo(
        "submit command ldapRequest",
        driver::SessionFields(c_.session,
                              {{"SubmitCommandRequest", nlohmann::json{{"DriverDN", request.DriverDN},
                                                                       {"Timeout", request.Timeout},
                                                                       {"Doc", request.Doc},
                                                                       {"ReqTypeOID", request.ReqTypeOID},
                                                                       {"ServerDN", request.ServerDN}}}}));
    auto answer = engine::HandleDriverCommandEvent(c_.Conn(), request);
    // A command that fails counts as "not disabled", so the row keeps its mismatch status, but the
    // error replaces the check's text.
    if (!answer) {
      logger::LogEventError("Error while submitting the login query: " + answer.error().Text(),
                            driver::SessionFields(c_.session));
      message_ = MessageOf(answer.error());
      return false;
    }
    if (!*answer) return false;
    pugi::xml_document doc;
    // An answer that does not parse is only logged; unlike a failed command it leaves the row's
    // text alone.
    if (auto fault = config_xml::Read(doc, (*answer)->ResponseString); !fault.empty()) {
      logger::LogEventError("Error while reading the login query's answer: " + fault,
                            driver::SessionFields(c_.session));
      return false;
    }
    // A fixed path; nothing of the request or the answer goes into it.
    return static_cast<bool>(doc.select_node("//output/instance/attr/value[text()='true']"));
  }

  // Returns false so that a caller can write the answer and leave in one statement. Each level
  // above must pass that false on, or Run would answer again.
  bool Fail(const ldapclient::Error& e) {
    frame::AnswerError(c_, e);
    return false;
  }

  frame::Caller& c_;
  EngineRights rights_;
  std::vector<PwdCheck> rows_;
  std::string message_{kFirstMessage};
};

void CheckPasswordStatus(frame::Caller& caller) { StatusCheck(caller).Run(); }

// The whole part must be a number: "4x" leaves end short of the part's end, and a value too large
// for int sets ec. A minus sign is accepted, so "-1" reads as -1 and the caller has to test the
// sign.
std::optional<int> Number(std::string_view part) {
  int v = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (ec != std::errc() || end != part.data() + part.size() || part.empty()) return std::nullopt;
  return v;
}

}  // namespace

bool VersionChecksPasswords(std::string_view version) {
  version = version.substr(0, version.find(' '));
  int parts[3];
  for (int i = 0; i < 3; ++i) {
    const size_t dot = version.find('.');
    auto n = Number(version.substr(0, dot));
    if (!n || *n < 0) return false;
    parts[i] = *n;
    version = dot == std::string_view::npos ? std::string_view{} : version.substr(dot + 1);
    // Running out of dots before the third part means too few parts: "4.1" stops here at i = 1.
    // After the third part a missing dot is fine, and what follows a dot there is never read.
    if (dot == std::string_view::npos && i < 2) return false;
  }
  // Tuples compare from left to right as numbers, so (10, 0, 0) is above (4, 0, 1), which a
  // comparison of strings would get wrong. (4, 0, 1) itself is not above and gives false.
  return std::tie(parts[0], parts[1], parts[2]) > std::make_tuple(4, 0, 1);
}

std::string SkarnLoginDisabledQuery(std::string_view association) {
  std::string out = "<skarn dtdversion=\"\"><input><query class-name=\"User\" scope=\"entry\"><association>";
  // The association is the only outside text in the query. Escaping keeps brackets or ampersands
  // in it as text, so they cannot change the query's structure.
  xmldoc::AppendEscaped(out, association, kTextEscapes);
  out += "</association><read-attr attr-name=\"Login Disabled\"/></query></input></skarn>";
  return out;
}

http::Handler PasswordStatusResultHandler() {
  return frame::Dispatch(
      {{"POST", "/checkPasswordStatus", frame::WithSession(driver::kEngineRoute, CheckPasswordStatus)}}, 400);
}

}  // namespace quellis::trell_extensions
