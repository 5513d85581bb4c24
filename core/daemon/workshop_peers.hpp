// The workshop between daemons: pulling another member's newer files, and
// answering the workshop requests of the others.
//
// A pull (`sync_workshop_with_peer`) holds the daemon's workshop sync lock
// from its manifest request to its last applied file, so pulls never
// overlap, whether gossip or POST /v1/workshop/sync started them. Gossip
// pulls only when the member's digest differs from this machine's.
//
//     co_await sync_workshop_with_peer(daemon, peer);          // throws when the exchange fails
//     co_await gossip_workshop_sync(daemon, peer, status);     // logs its failure
//
// The serving side answers workshop_manifest (the manifest; no entries while
// the workshop is disabled), workshop_file (a reply, then the file's bytes to
// the end of the stream) and workshop_approve (the approval rule of the
// remote_approvers setting and the circle's controller). An approval names
// the content it approves when the asker sends its hash; a file that has
// changed since is refused.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/daemon/daemon.hpp"
#include "core/net/protocol.hpp"
#include "core/net/transport/transport.hpp"
#include "core/workshop/sync.hpp"

namespace tervik::daemon {

// One pull from `peer` under the workshop sync lock. Fails when an exchange
// fails ("unexpected response to manifest request" for a reply of another
// kind); per-file problems are logged.
boost::asio::awaitable<workshop::PullOutcome> sync_workshop_with_peer(std::shared_ptr<Daemon> daemon, MachineId peer);

// Gossip's part: a pull when the workshop is enabled, the member is no
// mobile device and its digest differs; a failure is logged as "workshop
// sync with {}: {}".
boost::asio::awaitable<void> gossip_workshop_sync(std::shared_ptr<Daemon> daemon, MachineId peer,
                                                  std::string peer_digest, std::string peer_device_kind);

// The manifest of `peer`. Fails like the request, or with "unexpected
// response to manifest request".
boost::asio::awaitable<workshop::Manifest> fetch_peer_manifest(std::shared_ptr<Daemon> daemon, MachineId peer);

// The bytes of `path` at `hash` from `peer`, at most `limit` bytes (reading
// stops there), or the peer's refusal. Fails when the exchange fails.
boost::asio::awaitable<workshop::FileReply> fetch_peer_file(std::shared_ptr<Daemon> daemon, MachineId peer,
                                                            std::string path, std::string hash, std::size_t limit);

// Asks `peer` to approve `path` at `hash` (none: whatever it has); fails with
// its refusal or the transport's failure.
boost::asio::awaitable<void> approve_on_peer(std::shared_ptr<Daemon> daemon, MachineId peer, std::string path,
                                             std::optional<std::string> hash);

// --- serving ---

// The reply to workshop_manifest.
net::Response workshop_manifest_reply(const Daemon& daemon);

// The bytes of the file a workshop_file request asks for, or the error reply.
// Blocking.
std::variant<std::string, net::Response> workshop_file_for_peer(const Daemon& daemon,
                                                                const net::RequestWorkshopFile& request);

// The reply to workshop_approve from `caller`. Blocking.
net::Response workshop_approve_reply(Daemon& daemon, const net::RequestWorkshopApprove& request,
                                     const MachineId& caller);

}  // namespace tervik::daemon
