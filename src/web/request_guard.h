// Which requests a loopback server answers: it is reachable from every page the user opens,
// so foreign Host headers (DNS rebinding) and foreign Origins on writes (cross-site requests)
// are refused.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace korvane::web {

class RequestGuard {
 public:
  // Records the address the server is bound to; `ip` without brackets. Until then every request
  // with a Host header is refused.
  void set_bound(std::string_view ip, int port);
  // Also accepts `host` (a name from the listen text, for example) as this server's name.
  void allow_host(std::string_view host);

  // A Host header value names this server: a loopback name or address, or the bound address,
  // with the bound port (80 when absent).
  bool host_allowed(std::string_view host_header) const;
  // An Origin header value is this server's own origin ("http://" + an allowed host).
  bool origin_allowed(std::string_view origin) const;

  // A Referer header value comes from a page of this server ("http://" + an allowed host, then
  // a path or nothing).
  bool referer_allowed(std::string_view referer) const;

  // Nothing when the request may go on; otherwise the reason it is refused. `host`, `origin`
  // and `referer` are the header values, nothing when the header is absent. A write without
  // Origin is judged by its Referer instead; an empty Host is refused, not taken as absent.
  std::optional<std::string> check(std::string_view method, const std::optional<std::string>& host,
                                   const std::optional<std::string>& origin,
                                   const std::optional<std::string>& referer = std::nullopt) const;

  // check() for a request to `path`, which also judges a GET of /export as a write: an export
  // holds the database for seconds, so only this server's own pages may start one. Without
  // Origin, a browser's Sec-Fetch-Site ("same-origin", or "none" for an address the user typed)
  // decides before the Referer, which a foreign page can withhold.
  std::optional<std::string> check_request(std::string_view method, std::string_view path,
                                           const std::optional<std::string>& host,
                                           const std::optional<std::string>& origin,
                                           const std::optional<std::string>& referer,
                                           const std::optional<std::string>& fetch_site) const;

 private:
  mutable std::mutex mu_;
  int port_ = -1;               // Guarded by mu_.
  std::set<std::string> names_;  // Guarded by mu_. Lower case; IPv6 in brackets.
};

}  // namespace korvane::web
