/*
 * Serves the reading and changing of a driver's configuration on one server. A read joins a
 * directory search for the shim module, two engine requests (cache limit, password states) and two
 * server-specific settings into one JSON answer. A change checks the password entries of the whole
 * list first, sends password and cache limit entries to the engine one by one in list order, and
 * then hands the list to GenericModify. The engine names the server in typed dotted form, while
 * the answer and the setting reads keep its LDAP form. Password text is wiped from the body, the
 * decoded values and the request.
 */
#include "handlers/trell_extensions/driver_config.hpp"

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "handlers/trell_extensions/driver_common.hpp"
#include "handlers/trell_extensions/gcv.hpp"
#include "handlers/trell_extensions/records.hpp"
#include "handlers/trell_extensions/server_config.hpp"
#include "handlers/trell_extensions/server_specific.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "ldapclient/engine/driver_data.hpp"
#include "ldapclient/engine/driver_state.hpp"
#include "ldapclient/engine/passwords.hpp"
#include "logger/logger.hpp"
#include "wipe/wipe_string.hpp"

namespace quellis::trell_extensions {

namespace {

namespace engine = ldapclient::engine;

// Prefix of the engine request names. It ends with a dot, so a request number is appended
// directly, as in kOID + "128".
const std::string kOID = "2.16.840.1.113719.1.14.100.";
// The Java module name that makes GetDriverConfig report "Remote" instead of "Java"; it is
// compared whole.
const std::string kRemoteShim = "com.vestrane.skarn.velkor.remote.driver.DriverShimImpl";
const std::string kCacheLimitAttr = "Velkor-DriverCacheLimit";

// Ties the path of a modification to the engine requests that set and clear that password.
struct PasswordPath {
  std::string_view path;
  const char* set;    // OID number of the setting request
  const char* clear;  // OID number of the clearing request; none for the driver object password
};
// The null `clear` of objectPwd has two effects: PasswordRefusal rejects its deletion, and
// processPassword names the driver in dotted form and sends no server.
constexpr PasswordPath kPasswordPaths[] = {
    {"appPwd", "135", "136"},    {"keyPwd", "141", "142"},      {"keyStorePwd", "139", "140"},
    {"remotePwd", "137", "138"}, {"objectPwd", "175", nullptr},
};

// Matches the path exactly, case included. The pointer leads into the constant table, so it stays
// valid; null means the path names no password.
const PasswordPath* FindPasswordPath(std::string_view path) {
  for (const auto& p : kPasswordPaths) {
    if (p.path == path) return &p;
  }
  return nullptr;
}

// The three password states start at -1 and are overwritten from the engine's reply before an
// answer is written. The two key states stay 0 unless mutual authentication is in use.
struct GetDriverConfigResponse {
  std::string serverDN, driverDN, moduleType;
  DriverContext context;
  std::string driverModule, authID;
  int64_t driverCacheLimit = 0;
  int64_t isObjectPwdSet = -1, isApplicationPwdSet = -1, isRemoteLoaderPwdSet = -1;
  int64_t isKeyPwdSet = 0, isKeyStorePwdSet = 0;
};

// Writes the fields in a fixed order. The fake directory test compares the answer as text, so
// moving a field changes the expected body.
std::string AnswerText(const GetDriverConfigResponse& r) {
  std::string out;
  json::Writer w(out);
  w.BeginObject()
      .StringField("serverDN", r.serverDN)
      .StringField("driverDN", r.driverDN)
      .StringField("moduleType", r.moduleType)
      .BoolField("useMutualAuth", r.context.useMutualAuth)
      .StringField("remoteLoaderParams", r.context.remoteLoaderParams)
      .StringField("keyAlias", r.context.keyAlias)
      .StringField("keystoreFile", r.context.keystoreFile)
      .StringField("driverModule", r.driverModule)
      .StringField("authID", r.authID)
      .StringField("authContext", r.context.authContext)
      .IntField("driverCacheLimit", r.driverCacheLimit)
      .IntField("isObjectPwdSet", r.isObjectPwdSet)
      .IntField("isApplicationPwdSet", r.isApplicationPwdSet)
      .IntField("isRemoteLoaderPwdSet", r.isRemoteLoaderPwdSet)
      .IntField("isKeyPwdSet", r.isKeyPwdSet)
      .IntField("isKeyStorePwdSet", r.isKeyStorePwdSet)
      .EndObject()
      .Finish();
  return out;
}

// One setting of the driver on the server, in text form with only printable bytes; "" when it cannot
// be read (logged).
std::string ReadSetting(frame::Caller& caller, EngineRights& rights, const std::string& driverDN,
                        const std::string& serverDN, const std::string& name) {
  auto read = ReadServerSpecificAttrsOverride(driverDN, serverDN, {name}, caller.session, false, &rights);
  if (!read) {
    // A failed read is logged and gives an empty text, so the configuration is still answered with
    // that one field blank.
    logger::LogEventError(
        "Error while reading server specific attributes: " + read.error().Text(),
        driver::SessionFields(caller.session, {{"request ", nlohmann::json{{"serverDN", serverDN}}}}));
    return "";
  }
  return PrintableText(ServerSpecificText(*read, name));
}

// Failures of the module search and of the two setting reads only leave fields empty, whereas a
// refused right or a failed engine request ends the call with an error answer.
void GetDriverConfig(frame::Caller& caller) {
  const std::string driverDN = driver::PathDN(caller);
  const auto serverDN = driver::ServerDNFromBody(caller);
  // ServerDNFromBody has already answered 400 here, so nothing more may be written.
  if (!serverDN) return;
  GetDriverConfigResponse r;
  auto modules = LDAPSearchGeneric(driverDN, ldapclient::ScopeBaseObject, "(objectClass=VELKOR-Driver)",
                                   {"Velkor-JavaModule", "Velkor-NativeModule"}, caller.session);
  if (!modules) {
    logger::LogEventError("Error while performing ldap search : " + modules.error().Text(),
                          driver::SessionFields(caller.session));
  } else if (!modules->Entries.empty()) {
    const auto& entry = modules->Entries.front();
    const std::string java = entry.GetAttributeValue("Velkor-JavaModule");
    const std::string native = entry.GetAttributeValue("Velkor-NativeModule");
    // The Java module wins when both attributes are present: "com.x.Shim" beside "native.so" is
    // reported as type "Java". With neither, type and module stay empty.
    if (!java.empty()) {
      r.driverModule = java;
      r.moduleType = java == kRemoteShim ? "Remote" : "Java";
    } else if (!native.empty()) {
      r.driverModule = native;
      r.moduleType = "Native";
    }
  }
  r.serverDN = *serverDN;
  r.driverDN = driverDN;
  // For server "cn=srv,o=system" in tree "fakedir-tree" this gives
  // ".cn=srv.o=system.T=fakedir-tree.".
  const std::string server = TarnToTarnSkarn(caller.session.TreeName, *serverDN);

  EngineRights rights(caller.ldap, caller.session);
  // Checked ahead of the cache limit and password state requests, so a refusal is answered before
  // either is sent.
  if (auto ok = rights.RequireSupervisor(driverDN); !ok) return frame::AnswerError(caller, ok.error());
  // The same call reads with 131 and writes with 133. The -1 only fills the parameter: the test
  // expects 131 to carry no numbers.
  auto limit = engine::HandleDriverCacheLimitCall(
      caller.Conn(), engine::NewDriverCacheLimitRequest(driverDN, server, -1, kOID + "131"));
  if (!limit) return frame::AnswerError(caller, limit.error());
  r.driverCacheLimit = limit->Value;

  const auto stateRequest = engine::NewPasswordStateRequest(driverDN, server, kOID + "128");
  // Built once because both the request record and the error record show it.
  const nlohmann::json stateJson{{"DriverDN", stateRequest.DriverDN},
                                 {"ServerDN", stateRequest.ServerDN},
                                 {"ReqTypeOID", stateRequest.ReqTypeOID}};
  logger::LogEventInfo("password state request",
                       driver::SessionFields(caller.session, {{"PasswordStateRequest", stateJson}}));
  auto states = engine::HandlePasswordStateRequest(caller.Conn(), stateRequest);
  if (!states) {
    logger::LogEventError("Error while password state request : " + states.error().Text(),
                          driver::SessionFields(caller.session, {{"request ", stateJson}}));
    return frame::AnswerError(caller, states.error());
  }
  r.isObjectPwdSet = states->DriverObjectPassword;
  r.isApplicationPwdSet = states->ApplicationPassword;
  r.isRemoteLoaderPwdSet = states->RemoteLoaderPassword;

  r.authID = ReadSetting(caller, rights, driverDN, *serverDN, "Velkor-ShimAuthID");
  r.context = SplitDriverContext(
      ReadSetting(caller, rights, driverDN, *serverDN, std::string(engine::kShimAuthServerAttr)));
  // The key and keystore states are copied from the application password's state, so an
  // application state of 1 gives 1 for all three.
  if (r.context.useMutualAuth) r.isKeyPwdSet = r.isKeyStorePwdSet = r.isApplicationPwdSet;
  frame::AnswerJson(caller.response, 200, AnswerText(r));
}

// The refusal of a password change the engine has no answer for; "" when the list has none.
std::string PasswordRefusal(const std::vector<models::RdnPatchRequest>& mods) {
  // Goes through the whole list before anything is sent, so a bad entry at the end also keeps the
  // valid password changes ahead of it from reaching the engine.
  for (const auto& m : mods) {
    const PasswordPath* p = FindPasswordPath(m.Path);
    if (p == nullptr) continue;
    // processPassword later takes the value as a string, which would throw on any other JSON type.
    if ((m.Op == "add" || m.Op == "replace") && !m.Value.is_string())
      return "password value must be a string";
    if (m.Op == "delete" && p->clear == nullptr) return "the driver object password cannot be cleared";
  }
  return "";
}

// Sends one password change. An empty result means it was sent without error, or that the
// operation is none of add, replace and delete.
std::optional<ldapclient::Error> processPassword(frame::Caller& caller, const std::string& driverDN,
                                                 const std::string& server, const models::RdnPatchRequest& m,
                                                 const PasswordPath& p) {
  engine::PasswordRequest request;
  if (m.Op == "delete") {
    // `p.clear` is not null here because PasswordRefusal has already turned away the deletion of
    // the object password; appending a null pointer to the prefix would be undefined.
    request = engine::NewClearPasswordRequest(driverDN, server, kOID + p.clear);
    logger::LogEventInfo(
        "password request",
        driver::SessionFields(caller.session, {{"PasswordRequest", nlohmann::json{
                                                                       {"DriverDN", request.DriverDN},
                                                                       {"ServerDN", request.ServerDN},
                                                                       {"ReqTypeOID", request.ReqTypeOID},
                                                                   }}}));
  } else if (m.Op == "add" || m.Op == "replace") {
    std::string password = m.Value.get<std::string>();
    // Covers this local copy on every way out; the copy inside the request is wiped separately
    // after sending.
    frame::WipeAtExit wipePassword([&password] { wipe::WipeString(password); });
    if (p.clear == nullptr) {
      // The driver object's password is set for the driver as a whole, named without outer dots.
      std::string dotted = TarnToTarnSkarn(caller.session.TreeName, driverDN);
      // Cuts the first and the last character: ".cn=Drv.cn=Set.o=system.T=fakedir-tree." becomes
      // "cn=Drv.cn=Set.o=system.T=fakedir-tree". The text must therefore start and end with a dot.
      dotted = dotted.substr(1, dotted.size() - 2);
      request = engine::NewPasswordRequest(std::move(dotted), password, "", kOID + p.set);
    } else {
      request = engine::NewPasswordRequest(driverDN, password, server, kOID + p.set);
    }
    // The record names the driver only; the password must not be added to it.
    logger::LogEventInfo("password request",
                         driver::SessionFields(caller.session, {{"Password Request for ", driverDN}}));
  } else {
    return std::nullopt;
  }
  auto sent = engine::HandlePasswordRequest(caller.Conn(), request);
  // Wiped before the result is looked at, so success and failure are both covered.
  wipe::WipeString(request.Password);
  if (!sent) return std::move(sent.error());
  return std::nullopt;
}

// The entries are sent as the loop meets them, and the first error ends the call, with the entries
// ahead of it already sent.
void SetDriverConfig(frame::Caller& caller) {
  const std::string restDN(caller.request.RouteVar("DN"));
  const std::string driverDN = driver::PathDN(caller);
  ExtendedRdnPatchRequest body;
  // The driver's passwords come in the body: it is wiped once decoded, the decoded values at the end.
  frame::WipeAtExit wipeValues([&body] {
    // Declared after `body`, so it runs before `body` is destroyed, whichever return is taken.
    for (auto& m : body.modifications) frame::WipeStrings(m.Value);
  });
  if (!frame::DecodeBodyAndWipe(caller.request, Fields(body)))
    return frame::AnswerEmpty(caller.response, 400);
  if (auto refusal = PasswordRefusal(body.modifications); !refusal.empty()) {
    return frame::AnswerString(caller.response, 400, refusal);
  }
  const std::string server = TarnToTarnSkarn(caller.session.TreeName, body.serverDN);
  EngineRights rights(caller.ldap, caller.session);
  for (const auto& m : body.modifications) {
    if (const PasswordPath* p = FindPasswordPath(m.Path)) {
      // Another operation on a password path sends nothing and is no error: "remove" on
      // "remotePwd" is passed over.
      if (m.Op != "delete" && m.Op != "add" && m.Op != "replace") continue;
      // Asked inside the loop, so a list without password or cache limit entries does not need
      // Supervisor at this point.
      if (auto ok = rights.RequireSupervisor(driverDN); !ok) return frame::AnswerError(caller, ok.error());
      if (auto err = processPassword(caller, driverDN, server, m, *p))
        return frame::AnswerError(caller, *err);
    } else if (m.Path == kCacheLimitAttr) {
      // The operation is not looked at for this path, so each entry naming it needs a numeric
      // value; the text "500" is refused.
      if (!m.Value.is_number()) {
        return frame::AnswerError(caller.response, OwnError("error driver cache limit is invalid"));
      }
      const double limit = m.Value.get<double>();
      // Tested before the fraction is cut off, so -0.5 is refused although it would truncate to 0.
      if (limit < 0)
        return frame::AnswerError(caller.response, OwnError("error driver cache limit cannot be negative"));
      if (auto ok = rights.RequireSupervisor(driverDN); !ok) return frame::AnswerError(caller, ok.error());
      // The fraction is dropped, not rounded: 12.9 is sent as 12.
      const auto request = engine::NewDriverCacheLimitRequest(
          driverDN, server, static_cast<int64_t>(std::trunc(limit)), kOID + "133");
      logger::LogEventInfo("driver cache limit request",
                           driver::SessionFields(caller.session, {{"DriverCacheLimitRequest",
                                                                   nlohmann::json{
                                                                       {"DriverDN", request.DriverDN},
                                                                       {"ServerDN", request.ServerDN},
                                                                       {"CacheLimit", request.CacheLimit},
                                                                   }}}));
      auto set = engine::HandleDriverCacheLimitCall(caller.Conn(), request);
      if (!set) return frame::AnswerError(caller, set.error());
    }
  }
  // The list goes in whole, password and cache limit entries included, together with the route's
  // own form of the DN and the rights already in use.
  auto [err, message] = GenericModify(restDN, body.serverDN, body.modifications, caller.session, &rights);
  // A message is answered first, as 400 with that text; `err` is looked at only when there is
  // none.
  if (!message.empty()) return frame::AnswerString(caller.response, 400, message);
  if (err) return frame::AnswerError(caller, *err);
  frame::AnswerEmpty(caller.response, 204);
}

// Strips white space from both ends first and single quotes second, so "'k1' " gives "k1" while
// blanks inside the quotes are kept.
std::string Clean(std::string_view piece) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!piece.empty() && space(piece.front())) piece.remove_prefix(1);
  while (!piece.empty() && space(piece.back())) piece.remove_suffix(1);
  while (!piece.empty() && piece.front() == '\'') piece.remove_prefix(1);
  while (!piece.empty() && piece.back() == '\'') piece.remove_suffix(1);
  return std::string(piece);
}

}  // namespace

