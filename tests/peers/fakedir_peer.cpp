/*
 * Drives a scripted directory server that runs as a separate process. Reply and Rule each build up
 * a JSON object, FakeDirPeer sends those objects as commands over a control connection, and the
 * answers are turned back into C++ values. Start launches the process, reads the ports it reports
 * and connects the control channel last, so a caller gets a peer that can take commands at once.
 * Raw message bytes and attribute values are sent as hex. A failed command comes back as the error
 * string of std::expected, passed on unchanged by the methods here.
 */
#include "peers/fakedir_peer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quellis::testpeers {

namespace {

// The loop variable is unsigned so that bytes from 0x80 up don't turn into negative indexes.
// Example: the bytes 0x30 0x84 give "3084".
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
}

// Never fails: a character that is no hex digit counts as 0, and an odd last digit is dropped.
// Example: "3084f" gives the two bytes 0x30 0x84.
std::string Unhex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

// Values always travel as hex so that any byte string arrives unchanged.
nlohmann::json AttributesJson(const Attributes& attributes) {
  // A list of pairs, not an object, so that the order and any repeated names survive. Example: cn
  // with the value "a" becomes ["cn", [{"hex": "61"}]].
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [name, values] : attributes) {
    nlohmann::json vals = nlohmann::json::array();
    for (const auto& v : values) vals.push_back({{"hex", Hex(v)}});
    out.push_back({name, vals});
  }
  return out;
}

// There is no default case, so a compiler can warn when a new mode is not handled here. The
// resulting words are part of the control protocol.
const char* CloseName(CloseMode mode) {
  switch (mode) {
    case CloseMode::kGraceful:
      return "graceful";
    case CloseMode::kAbort:
      return "abort";
    case CloseMode::kNone:
      break;
  }
  return "none";
}

// All or nothing: one record with a missing or wrongly typed field throws, and the whole list is
// given up for an error.
std::expected<std::vector<ReceivedRequest>, std::string> ParseRequests(const nlohmann::json& list) {
  try {
    std::vector<ReceivedRequest> out;
    for (const auto& r : list) {
      ReceivedRequest req;
      req.index = r.at("index").get<int>();
      req.connection = r.at("connection").get<int>();
      req.seq = r.at("seq").get<int>();
      // These two fields may be absent or null, which leaves the optional empty. contains() has to
      // come first because operator[] on a const object must not be given a missing key.
      if (r.contains("message_id") && !r["message_id"].is_null())
        req.messageId = r["message_id"].get<int64_t>();
      if (r.contains("op_tag") && !r["op_tag"].is_null()) req.opTag = r["op_tag"].get<int>();
      req.op = r.at("op").get<std::string>();
      req.raw = Unhex(r.at("hex").get<std::string>());
      req.decodeError = r.value("decode_error", "");
      // The full record is kept so that tests can read fields that have no member of their own.
      req.json = r;
      out.push_back(std::move(req));
    }
    return out;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("fakedir requests: ") + e.what());
  }
}

}  // namespace

// ---- Reply ----------------------------------------------------------------------------------

Reply Reply::Result(int64_t code, std::string matchedDn, std::string message) {
  // Each inner pair starts with a string, so the braces make a JSON object. The setters below may
  // later overwrite these keys.
  return Reply(nlohmann::json{{"type", "result"},
                              {"code", code},
                              {"matched_dn", std::move(matchedDn)},
                              {"message", std::move(message)}});
}

Reply Reply::Extended(int64_t code) { return Reply(nlohmann::json{{"type", "extended"}, {"code", code}}); }

Reply Reply::Entry(std::string dn, const Attributes& attributes) {
  return Reply(
      nlohmann::json{{"type", "entry"}, {"dn", std::move(dn)}, {"attributes", AttributesJson(attributes)}});
}

Reply Reply::Reference(std::vector<std::string> uris) {
  return Reply(nlohmann::json{{"type", "reference"}, {"uris", std::move(uris)}});
}

Reply Reply::Raw(std::string_view bytes) {
  return Reply(nlohmann::json{{"type", "raw"}, {"hex", Hex(bytes)}});
}

Reply Reply::Default() { return Reply(nlohmann::json{{"type", "default"}}); }

// Like the setters that follow, this writes its key and returns the same object for chaining; a
// second call replaces the first value. On a temporary Reply the returned reference is valid only
// until the full expression ends, so copy the result to keep it.
Reply& Reply::MatchedDn(std::string dn) {
  json_["matched_dn"] = std::move(dn);
  return *this;
}

Reply& Reply::Message(std::string message) {
  json_["message"] = std::move(message);
  return *this;
}

Reply& Reply::Name(std::string oid) {
  json_["name"] = std::move(oid);
  return *this;
}

Reply& Reply::Value(std::string_view bytes) {
  // Hex again, because a JSON string must be valid UTF-8 and these bytes need not be.
  json_["value_hex"] = Hex(bytes);
  return *this;
}

Reply& Reply::Referral(std::vector<std::string> uris) {
  json_["referral"] = std::move(uris);
  return *this;
}

Reply& Reply::OpTag(int tag) {
  json_["op_tag"] = tag;
  return *this;
}

