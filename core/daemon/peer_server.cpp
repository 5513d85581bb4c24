// GCC 12 wrongly reports Asio's coroutine frame deallocation as mismatched
// with its allocation in larger coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/daemon/peer_server.hpp"

#include <exception>
#include <shared_mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "build_config.hpp"
#include "core/circle/circle_log.hpp"
#include "core/circle/circle_state.hpp"
#include "core/daemon/daemon_circle.hpp"
#include "core/daemon/daemon_gates.hpp"
#include "core/daemon/gates.hpp"
#include "core/daemon/peer_attach.hpp"
#include "core/daemon/session_ops.hpp"
#include "core/daemon/workshop_peers.hpp"
#include "core/net/frame.hpp"
#include "core/net/node.hpp"
#include "core/tunnels/tunnel.hpp"
#include "core/util/json.hpp"
#include "core/util/log.hpp"
#include "core/util/run_on.hpp"
#include "core/util/runtime.hpp"
#include "core/util/text.hpp"
#include "core/util/timeout.hpp"

using tervik::net::DEVICE_KIND_DESKTOP;
using tervik::net::PeerStatus;
using tervik::net::RequestAgentAttach;
using tervik::net::RequestAgentInput;
using tervik::net::RequestAgentStop;
using tervik::net::RequestLog;
using tervik::net::RequestRenameSelf;
using tervik::net::RequestStatus;
using tervik::net::RequestTcp;
using tervik::net::RequestWorkshopApprove;
using tervik::net::RequestWorkshopFile;
using tervik::net::RequestWorkshopManifest;
using tervik::net::ResponseOk;
using tervik::net::stream_priority;

using tervik::config::Config;

using tervik::agents::AdapterInfo;
using tervik::agents::SessionInfo;
using tervik::agents::SessionManager;
using tervik::agents::StartAgent;

