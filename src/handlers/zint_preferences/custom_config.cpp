#include "handlers/zint_preferences/custom_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "auth/lookup.hpp"
#include "config/settings.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"
#include "ldap/error_answer.hpp"
#include "logger/logger.hpp"
#include "paths/paths.hpp"
#include "utils/ldap_error.hpp"

namespace quellis::zint_preferences {

namespace {

// The common start of both handlers: the JSON content type, the caller's session and the tree check.
std::optional<auth::Session> Prologue(http::Request& request, http::Response& response) {
  response.Header().Set("Content-Type", config::ContentType);
  auto session = auth::GetSessionFromRequest(response, request);
  if (!session) {
    const auto& directory = session.error().directory;
    if (directory && utils::ParseErrorToJson(*directory).Code != 0) {
      ldap::HandleLdapError(response, utils::ParseErrorToJson(*directory), &*directory, "", "");
    } else {
      logger::LogEventError(session.error().message);
      response.SetStatus(401);
      response.Body() = json::StringAnswer(session.error().message);
    }
    return std::nullopt;
  }
  if (auth::CheckTreenameMismatch(*session, response, request)) return std::nullopt;
  return *session;
}

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::expected<std::optional<std::vector<PluginsConfig>>, std::string> DecodePluginsConfig(
    const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_array())
    return std::unexpected("json: cannot unmarshal the plug-in configuration: not a list");
  std::vector<PluginsConfig> list;
  for (const auto& item : value) {
    PluginsConfig p;
    if (!item.is_null()) {
      if (!item.is_object()) return std::unexpected("json: cannot unmarshal a plug-in record: not an object");
      if (auto r = json::ReadString(item, "ModuleName", p.ModuleName); !r)
        return std::unexpected(r.error().message);
      if (auto r = json::ReadString(item, "ModuleEntries", p.ModuleEntries); !r) {
        return std::unexpected(r.error().message);
      }
    }
    list.push_back(std::move(p));
  }
  return list;
}

std::string IndentedJson(const std::optional<std::vector<PluginsConfig>>& list) {
  if (!list) return "null";
  if (list->empty()) return "[]";
  std::string out = "[";
  bool first = true;
  for (const auto& p : *list) {
    out += first ? "\n {\n  \"ModuleName\": " : ",\n {\n  \"ModuleName\": ";
    first = false;
    json::AppendString(out, p.ModuleName);
    out += ",\n  \"ModuleEntries\": ";
    json::AppendString(out, p.ModuleEntries);
    out += "\n }";
  }
  out += "\n]";
  return out;
}

std::expected<void, std::string> ReplaceFile(const std::string& path, const std::string& content) {
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return std::unexpected(Errno("open " + path));
  auto fail = [&](const std::string& what) -> std::expected<void, std::string> {
    std::string text = Errno(what);
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(text);
  };
  if (::fchmod(fd, 0644) != 0) return fail("chmod " + tmp);
  for (size_t done = 0; done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write " + tmp);
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync " + tmp);
  if (::close(fd) != 0) {
    std::string text = Errno("close " + tmp);
    ::unlink(tmp.c_str());
    return std::unexpected(text);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string text = Errno("rename " + tmp);
    ::unlink(tmp.c_str());
    return std::unexpected(text);
  }
  return {};
}

void SetCustomConfig(http::Request& request, http::Response& response) {
  auto session = Prologue(request, response);
  if (!session) return;
  auto body = request.Body();
  std::optional<std::vector<PluginsConfig>> list;
  bool decoded = false;
  if (body) {
    if (auto parsed = json::Parse(*body)) {
      if (auto l = DecodePluginsConfig(*parsed)) {
        list = std::move(*l);
        decoded = true;
      }
    }
  }
  if (!decoded) {
    response.SetStatus(400);
    return;
  }
  if (auto written = ReplaceFile(paths::CustomConfigFile(), IndentedJson(list)); !written) {
    logger::LogEventError(
        written.error(),
        {{"treeName", session->TreeName}, {"ldapServer", session->LDAPServer}, {"Error", written.error()}});
    response.SetStatus(400);
    return;
  }
  response.SetStatus(201);
}

void GetCustomConfig(http::Request& request, http::Response& response) {
  auto session = Prologue(request, response);
  if (!session) return;
  std::ifstream in(paths::CustomConfigFile(), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::optional<std::vector<PluginsConfig>> list;
  bool ok = false;
  if (in) {
    if (auto parsed = json::Parse(text.str())) {
      if (auto l = DecodePluginsConfig(*parsed); l && *l) {
        list = std::move(*l);
        ok = true;
      }
    }
  }
  if (!ok) {
    response.SetStatus(400);
    return;
  }
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("customConfig").BeginArray();
  for (const auto& p : *list) {
    w.BeginObject()
        .StringField("ModuleName", p.ModuleName)
        .StringField("ModuleEntries", p.ModuleEntries)
        .EndObject();
  }
  w.EndArray().StringField("userDN", session->DN).EndObject().Finish();
  response.SetStatus(200);
  response.Body() = std::move(out);
}

}  // namespace quellis::zint_preferences
