// The pairing messages of core/pairing/exchange.hpp as JSON: written, read,
// sealed into a mailbox message and opened from one.
//
//     WireMessage sealed = seal_pairing_message(keys, hello);      // HostHello
//     HostAck ack = open_pairing_message<HostAck>(keys, received);  // throws
#pragma once

#include <string>
#include <string_view>

#include "core/pairing/exchange.hpp"
#include "core/util/error.hpp"
#include "core/util/json.hpp"

namespace tervik::pairing {

// The compact JSON of a pairing message.
template <class T>
std::string write_pairing_message(const T& message) {
  return json::to_json_compact(message);
}

// Reads a pairing message; failures get the context "bad pairing message".
template <class T>
T read_pairing_message(std::string_view text) {
  return with_context("bad pairing message", [&] { return json::from_json<T>(text); });
}

// Seals a pairing message into a `Sealed` mailbox message.
template <class T>
WireMessage seal_pairing_message(PairingKeys& keys, const T& message) {
  return seal_wire_message(keys, write_pairing_message(message));
}

// Opens and reads a pairing message of type T.
template <class T>
T open_pairing_message(PairingKeys& keys, const WireMessage& message) {
  return read_pairing_message<T>(open_wire_message(keys, message));
}

}  // namespace tervik::pairing
