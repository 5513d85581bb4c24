#include "cli/run.hpp"

#include <fmt/format.h>

#include "cli/agent_commands.hpp"
#include "cli/commands.hpp"
#include "cli/daemon_start.hpp"
#include "cli/output.hpp"
#include "cli/process.hpp"
#include "cli/requests.hpp"
#include "core/util/overloaded.hpp"
#include "core/daemon/command.hpp"
#include "core/daemon/daemon.hpp"
#include "core/mcp/server.hpp"
#include "core/platform/launch_agent.hpp"
#include "core/util/error.hpp"
#include "core/util/files.hpp"
#include "core/util/runtime.hpp"

namespace tervik::cli {

namespace fs = std::filesystem;

// How long a stop waits for the daemon's process to end; the daemon bounds
// its own stop well within it.
constexpr std::chrono::milliseconds STOP_WAIT{10000};
// How often it looks meanwhile.
constexpr std::chrono::milliseconds STOP_POLL{50};

namespace {

// Waits until the daemon of `home` (process `pid`) has ended: its lock on
// the data directory is free again. Fails when it outlives STOP_WAIT.
boost::asio::awaitable<void> wait_for_daemon_end(const fs::path& home, std::uint32_t pid) {
  auto deadline = std::chrono::steady_clock::now() + STOP_WAIT;
  while (co_await run_blocking([&] { return daemon::data_dir_locked(home); })) {
    if (std::chrono::steady_clock::now() >= deadline) {
      fail("the daemon (process {}) did not stop within {} s", pid,
           std::chrono::duration_cast<std::chrono::seconds>(STOP_WAIT).count());
    }
    co_await sleep_for(STOP_POLL);
  }
}

// Asks the running daemon to stop and waits until its process has ended.
// False when no daemon answered. Fails when the process outlives STOP_WAIT.
boost::asio::awaitable<bool> stop_daemon(const fs::path& home) {
  std::optional<ControlClient> client;
  std::exception_ptr stuck;
  try {
    client.emplace(co_await try_control_client(home));
  } catch (const control::DaemonNotAnswering&) {
    stuck = std::current_exception();  // it runs: "not running" would be wrong
  } catch (...) {
  }
  if (stuck) std::rethrow_exception(stuck);
  if (!client) co_return false;
  co_await post_as<json::Value>(*client, "/v1/shutdown", empty_body());
  co_await wait_for_daemon_end(home, client->info().pid);
  co_return true;
}

boost::asio::awaitable<void> run_stop(const fs::path& home) {
  bool stopped = co_await stop_daemon(home);
  write_stdout(stopped ? "daemon stopped\n" : "daemon is not running\n");
}

boost::asio::awaitable<void> run_autostart(const fs::path& home, const CliCommand::Autostart& command) {
  // Turning it on, or off while a plist is installed, needs launchctl.
  bool needs_launchctl = command.state == "on" || (command.state == "off" && platform::autostart_status());
  if (needs_launchctl) {
    if (auto unavailable = platform::autostart_unavailable()) throw std::move(*unavailable);
  }
  if (command.state == "off") {
    bool removed = co_await run_blocking([] { return platform::autostart_off(); });
    write_stdout(platform::autostart_off_text(removed) + "\n");
  } else if (command.state == "on") {
    // Whatever can fail is tried before the running daemon is stopped, so a
    // failure leaves it and its sessions running.
    fs::path log = home / "daemon.log";
    platform::AutostartPlan plan = co_await run_blocking([&] {
      create_private_dir(home);
      return platform::prepare_autostart(log);
    });
    co_await stop_daemon(home);
    fs::path plist = co_await run_blocking([&] { return platform::install_autostart(plan); });
    write_stdout(platform::autostart_on_text(plist) + "\n");
  } else {
    bool on = co_await run_blocking([] { return platform::autostart_status(); });
    write_stdout(platform::autostart_status_text(on) + "\n");
  }
}

// Runs a command that needs the daemon on `client`.
boost::asio::awaitable<void> run_on_daemon(const Cli& cli, const ControlClient& client) {
  const bool json = cli.json;
  co_await std::visit(overloaded{
                          [&](const CliCommand::Status&) { return run_status(client, json); },
                          [&](const CliCommand::Pair&) { return run_pair(client, json); },
                          [&](const CliCommand::Add& c) { return run_add(client, c, json); },
                          [&](const CliCommand::Remove& c) { return run_remove(client, c); },
                          [&](const CliCommand::Leave&) { return run_leave(client); },
                          [&](const CliCommand::Expose& c) { return run_expose(client, c, json); },
                          [&](const CliCommand::Unexpose& c) { return run_unexpose(client, c); },
                          [&](const CliCommand::Services&) { return run_services(client, json); },
                          [&](const CliCommand::Forward& c) { return run_forward(client, c, json); },
                          [&](const CliCommand::Unforward& c) { return run_unforward(client, c); },
                          [&](const CliCommand::Workshop& c) {
                            return run_workshop_command(client, c.command.value_or(WorkshopCommand{}), json);
                          },
                          [&](const CliCommand::Agents&) { return run_agents(client, json); },
                          [&](const CliCommand::Agent& c) { return run_agent_command(client, c.command, json); },
                          [&](const CliCommand::Models& c) { return run_models(client, c.command, json); },
                          [&](const CliCommand::Discover& c) { return run_discover(client, c.ports, json); },
                          [&](const CliCommand::Desktop& c) { return run_desktop(client, c.command, json); },
                          [&](const CliCommand::Doctor&) { return run_doctor(client, json); },
                          [&](const CliCommand::Update& c) { return run_update(client, c, json); },
                          [&](const CliCommand::Approvals& c) { return run_approvals(client, c, json); },
                          [&](const CliCommand::Config& c) { return run_config(client, c.command); },
                          [&](const auto&) -> boost::asio::awaitable<void> {
                            fail("not implemented yet: tervik {}", command_name(cli));
                            co_return;
                          },
                      },
                      cli.command.value);
}

// Runs a command that needs the daemon. A daemon that is stopping refuses
// changes without doing any of them: the command then waits for it to end
// and runs once more on the daemon that answers next (started when none
// does); a second refusal is the command's failure.
boost::asio::awaitable<void> run_client_command(const Cli& cli, const fs::path& home) {
  ControlClient client = co_await connect_or_start_daemon(home);
  bool refused = false;
  try {
    co_await run_on_daemon(cli, client);
  } catch (...) {
    if (!client.refused_as_stopping()) throw;
    refused = true;
  }
  if (!refused) co_return;
  co_await wait_for_daemon_end(home, client.info().pid);
  ControlClient next = co_await connect_or_start_daemon(home);
  co_await run_on_daemon(cli, next);
}

// The failure with every message made safe for the terminal: replies of the
// daemon can carry texts from other machines. Line breaks stay (a tool's
// output often has several lines); every other control character is escaped.
Error terminal_safe_error(const Error& error) {
  std::vector<std::string> chain;
  for (const auto& message : error.chain()) chain.push_back(terminal_safe_lines(message));
  return Error(std::move(chain));
}

}  // namespace

boost::asio::awaitable<void> run_command(Cli cli) {
  fs::path home = daemon::resolve_home();
  const auto& command = cli.command.value;
  try {
    if (std::holds_alternative<CliCommand::Daemon>(command)) {
      exit_process(co_await daemon::daemon_command());
    } else if (std::holds_alternative<CliCommand::Stop>(command)) {
      co_await run_stop(home);
    } else if (auto* autostart = std::get_if<CliCommand::Autostart>(&command)) {
      co_await run_autostart(home, *autostart);
    } else if (std::holds_alternative<CliCommand::Mcp>(command)) {
      // Standard output carries the protocol only; the daemon's start-up
      // progress goes to standard error.
      ControlClient client = co_await connect_or_start_daemon(home);
      co_await mcp::run_mcp_server(client);
    } else {
      co_await run_client_command(cli, home);
    }
  } catch (const Error& e) {
    throw terminal_safe_error(e);
  }
}

}  // namespace tervik::cli
