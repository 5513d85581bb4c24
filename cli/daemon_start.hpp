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
// first one's control.json.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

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
// DAEMON_LOG_MODE), in a new session, SIGPIPE at its default action. The
// child is not waited for. Throws the system error when the log cannot be
// opened, "starting the Tervik daemon: ..." when the child cannot be
// started.
void spawn_daemon(const std::filesystem::path& data_dir, const std::filesystem::path& executable);

// The path of the running executable; throws the system error.
std::filesystem::path current_executable();

// A client for the daemon of `data_dir`, starting the daemon when none
// answers (see the header comment). Throws "creating {}" when the data
// directory cannot be made and "the daemon did not start; see {log}" when a
// started daemon does not answer within START_WAIT_ATTEMPTS attempts.
boost::asio::awaitable<control::ControlClient> connect_or_start_daemon(const std::filesystem::path& data_dir);

// Waits `duration` on the runtime's timer.
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds duration);

}  // namespace tervik::cli
