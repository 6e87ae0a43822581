// The HTTP server under the routes: how connections are read, limited and answered.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <httplib.h>

namespace korvane::web {

// Bounds on what one connection may cost. Defaults suit a page on the same machine.
struct ConnectionLimits {
  // The request line and headers must be complete this long after the server starts waiting
  // for them, or the connection is closed: a client sending a byte now and then holds a
  // worker only this long.
  std::chrono::milliseconds head_timeout{10'000};
  // Longest wait for the first byte of the next request on an idle keep-alive connection.
  std::chrono::milliseconds idle_timeout{5'000};
  // Longest single wait for body bytes, or for the client to take answer bytes.
  std::chrono::milliseconds io_timeout{5'000};
  // After this grace a body must keep arriving at body_min_rate bytes per second on average.
  std::chrono::milliseconds body_grace{5'000};
  std::size_t body_min_rate = 1024;
  // Request line and headers together.
  std::size_t max_head_bytes = 64 * 1024;
  // Connections one client address may hold open. When a new one would exceed it, the
  // client's connection that has waited longest for a request is closed to make room, if it
  // has waited at least evict_after_idle and no byte of a request has arrived on it; otherwise
  // the new one is answered 503 with Retry-After at once and closed. A connection between two
  // requests of a busy client is never closed under it: each eviction would make that client
  // connect again and push out another, and the server would answer almost nothing.
  std::size_t max_per_client = 32;
  // Connections of all clients together, handled the same way.
  std::size_t max_connections = 256;
  std::chrono::milliseconds evict_after_idle{1'000};
  // The Retry-After of a refusal, in seconds.
  int retry_after_seconds = 1;
  // Refused connections waiting for their client to read the 503 and close; beyond this,
  // a refused connection is closed at once.
  std::size_t max_refusing = 512;
  // Threads answering requests; a connection holds one only while it has a request to read
  // or answer.
  std::size_t workers = 64;
};

// An httplib server whose connections are read with deadlines and a size limit on the head,
// counted per client, and answered with the headers and a small body in one segment.
// Requires: stop() and then the end of listen() before destruction.
class HttpServer : public httplib::Server {
 public:
  explicit HttpServer(ConnectionLimits limits = {});
  ~HttpServer() override;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Server::listen_after_bind with a queue of pending connections as long as the system
  // allows: the library's five would drop the connections of a burst of clients, each then
  // waiting a second or more to try again.
  bool listen_after_bind();

  // Stops accepting and ends every open connection; requests being answered finish first.
  void stop_all();

  // Connections counted against the limits now: open ones not yet closed to make room.
  std::size_t counted_connections() const;
  // Connections refused with 503 so far.
  std::size_t refused_connections() const;

  struct Registry;
  class Refuser;

 private:
  bool process_and_close_socket(socket_t sock) override;
  void serve(int fd, std::shared_ptr<void> record);

  ConnectionLimits limits_;
  std::shared_ptr<Registry> registry_;
  std::unique_ptr<Refuser> refuser_;
  std::string refusal_;  // the whole 503 answer of a refused connection
  std::unique_ptr<httplib::ThreadPool> workers_;
};

// The request line and headers of the request this thread is answering, as the client sent
// them (at most ConnectionLimits::max_head_bytes); empty outside a request.
std::string_view current_request_head();

// Whether `head` has a header line named `name` (any case), whatever its value. The parser
// drops headers with an empty value; this tells an empty one from an absent one.
bool head_has_header(std::string_view head, std::string_view name);

}  // namespace korvane::web
