// GCC 12 wrongly reports Asio's coroutine frame deallocation as mismatched
// with its allocation in larger coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "cli/agent_commands.hpp"

#include <fmt/format.h>

#include "cli/agents_output.hpp"
#include "cli/attach.hpp"
#include "cli/output.hpp"
#include "cli/requests.hpp"
#include "core/util/overloaded.hpp"
#include "core/daemon/agent_routes.hpp"
#include "core/util/error.hpp"

using tervik::agents::AgentsView;
using tervik::agents::SessionPeek;
using tervik::agents::StartedAgent;

namespace tervik::cli {

namespace {

boost::asio::awaitable<void> run_start(const control::ControlClient& client, const AgentCommand::Start& start,
                                       bool json) {
  TerminalSize size = query_terminal_size().value_or(TerminalSize{});
  // Arguments of co_await operands are named: g++ 12 mishandles temporaries there.
  std::string body = start_request_body(start, size.cols, size.rows);
  auto reply = co_await client.post("/v1/agents", body);
  auto started = decode_reply<StartedAgent>(reply.body);
  std::string reference = started.machine.slug + "/" + started.session.id;
  if (json) {
    write_stdout(json::to_json_indented(started) + "\n");
    co_return;
  }
  if (start.detach) {
    write_stdout(fmt::format("started {} — attach with: tervik agent attach {}\n", terminal_safe(started.session.title),
                             terminal_safe(reference)));
    co_return;
  }
  write_stderr(fmt::format("started {} on {} — detach with Ctrl-]\n", terminal_safe(started.session.title),
                           terminal_safe(started.machine.name)));
  std::string machine = started.machine.id.to_hex();
  co_await attach_terminal(client, machine, started.session.id);
}

}  // namespace

std::optional<SessionRef> split_session_ref(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return SessionRef{std::string(text.substr(0, slash)), std::string(text.substr(slash + 1))};
}

SessionRef find_session_by_prefix(const AgentsView& view, std::string_view prefix) {
  std::optional<SessionRef> found;
  bool several = false;
  for (const auto& machine : view.machines) {
    for (const auto& session : machine.sessions) {
      if (!std::string_view(session.id).starts_with(prefix)) continue;
      if (found) several = true;
      found = SessionRef{machine.machine.id.to_hex(), session.id};
    }
  }
  if (!found) fail("no session '{}' (see `tervik agents`)", prefix);
  if (several) fail("'{}' matches several sessions; use machine/id", prefix);
  return *found;
}

boost::asio::awaitable<SessionRef> resolve_session(const control::ControlClient& client, std::string_view text) {
  if (auto ref = split_session_ref(text)) {
    // An empty part would make a route with an empty segment, which no
    // daemon serves.
    if (ref->machine.empty() || ref->id.empty()) {
      fail("'{}' has an empty {} part; use <machine>/<id> or an id prefix", text,
           ref->machine.empty() ? "machine" : "session id");
    }
    co_return *ref;
  }
  std::string prefix(text);
  auto view = co_await get_as<AgentsView>(client, "/v1/agents");
  co_return find_session_by_prefix(view, prefix);
}

std::string session_route(const SessionRef& ref, std::string_view action) {
  return fmt::format("/v1/agents/{}/{}/{}", path_encode(ref.machine), path_encode(ref.id), action);
}

std::string start_request_body(const AgentCommand::Start& start, std::uint16_t cols, std::uint16_t rows) {
  daemon::StartAgentRequest request;
  request.machine = start.on;
  request.adapter = start.adapter;
  request.runtime = start.runtime;
  request.cwd = start.cwd;
  request.args = start.args;
  request.prompt = start.prompt;
  request.cols = cols;
  request.rows = rows;
  return json::to_json_compact(request);
}

std::string input_request_body(const AgentCommand::Send& send) {
  daemon::InputRequest request;
  request.text = fmt::format("{}", fmt::join(send.text, " "));
  request.enter = !send.no_enter;
  return json::to_json_compact(request);
}

boost::asio::awaitable<void> run_agents(const control::ControlClient& client, bool json) {
  auto view = co_await get_as<AgentsView>(client, "/v1/agents");
  print_agents(json, view);
}

boost::asio::awaitable<void> run_agent_command(const control::ControlClient& client, const AgentCommand& command,
                                               bool json) {
  co_await std::visit(
      overloaded{
          [&](const AgentCommand::Start& c) -> boost::asio::awaitable<void> { return run_start(client, c, json); },
          [&](const AgentCommand::Attach& c) -> boost::asio::awaitable<void> {
            return [](const control::ControlClient& client, std::string session) -> boost::asio::awaitable<void> {
              SessionRef ref = co_await resolve_session(client, session);
              co_await attach_terminal(client, ref.machine, ref.id);
            }(client, c.session);
          },
          [&](const AgentCommand::Send& c) -> boost::asio::awaitable<void> {
            return [](const control::ControlClient& client, AgentCommand::Send send) -> boost::asio::awaitable<void> {
              SessionRef ref = co_await resolve_session(client, send.session);
              std::string path = session_route(ref, "input");
              std::string body = input_request_body(send);
              auto reply = co_await client.post(path, body);
              (void)decode_reply<json::Value>(reply.body);
            }(client, c);
          },
          [&](const AgentCommand::Stop& c) -> boost::asio::awaitable<void> {
            return [](const control::ControlClient& client, std::string session) -> boost::asio::awaitable<void> {
              SessionRef ref = co_await resolve_session(client, session);
              std::string path = session_route(ref, "stop");
              json::Value body = empty_body();
              (void)co_await post_as<json::Value>(client, path, body);
              write_stdout(fmt::format("stopped {}\n", terminal_safe(ref.id)));
            }(client, c.session);
          },
          [&](const AgentCommand::Peek& c) -> boost::asio::awaitable<void> {
            return [](const control::ControlClient& client, AgentCommand::Peek peek,
                      bool json) -> boost::asio::awaitable<void> {
              SessionRef ref = co_await resolve_session(client, peek.session);
              std::string path = fmt::format("{}?bytes={}", session_route(ref, "peek"), peek.bytes);
              auto result = co_await get_as<SessionPeek>(client, path);
              if (json) {
                write_stdout(json::to_json_indented(result) + "\n");
              } else {
                write_stdout(result.text + "\n");
              }
            }(client, c, json);
          },
      },
      command.value);
}

}  // namespace tervik::cli
