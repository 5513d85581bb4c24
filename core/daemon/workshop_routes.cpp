#include "core/daemon/workshop_routes.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/control/json_body.hpp"
#include "core/daemon/daemon_peers.hpp"
#include "core/daemon/workshop_peers.hpp"
#include "core/util/error.hpp"
#include "core/util/json.hpp"
#include "core/util/json_value.hpp"
#include "core/util/log.hpp"
#include "core/util/memory.hpp"
#include "core/util/runtime.hpp"
#include "core/util/text.hpp"
#include "core/workshop/history.hpp"
#include "core/workshop/link.hpp"
#include "core/workshop/scan.hpp"

using tervik::config::process_env;

namespace tervik::daemon {

namespace asio = boost::asio;

namespace {

constexpr const char* LOG_TARGET = "tervik_core::workshop";

control::Response ok_reply() { return control::Response::json(R"({"ok":true})"); }

std::optional<std::filesystem::path> home_dir() {
  auto home = process_env("HOME");
  if (!home || home->empty()) return std::nullopt;
  return std::filesystem::path(*home);
}

}  // namespace

boost::asio::awaitable<void> run_workshop_scan(std::shared_ptr<Daemon> daemon) {
  if (!config_snapshot(*daemon).workshop_enabled) co_return;
  auto ex = co_await asio::this_coro::executor;
  // Rounds list only the folders the system reports changed, with a whole
  // walk now and then (core/workshop/scan.hpp); the watch is read on the
  // blocking pool and never waits.
  auto rounds = std::make_shared<workshop::ScanRounds>(*daemon->workshop);
  while (true) {
    try {
      auto round = [rounds] { return rounds->run(); };  // moved into the job: one per round
      co_await run_blocking(round);
    } catch (const Error& e) {
      log_warn(LOG_TARGET, "workshop scan: {}", e.text());
    } catch (const std::exception& e) {
      log_warn(LOG_TARGET, "workshop scan panicked: {}", e.what());
    }
    // A sync, a listing or a scan with changes since the last round freed
    // large temporary structures (manifests, views): hand that memory back
    // rather than let the allocator keep it. Cheap when nothing was freed.
    co_await run_blocking([] { release_free_memory(); });
    std::uint64_t secs = config_snapshot(*daemon).workshop_scan_secs;
    asio::steady_timer timer(ex, std::chrono::seconds(secs == 0 ? 1 : secs));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

workshop::WorkshopView build_workshop_view(const Daemon& daemon) {
  const auto& ws = *daemon.workshop;
  // One look at the circle for the whole view: checking its log verifies
  // every entry's signature.
  const ViewContext context = view_context(daemon);
  workshop::WorkshopView view;
  view.dir = to_valid_utf8(ws.dir().string());
  view.digest = workshop::workshop_digest(ws);
  for (auto& r : workshop::snapshot_workshop(ws)) {
    workshop::WorkshopEntryView entry;
    entry.author_name = machine_display_name(context, r.author);
    entry.file = workshop::WorkshopFileView{std::move(r.path), r.size,    r.version,        r.author,         r.exec,
                                            r.updated,         r.trusted, r.needs_approval, std::move(r.hash)};
    view.entries.push_back(std::move(entry));
  }
  for (auto& [path, reason] : workshop::list_blocked_files(ws)) view.blocked.push_back({path, reason});
  return view;
}

namespace {

// The view as a reply body. For a large workshop the view is big: it is
// gone once the body is written, and its memory goes back to the system
// then rather than at the next scan round. Blocking: call on the pool.
std::string workshop_view_body(const Daemon& daemon) {
  std::string body = json::to_json_compact(build_workshop_view(daemon));
  release_free_memory();
  return body;
}

}  // namespace

void add_workshop_routes(control::Router& router, std::shared_ptr<Daemon> daemon) {
  router.get("/v1/workshop", [daemon](control::Request&) -> boost::asio::awaitable<control::Response> {
    co_return control::Response::json(co_await run_blocking([&] { return workshop_view_body(*daemon); }));
  });

  router.post("/v1/workshop/sync", [daemon](control::Request&) -> boost::asio::awaitable<control::Response> {
    // Other machines are answered with an empty manifest then.
    if (!config_snapshot(*daemon).workshop_enabled)
      log_warn(LOG_TARGET, "workshop sync: {}", workshop::NOT_SHARED_NOTE);
    co_await run_blocking([&] { return workshop::scan_workshop(*daemon->workshop); });
    auto online = daemon->peers.read([](const std::map<MachineId, PeerRecord>& records) {
      std::vector<MachineId> ids;
      for (const auto& [id, record] : records) {
        if (record.online) ids.push_back(id);
      }
      return ids;
    });
    for (const MachineId& peer : online) {
      std::optional<Error> failure;
      try {
        co_await sync_workshop_with_peer(daemon, peer);
      } catch (...) {
        failure = current_error();
      }
      if (failure) log_warn(LOG_TARGET, "workshop sync with {}: {}", peer.short_id(), failure->text());
    }
    co_return control::Response::json(co_await run_blocking([&] { return workshop_view_body(*daemon); }));
  });

  router.post("/v1/workshop/approve", [daemon](control::Request& req) -> boost::asio::awaitable<control::Response> {
    auto body = control::read_json_body<workshop::ApproveRequest>(req);
    co_return control::Response::json(co_await run_blocking([&] {
      workshop::approve_workshop_file(*daemon->workshop, body.path, body.hash);
      return workshop_view_body(*daemon);
    }));
  });

  router.get("/v1/workshop/history", [daemon](control::Request& req) -> boost::asio::awaitable<control::Response> {
    auto path = req.query_value("path");
    if (!path) control::reject_query("missing field `path`");
    auto entries = co_await run_blocking([&] { return workshop::list_history(*daemon->workshop, *path); });
    co_return control::Response::json(json::to_json_compact(entries));
  });

  router.post("/v1/workshop/restore", [daemon](control::Request& req) -> boost::asio::awaitable<control::Response> {
    auto body = control::read_json_body<workshop::WorkshopRestoreRequest>(req);
    co_await run_blocking([&] { workshop::restore_history_copy(*daemon->workshop, body.path, body.id); });
    co_return ok_reply();
  });

  router.post("/v1/workshop/link", [daemon](control::Request& req) -> boost::asio::awaitable<control::Response> {
    auto body = control::read_json_body<workshop::WorkshopLinkRequest>(req);
    auto result = co_await run_blocking(
        [&] { return workshop::link_workshop(daemon->workshop->dir().string(), body, home_dir()); });
    co_return control::Response::json(json::to_json_compact(result));
  });
}

}  // namespace tervik::daemon
