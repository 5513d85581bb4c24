#include "core/control/http_probe.hpp"

#include <charconv>

#include "core/util/text.hpp"

namespace tervik::control {

std::optional<HttpTarget> parse_http_url(std::string_view url) {
  HttpTarget t;
  std::string lower = to_lowercase(url.substr(0, std::min<std::size_t>(url.size(), 8)));
  if (lower.rfind("http://", 0) == 0) {
    url.remove_prefix(7);
    t.port = 80;
  } else if (lower.rfind("https://", 0) == 0) {
    url.remove_prefix(8);
    t.tls = true;
    t.port = 443;
  } else {
    return std::nullopt;
  }
  std::size_t end = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view{} : url.substr(end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    t.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    t.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (t.host.empty()) return std::nullopt;
  if (!port.empty()) {
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), t.port);
    if (ec != std::errc() || p != port.data() + port.size()) return std::nullopt;
  }
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  t.target = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
  return t;
}

}  // namespace tervik::control
