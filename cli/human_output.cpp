#include "cli/human_output.hpp"

#include <ctime>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "cli/json_output.hpp"
#include "cli/output.hpp"
#include "core/platform/screen_sharing.hpp"
#include "core/util/json.hpp"
#include "core/util/text.hpp"

using tervik::config::MachineView;

namespace tervik::cli {

namespace {

// Shorthand: a daemon-supplied text made safe for the terminal.
std::string safe(std::string_view text) { return terminal_safe(text); }

// A daemon-supplied text, safe and padded to `width` characters.
std::string col(std::string_view text, std::size_t width) { return pad_right(terminal_safe(text), width); }

// A number padded to `width` characters.
std::string col(std::uint64_t n, std::size_t width) { return pad_right(std::to_string(n), width); }

// The name and slug of a machine that a reply names.
const std::string& name_of(const MachineView& m) { return m.name; }
const std::string& slug_of(const MachineView& m) { return m.slug; }

// The number of machine ids of a visibility restricted to machines; nothing
// for the whole circle.
template <typename V>
std::optional<std::size_t> restricted_to(const V& visibility) {
  return std::visit(
      [](const auto& v) -> std::optional<std::size_t> {
        if constexpr (requires { v.ids.size(); }) {
          return v.ids.size();
        } else {
          return std::nullopt;
        }
      },
      visibility);
}

template <typename T>
void print_json(const T& record) {
  write_stdout(json_output(record));
}

std::string member_status(const MachineView& m, std::uint64_t now) {
  if (m.is_self) return "this machine";
  if (m.online) {
    std::vector<std::string> parts;
    if (m.connection) parts.push_back(safe(*m.connection));
    if (m.latency_ms) parts.push_back(fmt::format("{} ms", *m.latency_ms));
    if (parts.empty()) return "online";
    return fmt::format("online ({})", fmt::join(parts, ", "));
  }
  if (m.last_seen) return fmt::format("offline, seen {}", seen_age(*m.last_seen, now));
  return "offline";
}

}  // namespace

std::uint64_t unix_now() { return static_cast<std::uint64_t>(std::time(nullptr)); }

std::string seen_age(std::uint64_t last_seen, std::uint64_t now) {
  std::uint64_t age = last_seen > now ? 0 : now - last_seen;
  if (age < 60) return fmt::format("{}s ago", age);
  if (age < 3600) return fmt::format("{}m ago", age / 60);
  if (age < 86400) return fmt::format("{}h ago", age / 3600);
  return fmt::format("{}d ago", age / 86400);
}

std::string format_status(const StatusView& view, std::uint64_t now) {
  std::string out = fmt::format("{}  ({})  tervik {}\n", safe(view.me.name), view.me.id.short_id(), safe(view.version));
  if (!view.circle) {
    out += "\nNot in a circle yet.\n";
    out += "  • To add another Mac:   run `tervik pair` there, then `tervik add <code>` here.\n";
    out += "  • To join a circle:     run `tervik pair` here.\n";
  } else {
    const auto& circle = *view.circle;
    out += fmt::format("\nCircle '{}' — this machine is the {}\n", safe(circle.name),
                       circle.is_controller ? "controller" : "member");
    for (const MachineView& m : circle.members) {
      std::string name = safe(m.name);
      if (m.is_controller) name += " ★";
      out += fmt::format("  {} {} {}\n", col(m.slug, 10), pad_right(name, 28), member_status(m, now));
    }
  }
  out += fmt::format("\nWorkshop:  {}\n", safe(view.workshop_dir));
  if (view.relay_url) {
    out += fmt::format("Relay:     {}\n", safe(*view.relay_url));
  } else {
    out += "Relay:     none (only direct connections right now)\n";
  }
  if (view.models_port != 0) out += fmt::format("Models:    http://127.0.0.1:{}/v1\n", view.models_port);
  if (view.proxy_port != 0) out += fmt::format("Services:  http://<service>.<machine>.localhost:{}\n", view.proxy_port);
  out += fmt::format("Remote agents on this machine: {}\n",
                     view.allow_remote_agents ? "allowed" : "not allowed (tervik config set allow-remote-agents true)");
  return out;
}

std::string format_services(const ServicesView& view) {
  std::string out = "Exposed by this machine:\n";
  if (view.local.empty()) {
    out += "  (nothing — `tervik expose <name> <port>`)\n";
  }
  for (const ServiceInfo& s : view.local) {
    auto count = restricted_to(s.visibility);
    std::string audience = count ? fmt::format("{} machine(s)", *count) : std::string("circle");
    out += fmt::format("  {} 127.0.0.1:{} {} → {}\n", col(s.name, 16), col(s.port, 6), col(s.protocol, 6), audience);
  }
  for (const auto& remote : view.remote) {
    out += fmt::format("\nOn {}{}:\n", safe(name_of(remote.machine)), remote.machine.online ? "" : " (offline)");
    if (remote.services.empty()) out += "  (nothing shared with you)\n";
    for (const ServiceInfo& s : remote.services) {
      // Through the host-name proxy, unless it is off (port 0).
      std::string hint =
          (s.protocol == "http" || s.protocol == "openai") && view.proxy_port != 0
              ? fmt::format("http://{}.{}.localhost:{}", safe(s.name), safe(slug_of(remote.machine)), view.proxy_port)
              : fmt::format("tervik forward {}.{}", safe(s.name), safe(slug_of(remote.machine)));
      out += fmt::format("  {} {} {}\n", col(s.name, 16), col(s.protocol, 6), hint);
    }
  }
  if (!view.forwards.empty()) {
    out += "\nForwards:\n";
    for (const ForwardView& f : view.forwards) {
      std::string waiting = f.url.empty() ? "  (waiting: another program holds the port)" : "";
      out += fmt::format("  127.0.0.1:{} → {}.{}{}\n", col(f.local_port, 6), safe(f.service), safe(slug_of(f.machine)),
                         waiting);
    }
  }
  return out;
}

std::string format_candidates(const std::vector<ServiceInfo>& candidates) {
  if (candidates.empty()) {
    return "Nothing new to expose (no running Docker containers with published ports or model servers).\n";
  }
  std::string out = "Worth exposing (nothing is shared until you do):\n";
  for (const ServiceInfo& s : candidates) {
    std::string hint = s.protocol == "openai"
                           ? fmt::format("tervik models share {}", safe(s.name))
                           : fmt::format("tervik expose {} {} --protocol {}", safe(s.name), s.port, safe(s.protocol));
    out += fmt::format("  {} {} {}\n", col(s.name, 24), col(s.description.value_or(""), 40), hint);
  }
  out += "\n";
  return out;
}

std::string format_exposed_service(const ServiceInfo& s) {
  auto count = restricted_to(s.visibility);
  std::string audience = count ? fmt::format("{} machine(s)", *count) : std::string("the whole circle");
  return fmt::format("exposed '{}' (127.0.0.1:{}) to {}\n", safe(s.name), s.port, audience);
}

std::string format_forward(const ForwardView& f) {
  return fmt::format("{}.{} is now on 127.0.0.1:{}\n", safe(f.service), safe(slug_of(f.machine)), f.local_port);
}

std::string format_models(const ModelsView& view) {
  std::string out;
  if (view.gateway_url) {
    out += fmt::format("OpenAI-compatible gateway: {}  (any model below, from any machine)\n", safe(*view.gateway_url));
  } else {
    out += "Model gateway disabled (models_port = 0)\n";
  }
  out += "\nModel servers on this machine:\n";
  if (view.servers.empty()) {
    out += "  none detected (LM Studio :1234, Ollama :11434, MLX :8080, or add model_servers to config)\n";
  }
  for (const auto& server : view.servers) {
    std::string sharing =
        server.shared ? std::string("shared with the circle") : "not shared — tervik models share " + safe(server.id);
    out += fmt::format("  {} :{} {} model(s)  {}\n", col(server.id, 10), col(server.port, 6), server.models.size(),
                       sharing);
  }
  out += "\nModels:\n";
  if (view.models.empty()) out += "  none reachable yet\n";
  for (const auto& model : view.models) {
    out += fmt::format("  {} {} alias {}\n", col(model.id, 40), col(model.machine, 12), safe(model.alias));
  }
  return out;
}

std::string format_desktop_opened(const DesktopOpened& opened) {
  std::string name = safe(name_of(opened.machine));
  std::string out = fmt::format("opening {} ({})\n", name, safe(opened.url));
  if (opened.machine.connection && *opened.machine.connection == "relay") {
    out += fmt::format(
        "note: no direct connection to {} — the screen goes through the relay, so expect a slower picture than on a "
        "direct connection\n",
        name);
  }
  return out;
}

std::string format_doctor_report(const DoctorReport& report) {
  if (report.checks.empty()) return "\n";
  std::string out;
  for (const auto& check : report.checks) {
    const char* mark = check.status == "ok" ? "✓" : check.status == "warn" ? "!" : "✗";
    out += fmt::format("{} {} {}\n", mark, col(check.name, 20), safe(check.detail));
  }
  return out;
}

std::string format_approvals(const ApprovalsView& view) {
  if (view.items.empty()) return "nothing waits for approval\n";
  std::string out;
  for (const auto& item : view.items) {
    out += fmt::format("  {} {} from {}{}\n", col(slug_of(item.machine), 12), col(item.path, 40),
                       col(item.author_name, 16), item.can_approve ? "" : "  (approve on that machine)");
  }
  return out;
}

std::string format_workshop(const WorkshopView& view) {
  std::string out = fmt::format("Workshop: {}\n", safe(view.dir));
  if (view.entries.empty()) {
    out += "  (empty — drop scripts, tools and skills here; they sync to every machine)\n";
  }
  bool any_needs_approval = false;
  for (const auto& entry : view.entries) {
    const auto& file = entry.file;
    const char* flag = file.needs_approval ? "needs approval" : file.exec ? "executable" : "";
    any_needs_approval = any_needs_approval || file.needs_approval;
    out += fmt::format("  {} v{} {} {}\n", col(file.path, 40), col(file.version, 3), col(entry.author_name, 20), flag);
  }
  if (!view.blocked.empty()) {
    out += "\nKept local (not synced):\n";
    for (const auto& blocked : view.blocked)
      out += fmt::format("  {} {}\n", col(blocked.path, 40), safe(blocked.reason));
  }
  if (any_needs_approval) out += "\nApprove a script from another machine with: tervik workshop approve <path>\n";
  return out;
}

std::string format_update_view(const UpdateView& view) {
  if (!view.latest) return "";
  std::string out =
      fmt::format("Tervik {} is available (you have {})", safe(view.latest->version), safe(view.current_version));
  std::string_view notes = trim_whitespace(view.latest->notes);
  if (!notes.empty()) out += fmt::format("\n\n{}\n", terminal_safe_lines(notes));
  if (view.install.can_install) {
    out += "\ninstall it with: tervik update";
  } else if (view.install.reason) {
    out += fmt::format("\n{}\n{}", safe(*view.install.reason), safe(view.download_page));
  } else {
    out += fmt::format("\ndownload: {}", safe(view.download_page));
  }
  return out;
}

void print_status(bool json, const StatusView& view, std::uint64_t now) {
  if (json) return print_json(view);
  write_stdout(format_status(view, now));
}

void print_services(bool json, const ServicesView& view) {
  if (json) return print_json(view);
  write_stdout(format_services(view));
}

void print_candidates(bool json, const std::vector<ServiceInfo>& candidates) {
  if (json) return print_json(candidates);
  write_stdout(format_candidates(candidates));
}

void print_exposed_service(bool json, const ServiceInfo& service) {
  if (json) return print_json(service);
  write_stdout(format_exposed_service(service));
}

void print_forward(bool json, const ForwardView& forward) {
  if (json) return print_json(forward);
  write_stdout(format_forward(forward));
}

void print_models(bool json, const ModelsView& view) {
  if (json) return print_json(view);
  write_stdout(format_models(view));
}

std::string shared_with_text(const std::vector<std::string>& to) {
  if (to.empty()) return "the circle";
  std::string out;
  for (const auto& name : to) {
    if (!out.empty()) out += ", ";
    out += safe(name);
  }
  return out;
}

std::string_view this_screen_text() {
#if defined(__APPLE__)
  return "this Mac's screen";
#else
  return "this machine's screen";
#endif
}

void print_desktop_shared(bool json, bool screen_sharing_enabled, bool shared, const std::vector<std::string>& to) {
  if (json) return write_stdout(write_desktop_share_view_pretty(screen_sharing_enabled, shared) + "\n");
  write_stdout(fmt::format("{} is shared with {}\n", this_screen_text(), shared_with_text(to)));
}

void print_desktop_unshared(bool json, bool screen_sharing_enabled, bool shared) {
  if (json) return write_stdout(write_desktop_share_view_pretty(screen_sharing_enabled, shared) + "\n");
  write_stdout("screen sharing through Tervik is off\n");
}

void print_desktop_opened(bool json, const DesktopOpened& opened) {
  // Nothing opens on a system without a Screen Sharing application: the
  // forward is all there is, and the note on standard error says where.
  if (!platform::has_screen_viewer()) {
    write_stderr(fmt::format("note: there is no Screen Sharing application on this system; point a VNC viewer at {}\n",
                             safe(opened.url)));
  }
  if (json) return print_json(opened);
  write_stdout(format_desktop_opened(opened));
}

void print_doctor_report(bool json, const DoctorReport& report) {
  if (json) return print_json(report);
  write_stdout(format_doctor_report(report));
}

void print_approvals(bool json, const ApprovalsView& view) {
  if (json) return print_json(view);
  write_stdout(format_approvals(view));
}

void print_workshop(bool json, const WorkshopView& view) {
  if (json) return print_json(view);
  write_stdout(format_workshop(view));
}

}  // namespace tervik::cli
