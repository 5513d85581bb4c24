// The joining side: show a code, wait for the controller, check what it
// offers and adopt its circle.
//
// GCC 12 wrongly reports Asio's coroutine frame deallocation as mismatched
// with its allocation in larger coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sodium.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "build_config.hpp"
#include "core/circle/circle_state.hpp"
#include "core/daemon/daemon_circle.hpp"
#include "core/daemon/gossip.hpp"
#include "core/net/node.hpp"
#include "core/pairing/code.hpp"
#include "core/daemon/pairing.hpp"
#include "core/pairing/exchange_messages.hpp"
#include "core/util/hex.hpp"
#include "core/util/log.hpp"
#include "core/util/runtime.hpp"

namespace tervik::pairing {

namespace asio = boost::asio;
using daemon::Daemon;

namespace {

constexpr std::string_view LOG_TARGET = "tervik_core::pairing";

// What a successful exchange leaves for the job.
struct HostOutcome {
  std::string circle_name;
  std::string controller_name;
  EndpointAddr controller_addr;
};

// The checks of a welcome, in order; throws the first that fails.
HostOutcome check_welcome(const Daemon& d, const PairingKeys& keys, const GuestWelcome& w) {
  with_context("controller failed to prove its identity",
               [&] { verify_pairing_proof(w.addr.id, PairingRole::Guest, keys, w.proof); });
  circle::CircleState state =
      with_context("received an invalid circle log", [&] { return circle::validate_circle_log(w.circle.entries); });
  if (sodium_memcmp(state.controller.bytes().data(), w.addr.id.bytes().data(), MachineId::SIZE) != 0) {
    throw Error("the circle is not controlled by the machine we paired with");
  }
  if (!state.members.contains(d.id())) throw Error("the circle does not include this machine");
  auto controller = state.members.find(state.controller);
  return HostOutcome{state.name, controller != state.members.end() ? controller->second : w.name, w.addr};
}

// The exchange itself, from the controller's first message to its word
// that it kept this machine. When the acknowledgement cannot be sent, or
// that word does not come, an adopted circle is given up again: the
// controller keeps its log only after it has the acknowledgement, so this
// machine must not keep it without knowing.
boost::asio::awaitable<HostOutcome> host_exchange(Daemon& d, MailboxConnection& conn, Spake2 spake) {
  daemon::LocalPeerInfo me = daemon::local_peer_info(d);
  WireMessage first = co_await receive_wire_message(conn, HOST_FIRST_MESSAGE_WAIT);
  PairingKeys keys = finish_key_exchange(std::move(spake), expect_pake(first), PairingRole::Host);

  HostHello hello{me.addr, me.machine_name, std::string(PAIRING_PLATFORM), build::VERSION,
                  pairing_proof(me.machine_key, PairingRole::Host, keys)};
  WireMessage sealed_hello = seal_pairing_message(keys, hello);
  co_await send_wire_message(conn, std::move(sealed_hello));

  WireMessage answer = co_await receive_wire_message(conn, HOST_REPLY_WAIT);
  GuestReply reply = open_pairing_message<GuestReply>(keys, answer);
  if (const auto* rejected = std::get_if<GuestRejected>(&reply)) {
    fail("the controller declined: {}", rejected->reason);
  }
  const GuestWelcome& welcome = std::get<GuestWelcome>(reply);

  std::optional<HostOutcome> outcome;
  std::optional<Error> refusal;
  std::optional<circle::CircleLog> previous;
  bool adopted = false;
  try {
    outcome = check_welcome(d, keys, welcome);
    auto adopt = [&] { return adopt_circle(d, welcome.circle); };
    previous = co_await run_blocking(adopt);
    adopted = true;
  } catch (...) {
    refusal = current_error();
  }

  HostAck ack{!refusal, refusal ? std::optional<std::string>(refusal->text()) : std::nullopt};
  std::optional<Error> send_failure;
  try {
    WireMessage sealed_ack = seal_pairing_message(keys, ack);
    co_await send_wire_message(conn, std::move(sealed_ack));
  } catch (...) {
    send_failure = current_error();
  }
  if (send_failure) {
    if (adopted) {
      auto undo = [&] { restore_circle(d, welcome.circle, previous); };
      co_await run_blocking(undo);
    }
    send_failure->raise();
  }
  if (refusal) refusal->raise();

  // The controller keeps the member only once it has the acknowledgement,
  // and then says so; without that word this machine is no member either.
  std::optional<Error> not_kept;
  try {
    WireMessage last = co_await receive_wire_message(conn, HOST_KEPT_WAIT);
    GuestKept kept = open_pairing_message<GuestKept>(keys, last);
    if (!kept.ok)
      not_kept = Error(fmt::format("the controller could not keep this machine: {}", kept.error.value_or("")));
  } catch (...) {
    not_kept = current_error().context("the controller did not confirm that it kept this machine");
  }
  if (not_kept) {
    auto undo = [&] { restore_circle(d, welcome.circle, previous); };
    co_await run_blocking(undo);
    not_kept->raise();
  }
  co_return std::move(*outcome);
}

}  // namespace

boost::asio::awaitable<void> run_host_pairing(std::shared_ptr<Daemon> daemon, std::string id, MailboxConnection conn,
                                              Spake2 spake, std::shared_ptr<JobTask> task) {
  Daemon& d = *daemon;
  std::optional<HostOutcome> outcome;
  std::optional<Error> failure;
  try {
    outcome = co_await host_exchange(d, conn, std::move(spake));
  } catch (...) {
    failure = current_error();
  }
  // A cancelled job records nothing; its mailbox goes without a close.
  if (task->cancelled()) co_return;
  co_await close_rendezvous(std::move(conn));
  if (!outcome) {
    d.pairing_jobs.set_state_from(id, task, PairingFailed{failure->text()});
    co_return;
  }
  co_await remember_peer_addr(daemon, outcome->controller_addr);
  log_info(LOG_TARGET, "joined circle '{}' controlled by {}", outcome->circle_name, outcome->controller_name);
  d.pairing_jobs.set_state_from(id, task, PairingDone{outcome->circle_name, outcome->controller_name});
}

std::uint64_t unix_time_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::optional<circle::CircleLog> adopt_circle(Daemon& d, circle::CircleLog log) {
  std::optional<circle::CircleLog> previous;
  {
    std::unique_lock lock(d.circle_mutex);
    previous.swap(d.circle_log);
    d.circle_log = log;
  }
  try {
    daemon::save_circle(d);
  } catch (...) {
    // A machine that cannot keep the circle does not stay in it.
    {
      std::unique_lock lock(d.circle_mutex);
      if (d.circle_log && *d.circle_log == log) d.circle_log = previous;
    }
    throw;
  }
  return previous;
}

void restore_circle(Daemon& d, const circle::CircleLog& adopted, const std::optional<circle::CircleLog>& previous) {
  {
    std::unique_lock lock(d.circle_mutex);
    if (!d.circle_log || *d.circle_log != adopted) return;
    d.circle_log = previous;
  }
  try {
    daemon::save_circle(d);
  } catch (const Error& e) {
    log_warn(LOG_TARGET, "could not restore circle.json: {}", e.text());
  }
}

boost::asio::awaitable<void> remember_peer_addr(std::shared_ptr<Daemon> daemon, EndpointAddr addr) {
  co_await daemon->node->set_peer_addr(addr);
  co_await daemon::save_peer_addrs(daemon);
  // The new member is polled now, on a task of its own, and not at the next
  // round: this machine's gossip may still be waiting for its endpoint to
  // come online (an unreachable relay), and it would wait a whole interval.
  daemon->tasks.spawn(daemon::poll_new_member(daemon, addr.id));
  daemon->gossip_wake.notify_waiters();
}

boost::asio::awaitable<PairingView> start_host_pairing(std::shared_ptr<Daemon> daemon) {
  Daemon& d = *daemon;
  auto snapshot = [&] { return daemon::circle_snapshot(d); };
  std::optional<circle::CircleState> state = co_await run_blocking(snapshot);
  if (state && state->members.size() > 1) {
    throw Error("this machine is already in a circle with other machines; leave it first");
  }
  std::string url = daemon::config_snapshot(d).rendezvous_url;
  AllocatedCode code = co_await allocate_pairing_code(url);
  Spake2 spake = Spake2::start(code.text);
  WireMessage pake{WirePake{to_hex(std::span<const std::uint8_t>(spake.message()))}};
  co_await send_wire_message(code.connection, std::move(pake));

  std::string id = new_pairing_job_id();
  PairingShowingCode showing{code.text, unix_time_secs() + static_cast<std::uint64_t>(PAIRING_CODE_LIFETIME.count())};
  auto task = std::make_shared<JobTask>(Runtime::current().executor());
  d.pairing_jobs.insert_locked([&] {
    task->start(run_host_pairing(daemon, id, std::move(code.connection), std::move(spake), task));
    return PairingJob{id, std::string(HOST_ROLE), showing, PairingJob::Slot::None, nullptr, task};
  });
  co_return PairingView{id, std::string(HOST_ROLE), showing};
}

}  // namespace tervik::pairing
