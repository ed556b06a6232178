#pragma once
// The driver health actions: preparing the start of a provisioning workflow of the Pravane
// application (whether the request may start, its parameters, the application's address and the named
// password that holds its administrator's password), and clearing a driver's health status.
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/session.hpp"
#include "http/server.hpp"

namespace quellis::trell_extensions {

// The nearest DN at or above `dn` whose entry has the class `className`; "" when there is none.
std::string getContainerOfType(std::string dn, std::string_view className, const auth::Session& session);

// The parameter names of a provisioning request document ("data-item" elements of its first
// element), required first, then optional, each in document order; both empty for an empty document.
// A document that does not read gives the reader's fault.
std::expected<std::pair<std::vector<std::string>, std::vector<std::string>>, std::string> queryParameters(
    std::string_view document);

// Whether the form of the request document marks the parameter `name` required (the first field of
// that name, any letter case, with a control that carries "required"); the reader's fault for a
// document that does not read.
std::expected<bool, std::string> isPRParameterRequired(std::string_view name, std::string_view document);

// The application's address from the driver's stored shim configuration (base64 text): the "Host",
// "Port" and "ApplicationContext" definitions of its driver options; "" when there is no host or no
// markup. A configuration that does not read gives the reader's fault.
std::expected<std::string, std::string> PravaneURL(std::string_view shimConfigText);

// The dispatcher of ".../healthStartWorkflowAction" (POST) and ".../clearDriverHealthStatus" (PATCH).
http::Handler DriverHealthActionHandler();

}  // namespace quellis::trell_extensions
