// The web service: the HTTP server on a loopback address, its importer, the browser launch.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "db/database.h"
#include "state/state.h"

namespace korvane::web {

class RequestGuard;
class HttpServer;

// One address to bind: a numeric IP (no brackets) and a port, 0 for any free one.
struct SocketAddress {
  std::string ip;
  int port = 0;
  // "127.0.0.1:29804", "[::1]:0".
  std::string display() const;
};

// The fixed addresses tried after the listen text's: 127.0.0.1 on 29804 to 29807 and 8000,
// then any free port on 127.0.0.1 and on [::1].
std::vector<SocketAddress> fixed_addresses();

// Resolves "host:port" ("[v6]:port" for IPv6) to socket addresses, in resolution order.
// Fails with the resolver's message.
Result<std::vector<SocketAddress>> resolve_listen(std::string_view listen);

// The router on one httplib server. Not copyable; bind() and listen() from one thread, stop()
// from any.
class WebService {
 public:
  explicit WebService(const state::State& state);
  ~WebService();
  WebService(const WebService&) = delete;
  WebService& operator=(const WebService&) = delete;

  // Binds `address`; returns the address actually bound ("127.0.0.1:41234" for port 0), or
  // the system's reason.
  Result<std::string> bind(const SocketAddress& address);
  // Tries each address in turn, logging each attempt and each failure; records
  // "http://" + the bound address as the server URL. Nothing when none could be bound.
  std::optional<std::string> bind_first(const std::vector<SocketAddress>& addresses);
  // Also accepts `host` in Host headers (a name the user gave in the listen text).
  void allow_host(std::string_view host);
  // Serves on the bound address until stop(). Requires: a successful bind.
  void listen();
  // Whether listen() is accepting; stop() before that point does not end it.
  bool is_running() const;
  void stop();

 private:
  state::State state_;
  std::shared_ptr<RequestGuard> guard_;
  std::unique_ptr<HttpServer> server_;
};

// Runs on the server thread: starts the importer, then serves on the first address that binds
// (the listen text's addresses first, then the fixed ones). Returns when the server ends or no
// address could be bound; fails only when the listen text does not resolve or the importer
// cannot start.
Result<void> serve(const state::State& state, const std::optional<std::string>& listen);

// The running web service, as spawn_server returns it. The server thread is detached: it ends
// with the process. Copies share one record.
class ServerHandle {
 public:
  struct Shared {
    state::State state;
    std::atomic<bool> finished{false};
  };
  explicit ServerHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // Whether the server thread has ended (no address could be bound, or it failed).
  bool finished() const { return shared_->finished.load(); }
  // "http://" + the address served on, once bound.
  std::optional<std::string> url() const { return shared_->state.server->get().server_url; }
  const state::State& state() const { return shared_->state; }

 private:
  std::shared_ptr<Shared> shared_;
};

// Starts the web service on `database` in a new thread named "server". With `open`, waits
// (polling each second) until the server has an address and opens a browser on it; fails with
// "web server failed to start" when the thread ended first. Fails with "failed to start side
// web server thread" when the thread cannot be created.
Result<ServerHandle> spawn_server(db::SharedDatabase database, std::optional<std::string> listen, bool open);

// Firefox, then the default browser through xdg-open, then firefox from the PATH. Failures are
// logged at debug level only.
void open_browser(const std::string& url);

}  // namespace korvane::web
