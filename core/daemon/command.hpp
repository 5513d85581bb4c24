// The `daemon` command: run the daemon in the foreground until it stops.
//
// It finds the data directory (TERVIK_HOME, else
// $HOME/Library/Application Support/Tervik), installs logging, starts and
// runs the daemon, and gives the process's exit status:
//
//     int status = co_await daemon_command();   // throws when the start fails
//     exit_process(status);
//
// 0 after an orderly stop; 1 when the daemon failed while running ("error: "
// and the chain are written to standard error here); after a requested
// restart the restart path's status (75 under launchd, 0 when the restart
// helper was started, 1 when it could not be); 1 as well when the stop takes
// longer than DAEMON_STOP_LIMIT.
#pragma once

#include <chrono>
#include <filesystem>

#include <boost/asio/awaitable.hpp>

namespace tervik::daemon {

// The longest a stopping daemon runs on: from the start of its stop sequence
// to the end of the process, restart included.
inline constexpr std::chrono::milliseconds DAEMON_STOP_LIMIT{5000};

// The daemon's io shards (see Runtime): the event loops that serve the
// control API's connections and read the sessions' terminals, at most this
// many and no more than the processors available.
inline constexpr unsigned DAEMON_IO_SHARDS = 4;

// The io shards for a machine with `processors` processors.
unsigned daemon_io_shards(unsigned processors) noexcept;

// The daemon's async worker threads (the runtime's shared pool), at most
// this many and no more than the processors available. What moves bytes
// runs elsewhere: forwarded connections and attach streams on the peer
// endpoint's thread, the control API and the terminals on the io shards,
// files and processes on the blocking pool; the pool keeps the peer
// requests, gossip and the daemon's own loops, which a few threads carry.
// (A thread per processor only added wake-ups between them.)
inline constexpr unsigned DAEMON_ASYNC_WORKERS = 4;

// The async worker threads for a machine with `processors` processors.
unsigned daemon_async_workers(unsigned processors) noexcept;

// The data directory below HOME.
inline constexpr const char* HOME_DATA_SUBDIR = "Library/Application Support/Tervik";

// TERVIK_HOME as it stands, else HOME joined with HOME_DATA_SUBDIR; fails
// with "HOME is not set" when neither is set, and with "TERVIK_HOME is set
// but empty; ..." when it is empty.
std::filesystem::path resolve_home();

// Runs the daemon command (see above). A failure before the daemon runs
// (the data directory, the executable's path, the start) is thrown.
boost::asio::awaitable<int> daemon_command();

}  // namespace tervik::daemon
