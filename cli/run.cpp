#include "cli/run.hpp"

#include "cli/process.hpp"
#include "core/daemon/command.hpp"
#include "core/util/error.hpp"

namespace tervik::cli {

boost::asio::awaitable<void> run_command(Cli cli) {
  if (std::holds_alternative<CliCommand::Daemon>(cli.command.value)) {
    exit_process(co_await daemon::daemon_command());
  }
  fail("not implemented yet: tervik {}", command_name(cli));
  co_return;
}

}  // namespace tervik::cli
