// The self-update in the daemon: the update task, the restart into a new
// version, and the four update routes.
//
//     GET  /v1/update            -> UpdateView
//     POST /v1/update/check      -> UpdateView after a release check, or its failure
//     POST /v1/update/install    -> UpdateView 100 ms after the download began, or a refusal
//     GET  /v1/update/install    -> InstallRequestsView: how the installs asked for ended
//     POST /v1/update/restart    optional RestartRequest -> {"ok":true}, or a refusal
//
// The update task checks the feed 60 s after start and then every six
// hours, installs a newer release by itself when `auto_update` is on, and
// every 30 s tries a pending restart. A restart into an installed (or
// otherwise replaced) executable happens by itself only while no agent
// session runs and no pairing is under way:
//
//     tasks.spawn([daemon] { return update_task(daemon); });
//     add_update_routes(router, daemon);
//
// Every restart goes through `schedule_restart`, which does nothing on a
// device where updates are disabled. The restart right after an install
// waits a little longer than others, so that a client polling the install
// sees it installed before the daemon goes.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/control/server.hpp"
#include "core/daemon/daemon.hpp"
#include "core/updates/views.hpp"
#include "core/util/json_record.hpp"

namespace tervik::daemon {

// Wait between the update task's start and its first release check.
inline constexpr std::chrono::seconds UPDATE_FIRST_CHECK_DELAY{60};
// A check is due this long after the previous one began.
inline constexpr std::chrono::seconds UPDATE_CHECK_INTERVAL{21600};
// Pause between two wake-ups of the update task.
inline constexpr std::chrono::seconds UPDATE_WAKE_INTERVAL{30};
// How long POST /v1/update/install waits before it answers.
inline constexpr std::chrono::milliseconds UPDATE_INSTALL_REPLY_DELAY{100};
// How long after an install its restart begins (several polls of
// `tervik update`).
inline constexpr std::chrono::milliseconds UPDATE_INSTALLED_RESTART_DELAY{1500};
// How long after any other request a restart begins.
inline constexpr std::chrono::milliseconds UPDATE_RESTART_DELAY{300};

inline constexpr const char* UPDATES_DISABLED = "updates are disabled on this device";

// The body of POST /v1/update/restart.
struct RestartRequest {
  bool force = false;  // restart even while agent sessions run

  friend bool operator==(const RestartRequest&, const RestartRequest&) = default;
};
BOOST_DESCRIBE_STRUCT(RestartRequest, (), (force))
TERVIK_JSON_DEFAULTS(RestartRequest, force)

// The daemon's update view. Blocking (it probes the install folder).
updates::UpdateView build_update_view(const Daemon& daemon);

// Schedules a restart when one is pending, no agent session runs and no
// pairing is under way; whether it did. Blocking (it stats the executable).
bool restart_if_idle(const std::shared_ptr<Daemon>& daemon, std::chrono::milliseconds delay = UPDATE_RESTART_DELAY);

// Restarts the daemon `delay` from now, unless updates are disabled on this
// device (then nothing happens).
void schedule_restart(const std::shared_ptr<Daemon>& daemon, std::chrono::milliseconds delay = UPDATE_RESTART_DELAY);

// Downloads and installs the pending release, then restarts when idle;
// whether a restart was scheduled. `request`: the install request it
// answers (0: none).
boost::asio::awaitable<bool> install_pending_update(std::shared_ptr<Daemon> daemon, std::uint64_t request = 0);

// The update task (see the header's paragraph); ends at once when updates
// are disabled, and after it scheduled a restart.
boost::asio::awaitable<void> update_task(std::shared_ptr<Daemon> daemon);

// GET /v1/update, GET /v1/update/install and POST
// /v1/update/{check,install,restart}.
void add_update_routes(control::Router& router, std::shared_ptr<Daemon> daemon);

}  // namespace tervik::daemon
