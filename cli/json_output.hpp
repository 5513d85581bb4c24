// The --json output of the command line: the daemon's reply records printed
// as indented JSON (two spaces per level), followed by one newline.
//
// Most replies are printed whole with `json_output`. The printers below are
// those of the records that several commands print, and the member writers
// that the command line's other printers share; object and member writers
// write at the writer's current position and nesting level, so a printer can
// embed them:
//
//     json::Writer w(true);
//     w.begin_object();
//     write_json_field_machine_view_pretty(w, "machine", view.machine);
//     write_json_field_opt_i32_pretty(w, "exit_code", peek.exit_code);
//     w.end_object();
//     std::cout << w.text() << '\n';
//
// Two compact member writers serve the request bodies that the command line
// builds: each writes "," unless it is the object's first member, the quoted
// key, ":" and the value, null when the value is absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/agents/views.hpp"
#include "core/config/machine_view.hpp"
#include "core/pairing/views.hpp"
#include "core/services/views.hpp"
#include "core/updates/views.hpp"
#include "core/util/endpoint_addr.hpp"
#include "core/util/json.hpp"

namespace tervik::cli {

// What --json prints for a reply: its indented form and one newline.
template <class T>
std::string json_output(const T& record) {
  std::string text = json::to_json_indented(record);
  text += '\n';
  return text;
}

// A pairing job: "id", "role", then "state" and the state's keys at the
// view's own level. No trailing newline.
std::string write_pairing_view_pretty(const pairing::PairingView& view);

// The screen-sharing state: "screen_sharing_enabled" and "shared". No
// trailing newline.
std::string write_desktop_share_view_pretty(bool screen_sharing_enabled, bool shared);

// One UpdateView object; its "state" is a nested object tagged "state".
void write_update_view_pretty(json::Writer& w, const updates::UpdateView& view);

// One SessionInfo object; "status" is a nested object tagged "state" and
// "attention" null or an object with its "choices" list.
void write_session_info_pretty(json::Writer& w, const agents::SessionInfo& session);

// One MachineView object with all twelve keys, absent values as null.
void write_machine_view_pretty(json::Writer& w, const config::MachineView& view);

// One ForwardView object; its "machine" through write_machine_view_pretty.
void write_forward_view_pretty(json::Writer& w, const services::ForwardView& view);

// Member `key` holding an optional signed 32-bit integer (null when absent).
void write_json_field_opt_i32_pretty(json::Writer& w, std::string_view key, std::optional<std::int32_t> value);

// Member `key` holding an optional unsigned 64-bit integer (null when absent).
void write_json_field_opt_u64_pretty(json::Writer& w, std::string_view key, std::optional<std::uint64_t> value);

// Member `key` holding an unsigned 64-bit integer.
void write_json_field_u64_pretty(json::Writer& w, std::string_view key, std::uint64_t value);

// Member "addr" holding an EndpointAddr object.
void write_json_field_addr_pretty(json::Writer& w, const EndpointAddr& addr);

// Member `key` holding a nested MachineView object.
void write_json_field_machine_view_pretty(json::Writer& w, std::string_view key, const config::MachineView& view);

// Compact member "auto_update": null, true or false.
void write_json_field_auto_update(json::Writer& w, std::optional<bool> value);

// Compact member `key` holding an optional unsigned 16-bit integer.
void write_json_field_opt_u16(json::Writer& w, std::string_view key, std::optional<std::uint16_t> value);

}  // namespace tervik::cli
