// HTTP API handlers. Each gets the request and the shared WebState; state lives only there.
#pragma once

#include <string>
#include <string_view>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "state/state.h"

namespace korvane::web {

// What every handler works on: a copy of the application state.
using WebState = state::State;

inline constexpr const char* kLogTarget = "korvane::web";

// Whether the request carries a body at all. Without Content-Length or Transfer-Encoding it
// has none (RFC 9112), and reading one would wait for the client to close the connection.
inline bool has_body(const httplib::Request& req) {
  return req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
}

// Reads and drops the body in bounded memory, so the connection can carry the next request.
void drain_body(const httplib::Request& req, const httplib::ContentReader& reader);

// The value of a parameter given once (invalid UTF-8 replaced); nothing when absent or repeated.
std::optional<std::string> single_param(const httplib::Request& req, const char* name);
// "source=0" leaves the posts' source records out, "source=1" or none keeps them; nothing for
// any other value.
std::optional<bool> source_param(const httplib::Request& req);

// Response helpers. JSON is pretty-printed with kJsonIndent spaces; invalid UTF-8 in it is
// replaced.
inline constexpr int kJsonIndent = 2;
void send_json(httplib::Response& res, const nlohmann::ordered_json& body);
// JSON text already written in send_json's layout (a JsonWriter with kJsonIndent).
void send_json_text(httplib::Response& res, std::string body);
void send_text(httplib::Response& res, std::string body);
// {"error": message} as JSON.
void send_error_object(httplib::Response& res, std::string_view message);
// A handler failure: the message goes to the log, and for a client error (4xx) also into the
// body as a line of text; a server error has an empty body.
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
void handle_stats(const httplib::Request& req, httplib::Response& res, const WebState& state);
void handle_conversation(const httplib::Request& req, httplib::Response& res, const WebState& state);
void handle_on_this_day(const httplib::Request& req, httplib::Response& res, const WebState& state);
void handle_page(const httplib::Request& req, httplib::Response& res);
void handle_static(const httplib::Request& req, httplib::Response& res);

// The page: index.html with {{VERSION}} and {{CHANGELOG}} filled in; nothing without index.html.
std::optional<std::string> render_page();

}  // namespace korvane::web
