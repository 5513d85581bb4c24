#include "core/daemon/run.hpp"

#include <exception>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/control/control_info.hpp"
#include "core/daemon/routes.hpp"
#include "core/control/server.hpp"
#include "core/daemon/gossip.hpp"
#include "core/daemon/models_routes.hpp"
#include "core/daemon/peer_server.hpp"
#include "core/daemon/restart.hpp"
#include "core/daemon/update_routes.hpp"
#include "core/daemon/workshop_routes.hpp"
#include "core/net/node.hpp"
#include "core/platform/descriptors.hpp"
#include "core/tunnels/proxy.hpp"
#include "core/tunnels/forward.hpp"
#include "core/util/log.hpp"
#include "core/util/runtime.hpp"
#include "core/util/task_scope.hpp"
#include "core/util/task_set.hpp"
#include "core/util/timeout.hpp"

using tervik::config::Config;

namespace tervik::daemon {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::string_view LOG_TARGET = "tervik_core::daemon";
constexpr std::string_view CONTROL_LOG_TARGET = "tervik_core::control::server";
constexpr std::string_view PROXY_LOG_TARGET = "tervik_core::services::proxy";
constexpr std::string_view GATEWAY_LOG_TARGET = "tervik_core::models::gateway";

// The three ends of the wait.
enum class WaitEnd { server, shutdown, interrupt };

// The first event of several: each branch offers its event, the wait takes
// whichever came first.
using EventChannel = asio::experimental::concurrent_channel<void(error_code, WaitEnd)>;
constexpr std::size_t EVENT_CAPACITY = 3;

struct Wait {
  explicit Wait(asio::any_io_executor ex) : events(ex, EVENT_CAPACITY) {}
  EventChannel events;
  std::exception_ptr server_error;  // written before the server's event is offered
};

boost::asio::awaitable<void> run_service_proxy_task(std::shared_ptr<Daemon> daemon, std::uint16_t port) {
  tunnels::ProxyResolver resolve = [daemon](std::string_view label) -> std::optional<MachineId> {
    try {
      return resolve_machine(*daemon, label);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  std::optional<Error> failure;
  try {
    co_await tunnels::serve_service_proxy(daemon->services, resolve, port);
  } catch (const std::exception&) {
    failure = current_error();
  }
  // Aborted with the task set: the daemon is stopping, nothing to report.
  auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (failure && cancelled == asio::cancellation_type::none) {
    log_warn(PROXY_LOG_TARGET, "service proxy stopped: {}", failure->text());
  }
}

boost::asio::awaitable<void> run_model_gateway_task(std::shared_ptr<models::ModelGatewayState> state,
                                                    std::uint16_t port) {
  std::optional<Error> failure;
  try {
    co_await models::serve_model_gateway(state, port);
  } catch (const std::exception&) {
    failure = current_error();
  }
  // Aborted with the task set: the daemon is stopping, nothing to report.
  auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (failure && cancelled == asio::cancellation_type::none) {
    log_warn(GATEWAY_LOG_TARGET, "model gateway stopped: {}", failure->text());
  }
}

void start_background_tasks(TaskSet& tasks, const std::shared_ptr<Daemon>& daemon) {
  // In this order, each with its own reference to the daemon: accepting
  // peer connections, the update task, the gossip loop, the workshop scan,
  // then the service proxy (proxy_port not 0) and the models gateway
  // (models_port not 0). Their subsystems add them here.
  tasks.spawn([daemon] { return accept_peer_connections(daemon); });
  tasks.spawn([daemon] { return update_task(daemon); });
  tasks.spawn([daemon] { return gossip_loop(daemon); });
  tasks.spawn([daemon] { return run_workshop_scan(daemon); });
  std::uint16_t proxy_port = config_snapshot(*daemon).proxy_port;
  if (proxy_port != 0) {
    tasks.spawn([daemon, proxy_port] { return run_service_proxy_task(daemon, proxy_port); });
  }
  std::uint16_t models_port = config_snapshot(*daemon).models_port;
  if (models_port != 0) {
    auto state = make_gateway_state(daemon);
    daemon->gateway.set(state);
    tasks.spawn([state, models_port] { return run_model_gateway_task(state, models_port); });
  }
}

std::uint16_t bind_control_listener(control::ControlServer& server, std::uint16_t port) {
  try {
    return server.bind(port);
  } catch (const Error& e) {
    if (port == 0) throw;
    log_warn(CONTROL_LOG_TARGET, "control port {} unavailable ({}); using a random port", port, e.text());
  }
  return server.bind(0);
}

// Serves the control API and offers the server's end (or failure) as the
// wait's event.
boost::asio::awaitable<void> serve_until_stopped(std::shared_ptr<control::ControlServer> server,
                                                 std::shared_ptr<Wait> wait) {
  try {
    co_await server->serve();
  } catch (...) {
    wait->server_error = std::current_exception();
  }
  wait->events.try_send(error_code{}, WaitEnd::server);
}

// Offers a shutdown request as the wait's event.
boost::asio::awaitable<void> wait_for_shutdown(Notify::Waiter shutdown, std::shared_ptr<Wait> wait) {
  co_await shutdown.wait();
  wait->events.try_send(error_code{}, WaitEnd::shutdown);
}

// Closes the peer node, waiting at most PEER_CLOSE_LIMIT.
boost::asio::awaitable<void> close_peer_node(const std::shared_ptr<net::PeerNode>& node) {
  auto closing = node->close();
  try {
    co_await with_timeout(closing, PEER_CLOSE_LIMIT);
  } catch (...) {
    // The stop goes on.
  }
}

}  // namespace

boost::asio::awaitable<RunOutcome> run_daemon(std::shared_ptr<Daemon> daemon, std::function<void()> stopping) {
  auto ex = co_await asio::this_coro::executor;
  // Before anything is opened: every connection, terminal and peer socket
  // takes a descriptor, and the control server sizes its cap by the limit.
  log_debug(LOG_TARGET, "open file limit {}", platform::raise_descriptor_limit());
  TaskSet tasks(ex);
  start_background_tasks(tasks, daemon);
  // On a thread of its own: a router that answers nothing costs the start
  // nothing.
  if (!config_snapshot(*daemon).disable_port_mapping) daemon->node->start_port_mapping();

  co_await tunnels::restore_forwards(*daemon->forwards);

  Config config = config_snapshot(*daemon);
  auto server =
      std::make_shared<control::ControlServer>(ex, control::build_control_router(daemon), daemon->control_token);
  // The connections run on the io shards, where the sessions' terminals are
  // read too.
  if (Runtime::current().io_shard_count() > 0) {
    server->spread_connections([] { return Runtime::current().next_io_executor(); });
  }
  std::uint16_t port = bind_control_listener(*server, config.control_port);
  co_await run_blocking([&] {
    control::write_control_info(daemon->data_dir, port, daemon->control_token);
    remove_restart_marker(daemon->data_dir);
  });
  log_info(LOG_TARGET, "control API on http://127.0.0.1:{}", port);

  // Registered before the first request can be served, so that no shutdown
  // request is missed.
  auto wait = std::make_shared<Wait>(ex);
  auto shutdown = daemon->shutdown.subscribe();
  std::optional<asio::signal_set> interrupt;
  try {
    interrupt.emplace(ex, SIGINT);
    interrupt->async_wait([wait](error_code ec, int) {
      if (!ec) wait->events.try_send(error_code{}, WaitEnd::interrupt);
    });
  } catch (...) {
    // Without a handler the interrupt counts as having come at once.
    wait->events.try_send(error_code{}, WaitEnd::interrupt);
  }
  // The waits end with the stop sequence (the server's once it stopped).
  TaskScope waits(ex);
  waits.spawn(serve_until_stopped(server, wait));
  waits.spawn(wait_for_shutdown(std::move(shutdown), wait));

  auto [ec, end] = co_await wait->events.async_receive(asio::as_tuple(asio::use_awaitable));
  daemon->stopping = true;
  server->stop();
  // The signal set stays until the stop sequence is over, so a second SIGINT
  // meanwhile is caught and does nothing; dropping the set restores the
  // default action.
  if (end == WaitEnd::server && wait->server_error) {
    interrupt.reset();
    std::rethrow_exception(wait->server_error);
  }
  if (end == WaitEnd::shutdown) log_info(LOG_TARGET, "shutdown requested");
  if (end == WaitEnd::interrupt) log_info(LOG_TARGET, "interrupted");
  if (stopping) stopping();

  tasks.abort_all();
  // Not on the blocking pool: its threads may all be busy, and the stop
  // must not wait for them.
  co_await run_on_own_thread([&] {
    // A daemon that waits for the lock meanwhile (started at the same
    // moment as this one) must not take over from a daemon that was
    // stopped; one that restarts is expected back.
    if (daemon->lock && !daemon->restart_requested.load()) daemon->lock->mark_stopping();
    control::remove_control_info(daemon->data_dir, daemon->control_token);
  });
  // The router forgets the mapping before the endpoint goes.
  co_await run_on_own_thread([&] { daemon->node->stop_port_mapping(); });
  co_await close_peer_node(daemon->node);
  interrupt.reset();
  co_await waits.close();
  co_return RunOutcome{daemon->restart_requested.load()};
}

}  // namespace tervik::daemon
