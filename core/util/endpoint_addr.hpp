// EndpointAddr: a machine's address on the peer network: its MachineId and
// the set of transport addresses it can be reached at (relay URLs, direct IP
// socket addresses, custom transport addresses).
//
// It is stored in peers.json and carried in status replies and pairing
// messages. Its JSON form is an object with "id" (the machine id's hex text)
// and "addrs", an array in the set's order of one-key objects:
//
//     {"id":"3b6a..","addrs":[{"Relay":"https://relay.example/"},
//                             {"Ip":"192.168.1.20:7842"},{"Ip":"[fe80::1]:7842"},
//                             {"Custom":{"id":1,"data":[1,2,3]}}]}
//
//     EndpointAddr addr{id, {RelayUrl{"https://relay.example/"},
//                            SocketAddr::parse("192.168.1.20:7842")}};
//     json::to_json_compact(addr);
//     json::debug_text(addr);   // EndpointAddr { id: PublicKey(3b6a..), addrs: {Relay(..), Ip(..)} }
//
// The set orders relay URLs first, then IP addresses (IPv4 before IPv6), then
// custom addresses.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/util/compare.hpp"
#include "core/util/json_record.hpp"
#include "core/util/machine_id.hpp"

namespace tervik {

// A relay server's URL, kept as given.
struct RelayUrl {
  std::string url;
  friend auto operator<=>(const RelayUrl&, const RelayUrl&) = default;
};

// A direct IP socket address: IPv4 or IPv6 address and port.
struct SocketAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> ip{};  // IPv4 in the first 4 bytes
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;  // IPv6 only

  // Parses "a.b.c.d:port" or "[v6]:port" (optionally "[v6%scope]:port");
  // fails with "invalid socket address syntax".
  static SocketAddr parse(std::string_view text);
  // The standard text form, the same forms parse() takes.
  std::string to_string() const;

  friend std::strong_ordering operator<=>(const SocketAddr& a, const SocketAddr& b) noexcept {
    if (auto c = a.v6 <=> b.v6; c != 0) return c;
    if (auto c = compare_bytes(a.ip, b.ip); c != 0) return c;
    if (auto c = a.port <=> b.port; c != 0) return c;
    return a.scope_id <=> b.scope_id;
  }
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

// A transport address of a custom transport: its transport id and bytes.
struct CustomAddr {
  std::uint64_t id = 0;
  std::vector<std::uint8_t> data;
  friend std::strong_ordering operator<=>(const CustomAddr& a, const CustomAddr& b) noexcept {
    if (auto c = a.id <=> b.id; c != 0) return c;
    return compare_bytes(a.data, b.data);
  }
  friend bool operator==(const CustomAddr&, const CustomAddr&) = default;
};
BOOST_DESCRIBE_STRUCT(CustomAddr, (), (id, data))

// One transport address; the variant order is the set order.
using TransportAddr = std::variant<RelayUrl, SocketAddr, CustomAddr>;

struct EndpointAddr {
  MachineId id;
  std::set<TransportAddr> addrs;
  friend bool operator==(const EndpointAddr&, const EndpointAddr&) = default;
};
BOOST_DESCRIBE_STRUCT(EndpointAddr, (), (id, addrs))

}  // namespace tervik

namespace tervik::json {

// {"Relay": url}, {"Ip": "addr:port"} or {"Custom": {"id": n, "data": [..]}}.
template <>
struct Codec<TransportAddr> {
  static void write(Writer& w, const TransportAddr& v);
  static void read(Reader& r, TransportAddr& v);
  static void debug(std::string& out, const TransportAddr& v);
};

}  // namespace tervik::json