Reply& Reply::MessageId(int64_t id) {
  json_["message_id"] = id;
  return *this;
}

Reply& Reply::Delay(std::chrono::milliseconds delay) {
  // Sent as a whole number of milliseconds: a delay of std::chrono::seconds(2) is written as 2000.
  json_["delay_ms"] = delay.count();
  return *this;
}

Reply& Reply::HoldUntil(int requestsOnConnection) {
  json_["hold_until"] = requestsOnConnection;
  return *this;
}

Reply& Reply::Repeat(int64_t times) {
  json_["repeat"] = times;
  return *this;
}

Reply& Reply::MessageFill(int64_t size) {
  json_["message_fill"] = size;
  return *this;
}

Reply& Reply::PieceFill(int64_t size) {
  json_["piece_fill"] = size;
  return *this;
}

Reply& Reply::EmptyValues(int64_t count) {
  json_["empty_values"] = count;
  return *this;
}

// Shares the count key with EmptyValues and adds a size. Calling EmptyValues afterwards changes
// the count but leaves the size in place.
Reply& Reply::ShortValues(int64_t count, int size) {
  json_["empty_values"] = count;
  json_["value_size"] = size;
  return *this;
}

// Adds to a list instead of replacing: the first push_back turns the missing key's null into an
// array. No value leaves value_hex out, while an empty value is sent as an empty string, so the
// two stay distinct.
Reply& Reply::Control(std::string oid, bool critical, std::optional<std::string> value) {
  nlohmann::json c = {{"type", std::move(oid)}, {"critical", critical}};
  if (value) c["value_hex"] = Hex(*value);
  json_["controls"].push_back(std::move(c));
  return *this;
}

// ---- Rule -----------------------------------------------------------------------------------

Rule::Rule() : json_({{"replies", nlohmann::json::array()}}) {}

// A condition that is not set has no key in the JSON at all. Setting the same one twice keeps the
// later value.
Rule& Rule::Op(std::string op) {
  json_["op"] = std::move(op);
  return *this;
}

Rule& Rule::Tag(int opTag) {
  json_["tag"] = opTag;
  return *this;
}

Rule& Rule::Oid(std::string oid) {
  json_["oid"] = std::move(oid);
  return *this;
}

Rule& Rule::Dn(std::string dn) {
  json_["dn"] = std::move(dn);
  return *this;
}

Rule& Rule::OnConnection(int connection) {
  json_["connection"] = connection;
  return *this;
}

Rule& Rule::Times(int times) {
  json_["times"] = times;
  return *this;
}

// Appends a copy of the reply's JSON, so replies keep the order of the calls and later changes to
// the Reply don't reach the rule.
Rule& Rule::Then(const Reply& reply) {
  json_["replies"].push_back(reply.Json());
  return *this;
}

Rule& Rule::Close(CloseMode mode) {
  json_["close"] = CloseName(mode);
  return *this;
}

// ---- FakeDirPeer ----------------------------------------------------------------------------

std::expected<std::unique_ptr<FakeDirPeer>, std::string> FakeDirPeer::Start(const FakeDirOptions& options) {
  auto started =
      StartScriptPeer("fakedir", options.certFile, options.keyFile, options.caFile, options.startTimeout);
  if (!started) return std::unexpected(started.error());
  // From here on an early return destroys the peer, and its destructor stops the process and
  // removes the folder. The constructor is private, so std::make_unique can't be used.
  std::unique_ptr<FakeDirPeer> peer(new FakeDirPeer());
  peer->tempDir_ = std::move(started->tempDir);
  peer->process_ = std::move(started->process);
  auto json = &started->info;
  try {
    peer->host_ = json->at("host").get<std::string>();
    peer->port_ = json->at("port").get<int>();
    peer->controlPort_ = json->at("control_port").get<int>();
    peer->caFile_ = json->at("ca_file").get<std::string>();
    // Optional, unlike the fields above: without it OtherHost() stays empty and the start still
    // succeeds.
    if (json->contains("other_host") && (*json)["other_host"].is_string()) {
      peer->otherHost_ = (*json)["other_host"].get<std::string>();
    }
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("fakedir.json: ") + e.what());
  }
  // Moved only after the fields were read, since json points into the same object.
  peer->json_ = std::move(*json);
  if (auto connected = peer->control_.Connect(peer->controlPort_); !connected) {
    return std::unexpected(connected.error());
  }
  return peer;
}

FakeDirPeer::~FakeDirPeer() {
  // The process is stopped before its folder goes, so the files don't vanish under a running
  // server. This also runs for a peer whose Start failed halfway.
  control_.Close();
  process_.Stop();
  RemoveTree(tempDir_);
}

std::expected<nlohmann::json, std::string> FakeDirPeer::Command(nlohmann::json command,
                                                                std::chrono::milliseconds timeout) {
  return control_.Command(command, timeout);
}

std::expected<void, std::string> FakeDirPeer::Script(const Rule& rule) {
  return Script(std::vector<Rule>{rule});
}

// Sends all rules in one command, in the order given.
std::expected<void, std::string> FakeDirPeer::Script(const std::vector<Rule>& rules) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : rules) list.push_back(r.Json());
  return ScriptJson(list);
}

