// Connections of the HTTP server: read deadlines, the per-client cap, slow clients beside
// normal ones, and small answers that need no extra round trip.
#include "web/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "web/http_fixture.h"

namespace korvane::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_text(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What arrives until the server closes, or `bound` passes.
std::string read_until_closed(int fd, std::chrono::milliseconds bound) {
  std::string got;
  auto until = Clock::now() + bound;
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// Whether the server has closed `fd` (end of file or reset), looking without waiting.
bool closed_by_server(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// An HttpServer with tight limits and three routes: a small answer, a body sink, and an
// answer that waits until the test lets it go.
class HttpServerTest : public ::testing::Test {
 protected:
  void start(ConnectionLimits limits) {
    server_ = std::make_unique<HttpServer>(limits);
    server_->Get("/tiny", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    server_->Post("/sink", [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
      std::size_t total = 0;
      bool read = reader([&](const char*, std::size_t n) {
        total += n;
        return true;
      });
      res.status = read ? 200 : 400;
      res.set_content(std::to_string(total), "text/plain");
    });
    server_->Get("/held", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      ++held_;
      cv_.notify_all();
      cv_.wait_for(lock, 20s, [&] { return released_; });
      res.set_content("done", "text/plain");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }

  void TearDown() override {
    release();
    if (server_) server_->stop_all();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }

  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;  // guarded by mu_
  bool released_ = false;
};

TEST_F(HttpServerTest, RequestHeadsAndBodiesMustArriveInTime) {
  ConnectionLimits limits;
  limits.head_timeout = 500ms;
  limits.body_grace = 300ms;
  limits.body_min_rate = 1000;
  start(limits);

  struct Case {
    const char* name;
    std::string start;  // sent at once
    bool trickle_head;  // then header bytes (else body bytes), 20 per second
  };
  const Case kCases[] = {
      {"head", "GET /tiny HTTP/1.1\r\nHost: x\r\n", true},
      {"body", "POST /sink HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_text(fd, c.start));
    // A client that would go on for 10 s; the server must end it long before.
    bool cut = false;
    for (int i = 0; i < 200 && !cut; ++i) {
      std::this_thread::sleep_for(50ms);
      cut = closed_by_server(fd) || !send_text(fd, c.trickle_head ? "X-Slow: 1\r\n" : "x");
    }
    EXPECT_TRUE(cut) << "a trickling client kept its connection";
    std::string answer = read_until_closed(fd, 1s);
    EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
    ::close(fd);
  }

  // A prompt client on the same server is answered.
  int fd = connect_to(port_);
  ASSERT_TRUE(send_text(fd, "GET /tiny HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(read_until_closed(fd, 5s).starts_with("HTTP/1.1 200"));
  ::close(fd);
}

TEST_F(HttpServerTest, AClientOverItsCapLosesItsLongestIdleConnectionOrIsRefused) {
  ConnectionLimits limits;
  limits.max_per_client = 3;
  limits.evict_after_idle = 50ms;
  start(limits);

  // Three connections that never send anything hold the client's whole allowance.
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(connect_to(port_));
  std::this_thread::sleep_for(100ms);  // let the server register them in this order
  int fresh = connect_to(port_);
  ASSERT_TRUE(send_text(fresh, "GET /tiny HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(read_until_closed(fresh, 5s).starts_with("HTTP/1.1 200"));
  ::close(fresh);
  // The oldest idle one made room; the others are still open.
  read_until_closed(idle[0], 2s);
  EXPECT_TRUE(closed_by_server(idle[0]));
  EXPECT_FALSE(closed_by_server(idle[2]));
  for (int fd : idle) ::close(fd);
  // Closed connections leave the count when their worker notices; until then they are idle
  // ones a new connection may push out, which is not what the next part checks.
  for (int i = 0; i < 500 && server_->counted_connections() > 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server_->counted_connections(), 0u);

  // Three requests being answered cannot be pushed out: a fourth connection is refused.
  std::vector<int> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(connect_to(port_));
    ASSERT_TRUE(send_text(busy.back(), "GET /held HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  }
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return held_ == 3; }));
  }
  // Refused at once, and told when to come back.
  int refused = connect_to(port_);
  send_text(refused, "GET /tiny HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string answer = read_until_closed(refused, 5s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
  EXPECT_NE(answer.find("\r\nRetry-After: 1\r\n"), std::string::npos) << answer;
  ::close(refused);
  EXPECT_EQ(server_->refused_connections(), 1u);
  release();
  for (int fd : busy) {
    EXPECT_TRUE(read_until_closed(fd, 5s).starts_with("HTTP/1.1 200"));
    ::close(fd);
  }
}

// The kernel's count of segments `fd` has sent. The C library's tcp_info ends before that
// field: it follows tcpi_total_retrans and four 64-bit rates and byte counts.
std::uint32_t segments_sent(int fd) {
  constexpr std::size_t kSegsOut = offsetof(tcp_info, tcpi_total_retrans) + 4 + 4 * 8;
  unsigned char info[512] = {};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, info, &len) != 0 || len < kSegsOut + 4) {
    ADD_FAILURE() << "no segment count in TCP_INFO";
    return 0;
  }
  std::uint32_t segs = 0;
  std::memcpy(&segs, info + kSegsOut, sizeof segs);
  return segs;
}

// Waits until `fd` holds `length` unread bytes, without reading them (a read could make the
// client acknowledge). False after 5 s.
bool wait_for_unread(int fd, int length) {
  auto until = Clock::now() + 5s;
  while (Clock::now() < until) {
    int unread = 0;
    ::ioctl(fd, FIONREAD, &unread);
    if (unread >= length) return true;
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 1);
  }
  return false;
}

// A keep-alive client between two requests is not pushed out by a newcomer: the newcomer is
// refused instead, and the connection it would have taken serves its next request.
TEST_F(HttpServerTest, ConnectionsBetweenRequestsAreNotClosedForNewcomers) {
  ConnectionLimits limits;
  limits.max_per_client = 2;
  limits.evict_after_idle = 10s;
  start(limits);
  const std::string request = "GET /tiny HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<int> kept;
  for (int i = 0; i < 2; ++i) {
    kept.push_back(connect_to(port_));
    ASSERT_TRUE(send_text(kept.back(), request));
    ASSERT_TRUE(wait_for_unread(kept.back(), 1)) << "answered";
    char buffer[4096];
    ASSERT_GT(::recv(kept.back(), buffer, sizeof buffer, 0), 0);
  }
  for (int i = 0; i < 5; ++i) {
    int newcomer = connect_to(port_);
    send_text(newcomer, "GET /tiny HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(read_until_closed(newcomer, 5s).starts_with("HTTP/1.1 503 "));
    ::close(newcomer);
  }
  for (int fd : kept) {
    EXPECT_FALSE(closed_by_server(fd));
    ASSERT_TRUE(send_text(fd, "GET /tiny HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(read_until_closed(fd, 5s).starts_with("HTTP/1.1 200 "));
    ::close(fd);
  }
}

// Many more clients than a client address may hold connections, each asking over and over on
// its own keep-alive connection, as a load test does: every request gets an answer (200, or
// 503 with Retry-After, after which the client asks again), none is cut off, and every client
// gets all its answers. Counts only: how fast is the benchmark's business.
TEST_F(HttpServerTest, EveryRequestIsAnsweredUnderMoreClientsThanConnections) {
  ConnectionLimits limits;
  limits.max_per_client = 8;
  start(limits);
  constexpr int kClients = 40;
  constexpr int kRequests = 20;
  constexpr int kMaxRefusals = 2'000;  // per client: bounds the test, never reached when it works
  std::atomic<int> answered{0};
  std::atomic<int> refused{0};
  std::atomic<int> refusals_without_retry_after{0};
  std::atomic<int> cut_off{0};
  std::atomic<int> unfinished{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      httplib::Client client("127.0.0.1", port_);
      client.set_keep_alive(true);
      client.set_read_timeout(30, 0);
      int done = 0;
      int refusals = 0;
      while (done < kRequests && refusals < kMaxRefusals) {
        auto res = client.Get("/tiny");
        if (!res) {
          ++cut_off;
          break;
        }
        if (res->status == 503) {
          ++refused;
          ++refusals;
          if (!res->has_header("Retry-After")) ++refusals_without_retry_after;
          std::this_thread::sleep_for(20ms);  // shorter than asked: keeps the test short
          continue;
        }
        if (res->status == 200 && res->body == "ok") {
          ++answered;
          ++done;
        }
      }
      if (done < kRequests) ++unfinished;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(cut_off.load(), 0);
  EXPECT_EQ(unfinished.load(), 0);
  EXPECT_EQ(answered.load(), kClients * kRequests);
  EXPECT_EQ(refusals_without_retry_after.load(), 0);
  EXPECT_EQ(static_cast<std::size_t>(refused.load()), server_->refused_connections());
}

TEST_F(HttpServerTest, ASmallAnswerArrivesWithinTheRequestsOwnRoundTrip) {
  start({});
  const std::string request = "GET /tiny HTTP/1.1\r\nHost: x\r\n\r\n";
  int probe = connect_to(port_);
  ASSERT_TRUE(send_text(probe, request));
  std::string sample;
  while (sample.find("\r\n\r\nok") == std::string::npos) {
    std::string more = read_until_closed(probe, 200ms);
    if (more.empty()) break;
    sample += more;
  }
  ::close(probe);
  ASSERT_TRUE(sample.ends_with("\r\n\r\nok")) << sample;

  // The client acknowledges late, as a peer in an exchange of requests and answers does. If
  // the server held part of the answer until the client acknowledged the first part, the
  // client must have sent that acknowledgement before the answer was complete: two segments
  // from the client instead of one. The acknowledgement timer may also fire on its own while
  // a loaded machine wakes the test, so one clean attempt out of five suffices.
  int best = 1000;
  for (int attempt = 0; attempt < 5 && best > 1; ++attempt) {
    int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    int off = 0;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off);
    std::uint32_t before = segments_sent(fd);
    ASSERT_TRUE(send_text(fd, request));
    ASSERT_TRUE(wait_for_unread(fd, static_cast<int>(sample.size())));
    int round_trips = static_cast<int>(segments_sent(fd) - before);
    best = std::min(best, round_trips);
    ::close(fd);
  }
  EXPECT_EQ(best, 1) << "the answer needed the client's acknowledgement to complete";
}

// The probe of a page under attack by slow clients: 80 local connections each sending one
// header byte per second, and 10 ordinary searches meanwhile.
class SlowClients : public test::HttpTest {};

TEST_F(SlowClients, SearchesAreAnsweredWhileSlowConnectionsWait) {
  import_now(test::write_small_archive(dir_.path(), 3, 1));
  constexpr int kSlow = 80;
  constexpr int kSearches = 10;
  const std::string head = "POST /search?q=kettle HTTP/1.1\r\nHost: " + host_header() + "\r\nX-Pad: " +
                           std::string(100, 'p') + "\r\n\r\n";

  std::atomic<bool> searches_done{false};
  std::atomic<bool> slow_stopped{false};
  std::thread slow([&] {
    std::vector<int> fds;
    for (int i = 0; i < kSlow; ++i) fds.push_back(connect_to(port_));
    std::vector<bool> open(kSlow, true);
    // One byte per connection per second, until the searches are done; bounded at 30 s.
    for (std::size_t byte = 0; byte < 30 && byte < head.size() && !searches_done; ++byte) {
      for (int i = 0; i < kSlow; ++i) {
        if (!open[i]) continue;
        if (fds[i] < 0 || closed_by_server(fds[i]) || ::send(fds[i], &head[byte], 1, MSG_NOSIGNAL) != 1) {
          open[i] = false;
        }
      }
      for (int t = 0; t < 20 && !searches_done; ++t) std::this_thread::sleep_for(50ms);
    }
    slow_stopped = true;
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  });
  std::this_thread::sleep_for(1500ms);  // the slow connections are open and have started

  std::vector<double> millis;
  for (int i = 0; i < kSearches; ++i) {
    auto started = Clock::now();
    auto c = client();
    c.set_read_timeout(60, 0);
    auto res = c.Post("/search?q=kettle");
    // Counted only while the slow clients still go on: a server that answers once they
    // have given up has not answered beside them.
    if (res && res->status == 200 && !slow_stopped) {
      millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    }
  }
  searches_done = true;
  slow.join();
  std::sort(millis.begin(), millis.end());
  std::printf("slow-client probe: %zu of %d searches answered while %d slow connections went on; "
              "median %.1f ms, slowest %.1f ms\n",
              millis.size(), kSearches, kSlow, millis.empty() ? 0.0 : millis[millis.size() / 2],
              millis.empty() ? 0.0 : millis.back());
  EXPECT_EQ(millis.size(), static_cast<std::size_t>(kSearches));
}

}  // namespace
}  // namespace korvane::web
