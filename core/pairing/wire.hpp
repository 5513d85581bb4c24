// Mailbox messages: what the two pairing daemons say to each other through
// the rendezvous mailbox, one WebSocket text message each.
//
// A message is a JSON object tagged by "type":
//
//     {"type":"pake","body":"53a1..."}          // a key-exchange message, hex
//     {"type":"sealed","body":"9c0e..."}        // an encrypted message, hex
//     {"type":"peer","host":true,"guest":false} // presence notice of the mailbox
//
//     std::string text = wire_message_text(WireMessage{WirePake{to_hex(msg)}});
//     WireMessage m = parse_wire_message(text);   // throws json::JsonError
//     debug_wire_message(m);                      // Pake { body: "53a1..." }
//
// Only the mailbox sends presence notices; the daemons skip them.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "core/util/json_record.hpp"

namespace tervik::pairing {

// A SPAKE2 message in lowercase hex.
struct WirePake {
  std::string body;
  friend bool operator==(const WirePake&, const WirePake&) = default;
};
BOOST_DESCRIBE_STRUCT(WirePake, (), (body))

// A sealed message (ciphertext and tag) in lowercase hex.
struct WireSealed {
  std::string body;
  friend bool operator==(const WireSealed&, const WireSealed&) = default;
};
BOOST_DESCRIBE_STRUCT(WireSealed, (), (body))

// The mailbox's notice of which sides are connected.
struct WirePeer {
  bool host = false;
  bool guest = false;
  friend bool operator==(const WirePeer&, const WirePeer&) = default;
};
BOOST_DESCRIBE_STRUCT(WirePeer, (), (host, guest))

using WireMessage = std::variant<WirePake, WireSealed, WirePeer>;
TERVIK_JSON_ENUM(WireMessage, type, Pake, Sealed, Peer)

// The compact JSON text of a message, tag first.
std::string wire_message_text(const WireMessage& message);

// Reads one message; a text that is not exactly one such object throws the
// JSON reader's JsonError.
WireMessage parse_wire_message(std::string_view text);

// The message for error texts: the variant's name and its fields in braces,
// e.g. Peer { host: true, guest: false }.
std::string debug_wire_message(const WireMessage& message);

}  // namespace tervik::pairing
