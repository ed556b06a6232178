/*
 * Serves a POST that copies a driver's per-server data between two servers, module by module.
 * CopyData decodes the body and builds one Copy shared by the modules; RunModule picks the
 * function for each name. Plain attributes travel through ReadSource and WriteTarget, while the
 * cache limit, start option and named passwords go through engine calls that take typed server
 * names. Each module hands back an Outcome, which CopyData sorts into succeeded or failed. Nothing
 * is rolled back: what a module wrote before it failed stays on the target.
 */
#include "handlers/trell_extensions/copy_data.hpp"

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "handlers/trell_extensions/driver_common.hpp"
#include "handlers/trell_extensions/gcv.hpp"
#include "handlers/trell_extensions/named_passwords.hpp"
#include "handlers/trell_extensions/server_config.hpp"
#include "handlers/trell_extensions/server_specific.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "json/writer.hpp"
#include "ldapclient/engine/driver_state.hpp"
#include "ldapclient/engine/passwords.hpp"
#include "text/text.hpp"
#include "utils/base64.hpp"
#include "utils/dn.hpp"
#include "utils/ldap_error.hpp"

namespace quellis::trell_extensions {

namespace {

namespace engine = ldapclient::engine;

// Reading and setting build the same request type, so the OID passed along is what tells the two
// calls apart. A set OID sent with the -1 placeholders of a read would ask for -1 to be stored.
constexpr const char* kReadStartOptionOID = "2.16.840.1.113719.1.14.100.126";
constexpr const char* kSetStartOptionOID = "2.16.840.1.113719.1.14.100.127";
constexpr const char* kReadCacheLimitOID = "2.16.840.1.113719.1.14.100.131";
constexpr const char* kSetCacheLimitOID = "2.16.840.1.113719.1.14.100.133";
// Each name is used twice per copy, once in the list to read and once as the key for
// ServerSpecificText, so both uses must share the constant.
const std::string kConfigValues = "Velkor-ConfigValues";
const std::string kEngineControlValues = "Velkor-EngineControlValues";
const std::string kShimConfig = "Velkor-ShimConfigInfo";
const std::string kShimAuthID = "Velkor-ShimAuthID";
const std::string kShimAuthServer = "Velkor-ShimAuthServer";
const std::string kStartOption = "Velkor-DriverStartOption";

// Both DNs must be non-empty or CopyData answers 400. moduleNames may be absent or empty, which
// copies nothing and still succeeds.
struct CopyDataRequest {
  std::string sourceServerDN;
  std::string targetServerDN;
  std::vector<std::string> moduleNames;
};

// A module's outcome: at most one of an error (directory or engine) and a message of our own.
struct Outcome {
  // With no error and an empty message the module succeeded; CopyData and
  // CopyDriverAuthenticationInfo both test for exactly that.
  std::optional<ldapclient::Error> error;
  std::string message;
};

// What every module works with: the request's servers, the driver in both forms and one rights check.
struct Copy {
  // A reference, so a Copy must not outlive the request it was built for.
  frame::Caller& caller;
  std::string restDN;    // as the route gave it: the server-specific modify takes this form
  std::string driverDN;  // LDAP form
  // As the body gave them, for attribute and named password reads and for the modify; the typed
  // forms below go into the engine requests.
  std::string source, target;
  std::string typedSource, typedTarget;
  // Passed by address to the read and modify helpers and asked directly before the engine calls
  // that set something, so one object serves the whole request.
  EngineRights rights;
};

Outcome Failure(ldapclient::Error e) { return {std::move(e), ""}; }
// The message must not be empty, since an Outcome with neither error nor text counts as success.
Outcome Refusal(std::string message) { return {std::nullopt, std::move(message)}; }

// The source's server-specific values of `names`, as read for the copy.
std::expected<models::Rdn, ldapclient::Error> ReadSource(Copy& c, const std::vector<std::string>& names) {
  auto read =
      ReadServerSpecificAttrsOverride(c.driverDN, c.source, names, c.caller.session, false, &c.rights);
  if (!read) {
    // Logged here with the server and names because callers pass on just the error, which does not
    // carry them.
    logger::LogEventError(
        "Error while reading server specific attributes: " + read.error().Text(),
        driver::SessionFields(c.caller.session,
                              {{"request ", nlohmann::json{{"serverDN", c.source}, {"attrNames", names}}}}));
  }
  return read;
}

// Replaces each named attribute on the target with its text; a message of the modify wins over its
// error, as the modify reports both when a shim configuration cannot be stored.
Outcome WriteTarget(Copy& c, const std::vector<std::pair<std::string, std::string>>& values) {
  // All pairs go out in one modify, so the two authentication attributes travel in a single
  // request. An empty text is still sent as a replace, which clears what the target held.
  std::vector<models::RdnPatchRequest> mods;
  for (const auto& [name, text] : values) mods.push_back({"replace", name, text});
  auto [err, message] = GenericModify(c.restDN, c.target, mods, c.caller.session, &c.rights);
  if (!message.empty()) return Refusal(std::move(message));
  if (err) return Failure(std::move(*err));
  return {};
}

// A failed read returns before the target is touched. An attribute absent at the source is no
// failure: its text is "", and writing that removes the target's old value.
Outcome CopyAttribute(Copy& c, const std::string& name) {
  auto read = ReadSource(c, {name});
  if (!read) return Failure(std::move(read.error()));
  return WriteTarget(c, {{name, ServerSpecificText(*read, name)}});
}

Outcome CopyGCV(Copy& c) { return CopyAttribute(c, kConfigValues); }
Outcome CopyECV(Copy& c) { return CopyAttribute(c, kEngineControlValues); }

// The value is handled as base64 text and is decoded just to find where the document starts; what
// gets written is base64 again.
Outcome CopyDriverParameters(Copy& c) {
  auto read = ReadSource(c, {kShimConfig});
  if (!read) return Failure(std::move(read.error()));
  std::string value = ServerSpecificText(*read, kShimConfig);
  // An empty value skips the decoding but still reaches WriteTarget, so missing parameters at the
  // source clear those of the target.
  if (!value.empty()) {
    auto decoded = utils::Base64Decode(value);
    if (!decoded) {
      logger::LogEventError("illegal base64 data in the driver parameters",
                            driver::SessionFields(c.caller.session));
      return Refusal("attribute do not have standard encoding");
    }
    // What precedes the document (white space the engine keeps before it) is not copied.
    const size_t lt = decoded->find('<');
    // For "\n  <driver-config/>" the first '<' is at index 3, so three bytes are dropped and the
    // rest is encoded anew. With '<' at 0, or none at all, the text read is written unchanged.
    if (lt != std::string::npos && lt > 0) value = utils::Base64Encode(std::string_view(*decoded).substr(lt));
  }
  return WriteTarget(c, {{kShimConfig, value}});
}

nlohmann::json CacheLimitJson(const engine::DriverCacheLimitRequest& r) {
  return {{"DriverDN", r.DriverDN},
          {"ServerDN", r.ServerDN},
          {"CacheLimit", r.CacheLimit},
          {"ReqTypeOID", r.ReqTypeOID}};
}

// Runs in three steps: both attributes, then reading the source's cache limit, then setting it on
// the target. A failure in a later step reports the module as failed although the attributes are
// already written.
Outcome CopyDriverAuthenticationInfo(Copy& c) {
  auto read = ReadSource(c, {kShimAuthID, kShimAuthServer});
  if (!read) return Failure(std::move(read.error()));
  Outcome written = WriteTarget(c, {{kShimAuthID, ServerSpecificText(*read, kShimAuthID)},
                                    {kShimAuthServer, ServerSpecificText(*read, kShimAuthServer)}});
  // Either form of failure ends the module here, so the cache limit is not touched when the
  // attributes could not be stored.
  if (written.error || !written.message.empty()) return written;

  // The cache limit calls below receive only the connection and the request, not c.rights, so the
  // check has to be made before them.
  if (auto ok = c.rights.RequireSupervisor(c.driverDN); !ok) return Failure(std::move(ok.error()));
  // -1 fills the limit field, which has no meaning when reading; the value wanted comes back in
  // limit->Value.
  const auto get = engine::NewDriverCacheLimitRequest(c.driverDN, c.typedSource, -1, kReadCacheLimitOID);
  auto limit = engine::HandleDriverCacheLimitCall(c.caller.Conn(), get);
  if (!limit) {
    logger::LogEventError("Error while getting Driver Cache Limit : " + limit.error().Text(),
                          driver::SessionFields(c.caller.session, {{"request ", CacheLimitJson(get)}}));
    return Failure(std::move(limit.error()));
  }
  // The limit goes over as read, with no conversion: 500 at the source is set as 500 on the
  // target.
  const auto set =
      engine::NewDriverCacheLimitRequest(c.driverDN, c.typedTarget, limit->Value, kSetCacheLimitOID);
  if (auto done = engine::HandleDriverCacheLimitCall(c.caller.Conn(), set); !done) {
    logger::LogEventError("Error while setting Driver Cache Limit : " + done.error().Text(),
                          driver::SessionFields(c.caller.session, {{"request ", CacheLimitJson(set)}}));
    return Failure(std::move(done.error()));
  }
  return {};
}

nlohmann::json StartOptionJson(const engine::DriverStartOptionRequest& r) {
  return {{"DriverDN", r.DriverDN},
          {"StartOption", r.StartOption},
          {"SuppressResync", r.SuppressResync},
          {"ServerDN", r.ServerDN},
          {"ReqTypeOID", r.ReqTypeOID}};
}

// Both the read and the set pass through here, so each request is logged before it is sent, even
// if it then fails.
std::expected<engine::DriverStartOptionResponse, ldapclient::Error> StartOptionCall(
    Copy& c, const engine::DriverStartOptionRequest& request) {
  logger::LogEventInfo(
      "driver start option request",
      driver::SessionFields(c.caller.session, {{"DriverStartOptionRequest", StartOptionJson(request)}}));
  return engine::HandleDriverStartOption(c.caller.Conn(), request);
}

// Reading needs just the read right on the start option attribute; supervisor is asked for later,
// right before the set.
Outcome CopyDriverStartupOption(Copy& c) {
  if (auto ok = driver::RequireRead(c.rights, c.driverDN, kStartOption); !ok) {
    return Failure(std::move(ok.error()));
  }
  auto option = StartOptionCall(
      c, engine::NewDriverStartOptionRequest(c.driverDN, -1, -1, c.typedSource, kReadStartOptionOID));
  if (!option) return Failure(std::move(option.error()));
  // Options below 3 are copied. From 3 up the module is refused before the supervisor check and
  // before any set, so the target keeps its own option.
  if (option->DriverStartOption >= 3) return Refusal("Unsupported Operation");
  if (auto ok = c.rights.RequireSupervisor(c.driverDN); !ok) return Failure(std::move(ok.error()));
  // The option is passed on as read, with 0 for SuppressResync in place of the -1 used in the
  // read.
  auto set = StartOptionCall(c, engine::NewDriverStartOptionRequest(c.driverDN, option->DriverStartOption, 0,
                                                                    c.typedTarget, kSetStartOptionOID));
  if (!set) return Failure(std::move(set.error()));
  return {};
}

// Only the keys the target lacks are created, with the source's display name and no secret: setting a
// key the target holds would empty its secret (and with the source as target, every secret).
Outcome CopyNamedPasswords(Copy& c) {
  auto listed = ReadNamedPasswords(c.source, c.driverDN, c.caller.session, &c.rights);
  if (!listed) return Failure(std::move(listed.error()));
  // With nothing to copy the target is not even read, so a target that cannot be listed does not
  // fail the module.
  if (listed->empty()) return {};
  auto held = ReadNamedPasswords(c.target, c.driverDN, c.caller.session, &c.rights);
  if (!held) return Failure(std::move(held.error()));
  for (const auto& p : *listed) {
    bool present = false;
    for (const auto& h : *held) present = present || h.key == p.key;
    if (present) continue;
    const auto request = engine::NewNamedPasswordRequest(c.driverDN, p.key, p.displayName, "",
                                                         engine::kSetNamedPasswordOID, c.typedTarget);
    // The first key that cannot be set ends the module; keys created before it stay, and a second
    // run skips them as already held.
    if (auto set = engine::HandleNamedPassword(c.caller.Conn(), request); !set) {
      return Failure(std::move(set.error()));
    }
    held->push_back(p);  // a key listed twice at the source is created once
  }
  return {};
}

// Matching ignores ASCII case, so "Engine Control Values" works too. The answer still shows the
// caller's spelling, because CopyData reports the name it was given.
Outcome RunModule(Copy& c, const std::string& name) {
  const std::string key = text::AsciiLower(name);
  if (key == "global configuration values") return CopyGCV(c);
  if (key == "engine control values") return CopyECV(c);
  if (key == "driver parameters") return CopyDriverParameters(c);
  if (key == "driver authentication information") return CopyDriverAuthenticationInfo(c);
  if (key == "driver startup option") return CopyDriverStartupOption(c);
  if (key == "named passwords") return CopyNamedPasswords(c);
  return Refusal("Invalid module name");
}

void CopyData(frame::Caller& caller) {
  CopyDataRequest body;
  // A body that cannot be decoded, or one without both servers, gets an empty 400 before any
  // module runs.
  if (!frame::DecodeBody(caller.request, {{"sourceServerDN", &body.sourceServerDN},
                                          {"targetServerDN", &body.targetServerDN},
                                          {"moduleNames", &body.moduleNames}}) ||
      body.sourceServerDN.empty() || body.targetServerDN.empty()) {
    return frame::AnswerEmpty(caller.response, 400);
  }
  const std::string restDN(caller.request.RouteVar("DN"));
  // Fields are filled by position, and most are strings: swapping source and target would still
  // compile and would copy in the wrong direction.
  Copy c{caller,
         restDN,
         utils::RestToTarnRdn(restDN),
         body.sourceServerDN,
         body.targetServerDN,
         TarnToTarnSkarn(caller.session.TreeName, body.sourceServerDN),
         TarnToTarnSkarn(caller.session.TreeName, body.targetServerDN),
         EngineRights(caller.ldap, caller.session)};

  std::vector<std::string> succeeded;
  std::vector<utils::ItemFailure> failed;
  // Names are neither sorted nor made unique, so a module listed twice is copied twice and
  // reported twice.
  for (const std::string& name : body.moduleNames) {
    Outcome o = RunModule(c, name);
    if (o.error) {
      failed.push_back({name, utils::ParseErrorToJson(&*o.error), ""});
    } else if (!o.message.empty()) {
      // A refusal has no directory error, so a default SchemaError fills that place and shows in
      // the answer as code 0 with an empty message.
      failed.push_back({name, utils::SchemaError{}, std::move(o.message)});
    } else {
      succeeded.push_back(name);
    }
  }
  // The status is 200 even when every module failed; a client must look at success and the failed
  // list in the body.
  frame::AnswerJson(caller.response, 200, utils::ItemsAnswer("module", succeeded, failed));
}

}  // namespace

// The DN that CopyData fetches with RouteVar comes from this engine route, so the two have to
// agree on the variable's name.
http::Handler CopyDataHandler() {
  return frame::Dispatch({{"POST", "/copyData", frame::WithSession(driver::kEngineRoute, CopyData)}}, 400);
}

}  // namespace quellis::trell_extensions
