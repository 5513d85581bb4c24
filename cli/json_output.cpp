#include "cli/json_output.hpp"

using tervik::config::MachineView;

using tervik::agents::SessionInfo;

using tervik::pairing::PairingView;

using tervik::services::DesktopShareView;
using tervik::services::ForwardView;

using tervik::updates::UpdateView;

namespace tervik::cli {

std::string write_pairing_view_pretty(const PairingView& view) {
  // The generic writer puts the state's tag and fields at the view's level.
  return json::to_json_indented(view);
}

std::string write_desktop_share_view_pretty(bool screen_sharing_enabled, bool shared) {
  return json::to_json_indented(DesktopShareView{screen_sharing_enabled, shared});
}

void write_update_view_pretty(json::Writer& w, const UpdateView& view) { json::write_value(w, view); }

void write_session_info_pretty(json::Writer& w, const SessionInfo& session) { json::write_value(w, session); }

void write_machine_view_pretty(json::Writer& w, const MachineView& view) { json::write_value(w, view); }

void write_forward_view_pretty(json::Writer& w, const ForwardView& view) {
  w.begin_object();
  write_json_field_machine_view_pretty(w, "machine", view.machine);
  w.key("service");
  w.string_value(view.service);
  w.key("local_port");
  w.u64_value(view.local_port);
  w.key("url");
  w.string_value(view.url);
  w.end_object();
}

void write_json_field_opt_i32_pretty(json::Writer& w, std::string_view key, std::optional<std::int32_t> value) {
  w.key(key);
  json::write_value(w, value);
}

void write_json_field_opt_u64_pretty(json::Writer& w, std::string_view key, std::optional<std::uint64_t> value) {
  w.key(key);
  json::write_value(w, value);
}

void write_json_field_u64_pretty(json::Writer& w, std::string_view key, std::uint64_t value) {
  w.key(key);
  w.u64_value(value);
}

void write_json_field_addr_pretty(json::Writer& w, const EndpointAddr& addr) {
  w.key("addr");
  json::write_value(w, addr);
}

void write_json_field_machine_view_pretty(json::Writer& w, std::string_view key, const MachineView& view) {
  w.key(key);
  write_machine_view_pretty(w, view);
}

void write_json_field_auto_update(json::Writer& w, std::optional<bool> value) {
  w.key("auto_update");
  json::write_value(w, value);
}

void write_json_field_opt_u16(json::Writer& w, std::string_view key, std::optional<std::uint16_t> value) {
  w.key(key);
  json::write_value(w, value);
}

}  // namespace tervik::cli
