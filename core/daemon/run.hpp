// run_daemon: brings a started daemon to life and, at the end, takes it down.
//
// It starts the background tasks, re-creates the saved forwards, opens the
// control API on 127.0.0.1 (falling back to a random port when the
// configured one is taken) and announces it in control.json, then waits for
// the first of: the control server ending, the shutdown notification
// ("shutdown requested") or SIGINT ("interrupted"). It then aborts the
// tasks, withdraws control.json (when it still holds this daemon's token)
// and closes the peer node within one second.
//
//     auto d = co_await start_daemon(data_dir);
//     RunOutcome out = co_await run_daemon(d);     // throws on a failed control API
//     if (out.restart_requested) restart_daemon_process(data_dir, exe);
//
// At its start it raises the soft descriptor limit to the hard limit (logged
// at debug level). SIGINT is handled only from the moment the wait begins;
// before that it has its default action. SIGTERM is not handled.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/daemon/daemon.hpp"

namespace tervik::daemon {

// How long the stop sequence waits for the peer node to close.
inline constexpr std::chrono::milliseconds PEER_CLOSE_LIMIT{1000};

struct RunOutcome {
  bool restart_requested = false;  // the restart flag when the stop ended
};

// Runs the daemon until it stops (see above); `stopping`, when given, is
// called once as the stop sequence begins. A failure to open the control
// API, or a control server that fails, is thrown at once: the tasks are
// aborted, control.json stays and the peer node is not closed.
boost::asio::awaitable<RunOutcome> run_daemon(std::shared_ptr<Daemon> daemon, std::function<void()> stopping = nullptr);

}  // namespace tervik::daemon
