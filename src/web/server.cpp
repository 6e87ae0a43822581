// Web service start-up: address list, server thread, browser launch.
#include "web/server.h"

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <httplib.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "common/quote.h"
#include "install/process.h"
#include "state/importer.h"
#include "web/http_server.h"
#include "web/request_guard.h"
#include "web/router.h"
#include "web/uploads.h"

namespace korvane::web {
namespace {

// AI_NUMERICHOST keeps getaddrinfo from looking names up, so it succeeds only for address text and
// does not wait on the network.
bool is_numeric_ip(const std::string& host) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (found != nullptr) ::freeaddrinfo(found);
  return rc == 0;
}

}  // namespace

// IPv6 needs the brackets to keep its own colons apart from the port's. bind_first puts this text
// straight into the URL.
std::string SocketAddress::display() const {
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

// The order is the order of the attempts in bind_first. Port 0 lets the system choose a free port,
// so those entries come last, after the ports that stay the same between runs.
std::vector<SocketAddress> fixed_addresses() {
  return {{"127.0.0.1", 29804}, {"127.0.0.1", 29805}, {"127.0.0.1", 29806}, {"127.0.0.1", 29807},
          {"127.0.0.1", 8000},  {"127.0.0.1", 0},     {"::1", 0}};
}

Result<std::vector<SocketAddress>> resolve_listen(std::string_view listen) {
  std::string_view host;
  std::string_view port_text;
  if (listen.starts_with("[")) {
    auto close = listen.find(']');
    // For "[::1]:80" the bracket closes at index 4 and the colon must be at 5; the host is then
    // "::1" and the port text "80".
    if (close == std::string_view::npos || close + 1 >= listen.size() || listen[close + 1] != ':') {
      return Error("invalid socket address");
    }
    host = listen.substr(1, close - 1);
    port_text = listen.substr(close + 2);
  } else {
    // The last colon splits, so an IPv6 address also works without brackets: "::1:8000" gives host
    // "::1" and port 8000.
    auto colon = listen.rfind(':');
    if (colon == std::string_view::npos) return Error("invalid socket address");
    host = listen.substr(0, colon);
    port_text = listen.substr(colon + 1);
  }
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Port 0 is accepted and means any free port. The sign has to be tested because from_chars reads
  // "-1" into an int without an error.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 ||
      port > 65535) {
    return Error("invalid socket address");
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once for each type, and bind_first
  // would then try it repeatedly.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string host_text(host);
  int rc = ::getaddrinfo(host_text.c_str(), nullptr, &hints, &found);
  if (rc != 0) return Error(std::string("failed to lookup address information: ") + ::gai_strerror(rc));
  std::vector<SocketAddress> out;
  for (auto* ai = found; ai != nullptr; ai = ai->ai_next) {
    char ip[NI_MAXHOST];
    // Turns each result into numeric text, since a name may resolve to several addresses. An entry
    // that cannot be converted is skipped, and the resolver's order is kept.
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, ip, sizeof ip, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    out.push_back({ip, port});
  }
  ::freeaddrinfo(found);
  if (out.empty()) return Error("failed to lookup address information: no address");
  return out;
}

// The guard is shared between this object and the handler that build_router installs, so bind and
// allow_host can still change it afterwards. The socket options are set here because they have to
// be in place before the first bind.
WebService::WebService(const state::State& state)
    : state_(state), guard_(std::make_shared<RequestGuard>()), server_(std::make_unique<HttpServer>()) {
  // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which would let two
  // servers share a port instead of moving on to the next address.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  build_router(*server_, state_, guard_);
}

// Defaulted in this file, where HttpServer is a complete type, as the unique_ptr needs to delete
// it.
WebService::~WebService() = default;

Result<std::string> WebService::bind(const SocketAddress& address) {
  // The library reports only that binding failed, so the reason is taken from errno. Clearing it
  // first keeps an older error out of the message.
  errno = 0;
  int port = address.port;
  if (port == 0) {
    port = server_->bind_to_any_port(address.ip);
    if (port < 0) port = -1;
  } else if (!server_->bind_to_port(address.ip, port)) {
    port = -1;
  }
  if (port < 0) {
    return Error(errno != 0 ? std::strerror(errno) : "the address could not be bound");
  }
  // Has to wait for the bind, because only then is the port known when 0 was asked, and has to
  // come before listen(), because the guard refuses every Host header until it is set.
  guard_->set_bound(address.ip, port);
  return SocketAddress{address.ip, port}.display();
}

// Stops at the first address that binds. A failure is logged and the next one tried; nothing is
// returned when none is left.
std::optional<std::string> WebService::bind_first(const std::vector<SocketAddress>& addresses) {
  for (const auto& address : addresses) {
    KOR_DEBUG(kLogTarget, "listening on {}...", address.display());
    auto bound = bind(address);
    if (!bound) {
      KOR_WARN(kLogTarget, "failed to start server on {}: {}", address.display(), bound.error().message());
      continue;
    }
    // Recorded after binding, with the port the system chose for port 0, so the browser is
    // never sent to an address that is not ours.
    std::string url = "http://" + *bound;
    state_.server->set_server_url(url);
    return url;
  }
  return std::nullopt;
}

void WebService::allow_host(std::string_view host) { guard_->allow_host(host); }

// Blocks the calling thread until the server stops, and needs a successful bind first.
void WebService::listen() { server_->listen_after_bind(); }

bool WebService::is_running() const { return server_->is_running(); }

void WebService::stop() { server_->stop_all(); }

Result<void> serve(const state::State& state, const std::optional<std::string>& listen) {
  // Uploads that a killed server never imported would otherwise stay on disk for good.
  clean_stale_uploads(uploads_dir());
  KOR_TRY(state::spawn_importer(state));
  WebService service(state);
  std::vector<SocketAddress> addresses;
  if (listen) {
    auto resolved = resolve_listen(*listen);
    // Text that cannot be resolved ends the start-up here, whereas an address that resolves but
    // does not bind falls back to the fixed ones below.
    if (!resolved) return Error("failed to parse listen address: " + resolved.error().message());
    addresses = std::move(*resolved);
    // A name the user chose (say "myhost:9000") is how the browser will address us.
    std::string_view host = *listen;
    host = host.substr(0, host.rfind(':'));
    // Numeric addresses need no entry, as bind records the one in use. For "myhost:9000" the name
    // "myhost" is added; the guard would otherwise refuse the browser's Host header.
    if (!host.starts_with("[") && !is_numeric_ip(std::string(host))) service.allow_host(host);
  }
  for (auto& fixed : fixed_addresses()) addresses.push_back(std::move(fixed));

  auto url = service.bind_first(addresses);
  // Not returned as an error, since bind_first has logged each failure. Returning ends the server
  // thread, which then sets `finished`.
  if (!url) return ok();
  KOR_INFO(kLogTarget, "serving on {}", *url);
  service.listen();
  return ok();
}

Result<ServerHandle> spawn_server(db::SharedDatabase database, std::optional<std::string> listen, bool open) {
  auto shared = std::make_shared<ServerHandle::Shared>();
  shared->state = state::State::from_db(std::move(database));
  try {
    // The thread is detached and holds its own reference to `shared`, so the state outlives the
    // handle if the caller drops it first.
    std::thread thread([shared, listen = std::move(listen)] {
      pthread_setname_np(pthread_self(), "server");
      auto served = serve(shared->state, listen);
      if (!served) KOR_ERROR(kLogTarget, "failed to start the web server: {}", served.error().full());
      // Set after serve returns, whether it failed or came to a normal end.
      shared->finished = true;
    });
    thread.detach();
  } catch (const std::system_error& e) {
    return Error("failed to start side web server thread").caused_by(e.what());
  }
  ServerHandle handle(shared);
  // Without a browser to open, the caller gets the handle at once, possibly before any address is
  // bound; later failures appear only in the log.
  if (!open) return handle;

  std::string url;
  while (true) {
    // The URL is recorded by the server thread after binding, so it is polled once a second.
    // Testing for a finished server in each round keeps the loop from waiting forever when no
    // address could be bound.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (handle.finished()) return Error("web server failed to start");
    if (auto known = handle.url()) {
      url = *known;
      break;
    }
  }
  open_browser(url);
  return handle;
}

void open_browser(const std::string& url) {
  KOR_DEBUG(kLogTarget, "opening {} in firefox", url);
  auto firefox = install::find_in_path("firefox");
  // Success means only that the process was started; its exit is not waited for, unlike that of
  // xdg-open below.
  Result<int> started = firefox ? install::spawn_process(*firefox, {url}, /*quiet=*/true)
                                : Result<int>(firefox.error());
  if (started) return;
  KOR_DEBUG(kLogTarget, "failed to open firefox: {}", started.error().message());

  KOR_DEBUG(kLogTarget, "opening {} in the default browser", url);
  auto xdg_open = install::find_in_path("xdg-open");
  // The initial error is a placeholder that every branch of the chain overwrites. `pid` is
  // declared in a condition and stays in scope for the later branches, which is why it can be
  // waited on there.
  Result<void> opened = Error("");
  if (!xdg_open) {
    opened = xdg_open.error();
  } else if (auto pid = install::spawn_process(*xdg_open, {url}, /*quiet=*/true); !pid) {
    opened = pid.error();
  } else if (auto status = install::wait_process(*pid); !status) {
    opened = status.error();
  } else if (*status != 0) {
    opened = Error("xdg-open exited with status " + std::to_string(*status));
  } else {
    opened = ok();
  }
  if (opened) return;
  KOR_DEBUG(kLogTarget, "failed to open default browser: {}", opened.error().message());

  KOR_DEBUG(kLogTarget, "looking for firefox on the PATH");
  auto path = install::find_in_path("firefox");
  if (!path) {
    KOR_DEBUG(kLogTarget, "firefox not found ({})", path.error().message());
    // Logged at info level, unlike the attempts, so the address is still given when no browser
    // could be started.
    KOR_INFO(kLogTarget, "open {} in your browser", url);
    return;
  }
  auto run = install::spawn_process(*path, {url}, /*quiet=*/true);
  if (!run) {
    KOR_DEBUG(kLogTarget, "failed to run {}: {}", korvane::quoted(*path), run.error().message());
    KOR_INFO(kLogTarget, "open {} in your browser", url);
  }
}

}  // namespace korvane::web
