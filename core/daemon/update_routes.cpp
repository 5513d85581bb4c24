#include "core/daemon/update_routes.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/agents/session.hpp"
#include "core/control/json_body.hpp"
#include "core/updates/check.hpp"
#include "core/updates/download.hpp"
#include "core/util/error.hpp"
#include "core/util/json_error.hpp"
#include "core/util/log.hpp"
#include "core/util/runtime.hpp"

using tervik::config::Config;

using tervik::updates::InstallRequestsView;
using tervik::updates::UpdateView;

namespace tervik::daemon {

namespace asio = boost::asio;
using control::Request;
using control::Response;

namespace {

constexpr std::string_view LOG_TARGET = "tervik_core::updates";
constexpr const char* OK_REPLY = R"({"ok":true})";

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  co_await timer.async_wait(asio::use_awaitable);
}

boost::asio::awaitable<Response> view_reply(const std::shared_ptr<Daemon>& daemon) {
  UpdateView view = co_await run_blocking([&] { return build_update_view(*daemon); });
  co_return Response::json(json::to_json_compact(view));
}

// The force flag of the restart request: false without a body.
bool read_force(const Request& req) {
  auto body = req.optional_json_body();
  if (!body) return false;
  try {
    (void)json::from_json<json::Value>(*body);
  } catch (const json::JsonError& e) {
    control::reject_json_syntax(e.text());
  }
  try {
    return json::from_json<RestartRequest>(*body).force;
  } catch (const json::JsonError& e) {
    control::reject_json_data(e.path(), e.text());
  }
}

}  // namespace

UpdateView build_update_view(const Daemon& daemon) {
  Config config = config_snapshot(daemon);
  std::uint64_t running = daemon.sessions->count_running_sessions();
  return updates::build_update_view(*daemon.update, config, running);
}

bool restart_if_idle(const std::shared_ptr<Daemon>& daemon, std::chrono::milliseconds delay) {
  // In this order: whether a new version waits (a stat of the executable),
  // the sessions, the pairing jobs.
  if (!updates::restart_pending(*daemon->update)) return false;
  if (daemon->sessions->count_running_sessions() != 0) return false;
  if (pairing_in_progress(*daemon)) return false;
  log_info(LOG_TARGET, "restarting into the updated version");
  schedule_restart(daemon, delay);
  return true;
}

void schedule_restart(const std::shared_ptr<Daemon>& daemon, std::chrono::milliseconds delay) {
  if (!daemon->update->enabled()) return;
  restart_after_delay(daemon, delay);
}

boost::asio::awaitable<bool> install_pending_update(std::shared_ptr<Daemon> daemon, std::uint64_t request) {
  bool installed = co_await updates::download_and_install(daemon->update, request);
  if (!installed) co_return false;
  bool scheduled = co_await run_blocking([&] { return restart_if_idle(daemon, UPDATE_INSTALLED_RESTART_DELAY); });
  co_return scheduled;
}

boost::asio::awaitable<void> update_task(std::shared_ptr<Daemon> daemon) {
  if (!daemon->update->enabled()) co_return;
  co_await sleep_for(UPDATE_FIRST_CHECK_DELAY);
  auto next_check = std::chrono::steady_clock::now();
  for (;;) {
    if (std::chrono::steady_clock::now() >= next_check) {
      next_check = std::chrono::steady_clock::now() + UPDATE_CHECK_INTERVAL;
      Config config = config_snapshot(*daemon);
      std::optional<updates::ReleaseManifest> release;
      try {
        release = co_await updates::check_for_update(daemon->update, config);
      } catch (...) {
        log_warn(LOG_TARGET, "update check failed: {}", current_error().text());
      }
      if (release && config.auto_update) {
        auto reason = co_await run_blocking([&] { return updates::install_block_reason(*daemon->update); });
        if (!reason) {
          log_info(LOG_TARGET, "installing Tervik {} automatically", release->version);
          if (co_await install_pending_update(daemon)) co_return;
        }
      }
    }
    bool scheduled = co_await run_blocking([&] { return restart_if_idle(daemon); });
    if (scheduled) co_return;
    co_await sleep_for(UPDATE_WAKE_INTERVAL);
  }
}

void add_update_routes(control::Router& router, std::shared_ptr<Daemon> daemon) {
  router.get("/v1/update",
             [daemon](Request&) -> boost::asio::awaitable<Response> { co_return co_await view_reply(daemon); });

  router.post("/v1/update/check", [daemon](Request&) -> boost::asio::awaitable<Response> {
    Config config = config_snapshot(*daemon);
    (void)co_await updates::check_for_update(daemon->update, config);
    co_return co_await view_reply(daemon);
  });

  router.post("/v1/update/install", [daemon](Request&) -> boost::asio::awaitable<Response> {
    auto& updater = daemon->update;
    if (!updater->enabled()) fail(UPDATES_DISABLED);
    auto reason = co_await run_blocking([&] { return updates::install_block_reason(*updater); });
    if (reason) throw Error(*reason);
    if (!updates::pending_release(*updater)) {
      Config config = config_snapshot(*daemon);
      (void)co_await updates::check_for_update(updater, config);
    }
    if (!updates::pending_release(*updater)) fail("Tervik is up to date");
    std::uint64_t request = updater->ask_install();
    auto install = [daemon, request] { return install_pending_update(daemon, request); };
    daemon->tasks.spawn(std::move(install));
    co_await sleep_for(UPDATE_INSTALL_REPLY_DELAY);
    co_return co_await view_reply(daemon);
  });

  router.get("/v1/update/install", [daemon](Request&) -> boost::asio::awaitable<Response> {
    InstallRequestsView view = daemon->update->status().requests;
    co_return Response::json(json::to_json_compact(view));
  });

  router.post("/v1/update/restart", [daemon](Request& req) -> boost::asio::awaitable<Response> {
    bool force = read_force(req);
    // Refused outright: a restart on such a device would never happen.
    if (!daemon->update->enabled()) fail(UPDATES_DISABLED);
    std::uint64_t running = daemon->sessions->count_running_sessions();
    if (running > 0 && !force) {
      fail("{} agent session(s) are running on this Mac; restarting would stop them (use force)", running);
    }
    log_info(LOG_TARGET, "restarting on request");
    schedule_restart(daemon);
    co_return Response::json(OK_REPLY);
  });
}

}  // namespace tervik::daemon
