/*
 * Carries out both sides of workshop exchange between daemons. On the asking side, a gossip round
 * compares digests and, when they differ, starts a pull; the pull takes the sync lock and gives
 * the workshop code two callbacks, one fetching the peer's manifest and one fetching a single
 * file. On the serving side, plain functions turn a peer's request into a reply and convert
 * exceptions into error responses. The daemon is passed as a shared pointer to the coroutines, so
 * it outlives their suspensions.
 */
#include "core/daemon/workshop_peers.hpp"

#include <vector>

#include "core/daemon/daemon_gates.hpp"
#include "core/net/node.hpp"
#include "core/util/error.hpp"
#include "core/util/log.hpp"
#include "core/util/memory.hpp"
#include "core/util/runtime.hpp"
#include "core/workshop/workshop.hpp"

using tervik::net::DEVICE_KIND_MOBILE;
using tervik::net::RequestWorkshopApprove;
using tervik::net::RequestWorkshopFile;
using tervik::net::RequestWorkshopManifest;
using tervik::net::ResponseError;
using tervik::net::ResponseOk;

namespace tervik::daemon {

namespace asio = boost::asio;

namespace {

constexpr std::string_view LOG_TARGET = "tervik_core::workshop";
// Bytes read from a file stream at a time.
constexpr std::size_t FILE_READ_CHUNK = 64 * 1024;  // bytes
// The STOP_SENDING code of a file stream read no further.
constexpr std::uint64_t ENOUGH_READ_CODE = 0;

}  // namespace

boost::asio::awaitable<workshop::Manifest> fetch_peer_manifest(std::shared_ptr<Daemon> d, MachineId peer) {
  net::Request ask{RequestWorkshopManifest{}};
  net::Response reply = co_await d->node->peer_request(peer, ask);
  auto* manifest = std::get_if<workshop::Manifest>(&reply);
  // `fail` throws, so the pointer is valid below.
  if (!manifest) fail("unexpected response to manifest request");
  co_return std::move(*manifest);
}

boost::asio::awaitable<workshop::FileReply> fetch_peer_file(std::shared_ptr<Daemon> d, MachineId peer, std::string path,
                                                            std::string hash, std::size_t limit) {
  net::Request ask{RequestWorkshopFile{std::move(path), std::move(hash)}};
  net::PeerExchange x = co_await d->node->open_peer_exchange(peer, ask);
  // A refusal comes back as a value while a broken exchange throws, so the pull can tell one
  // refused file from a lost connection.
  if (auto* refused = std::get_if<ResponseError>(&x.response)) co_return workshop::FileRefused{refused->message};
  std::string bytes;
  std::vector<std::uint8_t> buf(FILE_READ_CHUNK);
  while (bytes.size() < limit) {
    // Capping the request keeps `bytes` from ever passing `limit`. With a limit of 100000, the
    // first read asks for 65536 bytes; if it is filled, the next asks for at most 34464.
    std::size_t want = std::min(buf.size(), limit - bytes.size());
    std::size_t n = co_await x.recv.read_some(std::span<std::uint8_t>(buf.data(), want));
    // Zero bytes mean the end of the stream: the file is complete and the stream needs no stop.
    if (n == 0) co_return bytes;
    bytes.append(reinterpret_cast<const char*>(buf.data()), n);
  }
  // Longer than any file that is synced: what was read fails its hash check.
  x.recv.stop(ENOUGH_READ_CODE);
  co_return bytes;
}

boost::asio::awaitable<workshop::PullOutcome> sync_workshop_with_peer(std::shared_ptr<Daemon> d, MachineId peer) {
  // Held in the coroutine's frame, so the lock is released on return and equally when the pull
  // throws.
  auto held = co_await d->workshop_sync.lock();
  workshop::PullSource source{
      [d, peer]() -> boost::asio::awaitable<workshop::Manifest> { co_return co_await fetch_peer_manifest(d, peer); },
      [d, peer](std::string path, std::string hash) -> boost::asio::awaitable<workshop::FileReply> {
        co_return co_await fetch_peer_file(d, peer, std::move(path), std::move(hash), workshop::MAX_RECEIVED_BYTES);
      },
      peer.short_id()};
  // Membership is asked for at each call instead of being copied into a list when the pull starts.
  workshop::IsMember is_member = [d](const MachineId& id) { return is_circle_member(*d, id); };
  auto outcome = co_await workshop::pull_workshop(d->workshop, std::move(source), std::move(is_member));
  // The peer's manifest and the pull's lists are freed by now: hand that
  // memory back instead of keeping it until the next scan round.
  co_await run_blocking([] { release_free_memory(); });
  co_return outcome;
}

boost::asio::awaitable<void> gossip_workshop_sync(std::shared_ptr<Daemon> d, MachineId peer, std::string peer_digest,
                                                  std::string peer_device_kind) {
  if (!config_snapshot(*d).workshop_enabled || peer_device_kind == DEVICE_KIND_MOBILE) co_return;
  std::shared_ptr<workshop::Workshop> ws = d->workshop;
  // Capturing `ws` by reference works because this coroutine stays suspended, with its locals
  // alive, until the job is done.
  std::string ours = co_await run_blocking([&] { return workshop::workshop_digest(*ws); });
  // The comparison happens before the sync lock is taken, so a pull that had to wait behind
  // another one still runs.
  if (ours == peer_digest) co_return;
  std::optional<Error> failure;
  try {
    co_await sync_workshop_with_peer(d, peer);
  } catch (...) {
    failure = current_error();
  }
  if (failure) log_warn(LOG_TARGET, "workshop sync with {}: {}", peer.short_id(), failure->text());
}

boost::asio::awaitable<void> approve_on_peer(std::shared_ptr<Daemon> d, MachineId peer, std::string path,
                                             std::optional<std::string> hash) {
  net::Request ask{RequestWorkshopApprove{std::move(path), std::move(hash)}};
  // The reply itself is not looked at: failure reaches the caller only as an exception from
  // `peer_request`.
  co_await d->node->peer_request(peer, ask);
}

net::Response workshop_manifest_reply(const Daemon& d) {
  // An empty manifest is an ordinary reply to the asker, whereas an error would make its whole
  // pull fail.
  if (!config_snapshot(d).workshop_enabled) return net::Response{workshop::Manifest{}};
  return net::Response{workshop::clone_manifest(*d.workshop)};
}

std::variant<std::string, net::Response> workshop_file_for_peer(const Daemon& d, const RequestWorkshopFile& request) {
  try {
    return workshop::read_file_for_peer(*d.workshop, request.path, request.hash);
  } catch (...) {
    return net::Response{ResponseError{current_error().message()}};
  }
}

net::Response workshop_approve_reply(Daemon& d, const RequestWorkshopApprove& request, const MachineId& caller) {
  try {
    // The approval is handed over as a callback, leaving `approve_from_peer` to apply the rule
    // about `caller` first. The callback refers to `request` and `d`, so it must not be kept after
    // this call.
    approve_from_peer(d, caller, request.path,
                      [&](std::string_view path) { workshop::approve_workshop_file(*d.workshop, path, request.hash); });
    return net::Response{ResponseOk{}};
  } catch (...) {
    return net::Response{ResponseError{current_error().message()}};
  }
}

}  // namespace tervik::daemon
