#include "core/daemon/command.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/daemon/daemon.hpp"
#include "core/daemon/restart.hpp"
#include "core/daemon/run.hpp"
#include "core/updates/update_record.hpp"
#include "core/util/error.hpp"
#include "core/util/log.hpp"
#include "core/util/memory.hpp"
#include "core/util/runtime.hpp"

using tervik::config::EnvLookup;
using tervik::config::process_env;

namespace tervik::daemon {

std::filesystem::path resolve_home() {
  if (const char* home = std::getenv("TERVIK_HOME")) {
    // An empty one would put every state file in the working directory.
    if (*home == '\0') fail("TERVIK_HOME is set but empty; unset it or name the data directory");
    return std::filesystem::path(home);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr) fail("HOME is not set");
  return std::filesystem::path(home) / HOME_DATA_SUBDIR;
}

unsigned daemon_io_shards(unsigned processors) noexcept { return std::clamp(processors, 1u, DAEMON_IO_SHARDS); }

unsigned daemon_async_workers(unsigned processors) noexcept { return std::clamp(processors, 1u, DAEMON_ASYNC_WORKERS); }

namespace {

constexpr std::string_view LOG_TARGET = "tervik_core::daemon";

// Ends the process with status 1 unless it has ended `limit` from now. The
// stop sequence and the restart are bounded on their own; this holds the
// bound even when a worker thread is stuck in the kernel, so a stopped
// daemon never lingers holding its data directory's lock.
void arm_stop_watchdog(std::chrono::milliseconds limit) {
  try {
    std::thread([limit] {
      std::this_thread::sleep_for(limit);
      log_error(LOG_TARGET, "the daemon did not stop within {} s; exiting now",
                std::chrono::duration_cast<std::chrono::seconds>(limit).count());
      std::_Exit(1);
    }).detach();
  } catch (const std::system_error&) {
    // Without the watchdog the stop is still bounded in all but a stuck kernel call.
  }
}

}  // namespace

boost::asio::awaitable<int> daemon_command() {
  std::filesystem::path data_dir = resolve_home();
  install_logging();
  limit_allocator_retention();
  std::filesystem::path exe = updates::current_executable();
  if (exe.empty()) throw system_error(ENOENT);

  EnvLookup env = process_env;
  auto daemon = co_await start_daemon(data_dir, env);
  RunOutcome outcome;
  try {
    outcome = co_await run_daemon(daemon, [] { arm_stop_watchdog(DAEMON_STOP_LIMIT); });
  } catch (...) {
    std::string line = fmt::format("error: {}\n", current_error().text());
    std::fwrite(line.data(), 1, line.size(), stderr);
    co_return 1;
  }
  if (!outcome.restart_requested) co_return 0;
  co_return co_await run_on_own_thread([&] { return restart_daemon_process(data_dir, exe); });
}

}  // namespace tervik::daemon
