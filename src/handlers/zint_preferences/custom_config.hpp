#pragma once
// The console's plug-in configuration, stored as "CustomConfig.json" in the service's configuration
// directory (indented JSON, mode 0644): POST .../{treeName}/plugins/setCustomConfig stores a list of
// {"ModuleName", "ModuleEntries"}, GET .../{treeName}/plugins/getCustomConfig reads it back with the
// caller's DN. A store replaces the file whole (a new file renamed over the old one), so a reader sees
// the old or the new list, never part of one.
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/frame/frame.hpp"

namespace quellis::zint_preferences {

struct PluginsConfig {
  std::string ModuleName;
  std::string ModuleEntries;
};

// A list of plug-in records, or none for the JSON null; an error for anything else.
std::expected<std::optional<std::vector<PluginsConfig>>, std::string> DecodePluginsConfig(
    const nlohmann::json& value);

// The file's text: the list indented by one blank per level ("null" for none, "[]" for an empty one).
std::string IndentedJson(const std::optional<std::vector<PluginsConfig>>& list);

// Replaces the file at `path` atomically with `content` (mode 0644); the error's text on failure.
std::expected<void, std::string> ReplaceFile(const std::string& path, const std::string& content);

// The answer to a store by a user who does not administer the session's tree: 403 with this text as a
// JSON string, and nothing is written. Reads stay open to every session.
inline constexpr std::string_view kNotAdministrator =
    "Only a tree administrator can change the plug-in configuration";

void SetCustomConfig(frame::Caller& caller);
void GetCustomConfig(frame::Caller& caller);

}  // namespace quellis::zint_preferences
