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
//   address the relay sees it from. A hello with "bind":true asks for a
//   binding, which the welcome grants with "token" (32 hex digits; "" or
//   missing: none, as from a relay that predates bindings, which ignores the
//   key). Both sides ignore keys they do not know.
//
// - With a binding, relayed packets skip the relay connection's own
//   encryption: they travel as plain UDP datagrams between the client's
//   socket (the one its relay connection uses) and the relay's QUIC port:
//
//       to the relay    0x01, the 16-byte token, the receiver's key, the packet
//       from the relay  0x02, the receiver's token, the sender's key, the packet
//
//   A QUIC packet's first byte has the fixed bit 0x40 set, unless the peers
//   grease it away (ngtcp2 does, at random): the first byte together with a
//   token the receiver knows tells these apart from QUIC packets on one
//   socket, and anything else is taken as a QUIC packet. The relay passes one on only when its token is bound and it
//   comes from the address that holds the binding (the relay connection's address when the binding was granted), and
//   sends it only to a bound receiver's address, never bigger than it came: an unbound or spoofed source gets nothing
//   passed on and no answer. A receiver that has no binding gets the packet
//   in a DATAGRAM frame, as from a client that sends them. A binding ends
//   with its relay session; a new hello (after a network change) renews it
//   for the address the relay then sees. A lookup answers with what a key last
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
// Plain relayed datagrams: the first byte of each kind, the token's length,
// and the header in front of the packet (the same both ways).
inline constexpr std::uint8_t RELAY_PLAIN_SEND = 0x01;
inline constexpr std::uint8_t RELAY_PLAIN_DELIVER = 0x02;
inline constexpr std::size_t RELAY_TOKEN_BYTES = 16;
inline constexpr std::size_t RELAY_PLAIN_HEADER = 1 + RELAY_TOKEN_BYTES + RELAY_KEY_BYTES;  // bytes

using RelayToken = std::array<std::uint8_t, RELAY_TOKEN_BYTES>;

struct RelayHello {
  std::vector<std::string> addrs;  // the client's local socket addresses
  std::string relay;               // the URL the client knows this relay by
  bool bind = false;               // asks for a binding (plain datagrams)
};
BOOST_DESCRIBE_STRUCT(RelayHello, (), (addrs, relay, bind))
TERVIK_JSON_DEFAULTS(RelayHello, bind)

struct RelayWelcome {
  std::string observed;  // the client's address as the relay sees it
  std::string token;     // the binding's token in hex ("": none)
};
BOOST_DESCRIBE_STRUCT(RelayWelcome, (), (observed, token))
TERVIK_JSON_DEFAULTS(RelayWelcome, token)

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

// A token in hex, and back (nothing for any other text).
std::string relay_token_hex(const RelayToken& token);
std::optional<RelayToken> relay_token_from_hex(std::string_view hex);

}  // namespace tervik::transport
