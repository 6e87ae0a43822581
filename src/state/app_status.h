// AppStatus: a snapshot of the program's condition, served at /status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/state.h"

namespace korvane::state {

struct AppStatus {
  std::string version;
  std::string storage_location;  // the quoted database directory; empty while it is busy
  std::uint64_t storage_size = 0;
  std::vector<nlohmann::ordered_json> import_queue;  // {"path", "status"} per entry, in order
  std::optional<std::string> attachments_url;
  std::string changelog;  // HTML

  // Never waits for the database: while another user holds it (an import, a search), the
  // location is empty and the size 0. Holds at most one lock at a time.
  static AppStatus of(const State& state);

  // {"version", "storage_location", "storage_size", "import_queue", "attachments_url",
  // "changelog", "serving_id"}, in that order.
  nlohmann::ordered_json to_json() const;
};

}  // namespace korvane::state
