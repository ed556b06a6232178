#pragma once
// A driver's configuration on one server: its shim module, authentication id and context, the remote
// loader's parameters and mutual authentication, its cache limit and which of its passwords are set;
// read from the driver object and through the engine, changed through the engine.
#include <cstdint>
#include <string>
#include <string_view>

#include "http/server.hpp"

namespace quellis::trell_extensions {

// The authentication context of a driver split into its parts.
struct DriverContext {
  std::string authContext;
  std::string remoteLoaderParams;
  bool useMutualAuth = false;
  std::string keyAlias;
  std::string keystoreFile;
};

// Splits the context text (the driver's "Velkor-ShimAuthServer"): a remote loader's context reads
// REMOTE(<parameters>)<context>, where the parameters may end with the mutual-authentication settings
// "useMutualAuth=... key=... keystore=...".
DriverContext SplitDriverContext(std::string_view context);

// `text` with every byte other than TAB, LF and printable ASCII removed.
std::string PrintableText(std::string_view text);

// The dispatcher of ".../driverConfig": POST reads the configuration, PATCH changes it.
http::Handler DriverConfigHandler();

}  // namespace quellis::trell_extensions
