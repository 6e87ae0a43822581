// Clear, status and import-queue routes, and the response helpers.
#include <mutex>

#include "common/log.h"
#include "db/database.h"
#include "state/app_status.h"
#include "web/api.h"

namespace korvane::web {

void drain_body(const httplib::Request& req, const httplib::ContentReader& reader) {
  if (!has_body(req)) return;
  // The framework hands multipart bodies only to the multipart form of the reader.
  bool drained = req.is_multipart_form_data()
                     ? reader([](const httplib::MultipartFormData&) { return true; },
                              [](const char*, std::size_t) { return true; })
                     : reader([](const char*, std::size_t) { return true; });
  (void)drained;  // the caller's answer does not depend on the body
}

void send_json(httplib::Response& res, const nlohmann::ordered_json& body) {
  send_json_text(res, body.dump(kJsonIndent, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void send_json_text(httplib::Response& res, std::string body) {
  res.status = 200;
  res.set_content(std::move(body), "text/javascript");
}

void send_text(httplib::Response& res, std::string body) {
  res.status = 200;
  res.set_content(body, "text/plain");
}

void send_error_object(httplib::Response& res, std::string_view message) {
  nlohmann::ordered_json body;
  body["error"] = std::string(message);
  send_json(res, body);
}

void fail(const httplib::Request& req, httplib::Response& res, int status, std::string_view message) {
  KOR_ERROR(kLogTarget, "{} {} failed with status {}: {}", req.method, req.path, status, message);
  res.status = status;
  res.body.clear();
  // The client's mistake is named to the client; a failure of ours is told in the log only.
  if (status >= 400 && status < 500) res.set_content(std::string(message) + "\n", "text/plain");
}

void handle_clear(const httplib::Request& req, httplib::Response& res, const WebState& state) {
  Result<void> cleared;
  {
    std::scoped_lock lock(state.database->mutex, state.database->read_mutex);
    cleared = state.database->db.clear();
  }
  if (!cleared) {
    // The error object, as the other database routes answer, but not as a success.
    KOR_ERROR(kLogTarget, "{} {} failed: {}", req.method, req.path, cleared.error().full());
    send_error_object(res, cleared.error().message());
    res.status = 500;
    return;
  }
  send_text(res, "");
}

void handle_status(const httplib::Request&, httplib::Response& res, const WebState& state) {
  send_json(res, state::AppStatus::of(state).to_json());
}

void handle_clear_queue(const httplib::Request&, httplib::Response& res, const WebState& state) {
  state.queue.clear();
  send_text(res, "");
}

}  // namespace korvane::web
