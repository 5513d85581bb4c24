// Daemon restart: how a daemon that was asked to restart comes back.
//
// Under launchd the process simply exits with RESTART_EXIT_STATUS and launchd
// starts the job again. Otherwise a small shell helper is left behind: it
// waits for the old process to disappear and then runs `tervik daemon` again,
// appending to daemon.log. In both cases `restart.marker` (the Unix time the
// restart began) tells command-line clients that a daemon is on its way, so
// that they wait for it instead of starting one of their own.
//
//     if (outcome.restart_requested)
//       std::exit(restart_daemon_process(data_dir, exe));
#pragma once

#include <cstdint>
#include <filesystem>

namespace tervik::daemon {

// The exit status that asks launchd to start the daemon again.
inline constexpr int RESTART_EXIT_STATUS = 75;
// A marker younger than this counts as a restart in progress.
inline constexpr std::uint64_t RESTART_MARKER_FRESH_SECS = 30;
// The LaunchAgent's label, as launchd reports it in XPC_SERVICE_NAME.
inline constexpr const char* LAUNCH_AGENT_LABEL = "com.mirolend.tervik.daemon";
inline constexpr const char* RESTART_MARKER_FILE = "restart.marker";
inline constexpr const char* DAEMON_LOG_FILE = "daemon.log";

// Writes restart.marker, then returns 75 under launchd; otherwise starts the
// restart helper for `executable` and returns 0. On failure prints
// "error: could not restart the daemon: ..." to stderr, removes the marker and
// returns 1. Blocking.
int restart_daemon_process(const std::filesystem::path& data_dir, const std::filesystem::path& executable);

// True when restart.marker exists, parses, and is less than 30 s old (a time
// in the future counts as age 0). Never fails.
bool read_restart_marker(const std::filesystem::path& data_dir);

// Deletes restart.marker; ignores every failure.
void remove_restart_marker(const std::filesystem::path& data_dir);

// True when this process runs under the LaunchAgent (TERVIK_LAUNCHD is "1" or
// XPC_SERVICE_NAME is the agent's label).
bool running_under_launchd();

// Parses the marker's text: optional surrounding white space, an optional
// "+", then decimal digits that fit 64 bits. Exposed for tests.
bool parse_marker_time(std::string_view text, std::uint64_t& out);

}  // namespace tervik::daemon
