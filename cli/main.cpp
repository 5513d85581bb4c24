// The tervik executable: parse the command line, build the runtime, run the
// command and turn its outcome into output and an exit status.
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "cli/cli.hpp"
#include "cli/process.hpp"
#include "cli/run.hpp"
#include "core/daemon/command.hpp"
#include "core/util/error.hpp"
#include "core/util/runtime.hpp"

namespace {

void write_text(std::FILE* out, const std::string& text) { std::fwrite(text.data(), 1, text.size(), out); }

}  // namespace

int main(int argc, char** argv) {
  using namespace tervik;
  using namespace tervik::cli;

  prepare_process();

  std::vector<std::string> args(argv, argv + argc);
  auto outcome = parse_command_line(args);
  if (auto* stop = std::get_if<ParseStop>(&outcome)) {
    write_text(stop->to_stdout() ? stdout : stderr, stop->text);
    exit_process(stop->exit_status());
  }
  Cli cli = std::move(std::get<Cli>(outcome));

  // The daemon serves many clients at once; every other command runs one
  // task at a time, and this thread runs its loop.
  const bool is_daemon = std::holds_alternative<CliCommand::Daemon>(cli.command.value);
  std::optional<Runtime> runtime;
  try {
    if (is_daemon) {
      unsigned processors = std::thread::hardware_concurrency();
      runtime.emplace(daemon::daemon_async_workers(processors), DEFAULT_BLOCKING_THREADS,
                      daemon::daemon_io_shards(processors));
    } else {
      runtime.emplace(Runtime::CALLER_RUNS_LOOP);
    }
  } catch (...) {
    write_text(stderr, fmt::format("Error: {}\n", current_error().text()));
    exit_process(1);
  }

  auto done = asio::co_spawn(runtime->executor(), run_command(std::move(cli)), asio::use_future);
  try {
    runtime->run_until(done);
  } catch (...) {
    // The process ends at once: the runtime's threads are not waited for.
    // What the command wrote to standard output comes first, also when both
    // go to one file.
    std::fflush(stdout);
    write_text(stderr, fmt::format("error: {}\n", current_error().text()));
    exit_process(1);
  }
  runtime->shutdown();
  exit_process(0);
}
