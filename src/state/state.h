// Application state of the web service: the database, the import queue, the server record.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "db/database.h"
#include "state/import_queue.h"

namespace korvane::state {

// What is known about the running web server.
struct ServerInfo {
  std::optional<std::string> server_url;       // "http://" + the address bound
  std::optional<std::string> attachments_url;  // reported in the status; never set
};

// ServerInfo behind its own lock.
struct SharedServerInfo {
  mutable std::mutex mu;
  ServerInfo info;  // Guarded by mu.

  ServerInfo get() const {
    std::lock_guard lock(mu);
    return info;
  }
  void set_server_url(std::string url) {
    std::lock_guard lock(mu);
    info.server_url = std::move(url);
  }
};

// Three shared handles; copies refer to the same database, queue and server record. The web
// service, each of its request handlers and the importer thread hold copies.
struct State {
  db::SharedDatabase database;
  ImportQueue queue;
  std::shared_ptr<SharedServerInfo> server;

  // A state with an empty queue and an empty server record.
  static State from_db(db::SharedDatabase database);
};

}  // namespace korvane::state
