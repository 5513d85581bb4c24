// Peer server: the serving half of the peer network, accepting connections
// from the members of this machine's circle and answering their requests.
//
// One accept task runs for the daemon's life. Each incoming connection gets
// a task of its own that completes the handshake and admits only circle
// members (others are closed with 403 "not a circle member"); each stream a
// member opens gets a task that reads its one request, answers it and, for
// the kinds that keep their stream (agent_attach), goes on serving it.
// Membership is checked again for every new stream: a machine that left the
// circle is closed with 403 "removed from circle" (and when it is removed,
// `cut_off_peer` closes its connections at once). A machine that the stored
// log shows removed may still ask for a bare status and the log, so that it
// learns of its removal; then it is closed the same way.
//
//     tasks.spawn([d] { return accept_peer_connections(d); });
//
// Every request a member sends marks it as seen in the peer table. The
// gates of gates.hpp decide, per kind and with the settings of the moment,
// whether the caller may have what it asks for; a refusal is an error reply.
// The agent kinds run the session operations of session_ops.hpp on this
// machine. The service tunnel kind is answered with an error naming the
// feature this build does not serve; the workshop kinds are served by
// workshop_peers.hpp.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/agents/session.hpp"
#include "core/daemon/daemon.hpp"
#include "core/net/protocol.hpp"
#include "core/net/transport/transport.hpp"
#include "core/util/notify.hpp"

namespace tervik::daemon {

// How long a reply's stream is kept after it was finished, waiting for the
// caller to acknowledge it.
inline constexpr std::chrono::seconds REPLY_DELIVERY_WAIT{30};

// The adapter list of the status reply, which must never wait on a slow
// login shell: the newest probe result is served at once while a new probe
// runs on the blocking pool. Only the very first reply waits for a probe,
// at most ADAPTERS_FIRST_WAIT.
class StatusAdapters : public std::enable_shared_from_this<StatusAdapters> {
 public:
  // A result older than this starts a new probe.
  static constexpr std::chrono::seconds REFRESH{60};
  // What the first reply waits for the first probe.
  static constexpr std::chrono::seconds FIRST_WAIT{5};

  explicit StatusAdapters(std::shared_ptr<agents::SessionManager> sessions) : sessions_(std::move(sessions)) {}

  // The newest result (empty while no probe has finished).
  boost::asio::awaitable<std::vector<agents::AdapterInfo>> latest();

 private:
  void start_probe_locked();

  std::shared_ptr<agents::SessionManager> sessions_;
  std::mutex mutex_;
  std::optional<std::vector<agents::AdapterInfo>> result_;
  std::chrono::steady_clock::time_point result_at_{};
  bool probing_ = false;
  Notify probed_;
};

// Accepts every incoming connection and serves each on a task of its own,
// until the node is closed.
boost::asio::awaitable<void> accept_peer_connections(std::shared_ptr<Daemon> daemon);

// Completes the handshake of one connection, refuses a non-member and
// serves every stream a member opens.
boost::asio::awaitable<void> serve_peer_connection(std::shared_ptr<Daemon> daemon, transport::Incoming incoming);

// Reads the one request of a stream that `caller` opened and serves it.
// Fails when no complete exchange took place.
boost::asio::awaitable<void> handle_peer_stream(std::shared_ptr<Daemon> daemon, transport::SendStream& send,
                                                transport::RecvStream& recv, const MachineId& caller);

// This machine's status as `caller` may see it.
boost::asio::awaitable<net::PeerStatus> build_peer_status(std::shared_ptr<Daemon> daemon, const MachineId& caller);

}  // namespace tervik::daemon
