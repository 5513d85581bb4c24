/*
 * Turns the results of the handed-in probes into a list of named checks, each with a status and a
 * text for the user. run_doctor calls the check functions in report order on the calling thread,
 * so it blocks for as long as the probes wait. The helpers share no state: they work from the
 * settings, the probes and values passed on, such as the one endpoint address that both the relay
 * and the direct address check read. Exceptions from probes are caught around the call and become
 * a fallback value or the check's detail, so later checks still run.
 */
#include "core/daemon/doctor.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>

using tervik::config::MachineView;

using tervik::models::DetectedServer;

using tervik::updates::UpdateView;

namespace tervik::daemon {
namespace {

constexpr const char* OK = "ok";
constexpr const char* WARN = "warn";
constexpr const char* FAIL = "fail";

// Runs a probe; an empty one or a failure gives none and `error` the text.
template <class R>
std::optional<R> probe(const std::function<R()>& f, std::string* error = nullptr) {
  try {
    // Calling an empty std::function would throw std::bad_function_call; failing here first gives
    // the plainer text "not available".
    if (!f) fail("not available");
    return f();
  } catch (...) {
    if (error) *error = current_error().text();
    return std::nullopt;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    // Tests the text so far, not the position, so leading empty parts add no separator: "", "a",
    // "b" with "," gives "a,b".
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// The result points into the caller's text, which must outlive it. Text made up of nothing but `c`
// gives an empty view.
std::string_view trim_end(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

DoctorCheck rendezvous_check(const DoctorSettings& settings, const DoctorProbes& probes) {
  bool reachable = false;
  try {
    // An empty probe, a false reply and an exception all end as not reachable, so the warning
    // carries no cause.
    reachable = probes.http_get_succeeds && probes.http_get_succeeds(rendezvous_health_url(settings.rendezvous_url));
  } catch (...) {
    reachable = false;
  }
  if (reachable) return {"Rendezvous", OK, fmt::format("{} reachable", settings.rendezvous_url)};
  return {"Rendezvous", WARN,
          fmt::format("{} not reachable — pairing will fail, existing circles still work", settings.rendezvous_url)};
}

DoctorCheck relay_check(const DoctorSettings& settings, const EndpointAddr& addr) {
  for (const TransportAddr& a : addr.addrs) {
    if (const auto* relay = std::get_if<RelayUrl>(&a)) {
      // The slash has to go before the dot: "relay.example./" becomes "relay.example." and then
      // "relay.example". The other way round, the slash would hide the dot.
      std::string_view url = trim_end(trim_end(relay->url, '/'), '.');
      return {"Relay", OK, fmt::format("home relay {}", url)};
    }
  }
  // Consulted only when no relay address was found; a relay that is present is reported as ok
  // whatever this setting says.
  if (settings.disable_relay) return {"Relay", WARN, "relays disabled; only direct connections"};
  return {"Relay", FAIL, "no home relay — machines behind strict NATs won't reach this one"};
}

DoctorCheck direct_check(const EndpointAddr& addr) {
  std::vector<std::string> ips;
  for (const TransportAddr& a : addr.addrs) {
    if (const auto* ip = std::get_if<SocketAddr>(&a)) ips.push_back(ip->to_string());
  }
  if (ips.empty()) return {"Direct addresses", WARN, "none known yet"};
  return {"Direct addresses", OK, join(ips, ", ")};
}

DoctorCheck port_mapping_check(const DoctorSettings& settings, const DoctorProbes& probes) {
  constexpr const char* NAME = "Port mapping";
  if (settings.disable_port_mapping) return {NAME, OK, "off (disable_port_mapping)"};
  // A failed probe becomes a default DoctorPortMapping, whose kind is unused, and so ends in the
  // text after the switch. No outcome of this check is worse than ok.
  auto m = probe(probes.port_mapping).value_or(DoctorPortMapping{});
  switch (m.kind) {
    case DoctorPortMapping::Kind::unused:
      break;
    case DoctorPortMapping::Kind::trying:
      return {NAME, OK, m.gateway.empty() ? "asking the gateway" : fmt::format("asking the gateway {}", m.gateway)};
    case DoctorPortMapping::Kind::mapped:
      return {NAME, OK, fmt::format("{} maps {} to this machine (gateway {})", m.protocol, m.external, m.gateway)};
    case DoctorPortMapping::Kind::unavailable:
      if (m.gateway.empty()) return {NAME, OK, "none: no default gateway to ask"};
      return {NAME, OK, fmt::format("none: the gateway {} answered neither PCP, NAT-PMP nor UPnP IGD", m.gateway)};
  }
  return {NAME, OK, "not used: the peer endpoint is bound to one address"};
}

DoctorCheck peer_check(const MachineView& v, std::string_view version) {
  DoctorCheck c{fmt::format("Peer {}", v.name), OK, ""};
  // An offline peer returns early, so its latency and version are left out.
  if (!v.online) {
    c.status = FAIL;
    c.detail = v.last_error.value_or("offline");
    return c;
  }
  c.detail = v.connection.value_or("connected");
  if (v.latency_ms) c.detail += fmt::format(", {} ms", *v.latency_ms);
  // An empty connection compares unequal to "relay" and stays ok. The warnings add up: "relay", 40
  // ms and version 1.2 against 1.3 here give "relay, 40 ms, runs Tervik 1.2 (this Mac: 1.3)" with
  // warn.
  if (v.connection == "relay") c.status = WARN;
  if (v.version && *v.version != version) {
    c.detail += fmt::format(", runs Tervik {} (this Mac: {})", *v.version, version);
    c.status = WARN;
  }
  return c;
}

DoctorCheck workshop_check(const DoctorProbes& probes) {
  std::string error;
  auto w = probe(probes.workshop, &error);
  if (!w) return {"Workshop", WARN, error};
  return {"Workshop", w->awaiting_approval == 0 && w->kept_local == 0 ? OK : WARN,
          fmt::format("{} — {} file(s), {} awaiting approval, {} kept local", w->dir, w->files, w->awaiting_approval,
                      w->kept_local)};
}

DoctorCheck adapters_check(const DoctorProbes& probes) {
  std::string error;
  auto adapters = probe(probes.adapters, &error);
  if (!adapters) return {"Agent CLIs", WARN, error};
  std::vector<std::string> entries;
  for (const DoctorAdapter& a : *adapters) {
    // Programs without a runtime are left out, so a list of only such programs warns just like an
    // empty one.
    if (!a.runtimes.empty()) entries.push_back(fmt::format("{} [{}]", a.name, join(a.runtimes, ",")));
  }
  if (entries.empty()) {
    return {"Agent CLIs", WARN, "none found in the login-shell PATH (set agent_programs in config)"};
  }
  return {"Agent CLIs", OK, join(entries, ", ")};
}

DoctorCheck models_check(const DoctorProbes& probes) {
  std::vector<std::string> entries;
  // value_or returns the vector by value, so the loop keeps it alive after the temporary optional
  // from probe is gone.
  for (const DetectedServer& s : probe(probes.model_servers).value_or(std::vector<DetectedServer>{})) {
    entries.push_back(fmt::format("{} :{} ({} models{})", s.name, s.port, s.models.size(), s.shared ? ", shared" : ""));
  }
  return {"Model servers", OK, entries.empty() ? "none running locally" : join(entries, ", ")};
}

DoctorCheck screen_check(const DoctorProbes& probes) {
  switch (probe(probes.screen_sharing).value_or(ScreenSharing::off)) {
    case ScreenSharing::on_shared:
      return {"Screen Sharing", OK, "on and shared with the circle"};
    case ScreenSharing::on_not_shared:
      return {"Screen Sharing", OK, "on, not shared (tervik desktop share)"};
    case ScreenSharing::off:
      break;
  }
  return {"Screen Sharing", OK, "off in System Settings"};
}

DoctorCheck updates_check(const DoctorProbes& probes) {
  std::string error;
  auto check = probe(probes.check_for_update, &error);
  if (!check) return {"Updates", WARN, fmt::format("could not check for updates: {}", error)};
  const UpdateView& v = check->view;
  std::string suffix;
  // A reason given by the install takes precedence over auto_update, so the text does not promise
  // an automatic install next to it.
  if (v.install.reason) {
    suffix = fmt::format(" — {}", *v.install.reason);
  } else if (v.auto_update) {
    suffix = " — installs automatically";
  } else {
    suffix = " — tervik update";
  }
  // Comes before the check's error, so a failed check does not hide an update that is already
  // installed.
  if (v.restart_pending) {
    return {
        "Updates", WARN,
        fmt::format("a new version is installed; it starts when no session is running ({} now)", v.running_sessions)};
  }
  // Must precede the test of latest: a failed check with no latest version would otherwise be
  // reported as up to date.
  if (check->error) {
    return {"Updates", WARN, fmt::format("could not check {}: {}", v.feed_url, check->error->text())};
  }
  if (!v.latest) {
    return {"Updates", OK, fmt::format("{} is the latest on the {} channel", v.current_version, v.channel)};
  }
  return {"Updates", WARN,
          fmt::format("Tervik {} is available (this is {}){}", v.latest->version, v.current_version, suffix)};
}

}  // namespace

std::string rendezvous_health_url(std::string_view rendezvous_url) {
  return std::string(trim_end(rendezvous_url, '/')) + RENDEZVOUS_HEALTH_PATH;
}

DoctorReport run_doctor(const DoctorSettings& settings, const MachineId& self_id, std::string_view version,
                        const DoctorProbes& probes) {
  DoctorReport report;
  auto& checks = report.checks;

  // The outcome of the wait is not looked at: the checks run either way.
  probe(std::function<bool()>([&] {
    // Wrapped to return a bool because probe keeps its result in a std::optional, which cannot
    // hold void.
    if (probes.wait_until_online) probes.wait_until_online();
    return true;
  }));

  checks.push_back(rendezvous_check(settings, probes));

  // The fallback has no addresses, so the relay check fails, or warns if relays are disabled, and
  // the direct check says "none known yet".
  EndpointAddr addr = probe(probes.endpoint_addr).value_or(EndpointAddr{self_id, {}});
  checks.push_back(relay_check(settings, addr));
  checks.push_back(direct_check(addr));
  checks.push_back(port_mapping_check(settings, probes));

  // probe gives an optional inside an optional; value_or merges a failed probe and a machine
  // without a circle into one empty value.
  std::optional<DoctorCircle> circle = probe(probes.circle).value_or(std::nullopt);
  if (!circle) {
    checks.push_back({"Circle", WARN, "not in a circle yet (tervik pair / tervik add)"});
  } else {
    checks.push_back({"Circle", OK, fmt::format("'{}' with {} machine(s)", circle->name, circle->members.size())});
    for (const MachineId& id : circle->members) {
      // This machine is counted above but gets no peer line: a circle of 3 gives "3 machine(s)"
      // and two peer checks.
      if (id == self_id) continue;
      std::string error;
      auto view = probe(std::function<MachineView()>([&] {
                          // The wrapping lambda is never empty itself, so probe's own test cannot
                          // notice an empty machine_view.
                          if (!probes.machine_view) fail("not available");
                          return probes.machine_view(id);
                        }),
                        &error);
      if (view) {
        checks.push_back(peer_check(*view, version));
      } else {
        checks.push_back({fmt::format("Peer {}", id.short_id()), FAIL, error});
      }
    }
  }

  // Either setting is enough: with only the workshop enabled, the agent programs are still looked
  // up and remote agents read as off.
  if (settings.workshop_enabled || settings.agents_enabled) {
    checks.push_back(workshop_check(probes));
    checks.push_back(adapters_check(probes));
    // As the gate of remote starts decides: no sessions at all here, or
    // none from other machines, or both allowed.
    std::string remote = !settings.agents_enabled       ? "off (this machine runs no agent sessions)"
                         : settings.allow_remote_agents ? "other machines may start sessions here"
                                                        : "off (only this machine starts sessions here)";
    checks.push_back({"Remote agents", OK, remote});
    checks.push_back(models_check(probes));
    checks.push_back(screen_check(probes));
  }

  // A failed probe counts as disabled, so the Updates check is then left out rather than shown as
  // a warning.
  if (probe(probes.updates_enabled).value_or(false)) checks.push_back(updates_check(probes));
  return report;
}

}  // namespace tervik::daemon
