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
  // Random, fixed for the life of the process: the serving record names it and the status
  // repeats it, so another command can tell this server from one that took its port over.
  std::string serving_id;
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

  // A state with an empty queue and a server record holding only a fresh serving_id.
  static State from_db(db::SharedDatabase database);
};

}  // namespace korvane::state
