// Pairing in the daemon: the two sides of joining a machine to a circle.
//
// The joining machine (role host) shows a code and waits; the controller
// (role guest) takes the typed code, meets it in the rendezvous mailbox,
// agrees keys, checks its proof and waits for its user; on acceptance it
// sends the circle log with the new member, and only after the joining
// machine's acknowledgement does it keep that log; it then says so in a
// last sealed message (GuestKept). The joining machine keeps the circle only
// once it has that word, and gives it up otherwise, so a mailbox that
// stalls or a controller that goes away leaves neither side half paired.
//
//     PairingView v = co_await start_host_pairing(daemon);          // POST .../pair/host
//     PairingView g = co_await start_guest_pairing(daemon, code);   // POST .../pair/guest
//     co_await confirm_pairing(daemon, g.id, jobs.take_pending(g.id), true);
//
// Outcomes are the jobs' states; nothing here logs the code, a key or a
// message body.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/circle/circle_log.hpp"
#include "core/daemon/daemon.hpp"
#include "core/pairing/jobs.hpp"

namespace tervik::pairing {

// How long the joining machine waits for the controller's first message,
// and then for its answer (which comes after the user confirmed).
inline constexpr std::chrono::seconds HOST_FIRST_MESSAGE_WAIT{600};
inline constexpr std::chrono::seconds HOST_REPLY_WAIT{300};
// How long the controller waits for each message of the joining machine.
inline constexpr std::chrono::seconds GUEST_MESSAGE_WAIT{30};
// How long the joining machine waits, after its acknowledgement, for the
// controller's word that it kept the new member: longer than the
// controller waits for the acknowledgement.
inline constexpr std::chrono::seconds HOST_KEPT_WAIT{60};

// POST /v1/circle/pair/host: allocates a code, sends this side's key
// exchange message and starts the job. Throws "this machine is already in a
// circle with other machines; leave it first", the allocation's failures or
// "sending to rendezvous"; no job is made then.
boost::asio::awaitable<PairingView> start_host_pairing(std::shared_ptr<daemon::Daemon> daemon);

// The joining side's task: waits for the controller on `connection` (its
// own key exchange message already sent), checks the welcome, adopts the
// circle, acknowledges and waits HOST_KEPT_WAIT for the controller's word
// that it kept the member (without it the adoption is undone); records the
// outcome in job `job_id` unless the job was cancelled.
boost::asio::awaitable<void> run_host_pairing(std::shared_ptr<daemon::Daemon> daemon, std::string job_id,
                                              MailboxConnection connection, Spake2 spake,
                                              std::shared_ptr<JobTask> task);

// Replaces the stored circle log with `log` and writes circle.json; gives
// the log it replaced. A failed write puts the previous log back and throws.
std::optional<circle::CircleLog> adopt_circle(daemon::Daemon& daemon, circle::CircleLog log);

// Puts `previous` back as the stored log (when the stored log is still
// `adopted`) and writes circle.json; failures are logged, not thrown.
void restore_circle(daemon::Daemon& daemon, const circle::CircleLog& adopted,
                    const std::optional<circle::CircleLog>& previous);

// The refusal of a code that this machine shows itself.
inline constexpr std::string_view OWN_CODE_REFUSAL = "this is this machine's own pairing code";

// POST /v1/circle/pair/guest: checks that this machine may add machines
// ("only the circle's controller can add machines") and that the code is not
// one this machine shows (OWN_CODE_REFUSAL), and starts the job. A hello signed by this machine's own key fails the
// job with OWN_CODE_REFUSAL as well.
PairingView start_guest_pairing(std::shared_ptr<daemon::Daemon> daemon, std::string code);

// The user's answer for a parked exchange: accept completes the pairing,
// decline sends the refusal. Sets the job's final state.
boost::asio::awaitable<void> confirm_pairing(std::shared_ptr<daemon::Daemon> daemon, std::string job_id,
                                             std::shared_ptr<PendingPairing> pending, bool accept);

// Stores a paired machine's address in the address book and peers.json,
// and starts polling it at once.
boost::asio::awaitable<void> remember_peer_addr(std::shared_ptr<daemon::Daemon> daemon, EndpointAddr addr);

// The current Unix time in seconds.
std::uint64_t unix_time_secs();

}  // namespace tervik::pairing
