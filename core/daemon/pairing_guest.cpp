// The controller's side: meet the joining machine, check it, wait for the
// user, send the circle and keep the new member once it has acknowledged.
//
// GCC 12 wrongly reports Asio's coroutine frame deallocation as mismatched
// with its allocation in larger coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/circle/circle_state.hpp"
#include "core/daemon/daemon_circle.hpp"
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

// From the typed code to the checked hello, ready to be parked.
boost::asio::awaitable<std::shared_ptr<PendingPairing>> guest_exchange(MachineId self, std::string url,
                                                                       std::string typed) {
  ParsedCode code = parse_pairing_code(typed);
  MailboxConnection conn = co_await connect_rendezvous(url, code.nameplate, MailboxSide::Guest);
  Spake2 spake = Spake2::start(code.password);
  WireMessage pake{WirePake{to_hex(std::span<const std::uint8_t>(spake.message()))}};
  co_await send_wire_message(conn, std::move(pake));
  WireMessage first = co_await receive_wire_message(conn, GUEST_MESSAGE_WAIT);
  PairingKeys keys = finish_key_exchange(std::move(spake), expect_pake(first), PairingRole::Guest);
  WireMessage sealed = co_await receive_wire_message(conn, GUEST_MESSAGE_WAIT);
  HostHello hello = open_pairing_message<HostHello>(keys, sealed);
  with_context("the joining machine failed to prove its identity",
               [&] { verify_pairing_proof(hello.addr.id, PairingRole::Host, keys, hello.proof); });
  if (hello.addr.id == self) throw Error(std::string(OWN_CODE_REFUSAL));
  JoinRequest request{hello.addr.id, hello.name, hello.platform, hello.version, hello.addr};
  co_return std::make_shared<PendingPairing>(PendingPairing{std::move(conn), std::move(keys), std::move(request)});
}

boost::asio::awaitable<void> run_guest_pairing(std::shared_ptr<Daemon> daemon, std::string id, std::string url,
                                               std::string typed, std::shared_ptr<JobTask> task) {
  std::shared_ptr<PendingPairing> pending;
  std::optional<Error> failure;
  try {
    pending = co_await guest_exchange(daemon->id(), std::move(url), std::move(typed));
  } catch (...) {
    failure = current_error();
  }
  if (task->cancelled()) co_return;
  if (pending) {
    daemon->pairing_jobs.park(id, task, std::move(pending));
  } else {
    // The mailbox connection is gone with the failed exchange, without a
    // close message: the joining machine hears that this side left.
    daemon->pairing_jobs.set_state_from(id, task, PairingFailed{failure->text()});
  }
}

// Makes this machine the controller of a new circle when it is in none;
// whether it did.
bool ensure_circle(Daemon& d) {
  std::string name = daemon::config_snapshot(d).machine_name;
  {
    std::unique_lock lock(d.circle_mutex);
    if (d.circle_log) return false;
    d.circle_log = circle::CircleLog{{circle::make_genesis(d.machine_key, name, unix_time_secs())}};
  }
  // The new circle stays in memory even when it cannot be written.
  daemon::save_circle(d);
  daemon::circle_created_event();
  return true;
}

// The stored log as it stands (`base`) and a copy with the joining machine
// added (`prepared`, the same when it is a member already); the stored log
// itself does not change.
struct PreparedLog {
  circle::CircleLog base;
  circle::CircleLog prepared;
};

PreparedLog prepare_log(Daemon& d, const JoinRequest& request) {
  std::unique_lock lock(d.circle_mutex);
  if (!d.circle_log) throw Error("this machine is no longer in a circle");
  PreparedLog p{*d.circle_log, circle::CircleLog{circle::clone_circle_entries(d.circle_log->entries)}};
  circle::CircleState state = circle::validate_circle_log(p.prepared.entries);
  if (!state.members.contains(request.id)) {
    circle::append_circle_op(p.prepared, d.machine_key, circle::AddMember{request.id, request.name});
  }
  return p;
}

// Keeps the prepared log. This machine's own changes wait for the pairing
// (Daemon::circle_changes); should the stored log have changed all the same,
// the member entry goes onto the current log instead, so neither change is
// lost. Gives the log it replaced and the log kept. When circle.json cannot
// be written the log it replaced is put back: the joining machine is then
// told that it was not kept.
struct KeptLog {
  circle::CircleLog previous;
  circle::CircleLog kept;
};

KeptLog keep_log(Daemon& d, const circle::CircleLog& base, circle::CircleLog prepared, const JoinRequest& request) {
  KeptLog out;
  {
    std::unique_lock lock(d.circle_mutex);
    if (!d.circle_log) throw Error("this machine is no longer in a circle");
    out.previous = circle::CircleLog{circle::clone_circle_entries(d.circle_log->entries)};
    if (*d.circle_log == base) {
      d.circle_log = std::move(prepared);
    } else {
      circle::CircleLog current{circle::clone_circle_entries(d.circle_log->entries)};
      circle::CircleState state = circle::validate_circle_log(current.entries);
      if (!state.members.contains(request.id)) {
        circle::append_circle_op(current, d.machine_key, circle::AddMember{request.id, request.name});
      }
      d.circle_log = std::move(current);
    }
    out.kept = circle::CircleLog{circle::clone_circle_entries(d.circle_log->entries)};
  }
  try {
    daemon::save_circle(d);
  } catch (...) {
    std::unique_lock lock(d.circle_mutex);
    if (d.circle_log && *d.circle_log == out.kept) d.circle_log = std::move(out.previous);
    throw;
  }
  return out;
}

