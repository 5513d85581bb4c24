// Finding the local daemon, and starting it in the background when none
// answers.
//
// Every command but `daemon`, `stop` and `autostart` needs a running daemon.
// `connect_or_start_daemon` makes the command's one control client: it reads
// control.json and probes the daemon; when that fails it waits for a daemon
// that is restarting (a fresh restart.marker), and otherwise starts
// `tervik daemon` itself with its output appended to daemon.log and waits
// for it to answer:
//
//     auto home = daemon::resolve_home();
//     auto client = co_await connect_or_start_daemon(home);
//     auto reply = co_await client.get("/v1/status");
//
// The started daemon is a session leader of its own (setsid) with SIGPIPE at
// its default action, so neither Ctrl-C in the command's terminal nor
// closing that terminal reaches it. Two commands that start a daemon at the
// same moment end with one: the daemon holds an exclusive lock on its data
// directory, so the second one exits, and both commands then wait for the
// first one's control.json. No daemon is started while the data directory
// is locked: a daemon that holds it but does not answer yet (starting, or
// finishing its stop) is waited for, and one that answers that it has no
// room ("the Tervik daemon is busy") or does not answer at all is the
// command's failure. When the started daemon exits before it answers, the
// wait ends at once with the error line it wrote to daemon.log ("the daemon
// did not start: ...").
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/control/client.hpp"

namespace tervik::cli {

// Attempts, 200 ms apart, to reach a daemon that is restarting.
inline constexpr int RESTART_WAIT_ATTEMPTS = 100;
// Attempts, 200 ms apart, to reach a daemon that this command started.
inline constexpr int START_WAIT_ATTEMPTS = 50;
// Pause between two attempts to reach a starting daemon.
inline constexpr std::chrono::milliseconds START_POLL_INTERVAL{200};
// daemon.log is moved to daemon.log.1 when it is larger than this.
inline constexpr std::uintmax_t DAEMON_LOG_ROTATE_SIZE = 10 * 1024 * 1024;  // bytes
// Mode of a newly created daemon.log, before the file-creation mask.
inline constexpr unsigned DAEMON_LOG_MODE = 0666;

// A client for the daemon of `data_dir`, or the failure of creating one
// ("the Tervik daemon is not running", "... is not responding: ...").
boost::asio::awaitable<control::ControlClient> try_control_client(const std::filesystem::path& data_dir);

// Moves daemon.log to daemon.log.1 when it is larger than
// DAEMON_LOG_ROTATE_SIZE; failures are ignored.
void rotate_daemon_log(const std::filesystem::path& data_dir);

// Starts `executable daemon` in the background: standard input on
// /dev/null, standard output and error appended to daemon.log (created with
// DAEMON_LOG_MODE), in a new session, SIGPIPE at its default action; gives
// the child's process id (the caller may wait for it). Throws the system
// error when the log cannot be opened, "starting the Tervik daemon: ..."
// when the child cannot be started.
pid_t spawn_daemon(const std::filesystem::path& data_dir, const std::filesystem::path& executable);

// How much of the end of daemon.log `last_error_line` looks at, at most.
inline constexpr std::size_t ERROR_LINE_SCAN = 64 * 1024;  // bytes

// The text after "error: " of the last line of `log` that starts with it,
// looking only at what was written from byte `from` on (and at most the
// last ERROR_LINE_SCAN bytes); nothing when there is none or the log
// cannot be read.
std::optional<std::string> last_error_line(const std::filesystem::path& log, std::uintmax_t from);

// The path of the running executable; throws the system error.
std::filesystem::path current_executable();

// A client for the daemon of `data_dir`, starting the daemon when none
// answers (see the header comment). Throws "creating {}" when the data
// directory cannot be made, "the daemon did not start: {its error line}"
// when the started daemon exited first, and "the daemon did not start; see
// {log}" when it does not answer within START_WAIT_ATTEMPTS attempts.
boost::asio::awaitable<control::ControlClient> connect_or_start_daemon(const std::filesystem::path& data_dir);

// Waits `duration` on the runtime's timer.
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds duration);

}  // namespace tervik::cli
