// Agents views: agent programs and sessions as the control API shows them.
//
// GET /v1/agents answers with an `AgentsView`: for every machine of the
// circle (`MachineAgents`) its view, whether it takes sessions started from
// other machines, its agent programs (`AdapterInfo`) and its sessions
// (`SessionInfo`). POST /v1/agents answers with a `StartedAgent`: the machine
// and the new session.
//
//     auto view = json::from_json<AgentsView>(body);
//     for (const MachineAgents& m : view.machines)
//       for (const SessionInfo& s : m.sessions) print(m.machine.name, s.id, s.title);
//
// This header also gives the session records their JSON form: a session's
// status is tagged "state" ("running", or "exited" with its optional code),
// and a positional `SessionInfo` may end before `attention` and
// `last_output_at`, which then read as absent. Code that reads or writes
// sessions as JSON includes this header.
#pragma once

#include <vector>

#include "core/agents/session_records.hpp"
#include "core/config/machine_view.hpp"
#include "core/util/json_record.hpp"

namespace tervik::agents {

// One machine's agent programs and sessions.
struct MachineAgents {
  config::MachineView machine;
  bool accepts_remote_agents = false;  // takes sessions started from other machines
  std::vector<AdapterInfo> adapters;
  std::vector<SessionInfo> sessions;

  friend bool operator==(const MachineAgents&, const MachineAgents&) = default;
};
BOOST_DESCRIBE_STRUCT(MachineAgents, (), (machine, accepts_remote_agents, adapters, sessions))

// The reply of GET /v1/agents.
struct AgentsView {
  std::vector<MachineAgents> machines;

  friend bool operator==(const AgentsView&, const AgentsView&) = default;
};
BOOST_DESCRIBE_STRUCT(AgentsView, (), (machines))

// The reply of POST /v1/agents: where the session started, and the session.
struct StartedAgent {
  config::MachineView machine;
  SessionInfo session;

  friend bool operator==(const StartedAgent&, const StartedAgent&) = default;
};
BOOST_DESCRIBE_STRUCT(StartedAgent, (), (machine, session))

}  // namespace tervik::agents
