// What endpoints and a relay server say to each other.
//
// A client reaches a relay over QUIC with the protocol identifier
// RELAY_ALPN; the handshake authenticates the client's Ed25519 key as
// between peers (the relay's own key is not checked: everything that passes
// through it is end-to-end encrypted, so a false relay can only drop
// traffic). Two things then travel on that connection:
//
// - Relayed packets, one per QUIC DATAGRAM frame: a 32-byte key, then one
//   QUIC packet of a connection between two clients. From a client the key
//   names the receiver, from the relay the sender. The relay sees the keys
//   and the sizes, never the content.
// - Control messages on the one bidirectional stream the client opens, each
//   a frame of a 4-byte big-endian length and a compact JSON body (an
//   internally tagged enum, key "type"):
//
//       client -> relay  {"type":"hello","addrs":["198.18.1.2:4000"],"relay":"http://203.0.113.1:8080"}
//       relay -> client  {"type":"welcome","observed":"203.0.113.11:4000"}
//       client -> relay  {"type":"lookup","id":1,"key":"3b6a.."}
//       relay -> client  {"type":"found","id":1,"key":"3b6a..","online":true,"relay":"..","observed":"..","addrs":[..]}
//       client -> relay  {"type":"punch","key":"3b6a.."}
//       relay -> both    {"type":"punch_to","key":"<the other one>","addrs":["<observed>","<local>",..]}
//
//   A hello publishes the client's local addresses and its home relay's URL
//   (sent again after a network change); the welcome tells the client the
//   address the relay sees it from. A lookup answers with what a key last
//   published here (found with online false and no addresses when the key
//   is unknown). A punch asks the relay to send each of the two clients the
//   other's addresses at the same moment, so that both start probing each
//   other at once (hole punching).
//
//     auto body = encode_relay_frame(RelayMessage{RelayHello{{"198.18.1.2:4000"}, url}});
//     RelayMessage m = decode_relay_body(bytes);   // throws json::JsonError
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <array>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/describe/class.hpp>

#include "core/util/json_record.hpp"

namespace tervik::transport {

// The relay service's protocol identifier.
inline constexpr const char* RELAY_ALPN = "tervik/relay/1";
// Length of the key in front of every relayed packet.
inline constexpr std::size_t RELAY_KEY_BYTES = 32;
// Largest control message body.
inline constexpr std::size_t MAX_RELAY_MESSAGE = 64 * 1024;  // bytes
// Most addresses one hello publishes.
inline constexpr std::size_t MAX_PUBLISHED_ADDRS = 16;

struct RelayHello {
  std::vector<std::string> addrs;  // the client's local socket addresses
  std::string relay;               // the URL the client knows this relay by
};
BOOST_DESCRIBE_STRUCT(RelayHello, (), (addrs, relay))

struct RelayWelcome {
  std::string observed;  // the client's address as the relay sees it
};
BOOST_DESCRIBE_STRUCT(RelayWelcome, (), (observed))

struct RelayLookup {
  std::uint64_t id = 0;
  std::string key;  // 64 hex characters
};
BOOST_DESCRIBE_STRUCT(RelayLookup, (), (id, key))

struct RelayFound {
  std::uint64_t id = 0;
  std::string key;
  bool online = false;             // registered here right now
  std::string relay;               // the home relay URL the key published
  std::string observed;            // where the relay last saw it ("" if never)
  std::vector<std::string> addrs;  // the local addresses it published
};
BOOST_DESCRIBE_STRUCT(RelayFound, (), (id, key, online, relay, observed, addrs))

struct RelayPunch {
  std::string key;  // the other client
};
BOOST_DESCRIBE_STRUCT(RelayPunch, (), (key))

struct RelayPunchTo {
  std::string key;                 // the other client
  std::vector<std::string> addrs;  // its observed address first, then its local ones
};
BOOST_DESCRIBE_STRUCT(RelayPunchTo, (), (key, addrs))

using RelayMessage = std::variant<RelayHello, RelayWelcome, RelayLookup, RelayFound, RelayPunch, RelayPunchTo>;
TERVIK_JSON_ENUM(RelayMessage, type, Hello, Welcome, Lookup, Found, Punch, PunchTo)

// One frame: the body's length (4 bytes, big-endian), then the body.
std::string encode_relay_frame(const RelayMessage& message);

// A frame body; throws json::JsonError.
RelayMessage decode_relay_body(std::span<const std::uint8_t> body);

// A key as the messages write it (64 hex digits, either case); nothing for
// any other text.
std::optional<std::array<std::uint8_t, RELAY_KEY_BYTES>> relay_key_from_hex(std::string_view hex);

}  // namespace tervik::transport
