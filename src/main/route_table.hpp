#pragma once
// The service's route table, in registration order. Every route the service will serve has its row,
// with its anti-CSRF rule; a row whose handler is not built yet is left out when the router is made.
#include <memory>
#include <vector>

#include "main/router.hpp"

namespace quellis::main {

std::vector<RouteSpec> RouteTable();

// The router of the service: the route table (console routes in console mode, QuorilMode "true" in
// any letter case) with CORSMiddleware around every handler.
std::unique_ptr<Router> BuildRouter();

}  // namespace quellis::main
