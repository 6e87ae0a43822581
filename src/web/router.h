// The route table of the HTTP API on a cpp-httplib server.
#pragma once

#include <memory>
#include <string_view>

#include <httplib.h>

#include "web/api.h"
#include "web/request_guard.h"

namespace korvane::web {

// The one method a path accepts ("GET", "POST" or "DELETE"); every other method gets 405.
std::string_view allowed_method(std::string_view path);

// Registers every route on `server`, each handler with its own copy of `state`. Requests that
// `guard` refuses get 403 before any handler or body read.
void build_router(httplib::Server& server, const WebState& state, std::shared_ptr<RequestGuard> guard);

}  // namespace korvane::web
