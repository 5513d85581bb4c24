#include "cli/run.hpp"

#include "core/util/error.hpp"

namespace tervik::cli {

boost::asio::awaitable<void> run_command(Cli cli) {
  fail("not implemented yet: tervik {}", command_name(cli));
  co_return;
}

}  // namespace tervik::cli
