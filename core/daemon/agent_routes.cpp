// GCC 12 wrongly reports Asio's coroutine frame deallocation as mismatched
// with its allocation in larger coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/daemon/agent_routes.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/control/json_body.hpp"
#include "core/daemon/attach_bridge.hpp"
#include "core/daemon/session_ops.hpp"
#include "core/util/runtime.hpp"

using tervik::agents::AdapterInfo;
using tervik::agents::AgentsView;
using tervik::agents::AttachChannels;
using tervik::agents::clamp_peek_bytes;
using tervik::agents::MachineAgents;
using tervik::agents::SessionManager;
using tervik::agents::SessionPeek;
using tervik::agents::StartAgent;
using tervik::agents::StartedAgent;

namespace tervik::daemon {

namespace {

constexpr const char* OK_REPLY = R"({"ok":true})";

// Blocking jobs capture the coroutine's locals by reference: g++ 12 destroys
// closure temporaries of a co_await operand twice, so closures there must
// own nothing.

// The machine a route names: this one, or another member for the peer
// network.
MachineId target_machine(const Daemon& daemon, const std::string& reference) {
  return resolve_machine(daemon, reference);
}

std::optional<std::uint64_t> parse_query_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

StartAgent start_agent_record(const StartAgentRequest& request) {
  StartAgent start;
  start.adapter = request.adapter;
  start.runtime = request.runtime;
  start.cwd = request.cwd;
  start.args = request.args;
  start.prompt = request.prompt;
  start.cols = request.cols.value_or(DEFAULT_START_COLS);
  start.rows = request.rows.value_or(DEFAULT_START_ROWS);
  return start;
}

std::string input_bytes(const InputRequest& request) {
  std::string bytes = request.text;
  if (request.enter) bytes.push_back('\r');
  return bytes;
}

std::size_t peek_tail_from_query(const std::optional<std::string>& bytes) {
  if (!bytes) return clamp_peek_bytes(std::nullopt);
  auto number = parse_query_u64(*bytes);
  if (!number) {
    control::reject_query(fmt::format("bytes: invalid value `{}`, expected an unsigned 64-bit number", *bytes));
  }
  return clamp_peek_bytes(*number);
}

boost::asio::awaitable<std::vector<AdapterInfo>> probe_local_adapters(std::shared_ptr<Daemon> daemon) {
  std::shared_ptr<SessionManager> manager = daemon->sessions;
  try {
    co_return co_await run_blocking([&] { return manager->probe_adapters_blocking(); });
  } catch (...) {
    co_return std::vector<AdapterInfo>{};
  }
}

boost::asio::awaitable<AgentsView> list_agents(std::shared_ptr<Daemon> daemon) {
  AgentsView view;
  if (config_snapshot(*daemon).agents_enabled) {
    MachineAgents self;
    self.adapters = co_await probe_local_adapters(daemon);
    self.machine = machine_view(*daemon, daemon->id());
    self.accepts_remote_agents = config_snapshot(*daemon).allow_remote_agents;
    std::shared_ptr<SessionManager> manager = daemon->sessions;
    self.sessions = co_await run_blocking([&] { return manager->list_sessions(); });
    view.machines.push_back(std::move(self));
  }
  // The other members from the statuses gossip stored: a member that never
  // answered is left out, an offline one keeps its adapters but shows no
  // sessions.
  auto records = daemon->peers.read([](const std::map<MachineId, PeerRecord>& all) {
    std::vector<std::pair<MachineId, PeerRecord>> copy;
    for (const auto& [id, record] : all) {
      if (record.status) copy.emplace_back(id, record);
    }
    return copy;
  });
  for (auto& [id, record] : records) {
    if (id == daemon->id() || !is_circle_member(*daemon, id)) continue;
    MachineAgents entry;
    entry.machine = machine_view(*daemon, id);
    entry.accepts_remote_agents = record.status->accepts_remote_agents;
    entry.adapters = std::move(record.status->adapters);
    if (record.online) entry.sessions = std::move(record.status->sessions);
    view.machines.push_back(std::move(entry));
  }
  co_return view;
}

void add_agent_routes(control::Router& router, std::shared_ptr<Daemon> daemon) {
  using control::Request;
  using control::Response;

  router.get("/v1/agents", [daemon](Request&) -> boost::asio::awaitable<Response> {
    AgentsView view = co_await list_agents(daemon);
    co_return Response::json(json::to_json_compact(view));
  });

  router.post("/v1/agents", [daemon](Request& req) -> boost::asio::awaitable<Response> {
    auto request = control::read_json_body<StartAgentRequest>(req);
    MachineId target = target_machine(*daemon, request.machine.value_or(""));
    StartAgent start = start_agent_record(request);
    MachineId me = daemon->id();
    StartedAgent started;
    started.session = co_await start_session_on(daemon, target, start, me);
    started.machine = machine_view(*daemon, target);
    co_return Response::json(json::to_json_compact(started));
  });

  router.post("/v1/agents/{machine}/{id}/input", [daemon](Request& req) -> boost::asio::awaitable<Response> {
    auto request = control::read_json_body<InputRequest>(req);
    std::string bytes = input_bytes(request);
    MachineId target = target_machine(*daemon, req.param("machine"));
    std::string id = req.param("id");
    co_await send_session_input(daemon, target, id, std::move(bytes));
    co_return Response::json(OK_REPLY);
  });

  router.post("/v1/agents/{machine}/{id}/stop", [daemon](Request& req) -> boost::asio::awaitable<Response> {
    MachineId target = target_machine(*daemon, req.param("machine"));
    std::string id = req.param("id");
    co_await stop_session_on(daemon, target, id);
    co_return Response::json(OK_REPLY);
  });

  router.get("/v1/agents/{machine}/{id}/peek", [daemon](Request& req) -> boost::asio::awaitable<Response> {
    std::size_t tail = peek_tail_from_query(req.query_value("bytes"));
    MachineId target = target_machine(*daemon, req.param("machine"));
    std::string id = req.param("id");
    SessionPeek peek = co_await peek_session_on(daemon, target, id, tail);
    co_return Response::json(json::to_json_compact(peek));
  });

  router.websocket("/v1/agents/{machine}/{id}/attach",
                   [daemon](Request& req) -> boost::asio::awaitable<control::WebSocketSession> {
                     std::uint16_t cols = req.query_u16("cols").value_or(0);
                     std::uint16_t rows = req.query_u16("rows").value_or(0);
                     auto ex = co_await asio::this_coro::executor;
                     MachineId target = target_machine(*daemon, req.param("machine"));
                     std::string id = req.param("id");
                     auto channels = std::make_shared<AttachChannels>(
                         co_await attach_session_on(daemon, ex, target, id, cols, rows, std::nullopt));
                     co_return [channels](control::WebSocket& ws) -> boost::asio::awaitable<void> {
                       co_await run_attach_bridge(ws, std::move(*channels));
                     };
                   });
}

}  // namespace tervik::daemon
