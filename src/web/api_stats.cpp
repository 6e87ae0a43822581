// GET /stats: the statistics of the user's history as JSON.
#include <mutex>

#include "views/stats.h"
#include "web/api.h"

namespace korvane::web {

void handle_stats(const httplib::Request&, httplib::Response& res, const WebState& state) {
  Result<views::Stats> stats = Error("");
  {
    std::lock_guard lock(state.database->read_mutex);
    stats = views::compute_stats(state.database->db);
  }
  if (!stats) return send_error_object(res, stats.error().message());
  send_json(res, views::to_json(*stats));
}

}  // namespace korvane::web
