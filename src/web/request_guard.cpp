// Host and Origin checks.
#include "web/request_guard.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>

namespace korvane::web {
namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 127 are where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_loopback_name(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  in_addr v4{};
  // The whole 127.0.0.0/8 block is loopback.
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// Splits "host[:port]" / "[v6][:port]"; nothing when malformed. A missing port gives 80.
std::optional<std::pair<std::string, int>> split_host_port(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets stay on the host, since "[::1]" and the entries in names_ are compared in that
    // form.
    host = text.substr(0, close + 1);
    auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    // The first colon splits, so an IPv6 address without brackets never passes: "::1" leaves an
    // empty host, and "fe80::1" leaves the port ":1", which does not parse.
    auto colon = text.find(':');
    host = text.substr(0, colon);
    if (colon != std::string_view::npos) port = text.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  int number = 80;
  // A colon with nothing after it counts as a missing port, so "localhost:" gives 80 as well.
  if (!port.empty()) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (ec != std::errc() || end != port.data() + port.size() || number <= 0 || number > 65535) {
      return std::nullopt;
    }
  }
  return std::make_pair(lower(host), number);
}

}  // namespace

void RequestGuard::set_bound(std::string_view ip, int port) {
  std::lock_guard lock(mu_);
  port_ = port;
  std::string name(ip);
  // A Host header carries an IPv6 address in brackets, so "::1" has to be stored as "[::1]" to be
  // found later.
  if (name.find(':') != std::string::npos) name = "[" + name + "]";
  names_.insert(lower(name));
}

void RequestGuard::allow_host(std::string_view host) {
  std::lock_guard lock(mu_);
  names_.insert(lower(host));
}

bool RequestGuard::host_allowed(std::string_view host_header) const {
  auto parts = split_host_port(host_header);
  if (!parts) return false;
  // The lock is taken here and not in the callers: origin_allowed, referer_allowed and
  // check_request all end up in this method, and a std::mutex must not be locked twice by one
  // thread.
  std::lock_guard lock(mu_);
  // port_ is -1 until set_bound runs. With the server on 29804, "localhost" alone fails, because
  // its port is taken as 80.
  if (port_ < 0 || parts->second != port_) return false;
  return is_loopback_name(parts->first) || names_.count(parts->first) > 0;
}

bool RequestGuard::origin_allowed(std::string_view origin) const {
  constexpr std::string_view kScheme = "http://";
  if (origin.size() <= kScheme.size() || lower(origin.substr(0, kScheme.size())) != kScheme) {
    return false;
  }
  return host_allowed(origin.substr(kScheme.size()));
}

bool RequestGuard::referer_allowed(std::string_view referer) const {
  constexpr std::string_view kScheme = "http://";
  if (referer.size() <= kScheme.size() || lower(referer.substr(0, kScheme.size())) != kScheme) {
    return false;
  }
  auto authority = referer.substr(kScheme.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  return host_allowed(authority);
}

std::optional<std::string> RequestGuard::check(std::string_view method,
                                               const std::optional<std::string>& host,
                                               const std::optional<std::string>& origin,
                                               const std::optional<std::string>& referer) const {
  // The empty path never equals "/export", and without a Sec-Fetch-Site value a write lacking
  // Origin goes straight to the Referer test.
  return check_request(method, "", host, origin, referer, std::nullopt);
}

std::optional<std::string> RequestGuard::check_request(std::string_view method, std::string_view path,
                                                       const std::optional<std::string>& host,
                                                       const std::optional<std::string>& origin,
                                                       const std::optional<std::string>& referer,
                                                       const std::optional<std::string>& fetch_site) const {
  // A request without Host cannot come from a browser, so it cannot be a rebinding attack. An
  // empty one names nothing, so it cannot name this server.
  if (host && host->empty()) return std::string("empty host");
  if (host && !host_allowed(*host)) return "foreign host " + *host;
  bool reads_only = method == "GET" || method == "HEAD" || method == "OPTIONS";
  if (reads_only && path != "/export") return std::nullopt;
  // A present Origin settles the matter alone; the other two headers are not looked at then.
  if (origin) {
    if (!origin_allowed(*origin)) return "foreign origin " + *origin;
    return std::nullopt;
  }
  if (fetch_site) {
    // "same-site" is refused along with "cross-site": a page on another port of the same host is
    // same-site but not same-origin.
    if (*fetch_site == "same-origin" || *fetch_site == "none") return std::nullopt;
    return "request from a " + *fetch_site + " page";
  }
  // Without Origin (older browsers, some form posts) the page that sent the request is named
  // only by its Referer.
  if (referer && !referer_allowed(*referer)) return "foreign referer " + *referer;
  return std::nullopt;
}

}  // namespace korvane::web
