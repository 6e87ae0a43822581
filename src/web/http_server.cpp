// Connections of the web service: deadlines on reading requests, a cap per client, buffered
// answers.
#include "web/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"

namespace korvane::web {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kTarget = "korvane::web::http_server";

// Answers are gathered up to this size before they go out, so headers and a small body leave
// in one segment instead of waiting on the client's delayed acknowledgement.
constexpr std::size_t kWriteBuffer = 64 * 1024;
constexpr std::size_t kReadBuffer = 16 * 1024;

// httplib hands each accepted socket to its task queue; this one runs the hand-off at once on
// the accepting thread, so a connection takes a worker only through HttpServer's own pool.
class InlineQueue : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

std::string address_text(const sockaddr_storage& addr, int* port) {
  char text[INET6_ADDRSTRLEN] = "";
  *port = 0;
  if (addr.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    *port = ntohs(v4->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    *port = ntohs(v6->sin6_port);
  }
  return text;
}

int poll_for(int fd, short events, Clock::time_point until) {
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc > 0 && (p.revents & (POLLERR | POLLNVAL)) != 0 && (p.revents & events) == 0) return -1;
    return rc;
  }
}

}  // namespace

// One open connection, as the registry knows it.
struct ConnectionRecord {
  int fd = -1;
  std::string client;
  std::chrono::steady_clock::time_point waiting_since;  // guarded by the registry's mutex
  bool waiting = true;   // guarded by the registry's mutex: no request in hand
  bool evicted = false;  // guarded by the registry's mutex
};
using Record = ConnectionRecord;

// Every open connection, by client. A socket is shut down by eviction only while its record
// is here, and its worker closes it only after taking the record out, both under `mu`, so a
// reused descriptor is never shut down by mistake.
struct HttpServer::Registry {
  std::mutex mu;
  std::list<std::shared_ptr<Record>> open;           // guarded by mu
  std::map<std::string, std::size_t> per_client;     // guarded by mu; evicted ones not counted
  std::size_t counted = 0;                           // guarded by mu

  // Closes the connection among `open` that is waiting for a request and has waited longest,
  // among those of `client` (or of everyone when empty), when it has waited at least
  // `idle_for` and holds no unread byte of a next request. False when none qualifies.
  bool evict_locked(const std::string& client, std::chrono::milliseconds idle_for) {
    const auto now = Clock::now();
    std::shared_ptr<Record> oldest;
    for (const auto& r : open) {
      if (r->evicted || !r->waiting || (!client.empty() && r->client != client)) continue;
      if (now - r->waiting_since < idle_for) continue;
      if (!oldest || r->waiting_since < oldest->waiting_since) oldest = r;
    }
    if (!oldest) return false;
    int unread = 0;
    if (::ioctl(oldest->fd, FIONREAD, &unread) != 0 || unread > 0) return false;
    KOR_DEBUG(kTarget, "closing an idle connection of {} to make room", oldest->client);
    oldest->evicted = true;
    uncount_locked(*oldest);
    ::shutdown(oldest->fd, SHUT_RDWR);
    return true;
  }

  void uncount_locked(const Record& r) {
    auto it = per_client.find(r.client);
    if (it != per_client.end() && --it->second == 0) per_client.erase(it);
    --counted;
  }

  void set_waiting(Record& r, bool waiting) {
    std::lock_guard lock(mu);
    // A connection waits from its accept (or its last answer), not from when a worker took it
    // up: workers start in any order, and the eviction order must not follow them.
    if (waiting && !r.waiting) r.waiting_since = Clock::now();
    r.waiting = waiting;
  }

  void remove(const std::shared_ptr<Record>& r) {
    std::lock_guard lock(mu);
    open.remove(r);
    if (!r->evicted) uncount_locked(*r);
    ::shutdown(r->fd, SHUT_RDWR);
    ::close(r->fd);
  }
};

// Answers refused connections: the 503 goes out at once on the accepting thread, and this
// thread then reads what the client still sends until it closes (or briefly), because closing
// on unread bytes would reset the connection and could destroy the answer before it is read.
class HttpServer::Refuser {
 public:
  explicit Refuser(std::size_t max_pending) : max_pending_(max_pending), thread_([this] { run(); }) {}
  ~Refuser() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake();
    thread_.join();
    for (const auto& p : pending_) ::close(p.fd);
    for (const auto& p : incoming_) ::close(p.fd);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  Refuser(const Refuser&) = delete;
  Refuser& operator=(const Refuser&) = delete;

