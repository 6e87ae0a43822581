// Route registration, the method check and the request guard.
#include "web/router.h"

#include <exception>

#include "common/log.h"
#include "web/http_server.h"
#include "web/message_framing.h"

namespace korvane::web {
namespace {

// Refusals before routing leave the request body unread, so the connection cannot carry
// another request.
void refuse(httplib::Response& res, int status, std::string_view body) {
  res.status = status;
  res.set_header("Connection", "close");
  res.set_content(std::string(body), "text/plain");
}

// Keeps an absent header apart from its value, which get_header_value alone would not do, as it
// returns an empty string for a missing header. The guard's decisions depend on that difference.
std::optional<std::string> header(const httplib::Request& req, const char* name) {
  if (!req.has_header(name)) return std::nullopt;
  return req.get_header_value(name);
}

}  // namespace

// Has to agree with the routes registered in build_router: a new POST or DELETE route also needs
// an entry here, or the pre-routing handler answers it with 405 before the route is tried. Unknown
// paths give "GET" and so reach the catch-all route.
std::string_view allowed_method(std::string_view path) {
  if (path == "/search" || path == "/count" || path == "/import" || path == "/clear") return "POST";
  if (path == "/import_queue") return "DELETE";
  return "GET";
}

void build_router(httplib::Server& server, const WebState& state, std::shared_ptr<RequestGuard> guard) {
  // No answer is ever to be read as another type than the one it declares: an archive's bytes
  // must not become a script or a page by sniffing.
  server.set_default_headers({{"X-Content-Type-Options", "nosniff"}});
  // Runs before any route is matched and checks in a fixed order: guard (403), body framing (400),
  // method (405). The lambda holds a shared pointer, so names and the bound port that are added to
  // the guard after this call still take effect.
  server.set_pre_routing_handler([guard](const httplib::Request& req, httplib::Response& res) {
    auto host = header(req, "Host");
    // The parser drops a header with an empty value; an empty Host must still be refused.
    if (!host && head_has_header(current_request_head(), "Host")) host = "";
    if (auto reason = guard->check_request(req.method, req.path, host, header(req, "Origin"), header(req, "Referer"),
                                           header(req, "Sec-Fetch-Site"))) {
      KOR_WARN(kLogTarget, "refused {} {}: {}", req.method, req.path, *reason);
      refuse(res, 403, "forbidden\n");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (auto problem = framing_problem(req.headers)) {
      KOR_WARN(kLogTarget, "refused {} {}: {}", req.method, req.path, *problem);
      refuse(res, 400, *problem + "\n");
      return httplib::Server::HandlerResponse::Handled;
    }
    auto allowed = allowed_method(req.path);
    // HEAD passes wherever GET does. OPTIONS, which the guard treats as a read, stops here with
    // 405, since no path lists it.
    if (req.method != allowed && !(allowed == "GET" && req.method == "HEAD")) {
      res.set_header("Allow", std::string(allowed));
      refuse(res, 405, "method not allowed\n");
      return httplib::Server::HandlerResponse::Handled;
    }
    // Unhandled tells the library to go on to the routes below.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // An exception_ptr can be examined only by rethrowing it. Something thrown that is not a
  // std::exception keeps the default text.
  server.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    fail(req, res, 500, what);
  });
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    KOR_TRACE(kLogTarget, "{} {} -> {}", req.method, req.path, res.status);
  });

  using Req = const httplib::Request&;
  using Res = httplib::Response&;
  using Reader = const httplib::ContentReader&;
  server.Get("/", [](Req req, Res res) { handle_page(req, res); });
  server.Get("/index.html", [](Req req, Res res) { handle_page(req, res); });
  server.Get("/favicon.ico", [](Req req, Res res) { handle_static(req, res); });
  // A handler that takes a content reader is called before the body has been read, so the routes
  // that do not use the reader themselves call drain_body ahead of their handler.
  server.Post("/search", [state](Req req, Res res, Reader reader) {
    drain_body(req, reader);
    handle_search(req, res, state);
  });
  server.Post("/count", [state](Req req, Res res, Reader reader) {
    drain_body(req, reader);
    handle_count(req, res, state);
  });
  // The first group is one path segment and the second takes the rest, slashes included:
  // "/attachment/a/b/c.jpg" gives "a" and "b/c.jpg". [\s\S] also matches line breaks, which "."
  // does not.
  server.Get(R"(/attachment/([^/]+)/([\s\S]*))", [state](Req req, Res res) { handle_attachment(req, res, state); });
  // Unlike the other routes with a body, this one hands the reader on, so handle_import consumes
  // the body itself.
  server.Post("/import", [state](Req req, Res res, Reader reader) { handle_import(req, res, reader, state); });
  server.Get("/export", [state](Req req, Res res) { handle_export(req, res, state); });
  server.Post("/clear", [state](Req req, Res res, Reader reader) {
    drain_body(req, reader);
    handle_clear(req, res, state);
  });
  server.Get("/conversation", [state](Req req, Res res) { handle_conversation(req, res, state); });
  server.Get("/on_this_day", [state](Req req, Res res) { handle_on_this_day(req, res, state); });
  server.Get("/status", [state](Req req, Res res) { handle_status(req, res, state); });
  server.Get("/stats", [state](Req req, Res res) { handle_stats(req, res, state); });
  server.Delete("/import_queue", [state](Req req, Res res, Reader reader) {
    drain_body(req, reader);
    handle_clear_queue(req, res, state);
  });
  // Must stay the last GET route: patterns are tried in the order of registration, and this one
  // matches every path.
  server.Get(R"([\s\S]*)", [](Req req, Res res) { handle_static(req, res); });
}

}  // namespace korvane::web
