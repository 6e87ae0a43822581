// Status snapshot.
#include "state/app_status.h"

#include "common/log.h"
#include "common/quote.h"
#include "state/changelog.h"
#include "state/serving_id.h"

namespace korvane::state {

// Gathers the status from the database, the import queue and the server record, then turns it into
// JSON. The database lock is only tried, not waited for, so a status request returns during a long
// import. The queue hands out a copy of its list, and each entry is then read under its own lock.
AppStatus AppStatus::of(const State& state) {
  AppStatus status;
  if (state.database) {
    std::unique_lock lock(state.database->mutex, std::try_to_lock);
    if (lock.owns_lock()) {
      status.storage_location = korvane::quoted(state.database->db.path());
      auto size = state.database->db.get_size();
      // A failed size query is only logged: the size stays 0 while the location is still filled
      // in.
      if (size) {
        status.storage_size = *size;
      } else {
        KOR_DEBUG("korvane::common", "database size: {}", size.error().full());
      }
    }
  }
  for (const auto& entry : state.queue.entries()) {
    nlohmann::ordered_json item;
    item["path"] = entry->display_name();
    item["status"] = entry->status().text();
    status.import_queue.push_back(std::move(item));
  }
  status.attachments_url = state.server->get().attachments_url;
  status.changelog = changelog_html();
  status.version = std::string(kVersion);
  return status;
}

nlohmann::ordered_json AppStatus::to_json() const {
  nlohmann::ordered_json j;
  j["version"] = version;
  j["storage_location"] = storage_location;
  j["storage_size"] = storage_size;
  j["import_queue"] = nlohmann::ordered_json::array();
  for (const auto& item : import_queue) j["import_queue"].push_back(item);
  // Without an address the key is still written, as null.
  j["attachments_url"] = attachments_url ? nlohmann::ordered_json(*attachments_url) : nlohmann::ordered_json(nullptr);
  j["changelog"] = changelog;
  // Not a field of the snapshot: it never changes, and the record's reader compares it.
  j["serving_id"] = serving_id();
  return j;
}

}  // namespace korvane::state
