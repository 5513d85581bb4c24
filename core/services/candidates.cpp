#include "core/services/candidates.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "core/platform/tools.hpp"
#include "core/util/error.hpp"
#include "core/util/json.hpp"
#include "core/util/slug.hpp"
#include "core/util/text.hpp"

namespace tervik::services {

namespace {

// Ports whose services speak HTTP as a rule.
constexpr std::uint16_t HTTP_PORTS[] = {80, 443, 3000, 4000, 5000, 5173, 8000, 8080, 8888, 9000};

// A decimal unsigned 16-bit number, an optional leading "+" allowed.
std::optional<std::uint16_t> parse_u16(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The slug of `text` without dashes at its ends (the cut to 40 characters may
// leave one).
std::string name_part(std::string_view text) {
  std::string s = slug(text);
  while (!s.empty() && s.back() == '-') s.pop_back();
  while (!s.empty() && s.front() == '-') s.erase(s.begin());
  return s;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    std::size_t at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

struct Mapping {
  std::string host;
  std::uint16_t host_port = 0;
  std::uint16_t container_port = 0;
};

std::optional<Mapping> read_mapping(std::string_view piece) {
  std::size_t arrow = piece.find("->");
  if (arrow == std::string_view::npos || !piece.ends_with("/tcp")) return std::nullopt;
  std::string_view host_side = piece.substr(0, arrow);
  std::string_view container_side = piece.substr(arrow + 2);
  std::size_t colon = host_side.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host_port = parse_u16(host_side.substr(colon + 1));
  while (container_side.ends_with("/tcp")) container_side.remove_suffix(4);
  auto container_port = parse_u16(container_side);
  if (!host_port || !container_port) return std::nullopt;
  std::string host(host_side.substr(0, colon));
  if (host.find("::") != std::string::npos || host == "0.0.0.0") host = "127.0.0.1";
  return Mapping{std::move(host), *host_port, *container_port};
}

void add_line_candidates(const PsLine& line, std::vector<ServiceInfo>& out) {
  std::string base;
  auto service = label_value(line.labels, "com.docker.compose.service");
  auto project = label_value(line.labels, "com.docker.compose.project");
  if (service && project) {
    base = name_part(*service) + "." + name_part(*project);
  } else {
    base = name_part(line.names.substr(0, line.names.find(',')));
  }

  std::vector<Mapping> mappings;
  for (std::string_view piece : split(line.ports, ',')) {
    auto m = read_mapping(trim_whitespace(piece));
    if (!m) continue;
    bool seen =
        std::any_of(mappings.begin(), mappings.end(), [&](const Mapping& k) { return k.host_port == m->host_port; });
    if (!seen) mappings.push_back(std::move(*m));
  }

  for (std::size_t k = 0; k < mappings.size(); ++k) {
    const Mapping& m = mappings[k];
    ServiceInfo s;
    s.name = (k == 0 || mappings.size() == 1) ? base : fmt::format("{}-{}", base, m.container_port);
    s.host = m.host;
    s.port = m.host_port;
    s.visibility = VisibilityCircle{};
    s.provider = DOCKER_PROVIDER;
    s.protocol = protocol_for_port(m.container_port);
    s.description = fmt::format("{} ({})", line.names, line.image);
    out.push_back(std::move(s));
  }
}

// The host by which a listening socket is reached from this machine, or
// nothing when it is bound elsewhere only.
std::optional<std::string> loopback_host(std::string_view address) {
  if (address == "0.0.0.0" || address == "::" || address == "::ffff:0.0.0.0") return std::string("127.0.0.1");
  if (address.starts_with("127.")) return std::string(address);
  if (address.starts_with("::ffff:127.")) return std::string(address.substr(7));
  if (address == "::1") return std::string("[::1]");
  return std::nullopt;
}

// `program` itself when it names a path, else the first executable of that
// name in PATH (the bare name when there is none, so that starting it fails).
std::string find_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  if (!path) return program;
  for (std::string_view dir : split(path, ':')) {
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return program;
}

}  // namespace

std::string protocol_for_port(std::uint16_t port) {
  if (port == 1234 || port == 11434) return "openai";
  if (std::find(std::begin(HTTP_PORTS), std::end(HTTP_PORTS), port) != std::end(HTTP_PORTS)) return "http";
  return "tcp";
}

std::optional<std::string> label_value(std::string_view labels, std::string_view key) {
  for (std::string_view piece : split(labels, ',')) {
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    if (piece.substr(0, eq) == key) return std::string(piece.substr(eq + 1));
  }
  return std::nullopt;
}

std::vector<ServiceInfo> container_candidates(std::string_view ps_output) {
  std::vector<ServiceInfo> out;
  std::string text = to_valid_utf8(ps_output);
  for (std::string_view piece : split(text, '\n')) {
    std::string_view line = trim_whitespace(piece);
    if (line.empty()) continue;
    try {
      add_line_candidates(json::from_json<PsLine>(line), out);
    } catch (const Error&) {
      // Not a container line; skipped.
    }
  }
  return out;
}

std::vector<ServiceInfo> discover_containers(const std::string& docker) {
  platform::ToolResult r = with_context("running docker ps", [&] {
    return platform::run_tool(find_program(docker), {"ps", "--format", "{{json .}}"}, CONTAINER_LIST_TIMEOUT);
  });
  if (!r.succeeded()) return {};
  return container_candidates(r.out);
}

std::vector<ServiceInfo> port_candidates(const std::vector<platform::ListeningSocket>& sockets, int own_pid,
                                         const std::filesystem::path& own_executable) {
  std::vector<const platform::ListeningSocket*> usable;
  std::set<std::uint16_t> ports;
  for (const auto& s : sockets) {
    if (s.pid && *s.pid == own_pid) continue;
    if (!own_executable.empty() && !s.executable.empty() && s.executable == own_executable.native()) continue;
    if (std::string_view(s.process).starts_with("tervik")) continue;
    if (!loopback_host(s.address)) continue;
    if (ports.insert(s.port).second) usable.push_back(&s);
  }
  std::stable_sort(usable.begin(), usable.end(), [](auto* a, auto* b) { return a->port < b->port; });

  std::vector<ServiceInfo> out;
  std::set<std::string> names;
  for (const auto* s : usable) {
    std::string base = s->process.empty() ? std::string() : name_part(s->process);
    if (base.empty() || base == "machine") base = fmt::format("port-{}", s->port);
    std::string name = names.insert(base).second ? base : fmt::format("{}-{}", base, s->port);
    names.insert(name);
    ServiceInfo info;
    info.name = name;
    info.host = *loopback_host(s->address);
    info.port = s->port;
    info.visibility = VisibilityCircle{};
    info.provider = PORT_PROVIDER;
    info.protocol = protocol_for_port(s->port);
    if (!s->process.empty() && s->pid) {
      info.description = fmt::format("{} (pid {})", s->process, *s->pid);
    } else {
      info.description = fmt::format("listening on {}:{}", s->address, s->port);
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<ServiceInfo> combine_candidates(const std::vector<ServiceInfo>& containers,
                                            const std::vector<ServiceInfo>& models,
                                            const std::vector<ServiceInfo>& ports,
                                            const std::vector<ServiceInfo>& registered) {
  auto taken = [&](const ServiceInfo& c) {
    return std::any_of(registered.begin(), registered.end(),
                       [&](const ServiceInfo& s) { return s.name == c.name || s.port == c.port; });
  };
  std::vector<ServiceInfo> out;
  for (const auto* list : {&containers, &models}) {
    for (const auto& c : *list) {
      if (!taken(c)) out.push_back(c);
    }
  }
  std::set<std::uint16_t> covered;
  std::set<std::string> named;
  for (const auto& c : containers) covered.insert(c.port), named.insert(c.name);
  for (const auto& c : models) covered.insert(c.port), named.insert(c.name);
  for (ServiceInfo c : ports) {
    if (covered.contains(c.port)) continue;
    if (named.contains(c.name)) c.name = fmt::format("{}-{}", c.name, c.port);
    if (taken(c)) continue;
    named.insert(c.name);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace tervik::services