  // Sends `answer` on `fd` without waiting and takes the connection over.
  void refuse(int fd, std::string_view answer) {
    ++refused_;
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    {
      std::lock_guard lock(mu_);
      if (!stopping_ && pending_count_ < max_pending_) {
        incoming_.push_back({fd, Clock::now() + kLinger});
        ++pending_count_;
        fd = -1;
      }
    }
    if (fd >= 0) {
      ::close(fd);
    } else {
      wake();
    }
  }

  std::size_t refused() const { return refused_.load(); }

 private:
  static constexpr auto kLinger = std::chrono::milliseconds(1'000);
  struct Pending {
    int fd;
    Clock::time_point until;
  };

  void wake() {
    if (!pipe_ok_) return;
    char c = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
  }

  void run() {
    while (true) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        for (auto& p : incoming_) pending_.push_back(p);
        incoming_.clear();
      }
      std::vector<pollfd> polled{{wake_[0], POLLIN, 0}};
      for (const auto& p : pending_) polled.push_back({p.fd, POLLIN, 0});
      ::poll(polled.data(), polled.size(), 100);
      if ((polled[0].revents & POLLIN) != 0) {
        char sink[64];
        while (::read(wake_[0], sink, sizeof sink) > 0) {
        }
      }
      const auto now = Clock::now();
      std::vector<Pending> kept;
      for (std::size_t i = 0; i < pending_.size(); ++i) {
        bool done = now >= pending_[i].until;
        if (!done && polled[i + 1].revents != 0) {
          char sink[4096];
          ssize_t n = ::recv(pending_[i].fd, sink, sizeof sink, MSG_DONTWAIT);
          done = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        }
        if (done) {
          ::close(pending_[i].fd);
        } else {
          kept.push_back(pending_[i]);
        }
      }
      std::lock_guard lock(mu_);
      pending_count_ -= pending_.size() - kept.size();
      pending_ = std::move(kept);
    }
  }

  const std::size_t max_pending_;
  std::atomic<std::size_t> refused_{0};
  int wake_[2] = {-1, -1};
  bool pipe_ok_ = ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) == 0;
  std::mutex mu_;
  std::vector<Pending> incoming_;  // guarded by mu_
  std::size_t pending_count_ = 0;  // guarded by mu_: incoming_ and pending_ together
  bool stopping_ = false;          // guarded by mu_
  std::vector<Pending> pending_;   // the thread's own
  std::thread thread_;
};

namespace {

thread_local const std::string* tl_head = nullptr;

// One connection's stream: reads with the deadline of the current phase, writes gathered.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(int fd, const ConnectionLimits& limits, HttpServer::Registry& registry, Record& record)
      : fd_(fd), limits_(limits), registry_(registry), record_(record) {}

  // Starts waiting for a request: its head must be complete by `head_deadline`.
  void begin_request(Clock::time_point head_deadline) {
    written_ = 0;
    head_too_large_ = false;
    in_head_ = true;
    head_.clear();
    matched_ = 0;
    head_deadline_ = head_deadline;
    registry_.set_waiting(record_, true);
  }

  // Waits until the next request starts (buffered bytes or the first byte arrives), at most
  // `idle` and never past the head deadline. False when the client is gone or too slow.
  bool wait_for_request(Clock::time_point idle_until) {
    if (rpos_ < rbuf_.size()) return true;
    if (!flush()) return false;
    return poll_for(fd_, POLLIN, std::min(idle_until, head_deadline_)) > 0;
  }

  const std::string& head() const { return head_; }
  // The head crossed max_head_bytes; written(): answer bytes of the current request so far.
  bool head_too_large() const { return head_too_large_; }
  std::size_t written() const { return written_; }
  // A deadline passed, a limit was crossed or the socket failed: no further request.
  bool broken() const { return broken_ || read_failed_; }

  bool is_readable() const override {
    if (rpos_ < rbuf_.size()) return true;
    return poll_for(fd_, POLLIN, read_deadline()) > 0;
  }