boost::asio::awaitable<void> decline(PendingPairing& pending) {
  try {
    GuestReply refusal{GuestRejected{std::string(DECLINED_REASON)}};
    WireMessage sealed = seal_pairing_message(pending.keys, refusal);
    co_await send_wire_message(pending.connection, std::move(sealed));
  } catch (...) {
    // The refusal is a courtesy; the joining machine times out without it.
  }
  co_await close_rendezvous(std::move(pending.connection));
  pending.keys.wipe();
}

// The accepted path up to the acknowledgement; throws the first failure.
boost::asio::awaitable<void> welcome(Daemon& d, PendingPairing& pending, const circle::CircleLog& log) {
  daemon::LocalPeerInfo me = daemon::local_peer_info(d);
  GuestWelcome w{log, me.addr, me.machine_name, pairing_proof(me.machine_key, PairingRole::Guest, pending.keys)};
  GuestReply reply{std::move(w)};
  WireMessage sealed = seal_pairing_message(pending.keys, reply);
  co_await send_wire_message(pending.connection, std::move(sealed));
  WireMessage answer = co_await receive_wire_message(pending.connection, GUEST_MESSAGE_WAIT);
  HostAck ack = open_pairing_message<HostAck>(pending.keys, answer);
  if (!ack.ok) fail("the machine refused to join: {}", ack.error.value_or(""));
}

}  // namespace

PairingView start_guest_pairing(std::shared_ptr<Daemon> daemon, std::string code) {
  Daemon& d = *daemon;
  std::optional<circle::CircleState> state = daemon::circle_snapshot(d);
  if (state && state->controller != d.id()) throw Error("only the circle's controller can add machines");
  // Checked before the mailbox is met, which would burn the code. A code
  // that does not parse fails in the job, as before.
  std::optional<ParsedCode> parsed;
  try {
    parsed = parse_pairing_code(code);
  } catch (const Error&) {
  }
  if (parsed && d.pairing_jobs.showing_nameplate(parsed->nameplate)) throw Error(std::string(OWN_CODE_REFUSAL));
  std::string id = new_pairing_job_id();
  std::string url = daemon::config_snapshot(d).rendezvous_url;
  auto task = std::make_shared<JobTask>(Runtime::current().executor());
  d.pairing_jobs.insert_locked([&] {
    task->start(run_guest_pairing(daemon, id, std::move(url), std::move(code), task));
    return PairingJob{id, std::string(GUEST_ROLE), PairingConnecting{}, PairingJob::Slot::Empty, nullptr, task};
  });
  return PairingView{id, std::string(GUEST_ROLE), PairingConnecting{}};
}

boost::asio::awaitable<void> confirm_pairing(std::shared_ptr<Daemon> daemon, std::string job_id,
                                             std::shared_ptr<PendingPairing> pending, bool accept) {
  Daemon& d = *daemon;
  if (!accept) {
    co_await decline(*pending);
    pending.reset();
    d.pairing_jobs.set_state(job_id, PairingCancelled{});
    co_return;
  }
  JoinRequest request = pending->request;
  // Until the log is kept, no other change may come between the log that
  // the joining machine adopts and the one this machine keeps.
  AsyncMutex::Guard changes = co_await d.circle_changes.lock();
  std::optional<Error> failure;
  PreparedLog log;
  try {
    auto prepare = [&] {
      ensure_circle(d);
      log = prepare_log(d, request);
    };
    co_await run_blocking(prepare);
  } catch (...) {
    failure = current_error();
  }
  if (failure) {
    // Nothing was sent: the joining machine sees this side leave.
    pending.reset();
    d.pairing_jobs.set_state(job_id, PairingFailed{failure->text()});
    co_return;
  }

  try {
    co_await welcome(d, *pending, log.prepared);
  } catch (...) {
    failure = current_error();
  }
  if (!failure) {
    std::optional<KeptLog> kept;
    try {
      auto keep = [&] { kept = keep_log(d, log.base, std::move(log.prepared), request); };
      co_await run_blocking(keep);
    } catch (...) {
      failure = current_error();
    }
    // The joining machine keeps the circle only on this word.
    GuestKept word{!failure, failure ? std::optional<std::string>(failure->text()) : std::nullopt};
    std::optional<Error> send_failure;
    try {
      WireMessage sealed = seal_pairing_message(pending->keys, word);
      co_await send_wire_message(pending->connection, std::move(sealed));
    } catch (...) {
      send_failure = current_error();
    }
    if (send_failure && kept) {
      // Without the word the joining machine gives the circle up again, and
      // so does this machine.
      auto undo = [&] { restore_circle(d, kept->kept, kept->previous); };
      co_await run_blocking(undo);
      failure = send_failure;
    }
  }
  co_await close_rendezvous(std::move(pending->connection));
  pending->keys.wipe();
  pending.reset();

  if (!failure) {
    try {
      co_await remember_peer_addr(daemon, request.addr);
    } catch (...) {
      failure = current_error();
    }
  }
  changes.release();
  if (failure) {
    d.pairing_jobs.set_state(job_id, PairingFailed{failure->text()});
    co_return;
  }
  log_info(LOG_TARGET, "added {} to the circle", request.name);
  auto snapshot = [&] { return daemon::circle_snapshot(d); };
  std::optional<circle::CircleState> now = co_await run_blocking(snapshot);
  d.pairing_jobs.set_state(job_id, PairingDone{now ? now->name : std::string(), request.name});
}

}  // namespace tervik::pairing
