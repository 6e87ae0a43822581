// Where a request's body ends: told one unambiguous way, or the request is refused.
#pragma once

#include <optional>
#include <string>

#include <httplib.h>

namespace korvane::web {

// Nothing when the headers give the body's length at most one way: one Content-Length of
// decimal digits, or Transfer-Encoding without Content-Length. Otherwise the reason to refuse
// the request (two lengths could be read two ways by two readers of the same bytes).
std::optional<std::string> framing_problem(const httplib::Headers& headers);

}  // namespace korvane::web
