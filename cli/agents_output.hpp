// The printer of `tervik agents`: every machine's agent programs and
// sessions, as indented JSON with --json, else one block per machine:
//
//     Studio
//       agents:   claude-code [native,container]  codex [native]
//       session  studio/0badf00d  Claude Code · app  ~/code/app  [running, 1 viewer(s)]
//
// It is a template over the agents listing record (machines, each with its
// `machine` view, `accepts_remote_agents`, `adapters` and `sessions`), which
// the agent sessions subsystem defines.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "cli/output.hpp"
#include "core/util/json.hpp"

namespace tervik::cli {

template <typename AgentsView>
std::string format_agents(const AgentsView& view) {
  std::string out;
  for (const auto& machine : view.machines) {
    const auto& m = machine.machine;
    out += fmt::format("{}{}{}\n", terminal_safe(m.name), m.online ? "" : " (offline)",
                       (m.is_self || machine.accepts_remote_agents) ? "" : " — does not accept remote sessions");
    std::vector<std::string> items;
    for (const auto& adapter : machine.adapters) {
      if (adapter.runtimes.empty()) continue;
      std::vector<std::string> runtimes;
      for (const auto& r : adapter.runtimes) runtimes.push_back(terminal_safe(r));
      items.push_back(fmt::format("{} [{}]", terminal_safe(adapter.id), fmt::join(runtimes, ",")));
    }
    out += fmt::format("  agents:   {}\n",
                       items.empty() ? std::string("none detected") : fmt::format("{}", fmt::join(items, "  ")));
    for (const auto& session : machine.sessions) {
      std::string state = std::visit(
          [&](const auto& s) -> std::string {
            if constexpr (requires { s.code; }) {
              return s.code ? fmt::format("exited ({})", *s.code) : std::string("exited (?)");
            } else {
              return fmt::format("running, {} viewer(s)", static_cast<std::size_t>(session.viewers));
            }
          },
          session.status);
      out += fmt::format("  session  {}/{}  {}  {}  [{}]\n", terminal_safe(m.slug), terminal_safe(session.id),
                         terminal_safe(session.title), terminal_safe(session.cwd), state);
    }
  }
  return out;
}

template <typename AgentsView>
void print_agents(bool json, const AgentsView& view) {
  if (json) {
    write_stdout(json::to_json_indented(view) + "\n");
  } else {
    write_stdout(format_agents(view));
  }
}

}  // namespace tervik::cli
