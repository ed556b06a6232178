#pragma once
// Password synchronization settings: whether passwords go through a driver is told by two global
// configuration values, "enable-password-publish" and "enable-password-subscribe", of a document whose
// definitions are named "Password Synchronization". The resource reads them for every driver of a set
// and every named server, and writes a new document to named objects on named servers, restarting the
// driver set where it runs. The document and manifest readers serve the password status check too.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.hpp"
#include "ldapclient/error.hpp"

namespace quellis::trell_extensions {

inline constexpr std::string_view kManifestAttr = "Velkor-ConfigManifest";

// The capability names of a driver manifest (root "manifest", children "capability" with "name"), in
// document order; none for an empty text or another root. A manifest that does not read is an error
// naming the driver (`driverDN`): read as one without capabilities, it would leave the driver out.
std::expected<std::vector<std::string>, ldapclient::Error> ManifestCapabilities(const std::string& driverDN,
                                                                                std::string_view manifest);
// Whether `capabilities` holds `name`, letter case ignored.
bool HasCapability(const std::vector<std::string>& capabilities, std::string_view name);

// The two settings of a "Password Synchronization" document; none for a setting it does not define.
struct PasswordSyncSettings {
  std::optional<std::string> publish;
  std::optional<std::string> subscribe;
};

// How a document's definitions are matched.
enum class DefinitionMatch {
  // A "name" equal to the setting's in any letter case; the first "value" child of each match.
  IgnoreCase,
  // The setting's name exactly; every "value" child of each match.
  Exact,
};

// Reads a global configuration document strictly (declared encodings are not acted on). Failure: the
// reader's text. None: the document is no "Password Synchronization" document (root
// "configuration-values", child "definitions" whose "display-name" equals it in any letter case).
// Otherwise the settings: each the leading text of the last matching "value" in document order.
std::expected<std::optional<PasswordSyncSettings>, std::string> ReadPasswordSyncDocument(
    std::string_view text, DefinitionMatch match);

// POST reads the settings, PUT writes a document, on a path ending "/passwordSync"; anything else 400
// with no body.
http::Handler PasswordSyncResultHandler();

}  // namespace quellis::trell_extensions
