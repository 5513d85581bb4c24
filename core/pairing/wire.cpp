#include "core/pairing/wire.hpp"

#include "core/util/json.hpp"

namespace tervik::pairing {

std::string wire_message_text(const WireMessage& message) { return json::to_json_compact(message); }

WireMessage parse_wire_message(std::string_view text) { return json::from_json<WireMessage>(text); }

std::string debug_wire_message(const WireMessage& message) { return json::debug_text(message); }

}  // namespace tervik::pairing