std::expected<void, std::string> FakeDirPeer::ScriptJson(const nlohmann::json& rules) {
  auto answer = Command({{"cmd", "script"}, {"rules", rules}});
  if (!answer) return std::unexpected(answer.error());
  return {};
}

std::expected<void, std::string> FakeDirPeer::ClearScript() {
  auto answer = Command({{"cmd", "clear_script"}});
  if (!answer) return std::unexpected(answer.error());
  return {};
}

std::expected<int, std::string> FakeDirPeer::PendingRules() {
  auto answer = Command({{"cmd", "pending"}});
  if (!answer) return std::unexpected(answer.error());
  return answer->value("pending", 0);
}

std::expected<std::vector<ReceivedRequest>, std::string> FakeDirPeer::Requests(size_t since) {
  auto answer = Command({{"cmd", "requests"}, {"since", since}});
  if (!answer) return std::unexpected(answer.error());
  // If the answer has no such key, operator[] inserts null, which iterates as empty: the result is
  // then an empty list, not an error.
  return ParseRequests((*answer)["requests"]);
}

std::expected<std::vector<ReceivedRequest>, std::string> FakeDirPeer::WaitForRequests(
    size_t count, std::chrono::milliseconds timeout) {
  // The server gets the caller's time-out and the control call 30 seconds more, so that the
  // server's own "not reached" answer arrives before the call gives up. With the default, that is
  // 10000 ms against 40 s.
  auto answer = Command({{"cmd", "wait_requests"}, {"count", count}, {"timeout_ms", timeout.count()}},
                        timeout + std::chrono::seconds(30));
  if (!answer) return std::unexpected(answer.error());
  auto requests = ParseRequests((*answer)["requests"]);
  if (requests && !answer->value("reached", false)) {
    return std::unexpected("fakedir received " + std::to_string(requests->size()) + " requests, not " +
                           std::to_string(count));
  }
  return requests;
}

std::expected<void, std::string> FakeDirPeer::ClearRequests() {
  auto answer = Command({{"cmd", "clear_requests"}});
  if (!answer) return std::unexpected(answer.error());
  return {};
}

namespace {

// Takes the whole result of Command so that a failed command passes straight through and its
// callers need no check of their own.
std::expected<std::vector<int>, std::string> ConnectionIds(
    const std::expected<nlohmann::json, std::string>& a) {
  if (!a) return std::unexpected(a.error());
  try {
    return a->at("connections").get<std::vector<int>>();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("fakedir: ") + e.what());
  }
}

}  // namespace

std::expected<std::vector<int>, std::string> FakeDirPeer::Send(const std::vector<Reply>& replies,
                                                               std::optional<int> connection,
                                                               CloseMode close) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : replies) list.push_back(r.Json());
  nlohmann::json command = {{"cmd", "send"}, {"replies", std::move(list)}, {"close", CloseName(close)}};
  // The key is left out when no connection is given, which leaves the choice to the server.
  if (connection) command["connection"] = *connection;
  return ConnectionIds(Command(std::move(command)));
}

std::expected<std::vector<int>, std::string> FakeDirPeer::CloseConnections(std::optional<int> connection,
                                                                           CloseMode mode) {
  nlohmann::json command = {{"cmd", "close"}, {"mode", CloseName(mode)}};
  if (connection) command["connection"] = *connection;
  return ConnectionIds(Command(std::move(command)));
}

std::expected<nlohmann::json, std::string> FakeDirPeer::Connections() {
  auto answer = Command({{"cmd", "connections"}});
  if (!answer) return std::unexpected(answer.error());
  return (*answer)["connections"];
}

std::expected<void, std::string> FakeDirPeer::PutEntry(const std::string& dn, const Attributes& attributes) {
  auto answer = Command({{"cmd", "tree_put"}, {"dn", dn}, {"attributes", AttributesJson(attributes)}});
  if (!answer) return std::unexpected(answer.error());
  return {};
}

std::expected<bool, std::string> FakeDirPeer::DeleteEntry(const std::string& dn) {
  auto answer = Command({{"cmd", "tree_delete"}, {"dn", dn}});
  if (!answer) return std::unexpected(answer.error());
  // An answer without this field counts as nothing deleted.
  return answer->value("deleted", false);
}

std::expected<nlohmann::json, std::string> FakeDirPeer::Tree() {
  auto answer = Command({{"cmd", "tree_get"}});
  if (!answer) return std::unexpected(answer.error());
  return (*answer)["entries"];
}

std::expected<void, std::string> FakeDirPeer::ClearTree() {
  auto answer = Command({{"cmd", "tree_clear"}});
  if (!answer) return std::unexpected(answer.error());
  return {};
}

std::expected<void, std::string> FakeDirPeer::UseOtherHostCertificate(bool other) {
  // Selects the certificate by name; the connection used for control commands is not touched.
  auto answer = Command({{"cmd", "tls"}, {"cert", other ? "otherhost" : "localhost"}});
  if (!answer) return std::unexpected(answer.error());
  return {};
}

}  // namespace quellis::testpeers
