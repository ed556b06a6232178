/*
 * Stores and returns one plug-in list kept in a single JSON file. A store checks the caller's
 * rights, decodes the body into records and renders those afresh, so the file holds the decoded
 * form rather than the client's bytes. A read passes the file through the same decoder and adds
 * the session's DN. No copy stays in memory and no lock is taken: with concurrent stores, the last
 * rename wins.
 */
#include "handlers/zint_preferences/custom_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "auth/tree_admin.hpp"
#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"
#include "logger/logger.hpp"
#include "paths/paths.hpp"
#include "text/text.hpp"

namespace quellis::zint_preferences {

namespace {}  // namespace

std::expected<std::optional<std::vector<PluginsConfig>>, std::string> DecodePluginsConfig(
    const nlohmann::json& value) {
  // Null is kept apart from an empty list: it is stored as "null" and a later read answers 400,
  // while "[]" reads back as an empty array.
  if (value.is_null()) return std::nullopt;
  if (!value.is_array())
    return std::unexpected("json: cannot unmarshal the plug-in configuration: not a list");
  std::vector<PluginsConfig> list;
  for (const auto& item : value) {
    PluginsConfig p;
    // One bad item rejects the whole list, so a store never keeps just the good records.
    if (auto r =
            frame::DecodeValue(item, {{"ModuleName", &p.ModuleName}, {"ModuleEntries", &p.ModuleEntries}});
        !r) {
      return std::unexpected(r.error().message);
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
  // The temporary file sits beside the target because rename() cannot cross file systems.
  // mkstemp() overwrites the X's in place, so tmp then holds the real name.
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return std::unexpected(text::ErrnoText("open " + path));
  auto fail = [&](const std::string& what) -> std::expected<void, std::string> {
    // The text is taken first, since close() and unlink() may change errno.
    std::string text = text::ErrnoText(what);
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(text);
  };
  // mkstemp() creates the file with mode 0600; fchmod() is not subject to the umask.
  if (::fchmod(fd, 0644) != 0) return fail("chmod " + tmp);
  // write() may take only part of the data, so the loop goes on from what is done.
  for (size_t done = 0; done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write " + tmp);
    done += static_cast<size_t>(n);
  }
  // Synced before the rename, so that a crash cannot leave the final name on unwritten data.
  if (::fsync(fd) != 0) return fail("sync " + tmp);
  // Not handled by fail(), which would close the descriptor a second time.
  if (::close(fd) != 0) {
    std::string text = text::ErrnoText("close " + tmp);
    ::unlink(tmp.c_str());
    return std::unexpected(text);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string text = text::ErrnoText("rename " + tmp);
    ::unlink(tmp.c_str());
    return std::unexpected(text);
  }
  return {};
}

void SetCustomConfig(frame::Caller& c) {
  // One file serves every tree, so only a tree administrator may change it.
  if (!auth::GetEffectiveACLs(c.ldap, c.session, {})) {
    logger::LogEventError("", {{"treeName", c.session.TreeName},
                               {"ldapServer", c.session.LDAPServer},
                               {"errorMessage", std::string(kNotAdministrator)}});
    return frame::AnswerString(c.response, 403, kNotAdministrator);
  }
  std::optional<std::vector<PluginsConfig>> list;
  auto parsed = frame::ParseBody(c.request);
  auto decoded = parsed ? DecodePluginsConfig(*parsed) : std::unexpected(parsed.error().message);
  if (!decoded) return frame::AnswerEmpty(c.response, 400);
  list = std::move(*decoded);
  if (auto written = ReplaceFile(paths::CustomConfigFile(), IndentedJson(list)); !written) {
    logger::LogEventError(
        written.error(),
        {{"treeName", c.session.TreeName}, {"ldapServer", c.session.LDAPServer}, {"Error", written.error()}});
    return frame::AnswerEmpty(c.response, 400);
  }
  c.response.SetStatus(201);
}

void GetCustomConfig(frame::Caller& c) {
  std::ifstream in(paths::CustomConfigFile(), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::optional<std::vector<PluginsConfig>> list;
  // Reading through rdbuf() leaves the state of `in` alone, so this tests whether the file opened.
  if (in) {
    if (auto parsed = json::Parse(text.str())) {
      // A decoding error and a stored null both leave `list` unset, which becomes the 400 below.
      if (auto l = DecodePluginsConfig(*parsed); l && *l) list = std::move(*l);
    }
  }
  if (!list) return frame::AnswerEmpty(c.response, 400);
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("customConfig").BeginArray();
  for (const auto& p : *list) {
    w.BeginObject()
        .StringField("ModuleName", p.ModuleName)
        .StringField("ModuleEntries", p.ModuleEntries)
        .EndObject();
  }
  w.EndArray().StringField("userDN", c.session.DN).EndObject();
  frame::AnswerJson(c.response, 200, std::move(out));
}

}  // namespace quellis::zint_preferences
