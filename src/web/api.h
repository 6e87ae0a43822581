// HTTP API handlers. Each gets the request and the shared WebState; state lives only there.
#pragma once

#include <string>
#include <string_view>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "state/state.h"

namespace korvane::web {

// What every handler works on: a copy of the application state.
using WebState = state::State;

inline constexpr const char* kLogTarget = "korvane::web";

// Response helpers. JSON is pretty-printed with two spaces; invalid UTF-8 in it is replaced.
void send_json(httplib::Response& res, const nlohmann::ordered_json& body);
void send_text(httplib::Response& res, std::string body);
// {"error": message} as JSON.
void send_error_object(httplib::Response& res, std::string_view message);
// A handler failure: the status with an empty body; the message goes to the log.
void fail(const httplib::Request& req, httplib::Response& res, int status, std::string_view message);

void handle_search(const httplib::Request& req, httplib::Response& res, const WebState& state);
void handle_count(const httplib::Request& req, httplib::Response& res, const WebState& state);
void handle_attachment(const httplib::Request& req, httplib::Response& res, const WebState& state);
void handle_import(const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& reader, const WebState& state);
void handle_export(const httplib::Request& req, httplib::Response& res, const WebState& state);
void handle_clear(const httplib::Request& req, httplib::Response& res, const WebState& state);
void handle_status(const httplib::Request& req, httplib::Response& res, const WebState& state);
void handle_clear_queue(const httplib::Request& req, httplib::Response& res, const WebState& state);
void handle_page(const httplib::Request& req, httplib::Response& res);
void handle_static(const httplib::Request& req, httplib::Response& res);

// The page: index.html with {{VERSION}} and {{CHANGELOG}} filled in; nothing without index.html.
std::optional<std::string> render_page();

}  // namespace korvane::web
