// Gossip: every daemon's picture of the other members of its circle.
//
// `gossip_loop` runs for the daemon's life in rounds: a round starts an
// exchange with every other member that has none running, and the loop
// sleeps `gossip_interval_secs` (0 counts as 1) between two rounds, a sleep
// that POST /v1/network/changed cuts short. Exchanges with different
// members never wait for each other: a member that does not answer keeps
// only its own exchange running, up to its own time limits, while the
// others are polled on time. One exchange (`gossip_with_peer`) polls the
// member's status (at most STATUS_POLL_LIMIT, connecting and retrying
// included), stores the reply and the member's reported address, saves
// peers.json and, when the member's circle log is longer than this
// machine's, fetches, validates and adopts it. A whole exchange is bounded
// by GOSSIP_EXCHANGE_LIMIT.
//
// A member that has just joined is polled at once (`poll_new_member`), not
// at the next round, and again shortly until it answers: the other side may
// still be taking the circle in, and the loop may still be waiting for the
// endpoint to come online (a relay that cannot be reached).
//
//     tasks.spawn([d] { return gossip_loop(d); });
//
// A member counts as offline only after OFFLINE_AFTER_FAILURES failed polls
// in a row with no contact for OFFLINE_AFTER_SILENCE (peers.hpp); one
// successful poll makes it online again.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/daemon/daemon.hpp"

namespace tervik::daemon {

// How long a new member is polled again and again until it answers.
inline constexpr std::chrono::seconds NEW_MEMBER_POLL_LIMIT{10};
// The pause between two of those polls.
inline constexpr std::chrono::milliseconds NEW_MEMBER_POLL_PAUSE{200};

// What the loop waits for the endpoint before its first round.
inline constexpr std::chrono::seconds GOSSIP_ONLINE_WAIT{5};
// Limit on one status poll, connecting and the retry included.
inline constexpr std::chrono::seconds STATUS_POLL_LIMIT{15};
// Limit on one whole exchange with one member.
inline constexpr std::chrono::seconds GOSSIP_EXCHANGE_LIMIT{60};

// The daemon's gossip task; never returns.
boost::asio::awaitable<void> gossip_loop(std::shared_ptr<Daemon> daemon);

// One round: an exchange with every other member of the circle that has
// none running, in parallel; returns when the exchanges it started have
// ended.
boost::asio::awaitable<void> gossip_round(std::shared_ptr<Daemon> daemon);

// Starts an exchange, on a task of its own, with every other member of the
// circle that has none running, and returns at once.
void start_gossip_round(std::shared_ptr<Daemon> daemon);

// One exchange with `peer`; every failure is logged or recorded.
boost::asio::awaitable<void> gossip_with_peer(std::shared_ptr<Daemon> daemon, MachineId peer);

// One exchange with `peer` within GOSSIP_EXCHANGE_LIMIT, unless one with it
// is running; false then.
boost::asio::awaitable<bool> gossip_exchange(std::shared_ptr<Daemon> daemon, MachineId peer);

// Polls a member that has just joined (or whose circle this machine just
// joined) at once, then every NEW_MEMBER_POLL_PAUSE until it shows online,
// for at most NEW_MEMBER_POLL_LIMIT.
boost::asio::awaitable<void> poll_new_member(std::shared_ptr<Daemon> daemon, MachineId peer);

// Writes `book` to `path` as two-space indented JSON (an empty book is "{}").
void write_peers_json(const std::filesystem::path& path, const std::map<MachineId, EndpointAddr>& book);

// Saves the node's address book to peers.json; a failure is logged as
// "saving peer addresses: {}". Saves of one daemon run one at a time, each
// with a copy of the book taken when its turn comes.
boost::asio::awaitable<void> save_peer_addrs(std::shared_ptr<Daemon> daemon);

}  // namespace tervik::daemon