  bool is_writable() const override {
    return !broken_ && poll_for(fd_, POLLOUT, Clock::now() + limits_.io_timeout) > 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (broken_ || read_failed_) return -1;
    if (rpos_ >= rbuf_.size()) {
      // The client may wait for what was written so far (a 100 Continue) before it sends more.
      if (!flush()) return -1;
      if (!fill()) return -1;
    }
    std::size_t n = std::min(size, rbuf_.size() - rpos_);
    // The parser reads the head byte by byte; handing out one byte at a time there lets the
    // phase change exactly where the body starts.
    if (in_head_) n = std::min<std::size_t>(n, 1);
    std::memcpy(ptr, rbuf_.data() + rpos_, n);
    if (in_head_) {
      if (head_.size() >= limits_.max_head_bytes) {
        KOR_DEBUG(kTarget, "request head of {} longer than {} bytes", record_.client, limits_.max_head_bytes);
        head_too_large_ = true;
        read_failed_ = true;
        return -1;
      }
      head_.append(rbuf_.data() + rpos_, n);
      end_head_if_complete();
    } else {
      body_bytes_ += n;
    }
    rpos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (broken_) return -1;
    written_ += size;
    if (wbuf_.size() + size > kWriteBuffer) {
      if (!flush()) return -1;
      if (size >= kWriteBuffer) return send_all(ptr, size) ? static_cast<ssize_t>(size) : -1;
    }
    wbuf_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) ip = address_text(addr, &port);
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) ip = address_text(addr, &port);
  }

  socket_t socket() const override { return fd_; }

  bool flush() {
    if (wbuf_.empty()) return !broken_;
    bool sent = send_all(wbuf_.data(), wbuf_.size());
    wbuf_.clear();
    return sent;
  }

 private:
  void end_head_if_complete() {
    static constexpr std::string_view kEnd = "\r\n\r\n";
    char c = head_.back();
    if (c == kEnd[matched_]) {
      ++matched_;
    } else {
      matched_ = c == kEnd[0] ? 1 : 0;
    }
    if (matched_ == kEnd.size()) {
      in_head_ = false;
      body_start_ = Clock::now();
      body_bytes_ = 0;
      registry_.set_waiting(record_, false);
    }
  }

  // The time by which the next byte must have arrived.
  Clock::time_point read_deadline() const {
    auto idle = Clock::now() + limits_.io_timeout;
    if (in_head_) return std::min(idle, head_deadline_);
    auto allowed = limits_.body_grace + std::chrono::milliseconds(body_bytes_ * 1000 / std::max<std::size_t>(limits_.body_min_rate, 1));
    return std::min(idle, body_start_ + allowed);
  }

  bool fill() {
    int ready = poll_for(fd_, POLLIN, read_deadline());
    if (ready <= 0) {
      if (ready == 0) {
        KOR_DEBUG(kTarget, "{} too slow sending its request {}", record_.client, in_head_ ? "head" : "body");
      }
      read_failed_ = true;
      return false;
    }
    rbuf_.resize(kReadBuffer);
    ssize_t n;
    do {
      n = ::recv(fd_, rbuf_.data(), rbuf_.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      rbuf_.clear();
      rpos_ = 0;
      read_failed_ = true;
      return false;
    }
    rbuf_.resize(static_cast<std::size_t>(n));
    rpos_ = 0;
    return true;
  }

  bool send_all(const char* data, std::size_t size) {
    while (size > 0) {
      ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (poll_for(fd_, POLLOUT, Clock::now() + limits_.io_timeout) > 0) continue;
        KOR_DEBUG(kTarget, "{} too slow taking its answer", record_.client);
      }
      if (n <= 0) {
        broken_ = true;
        return false;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  const int fd_;
  const ConnectionLimits& limits_;
  HttpServer::Registry& registry_;
  Record& record_;

  std::string rbuf_;
  std::size_t rpos_ = 0;
  std::string wbuf_;
  bool broken_ = false;       // writing failed: nothing more can reach the client
  bool read_failed_ = false;  // reading failed or was cut off; the answer may still go out
  bool head_too_large_ = false;
  std::size_t written_ = 0;

  bool in_head_ = true;
  std::string head_;
  std::size_t matched_ = 0;  // bytes of "\r\n\r\n" just seen at the end of head_
  Clock::time_point head_deadline_;
  Clock::time_point body_start_;
  std::size_t body_bytes_ = 0;
};

}  // namespace

HttpServer::HttpServer(ConnectionLimits limits)
    : limits_(limits),
      registry_(std::make_shared<Registry>()),
      refuser_(std::make_unique<Refuser>(limits.max_refusing)),
      workers_(std::make_unique<httplib::ThreadPool>(limits.workers)) {
  new_task_queue = [] { return new InlineQueue(); };
  static constexpr std::string_view kBody = "too many connections at once: try again in a moment\n";
  refusal_ = "HTTP/1.1 503 Service Unavailable\r\nRetry-After: " + std::to_string(limits_.retry_after_seconds) +
             "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(kBody.size()) +
             "\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n" + std::string(kBody);
}

HttpServer::~HttpServer() {
  stop_all();
  workers_->shutdown();
}

bool HttpServer::listen_after_bind() {
  socket_t sock = svr_sock_;
  if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
  return httplib::Server::listen_after_bind();
}

void HttpServer::stop_all() {
  stop();
  std::lock_guard lock(registry_->mu);
  for (const auto& r : registry_->open) ::shutdown(r->fd, SHUT_RDWR);
}

std::size_t HttpServer::counted_connections() const {
  std::lock_guard lock(registry_->mu);
  return registry_->counted;
}

std::size_t HttpServer::refused_connections() const { return refuser_->refused(); }

bool HttpServer::process_and_close_socket(socket_t sock) {
  // Runs on the accepting thread: it must never wait for the client.
  auto record = std::make_shared<Record>();
  record->fd = sock;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int port = 0;
  if (::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0) record->client = address_text(addr, &port);
  record->waiting_since = Clock::now();
  {
    std::lock_guard lock(registry_->mu);
    auto mine = [&] {
      auto it = registry_->per_client.find(record->client);
      return it == registry_->per_client.end() ? std::size_t{0} : it->second;
    };
    bool room = true;
    if (mine() >= limits_.max_per_client) room = registry_->evict_locked(record->client, limits_.evict_after_idle);
    if (room && registry_->counted >= limits_.max_connections) {
      room = registry_->evict_locked("", limits_.evict_after_idle);
    }
    if (!room) {
      KOR_DEBUG(kTarget, "refused a connection from {}: too many open connections", record->client);
      refuser_->refuse(sock, refusal_);
      return false;
    }
    ++registry_->per_client[record->client];
    ++registry_->counted;
    registry_->open.push_back(record);
  }
  // Answers are gathered and sent whole; what remains unbuffered (the end of a long stream)
  // must not wait for an acknowledgement either.
  int yes = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  workers_->enqueue([this, sock, record] { serve(sock, record); });
  return true;
}

void HttpServer::serve(int fd, std::shared_ptr<void> opaque) {
  auto record = std::static_pointer_cast<Record>(opaque);
  ConnectionStream stream(fd, limits_, *registry_, *record);
  Clock::time_point started = record->waiting_since;
  for (std::size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
    stream.begin_request(started + limits_.head_timeout);
    bool first = left == keep_alive_max_count_;
    Clock::time_point idle_until = first ? started + limits_.head_timeout : started + limits_.idle_timeout;
    if (!stream.wait_for_request(idle_until)) break;
    bool connection_closed = false;
    tl_head = &stream.head();
    bool answered = process_request(stream, left == 1, connection_closed, nullptr);
    tl_head = nullptr;
    // The parser gives up on a request line cut off by the limit without answering; the
    // client still learns why.
    if (stream.head_too_large() && stream.written() == 0) {
      static constexpr std::string_view kTooLarge =
          "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\n"
          "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
      stream.write(kTooLarge.data(), kTooLarge.size());
    }
    bool flushed = stream.flush();
    if (!answered || !flushed || connection_closed || stream.broken()) break;
    started = Clock::now();
  }
  // A client cut off mid-request may still be sending; closing on unread bytes would reset
  // the connection and could destroy the answer it has not read yet. Read on briefly first.
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  std::size_t drained = 0;
  auto until = Clock::now() + std::chrono::seconds(1);
  while (drained < (1u << 20) && Clock::now() < until &&
         poll_for(fd, POLLIN, std::min(until, Clock::now() + std::chrono::milliseconds(100))) > 0) {
    ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
  registry_->remove(record);
}

std::string_view current_request_head() { return tl_head ? std::string_view(*tl_head) : std::string_view(); }

bool head_has_header(std::string_view head, std::string_view name) {
  // The first line is the request line.
  auto at = head.find("\r\n");
  while (at != std::string_view::npos) {
    auto line_start = at + 2;
    auto line_end = head.find("\r\n", line_start);
    if (line_end == std::string_view::npos) break;
    auto line = head.substr(line_start, line_end - line_start);
    if (line.size() > name.size() && line[name.size()] == ':') {
      bool same = true;
      for (std::size_t i = 0; i < name.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(name[i]))) {
          same = false;
        }
      }
      if (same) return true;
    }
    at = line_end;
  }
  return false;
}

}  // namespace korvane::web