// Works byte by byte, so a character of several UTF-8 bytes disappears as a whole. CR and NUL go
// too: "ad", CR, CR, NUL, NUL, "min" becomes "admin".
std::string PrintableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == '\t' || c == '\n' || (c >= 0x20 && c <= 0x7E)) out += static_cast<char>(c);
  }
  return out;
}

// For "REMOTE(a=1 b=2 useMutualAuth=true key='k1' keystore='/k/s')ctx" the result is context
// "ctx", parameters "a=1 b=2", mutual authentication on, alias "k1" and keystore "/k/s".
DriverContext SplitDriverContext(std::string_view context) {
  DriverContext r;
  r.authContext = std::string(context);
  if (size_t close = context.find(')'); close != std::string_view::npos) {
    r.authContext = std::string(context.substr(close));
  }
  constexpr std::string_view kRemote = "REMOTE(";
  const size_t remote = context.find(kRemote);
  if (remote == std::string_view::npos) return r;
  std::string_view params;
  const size_t open = remote + kRemote.size();
  // The parameters reach to the last ")", so "REMOTE(a=(1))x" gives "a=(1)" and context "x".
  // Searching from `open` first ensures that the last ")" does not lie before it, which would make
  // the length wrap around.
  if (context.find(')', open) != std::string_view::npos) {
    const size_t last = context.rfind(')');
    r.authContext = std::string(context.substr(last + 1));
    params = context.substr(open, last - open);
  }
  constexpr std::string_view kMutual = "useMutualAuth=";
  const size_t mutual = params.find(kMutual);
  if (mutual == std::string_view::npos) {
    r.remoteLoaderParams = std::string(params);
    return r;
  }
  r.useMutualAuth = true;
  // "keystore=" cannot match here, since its "key" is followed by "s" and not by "=".
  if (size_t key = params.find("key="); key != std::string_view::npos) {
    std::string_view rest = params.substr(key + 4);
    std::vector<std::string_view> pieces;
    // Cuts at each "keystore=", whose length is the 9 skipped: "'k1' keystore='/k/s'" yields "'k1'
    // " and, after the loop, "'/k/s'".
    for (size_t at; (at = rest.find("keystore=")) != std::string_view::npos; rest.remove_prefix(at + 9)) {
      pieces.push_back(rest.substr(0, at));
    }
    pieces.push_back(rest);
    r.keyAlias = Clean(pieces[0]);
    // Exactly one "keystore=" after the key gives two pieces; with none or several the keystore
    // file stays empty.
    if (pieces.size() == 2) r.keystoreFile = Clean(pieces[1]);
  } else if (size_t store = params.find("keystore="); store != std::string_view::npos) {
    r.keystoreFile = Clean(params.substr(store + 9));
  }
  // The -1 drops the separator before "useMutualAuth=": found at 8 in the example, it leaves the 7
  // characters "a=1 b=2". At position 0 the subtraction would wrap around and return all the
  // parameters, hence the separate case.
  r.remoteLoaderParams = mutual == 0 ? "" : std::string(params.substr(0, mutual - 1));
  return r;
}

// Both routes share the prologue that asks for the engine check. The reading route is a POST whose
// body carries the server's DN.
http::Handler DriverConfigHandler() {
  return frame::Dispatch(
      {{"POST", "/driverConfig", frame::WithSession(driver::kEngineRoute, GetDriverConfig)},
       {"PATCH", "/driverConfig", frame::WithSession(driver::kEngineRoute, SetDriverConfig)}},
      400);
}

}  // namespace quellis::trell_extensions