namespace tervik::daemon {

namespace asio = boost::asio;

namespace {

constexpr std::string_view LOG_TARGET = "tervik_core::daemon";
// What a removed member may still ask before its connection is closed.
constexpr int REMOVED_MEMBER_REQUESTS = 4;
constexpr std::chrono::seconds REMOVED_MEMBER_WAIT{20};

}  // namespace

// --- the adapters of the status reply ---

void StatusAdapters::start_probe_locked() {
  probing_ = true;
  auto job = [self = shared_from_this()]() -> boost::asio::awaitable<void> {
    std::optional<std::vector<AdapterInfo>> found;
    std::shared_ptr<SessionManager> sessions = self->sessions_;
    try {
      found = co_await run_blocking([&] { return sessions->probe_adapters_blocking(); });
    } catch (...) {
      // A probe that fails keeps the previous result.
    }
    {
      std::lock_guard lock(self->mutex_);
      if (found) {
        self->result_ = std::move(found);
        self->result_at_ = std::chrono::steady_clock::now();
      }
      self->probing_ = false;
    }
    self->probed_.notify_waiters();
  };
  asio::co_spawn(Runtime::current().executor(), job, asio::detached);
}

boost::asio::awaitable<std::vector<AdapterInfo>> StatusAdapters::latest() {
  std::optional<Notify::Waiter> first;
  {
    std::lock_guard lock(mutex_);
    bool stale = !result_ || std::chrono::steady_clock::now() - result_at_ >= REFRESH;
    if (result_) {
      if (stale && !probing_) start_probe_locked();
      co_return *result_;
    }
    first.emplace(probed_.subscribe());
    if (!probing_) start_probe_locked();
  }
  auto wait = first->wait();
  co_await with_timeout(wait, FIRST_WAIT);
  std::lock_guard lock(mutex_);
  co_return result_.value_or(std::vector<AdapterInfo>{});
}

namespace {

// --- replies ---

// After the reply: the send half is finished and the stream kept until the
// caller has the reply (bounded), so the connection is not dropped first.
boost::asio::awaitable<void> end_normally(transport::SendStream& send) {
  try {
    co_await send.finish();
    auto delivered = send.acknowledged();
    co_await with_timeout(delivered, REPLY_DELIVERY_WAIT);
  } catch (...) {
    // Whatever the wait yields is of no consequence.
  }
}

boost::asio::awaitable<void> reply(transport::SendStream& send, const net::Response& response) {
  co_await net::write_response_frame(send, response);
  co_await end_normally(send);
}

// The agent kinds: the remote-agent gate, then the session operation here.
// A refusal is the gate's message; a failure is its outer message, but the
// starter sees every cause.

boost::asio::awaitable<net::Response> start_agent(std::shared_ptr<Daemon> d, const StartAgent& start,
                                                  const MachineId& caller) {
  if (auto gate = gate_outcome([&] { ensure_accepts_remote_agents(*d); })) co_return error_response(*gate);
  MachineId here = d->id();
  try {
    SessionInfo info = co_await start_session_on(d, here, start, caller);
    co_return net::Response{std::move(info)};
  } catch (...) {
    co_return error_response_text(current_error().text());
  }
}

boost::asio::awaitable<net::Response> stop_agent(std::shared_ptr<Daemon> d, const RequestAgentStop& stop) {
  if (auto gate = gate_outcome([&] { ensure_accepts_remote_agents(*d); })) co_return error_response(*gate);
  MachineId here = d->id();
  try {
    co_await stop_session_on(d, here, stop.id);
    co_return net::Response{ResponseOk{}};
  } catch (...) {
    co_return error_response(current_error());
  }
}

boost::asio::awaitable<net::Response> agent_input(std::shared_ptr<Daemon> d, const RequestAgentInput& input) {
  if (auto gate = gate_outcome([&] { ensure_accepts_remote_agents(*d); })) co_return error_response(*gate);
  MachineId here = d->id();
  std::string bytes = input.data;
  try {
    co_await send_session_input(d, here, input.id, std::move(bytes));
    co_return net::Response{ResponseOk{}};
  } catch (...) {
    co_return error_response(current_error());
  }
}

boost::asio::awaitable<net::Response> rename_self(std::shared_ptr<Daemon> d, const RequestRenameSelf& rename,
                                                  const MachineId& caller) {
  auto circle = circle_snapshot(*d);
  if (!circle || circle->controller != d->id()) co_return not_controller_response();
  std::string machine = caller.to_hex();
  std::string name(trim_whitespace(rename.name));
  try {
    AsyncMutex::Guard changes = co_await d->circle_changes.lock();
    co_await run_blocking([&] { rename_member(*d, machine, name); });
  } catch (...) {
    co_return error_response(current_error());
  }
  co_return net::Response{ResponseOk{}};
}

// The number of entries of the stored log and the hash of its last one.
std::pair<std::uint64_t, std::string> stored_circle_head(const Daemon& d) {
  std::shared_lock lock(d.circle_mutex);
  if (!d.circle_log) return {0, ""};
  return circle::circle_log_head(d.circle_log->entries);
}

// Whether the stored circle shows `id` removed: once a member, not any more.
bool was_removed_from_circle(const Daemon& d, const MachineId& id) {
  auto log = circle_log_copy(d);
  if (!log) return false;
  try {
    if (circle::validate_circle_log(log->entries).members.contains(id)) return false;
  } catch (const Error&) {
    return false;
  }
  for (const auto& e : log->entries) {
    if (const auto* removal = std::get_if<circle::RemoveMember>(&e.entry.op); removal && removal->id == id) {
      return true;
    }
  }
  return false;
}

// A machine this circle removed may ask for what shows it its removal: a
// status that carries no more than this machine's name, address and circle
// head, then the log. After the log, or any other request, or after
// REMOVED_MEMBER_WAIT, its connection is closed with 403 "removed from
// circle".
boost::asio::awaitable<void> serve_removed_member(std::shared_ptr<Daemon> d, transport::Connection& conn) {
  for (int i = 0; i < REMOVED_MEMBER_REQUESTS; ++i) {
    auto next = conn.accept_bi();
    std::optional<transport::BiStream> stream;
    try {
      stream = co_await with_timeout(next, REMOVED_MEMBER_WAIT);
    } catch (...) {
      break;
    }
    if (!stream) break;
    std::optional<net::Request> request;
    try {
      auto read = net::read_request_frame(stream->recv);
      if (auto r = co_await with_timeout(read, REMOVED_MEMBER_WAIT)) request = std::move(*r);
    } catch (...) {
    }
    if (!request) break;
    if (std::holds_alternative<RequestStatus>(*request)) {
      PeerStatus s;
      s.name = config_snapshot(*d).machine_name;
      s.version = build::VERSION;
      s.platform = PLATFORM_NAME;
      s.addr = d->node->addr();
      s.circle_head = stored_circle_head(*d);
      net::Response status{std::move(s)};
      try {
        co_await reply(stream->send, status);
      } catch (...) {
        break;
      }
      continue;
    }
    if (std::holds_alternative<RequestLog>(*request)) {
      if (auto log = circle_log_copy(*d)) {
        net::Response shown{std::move(*log)};
        try {
          co_await reply(stream->send, shown);
        } catch (...) {
        }
      }
    }
    break;
  }
  conn.close(net::REFUSED_CLOSE_CODE, net::REMOVED_FROM_CIRCLE_REASON);
}

}  // namespace

boost::asio::awaitable<PeerStatus> build_peer_status(std::shared_ptr<Daemon> d, const MachineId& caller) {
  Config config = config_snapshot(*d);
  PeerStatus s;
  if (config.agents_enabled) s.adapters = co_await d->status_adapters->latest();
  s.name = config.machine_name;
  s.version = build::VERSION;
  s.platform = PLATFORM_NAME;
  s.addr = d->node->addr();
  s.circle_head = stored_circle_head(*d);
  s.services = d->services->services_visible_to(caller);
  s.sessions = d->sessions->list_sessions();
  // What the gate of agent_start answers: both settings must let it.
  s.accepts_remote_agents = config.agents_enabled && config.allow_remote_agents;
  if (config.workshop_enabled) {
    std::shared_ptr<workshop::Workshop> ws = d->workshop;
    s.workshop_digest = co_await run_blocking([&] { return workshop::workshop_digest(*ws); });
    auto pending = co_await run_blocking([&] { return workshop::local_pending_approvals(*ws); });
    for (const auto& p : pending) s.pending_approvals.push_back(json::from_json<json::Value>(json::to_json_compact(p)));
  }
  s.accepts_approvals_from_you = accepts_approvals_from(*d, caller);
  s.device_kind = DEVICE_KIND_DESKTOP;
  co_return s;
}

namespace {

// Tunnels and attaches use their stream for long and do little else: they
// are served on the thread of the stream's connection. Every other request
// is served on the runtime's threads (its reply may take real work to
// build, which must not hold up that connection's thread).
bool served_on_connection_thread(const net::Request& request) {
  return std::holds_alternative<RequestTcp>(request) || std::holds_alternative<RequestAgentAttach>(request);
}

// Serves the request read from a stream already.
boost::asio::awaitable<void> serve_request(std::shared_ptr<Daemon> d, transport::SendStream& send,
                                           transport::RecvStream& recv, const MachineId& caller,
                                           const net::Request& request) {
  send.set_priority(stream_priority(request));
  mark_peer_seen(d->peers, caller);
  std::string name = config_snapshot(*d).machine_name;

  if (std::holds_alternative<RequestStatus>(request)) {
    PeerStatus built = co_await build_peer_status(d, caller);
    net::Response status{std::move(built)};
    co_await reply(send, status);
  } else if (std::holds_alternative<RequestLog>(request)) {
    auto log = circle_log_copy(*d);
    if (!log) fail("no circle");
    net::Response shown{std::move(*log)};
    co_await reply(send, shown);
  } else if (const auto* start = std::get_if<StartAgent>(&request)) {
    net::Response r = co_await start_agent(d, *start, caller);
    co_await reply(send, r);
  } else if (const auto* stop = std::get_if<RequestAgentStop>(&request)) {
    net::Response r = co_await stop_agent(d, *stop);
    co_await reply(send, r);
  } else if (const auto* input = std::get_if<RequestAgentInput>(&request)) {
    net::Response r = co_await agent_input(d, *input);
    co_await reply(send, r);
  } else if (const auto* attach = std::get_if<RequestAgentAttach>(&request)) {
    co_await serve_agent_attach(d, send, recv, *attach);
  } else if (const auto* rename = std::get_if<RequestRenameSelf>(&request)) {
    net::Response r = co_await rename_self(d, *rename, caller);
    co_await reply(send, r);
  } else if (const auto* tcp = std::get_if<RequestTcp>(&request)) {
    // No finishing wait after the tunnel or a refusal.
    co_await tunnels::serve_tunnel_request(*d->services, caller, tcp->service, send, recv);
  } else if (std::holds_alternative<RequestWorkshopManifest>(request)) {
    net::Response manifest = co_await run_blocking([&] { return workshop_manifest_reply(*d); });
    co_await reply(send, manifest);
  } else if (const auto* file = std::get_if<RequestWorkshopFile>(&request)) {
    auto bytes = co_await run_blocking([&] { return workshop_file_for_peer(*d, *file); });
    if (auto* refused = std::get_if<net::Response>(&bytes)) {
      co_await reply(send, *refused);
    } else {
      // The bytes follow the reply up to the end of the stream.
      co_await net::write_response_frame(send, net::Response{ResponseOk{}});
      co_await send.write_all(std::get<std::string>(bytes));
      co_await end_normally(send);
    }
  } else if (const auto* approve = std::get_if<RequestWorkshopApprove>(&request)) {
    net::Response r = co_await run_blocking([&] { return workshop_approve_reply(*d, *approve, caller); });
    co_await reply(send, r);
  }
}

}  // namespace

boost::asio::awaitable<void> handle_peer_stream(std::shared_ptr<Daemon> d, transport::SendStream& send,
                                                transport::RecvStream& recv, const MachineId& caller) {
  net::Request request = co_await net::read_request_frame(recv);
  co_await serve_request(d, send, recv, caller, request);
}

namespace {

// On the thread of the stream's connection: reads the request in place,
// then serves it there or on `runtime`.
boost::asio::awaitable<void> serve_peer_stream(std::shared_ptr<Daemon> d, transport::BiStream stream, MachineId caller,
                                               asio::any_io_executor runtime) {
  std::optional<Error> failure;
  try {
    net::Request request = co_await net::read_request_frame(stream.recv);
    if (served_on_connection_thread(request)) {
      co_await serve_request(d, stream.send, stream.recv, caller, request);
    } else {
      auto serving = serve_request(d, stream.send, stream.recv, caller, request);
      co_await run_on(runtime, serving);
    }
  } catch (...) {
    failure = current_error();
  }
  if (failure) log_debug(LOG_TARGET, "stream from {}: {}", caller.short_id(), failure->text());
}

}  // namespace

boost::asio::awaitable<void> serve_peer_connection(std::shared_ptr<Daemon> d, transport::Incoming incoming) {
  transport::Connection conn;
  try {
    conn = co_await incoming.accept();
  } catch (...) {
    log_debug(LOG_TARGET, "incoming connection failed: {}", current_error().text());
    co_return;
  }
  MachineId caller(conn.remote_key());
  if (!is_circle_member(*d, caller)) {
    if (was_removed_from_circle(*d, caller)) {
      co_await serve_removed_member(d, conn);
      co_return;
    }
    if (auto held = d->refused_log.admit()) {
      log_warn(LOG_TARGET, "refusing connection from non-member {}{}", caller.short_id(), held_back_note(*held));
    }
    conn.close(net::REFUSED_CLOSE_CODE, net::NOT_A_MEMBER_REASON);
    co_return;
  }
  auto tracked = d->node->track_incoming(caller, conn);
  // Streams are taken and their requests read on the connection's thread,
  // without a hop per call; serve_peer_stream hands most requests on to
  // the runtime's threads.
  auto runtime = Runtime::current().executor();
  auto accepting = [&]() -> boost::asio::awaitable<void> {
    auto here = conn.executor();
    for (;;) {
      transport::BiStream stream;
      try {
        stream = co_await conn.accept_bi();
      } catch (...) {
        co_return;
      }
      if (!is_circle_member(*d, caller)) {
        conn.close(net::REFUSED_CLOSE_CODE, net::REMOVED_FROM_CIRCLE_REASON);
        co_return;
      }
      asio::co_spawn(here, serve_peer_stream(d, std::move(stream), caller, runtime), asio::detached);
    }
  };
  auto loop = accepting();
  co_await run_on(conn.executor(), loop);
}

boost::asio::awaitable<void> accept_peer_connections(std::shared_ptr<Daemon> d) {
  auto ex = Runtime::current().executor();
  for (;;) {
    auto incoming = co_await d->node->accept();
    if (!incoming) co_return;
    asio::co_spawn(ex, serve_peer_connection(d, std::move(*incoming)), asio::detached);
  }
}

}  // namespace tervik::daemon
