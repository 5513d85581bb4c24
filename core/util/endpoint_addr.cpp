#include "core/util/endpoint_addr.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "core/util/error.hpp"
#include "core/util/json.hpp"

namespace tervik {

namespace {

[[noreturn]] void bad_socket_addr() { fail("invalid socket address syntax"); }

std::uint16_t parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) bad_socket_addr();
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') bad_socket_addr();
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) bad_socket_addr();
  return static_cast<std::uint16_t>(value);
}

constexpr std::size_t MAX_ADDRESS_TEXT = 64;  // characters of an address without port

}  // namespace

SocketAddr SocketAddr::parse(std::string_view text) {
  SocketAddr a;
  std::string host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      bad_socket_addr();
    }
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
    std::size_t pct = host.find('%');
    if (pct != std::string::npos) {
      std::string_view scope = std::string_view(host).substr(pct + 1);
      auto res = std::from_chars(scope.data(), scope.data() + scope.size(), a.scope_id);
      if (scope.empty() || res.ec != std::errc() || res.ptr != scope.data() + scope.size()) {
        bad_socket_addr();
      }
      host.resize(pct);
    }
    if (host.size() > MAX_ADDRESS_TEXT || inet_pton(AF_INET6, host.c_str(), a.ip.data()) != 1) {
      bad_socket_addr();
    }
    a.v6 = true;
  } else {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) bad_socket_addr();
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    if (host.size() > MAX_ADDRESS_TEXT || inet_pton(AF_INET, host.c_str(), a.ip.data()) != 1) {
      bad_socket_addr();
    }
  }
  a.port = parse_port(port);
  return a;
}

std::string SocketAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!v6) {
    inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
    return fmt::format("{}:{}", buf, port);
  }
  inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  if (scope_id != 0) return fmt::format("[{}%{}]:{}", buf, scope_id, port);
  return fmt::format("[{}]:{}", buf, port);
}

}  // namespace tervik

namespace tervik::json {

namespace {
const std::vector<std::string> VARIANTS = {"Relay", "Ip", "Custom"};
}

void Codec<TransportAddr>::write(Writer& w, const TransportAddr& v) {
  w.begin_object();
  if (auto* relay = std::get_if<RelayUrl>(&v)) {
    w.key("Relay");
    w.string_value(relay->url);
  } else if (auto* ip = std::get_if<SocketAddr>(&v)) {
    w.key("Ip");
    w.string_value(ip->to_string());
  } else {
    w.key("Custom");
    write_value(w, std::get<CustomAddr>(v));
  }
  w.end_object();
}

void Codec<TransportAddr>::read(Reader& r, TransportAddr& v) {
  int c = r.peek();
  if (c == '"') {
    std::string name(r.read_string("variant identifier"));
    for (const auto& known : VARIANTS) {
      if (known == name) r.fail("invalid type: unit variant, expected newtype variant");
    }
    r.fail(detail::unknown_variant(name, VARIANTS));
  }
  if (c != '{') {
    if (c == -1) r.fail_peek("EOF while parsing a value");
    r.fail_peek("expected value");
  }
  r.begin_object();
  std::string_view key;
  if (!r.next_key(key)) r.fail("invalid type: map, expected variant identifier");
  if (key == "Relay") {
    r.colon();
    v = RelayUrl{std::string(r.read_string("a string"))};
  } else if (key == "Ip") {
    r.colon();
    std::string text(r.read_string("socket address"));
    try {
      v = SocketAddr::parse(text);
    } catch (const Error& e) {
      r.fail(e.text());
    }
  } else if (key == "Custom") {
    r.colon();
    CustomAddr custom;
    read_value(r, custom);
    v = std::move(custom);
  } else {
    r.fail(detail::unknown_variant(key, VARIANTS));
  }
  // Exactly one key.
  int end = r.peek();
  if (end == -1) r.fail("EOF while parsing an object");
  if (end != '}') r.fail("expected value");
  std::string_view none;
  r.next_key(none);
}

void Codec<TransportAddr>::debug(std::string& out, const TransportAddr& v) {
  if (auto* relay = std::get_if<RelayUrl>(&v)) {
    out += "Relay(RelayUrl(";
    append_debug_string(out, relay->url);
    out += "))";
  } else if (auto* ip = std::get_if<SocketAddr>(&v)) {
    out += "Ip(";
    out += ip->to_string();
    out += ')';
  } else {
    out += "Custom(";
    append_debug(out, std::get<CustomAddr>(v));
    out += ')';
  }
}

}  // namespace tervik::json
