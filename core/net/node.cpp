#include "core/net/node.hpp"

#include <fmt/format.h>

#include "build_config.hpp"
#include "core/util/error.hpp"
#include "core/util/text.hpp"

namespace tervik::net {

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

RelayChoice choose_relays(bool disable_relay, const std::optional<std::string>& relay_url) {
  if (disable_relay) return {RelayChoice::Kind::none, ""};
  std::string_view url = relay_url ? trim_whitespace(*relay_url) : std::string_view{};
  if (url.empty()) return {RelayChoice::Kind::builtin, build::DEFAULT_RELAY_URL};
  if (ascii_iequal(url, TRANSPORT_RELAY_SET_NAME)) return {RelayChoice::Kind::transport_set, ""};
  return {RelayChoice::Kind::url, std::string(url)};
}

void check_url(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) {
    fail("relative URL without a base");
  }
  for (std::size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') fail("relative URL without a base");
  }
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return;  // an opaque URL such as mailto:
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) fail("invalid IPv6 address");
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty() && port.front() != ':') fail("invalid port number");
  } else if (auto c = host.rfind(':'); c != std::string_view::npos) {
    port = host.substr(c);
    host = host.substr(0, c);
  }
  if (host.empty()) fail("empty host");
  if (!port.empty()) {
    port.remove_prefix(1);
    if (port.size() > 5) fail("invalid port number");
    unsigned value = 0;
    for (char c : port) {
      if (!is_digit(c)) fail("invalid port number");
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) fail("invalid port number");
  }
}

std::shared_ptr<PeerNode> PeerNode::bind(const SecretKey& key, RelayChoice relays) {
  if (relays.kind == RelayChoice::Kind::url) {
    with_context(fmt::format("invalid relay_url {}", relays.url), [&] { check_url(relays.url); });
  }
  return std::make_shared<PeerNode>(MachineId(key.public_key()), std::move(relays));
}

EndpointAddr PeerNode::addr() const { return EndpointAddr{id_, {}}; }

boost::asio::awaitable<void> PeerNode::set_peer_addr(const EndpointAddr& addr) {
  std::lock_guard lock(mutex_);
  book_.insert_or_assign(addr.id, addr);
  co_return;
}

std::optional<EndpointAddr> PeerNode::peer_addr(const MachineId& id) const {
  std::lock_guard lock(mutex_);
  auto it = book_.find(id);
  if (it == book_.end()) return std::nullopt;
  return it->second;
}

boost::asio::awaitable<void> PeerNode::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  co_return;
}

bool PeerNode::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

boost::asio::awaitable<void> PeerNode::disconnect_peer(const MachineId&) { co_return; }

boost::asio::awaitable<void> PeerNode::network_changed() { co_return; }

}  // namespace tervik::net
