// GCC 12 wrongly reports Asio's coroutine frame deallocation as mismatched
// with its allocation in larger coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/daemon/gossip.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/circle/circle_log.hpp"
#include "core/circle/circle_state.hpp"
#include "core/daemon/daemon_circle.hpp"
#include "core/daemon/daemon_peers.hpp"
#include "core/daemon/workshop_peers.hpp"
#include "core/net/node.hpp"
#include "core/util/files.hpp"
#include "core/util/json.hpp"
#include "core/util/log.hpp"
#include "core/util/runtime.hpp"
#include "core/util/task_scope.hpp"
#include "core/util/timeout.hpp"

using tervik::net::PeerStatus;
using tervik::net::RequestLog;
using tervik::net::RequestStatus;
using tervik::net::unexpected_response;

namespace tervik::daemon {

namespace asio = boost::asio;

namespace {

constexpr std::string_view LOG_TARGET = "tervik_core::daemon";
// Keeps an absurd interval within what a timer can count.
constexpr std::chrono::seconds LONGEST_GOSSIP_SLEEP{24 * 3600};

// The outcome of one status poll: the reply, or the failure text.
struct Poll {
  std::optional<PeerStatus> status;
  std::string failure;
};

boost::asio::awaitable<Poll> poll_status(std::shared_ptr<Daemon> d, const MachineId& peer) {
  Poll poll;
  net::Request request{RequestStatus{}};
  std::optional<net::Response> reply;
  auto started = std::chrono::steady_clock::now();
  try {
    // The poll dials even a member that counts as offline: it is how it
    // comes back.
    auto op = d->node->peer_request(peer, request, net::PeerCall::probe);
    reply = co_await with_timeout(op, STATUS_POLL_LIMIT);
  } catch (...) {
    poll.failure = current_error().text();
    co_return poll;
  }
  if (!reply) {
    poll.failure = "timed out";
    // A connection that carried nothing from the peer for so long is most
    // likely dead: the next poll dials anew instead of waiting for the
    // connection's idle time-out. One that still hears its peer (a poll that
    // waited behind other streams, a slow peer) stays, with its tunnels.
    if (!d->node->heard_from_since(peer, started)) co_await d->node->disconnect_peer(peer);
    co_return poll;
  }
  if (auto* status = std::get_if<PeerStatus>(&*reply)) {
    poll.status = std::move(*status);
  } else {
    poll.failure = unexpected_response(*reply).text();
  }
  co_return poll;
}

// What adopting a longer log changed.
struct Adopted {
  std::vector<MachineId> gone;  // members of the old log that the new one lacks
  bool self_removed = false;
};

// Fetches the peer's log and adopts it when it continues this machine's.
// Throws the sync failure.
boost::asio::awaitable<void> sync_circle_log(std::shared_ptr<Daemon> d, const MachineId& peer) {
  net::Request ask{RequestLog{}};
  net::Response reply = co_await d->node->peer_request(peer, ask);
  auto* received = std::get_if<circle::CircleLog>(&reply);
  if (!received) fail("unexpected response to log request");

  Daemon& daemon = *d;
  std::optional<Adopted> adopted;
  auto adopt = [&] {
    {
      std::unique_lock lock(daemon.circle_mutex);
      if (!daemon.circle_log) fail("no local circle");
      circle::CircleState next = circle::validate_circle_log(received->entries);
      auto& stored = daemon.circle_log->entries;
      if (stored.empty() || received->entries.empty() ||
          circle::entry_hash(stored.front()) != circle::entry_hash(received->entries.front())) {
        fail("logs belong to different circles");
      }
      if (received->entries.size() <= stored.size()) return;
      for (std::size_t i = 0; i < stored.size(); ++i) {
        if (!(stored[i] == received->entries[i])) fail("remote log diverges from local log");
      }
      Adopted a;
      // The stored log validated when it was stored; its members before the
      // change are the ones whose connections may have to go.
      for (const auto& [id, name] : circle::validate_circle_log(stored).members) {
        if (id != daemon.id() && !next.members.contains(id)) a.gone.push_back(id);
      }
      a.self_removed = !next.members.contains(daemon.id());
      if (a.self_removed) {
        for (const auto& [id, name] : next.members) {
          if (id != daemon.id()) a.gone.push_back(id);
        }
      }
      daemon.circle_log = std::move(*received);
      adopted = std::move(a);
    }
    save_circle(daemon);
  };
  co_await run_blocking(adopt);
  if (!adopted) co_return;
  log_info(LOG_TARGET, "circle updated from {}", peer.short_id());
  for (const MachineId& id : adopted->gone) {
    d->node->cut_off_peer(id, net::REFUSED_CLOSE_CODE, net::REMOVED_FROM_CIRCLE_REASON);
  }
  if (adopted->self_removed) {
    log_warn(LOG_TARGET, "this machine was removed from the circle");
    auto forget = [&] {
      {
        std::unique_lock lock(daemon.circle_mutex);
        daemon.circle_log.reset();
      }
      save_circle(daemon);
    };
    co_await run_blocking(forget);
  }
}

}  // namespace

void write_peers_json(const std::filesystem::path& path, const std::map<MachineId, EndpointAddr>& book) {
  write_atomic(path, json::to_json_indented(book));
}

boost::asio::awaitable<void> save_peer_addrs(std::shared_ptr<Daemon> d) {
  std::shared_ptr<net::PeerNode> node = d->node;
  std::filesystem::path path = d->data_dir / PEERS_FILE;
  std::mutex& file = d->peers_file_mutex;
  try {
    co_await run_blocking([&] {
      std::lock_guard turn(file);
      write_peers_json(path, node->peer_addrs());
    });
  } catch (...) {
    log_warn(LOG_TARGET, "saving peer addresses: {}", current_error().text());
  }
}

boost::asio::awaitable<void> gossip_with_peer(std::shared_ptr<Daemon> d, MachineId peer) {
  auto started = d->peers.clock().monotonic_now();
  Poll poll = co_await poll_status(d, peer);
  if (!poll.status) {
    record_poll_failure(*d, d->peers, peer, poll.failure);
    co_return;
  }
  // An address is kept only when it is the polled machine's own.
  if (poll.status->addr.id == peer) co_await d->node->set_peer_addr(poll.status->addr);
  std::uint64_t their_count = poll.status->circle_head.first;
  std::string their_digest = poll.status->workshop_digest;
  std::string their_device = poll.status->device_kind;
  record_poll_success(*d, d->peers, peer, std::move(*poll.status), started);
  co_await save_peer_addrs(d);

  std::uint64_t our_count = 0;
  {
    std::shared_lock lock(d->circle_mutex);
    if (d->circle_log) our_count = d->circle_log->entries.size();
  }
  if (their_count > our_count) {
    try {
      co_await sync_circle_log(d, peer);
    } catch (...) {
      log_warn(LOG_TARGET, "circle sync with {}: {}", peer.short_id(), current_error().text());
    }
  }
  co_await retry_pending_rename(d, peer);
  co_await gossip_workshop_sync(d, peer, std::move(their_digest), std::move(their_device));
}

boost::asio::awaitable<bool> gossip_exchange(std::shared_ptr<Daemon> d, MachineId peer) {
  {
    std::lock_guard lock(d->gossip_mutex);
    if (!d->gossiping.insert(peer).second) co_return false;
  }
  struct Running {
    Daemon& daemon;
    MachineId peer;
    ~Running() {
      std::lock_guard lock(daemon.gossip_mutex);
      daemon.gossiping.erase(peer);
    }
  } running{*d, peer};
  auto op = gossip_with_peer(d, peer);
  if (!co_await with_timeout(op, GOSSIP_EXCHANGE_LIMIT)) {
    log_warn(LOG_TARGET, "gossip with {} took longer than {} s and was abandoned", peer.short_id(),
             GOSSIP_EXCHANGE_LIMIT.count());
  }
  co_return true;
}

namespace {

std::vector<MachineId> other_members(const Daemon& d) {
  std::vector<MachineId> members;
  auto circle = circle_snapshot(d);
  if (!circle) return members;
  for (const auto& [id, member] : circle->members) {
    if (id != d.id()) members.push_back(id);
  }
  return members;
}

boost::asio::awaitable<void> exchange_with(std::shared_ptr<Daemon> d, MachineId peer) {
  co_await gossip_exchange(std::move(d), peer);
}

bool running_exchange(Daemon& d, const MachineId& peer) {
  std::lock_guard lock(d.gossip_mutex);
  return d.gossiping.contains(peer);
}

}  // namespace

boost::asio::awaitable<void> gossip_round(std::shared_ptr<Daemon> d) {
  std::vector<MachineId> members = other_members(*d);
  std::erase_if(members, [&](const MachineId& id) { return running_exchange(*d, id); });
  if (members.empty()) co_return;

  // Each exchange ends by itself within GOSSIP_EXCHANGE_LIMIT; a round that
  // is given up on leaves them to finish.
  auto ex = Runtime::current().executor();
  TaskScope exchanges(ex);
  for (const MachineId& id : members) exchanges.spawn_uncancelled(ex, exchange_with(d, id));
  co_await exchanges.join();
}

void start_gossip_round(std::shared_ptr<Daemon> d) {
  for (const MachineId& id : other_members(*d)) {
    if (running_exchange(*d, id)) continue;
    d->tasks.spawn_uncancelled(Runtime::current().executor(), exchange_with(d, id));
  }
}

boost::asio::awaitable<void> poll_new_member(std::shared_ptr<Daemon> d, MachineId peer) {
  auto ex = co_await asio::this_coro::executor;
  auto deadline = std::chrono::steady_clock::now() + NEW_MEMBER_POLL_LIMIT;
  for (;;) {
    co_await gossip_exchange(d, peer);
    if (auto record = d->peers.find(peer); record && record->online) co_return;
    if (std::chrono::steady_clock::now() + NEW_MEMBER_POLL_PAUSE >= deadline) co_return;
    asio::steady_timer pause(ex, NEW_MEMBER_POLL_PAUSE);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

boost::asio::awaitable<void> gossip_loop(std::shared_ptr<Daemon> d) {
  co_await d->node->wait_online(GOSSIP_ONLINE_WAIT);
  for (;;) {
    start_gossip_round(d);
    std::uint64_t secs = config_snapshot(*d).gossip_interval_secs;
    if (secs == 0) secs = 1;
    secs = std::min<std::uint64_t>(secs, LONGEST_GOSSIP_SLEEP.count());
    // The wake-up counts only while the loop sleeps.
    auto waiter = d->gossip_wake.subscribe();
    auto woken = waiter.wait();
    co_await with_timeout(woken, std::chrono::seconds(secs));
  }
}

}  // namespace tervik::daemon
