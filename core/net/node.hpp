// PeerNode: this machine's endpoint on the peer network, addressed by its
// Ed25519 key, with its connections to the other machines and the address
// book of where they can be reached.
//
// The daemon binds one node at start-up with its machine key, the peer
// protocol identifier and its relay choice, and closes it when it stops.
// The node keeps one UDP port of its own across restarts: the port derived
// from the machine id (`preferred_peer_port`) when it is free, else any free
// port, so that the addresses other members stored stay good.
//
//     auto relays = choose_relays(config.disable_relay, config.relay_url);
//     auto node = co_await PeerNode::bind(machine_key, relays);   // "invalid relay_url ..."
//     node->id();            // this machine's id
//     node->addr();          // its current EndpointAddr: direct addresses, home relay
//     co_await node->set_peer_addr(addr_from_peers_json);
//
// The client side: every exchange is one request frame and one reply frame
// on a stream of its own, over one cached connection per peer. Each peer is
// dialled under its own single-flight slot, so a dial to an unreachable
// machine (up to DIAL_TIMEOUT) holds up nobody but the callers of that
// machine:
//
//     Response r = co_await node->peer_request(peer, Request{RequestStatus{}});   // error reply throws
//     PeerExchange x = co_await node->open_peer_exchange(peer, Request{RequestAgentAttach{...}});
//     co_await x.send.write_all(...);   // the stream is the caller's after the reply
//     co_await node->disconnect_peer(peer);   // closes its cached connection (0, "bye")
//
// Callers that need a peer while its dial is in progress all take that
// dial's outcome: nobody queues behind a dial that is bound to fail only to
// dial again. A machine that the daemon already knows to be offline (the
// check of `set_offline_check`) fails at once with the check's text instead
// of being dialled; gossip's polls (PeerCall::probe) dial it all the same,
// since they are how it comes back.
//
// A failed exchange drops the cached connection and is tried once more on a
// new one, but only when the first attempt failed before its request frame
// was written, or its connection ended before the peer acknowledged any
// byte of it (the peer restarted, say), or the request only reads
// (request_only_reads): a request that may have been carried out is never
// sent twice. A failure through the connection's end names the machine and
// why ("beta restarted", "beta did not answer").
//
// Long-lived exchanges (tunnels, attaches) leave SHORT_EXCHANGE_STREAMS of
// the peer's stream limit to the short ones, so that status polls and other
// requests never wait behind them; one that finds no stream free within
// LONG_EXCHANGE_OPEN_WAIT fails alone and the connection stays.
//
// The serving side (the daemon's accept loop) registers every connection it
// serves with `track_incoming`, so that `cut_off_peer` can close all of a
// machine's connections at once when it leaves the circle.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/net/port_mapping.hpp"
#include "core/net/protocol.hpp"
#include "core/net/transport/transport.hpp"
#include "core/util/endpoint_addr.hpp"
#include "core/util/machine_id.hpp"
#include "core/util/signing.hpp"
#include "core/util/task_scope.hpp"

namespace tervik::net {

// The protocol identifier of the daemons' peer protocol.
inline constexpr const char* PEER_ALPN = "tervik/peer/1";
// The QUIC port of a single relay server.
inline constexpr std::uint16_t RELAY_QUIC_PORT = 7842;
// The relay_url value (any ASCII case) that selects the transport's own
// default relay set.
inline constexpr std::string_view TRANSPORT_RELAY_SET_NAME = "pn";

// Limit on one dial of a peer.
inline constexpr std::chrono::seconds DIAL_TIMEOUT{12};
// The interfaces' addresses are read again when the last reading is older
// than this (reading them costs a few netlink round trips).
inline constexpr std::chrono::milliseconds ADDRESS_REFRESH{1000};
// The close of a connection that the client throws away.
inline constexpr std::uint64_t BYE_CLOSE_CODE = 0;
inline constexpr const char* BYE_CLOSE_REASON = "bye";
// The closes of the serving side.
inline constexpr std::uint64_t REFUSED_CLOSE_CODE = 403;
inline constexpr const char* NOT_A_MEMBER_REASON = "not a circle member";
inline constexpr const char* REMOVED_FROM_CIRCLE_REASON = "removed from circle";

// Streams of a connection that long-lived exchanges leave to short ones, and
// how long a long-lived exchange waits for a stream.
inline constexpr std::uint64_t SHORT_EXCHANGE_STREAMS = 256;
inline constexpr std::chrono::seconds LONG_EXCHANGE_OPEN_WAIT{10};

// The range of the UDP ports derived from machine ids (see the header's
// paragraph): outside the systems' ranges for ephemeral ports.
inline constexpr std::uint16_t PEER_PORT_BASE = 20000;
inline constexpr std::uint16_t PEER_PORT_SPAN = 12000;  // ports

// Which relays the endpoint uses.
struct RelayChoice {
  enum class Kind {
    none,           // relaying is switched off
    builtin,        // the built-in default relay server, `url`
    transport_set,  // the transport's own default relay set
    url,            // one relay server given in the settings, `url`
  };
  Kind kind = Kind::none;
  std::string url;  // builtin and url: the relay's URL

  friend bool operator==(const RelayChoice&, const RelayChoice&) = default;
};

// The relay choice of the settings: none when `disable_relay` (relay_url is
// not examined); else relay_url stripped of white space: absent or empty
// gives the built-in relay, the reserved name the transport's set, any other
// text that URL.
RelayChoice choose_relays(bool disable_relay, const std::optional<std::string>& relay_url);

// Checks that `text` is an absolute URL with a scheme and, for the
// hierarchical schemes, a host; throws the parser's reason ("relative URL
// without a base", "empty host", "invalid port number").
void check_url(std::string_view text);

// The UDP port a machine's endpoint tries first: PEER_PORT_BASE plus the
// first two bytes of its id modulo PEER_PORT_SPAN.
std::uint16_t preferred_peer_port(const MachineId& id);

// Where the endpoint binds.
struct PeerBindOptions {
  // The IP address to bind (none: every interface, IPv6 and IPv4).
  std::optional<std::string> ip;
  // The port to try first (none: preferred_peer_port); 0 takes any free port.
  std::optional<std::uint16_t> port;
  // Transport settings (time-outs, keep-alive); tests shorten them.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds keep_alive = std::chrono::seconds(10);
  // Limit on one dial.
  std::chrono::milliseconds dial_timeout = DIAL_TIMEOUT;
  // Streams another machine may have open here at once (0: the
  // transport's limit); tests make it small.
  std::uint64_t max_streams = 0;
};

// The path information of one connection to a peer.
struct PeerPath {
  transport::PathInfo::Kind kind = transport::PathInfo::Kind::ip;
  bool active = false;
};

// One exchange whose stream the caller keeps: both halves and the reply as
// it came (an error reply included).
struct PeerExchange {
  transport::SendStream send;
  transport::RecvStream recv;
  Response response;
};

// Who asks for a peer: a request on the user's or another task's behalf,
// or gossip's poll, which dials a machine that counts as offline.
enum class PeerCall { request, probe };

// Says why a request to a machine should fail without a dial (it is known
// to be offline), or nothing. Called without any lock of the node held.
using OfflineCheck = std::function<std::optional<std::string>(const MachineId&)>;

class PeerNode : public std::enable_shared_from_this<PeerNode> {
 public:
  // Binds the endpoint with `key`, the protocol identifier PEER_ALPN and
  // `relays` on the calling coroutine's executor. A relay URL that does not
  // parse fails with "invalid relay_url {}: {}"; a bind failure with the
  // transport's "binding {}: {}".
  static boost::asio::awaitable<std::shared_ptr<PeerNode>> bind(const SecretKey& key, const RelayChoice& relays,
                                                                const PeerBindOptions& options);
  static boost::asio::awaitable<std::shared_ptr<PeerNode>> bind(const SecretKey& key, const RelayChoice& relays);

  // This machine's id (the public key of the machine key).
  const MachineId& id() const noexcept { return id_; }
  // This machine's current address: its id, its direct socket addresses
  // (every interface address with the bound port) and its home relay, as
  // found at most ADDRESS_REFRESH ago and since the last `network_changed`.
  EndpointAddr addr() const;
  const RelayChoice& relays() const noexcept { return relays_; }
  // The bound UDP port.
  std::uint16_t port() const;

  // Waits until the endpoint counts as online or `limit` has passed; true
  // when online.
  boost::asio::awaitable<bool> wait_online(std::chrono::milliseconds limit);

  // --- the address book ---

  // Stores another machine's address, replacing what the book had for it;
  // an address without any transport address is dropped.
  boost::asio::awaitable<void> set_peer_addr(const EndpointAddr& addr);
  // The address book's entry for `id`.
  std::optional<EndpointAddr> peer_addr(const MachineId& id) const;
  // A copy of the whole book.
  std::map<MachineId, EndpointAddr> peer_addrs() const;

  // --- the client ---

  // Sets the check that lets requests to an offline machine fail at once
  // (see the header's paragraph); none by default.
  void set_offline_check(OfflineCheck check);

  // A usable connection to `id`: the cached one, the outcome of the dial in
  // progress, or a new dial (limited to dial_timeout) that is then cached.
  // Fails with the offline check's text (requests only), "timed out
  // connecting to {}" or "connecting to {}: {}" (the short id, the
  // transport's text). A cancelled caller stops waiting; the dial goes on
  // for the others.
  boost::asio::awaitable<transport::Connection> connect_peer(const MachineId& id, PeerCall call = PeerCall::request);

  // One exchange on a new stream, with the one retry of the header's
  // paragraph. The caller owns the halves.
  boost::asio::awaitable<PeerExchange> open_peer_exchange(const MachineId& id, const Request& request,
                                                          PeerCall call = PeerCall::request);

  // open_peer_exchange, then the stream is ended; an error reply becomes a
  // failure whose text is exactly its message.
  boost::asio::awaitable<Response> peer_request(const MachineId& id, const Request& request,
                                                PeerCall call = PeerCall::request);

  // Removes the cached connection to `id` and closes it with 0 "bye"; a
  // dial in progress is not cached. Never fails.
  boost::asio::awaitable<void> disconnect_peer(const MachineId& id);

  // Whether a packet of `id` arrived on a connection with it at or after
  // `since`: a connection that hears its peer is alive, however slowly the
  // peer answers requests.
  bool heard_from_since(const MachineId& id, std::chrono::steady_clock::time_point since) const;

  // How failures name machines (the daemon's member names); without it
  // they use the short id.
  void set_namer(std::function<std::string(const MachineId&)> namer);

  // Closes every connection with `id`, the cached one and the ones it
  // opened here, with `code` and `reason`: their streams end at once.
  void cut_off_peer(const MachineId& id, std::uint64_t code, std::string_view reason);

  // --- the serving side ---

  // The next incoming connection; nothing once the node is closed.
  boost::asio::awaitable<std::optional<transport::Incoming>> accept();

  // Registers a connection that `id` opened here, until the returned handle
  // goes away.
  class Tracked {
   public:
    Tracked() = default;
    Tracked(std::weak_ptr<PeerNode> node, MachineId id, std::uint64_t token)
        : node_(std::move(node)), id_(id), token_(token) {}
    Tracked(Tracked&& other) noexcept;
    Tracked& operator=(Tracked&& other) noexcept;
    ~Tracked();

   private:
    std::weak_ptr<PeerNode> node_;
    MachineId id_;
    std::uint64_t token_ = 0;
  };
  Tracked track_incoming(const MachineId& id, const transport::Connection& conn);

  // --- paths and the network ---

  // The paths of this node's live connections with `id`; none when there is
  // no live connection with it.
  std::optional<std::vector<PeerPath>> paths(const MachineId& id) const;

  // The local network changed: the endpoint registers with its relays again
  // and probes its connections' direct paths anew, and the node's addresses
  // are read from the interfaces again at their next use, so the next status
  // reply carries the new ones. Does nothing on a closed node.
  boost::asio::awaitable<void> network_changed();

  // --- port mapping ---

  // Starts asking the local network's gateway to forward the endpoint's
  // port (port_mapping.hpp); a mapped outside address joins `addr()` and
  // what the relays are told. Only an endpoint bound to every interface
  // maps its port; starting twice does nothing.
  void start_port_mapping();
  // What port mapping has reached; nothing when it was never started.
  std::optional<PortMappingState> port_mapping() const;
  // Gives the mapping back, waiting at most `limit`. Blocks: call it from a
  // blocking thread.
  void stop_port_mapping(std::chrono::milliseconds limit = PortMapper::STOP_LIMIT);

  // Closes the endpoint and every connection, taking at most `limit`, and
  // waits for the node's own tasks (its dials) to end; closing twice does
  // nothing. A node still open when its runtime shuts down is closed by it.
  boost::asio::awaitable<void> close(std::chrono::milliseconds limit = std::chrono::seconds(1));
  bool closed() const;

  struct Slot;
  struct Dial;
  PeerNode(MachineId id, RelayChoice relays, transport::Endpoint endpoint, boost::asio::any_io_executor ex,
           std::chrono::milliseconds dial_timeout);

 private:
  std::shared_ptr<Slot> slot(const MachineId& id);
  struct Progress {
    bool written = false;    // the request frame went out
    bool delivered = false;  // the peer acknowledged some of it
  };
  boost::asio::awaitable<PeerExchange> attempt(const MachineId& id, const Request& request, transport::Connection& conn,
                                               Progress& progress);
  // The exchange itself, on whichever executor `attempt` chose.
  boost::asio::awaitable<PeerExchange> attempt_here(const MachineId& id, const Request& request,
                                                    transport::Connection& conn, Progress& progress);
  // `failure` of an exchange on `conn` in words naming the machine, when
  // the connection ended; else `failure` itself.
  Error describe_failure(const MachineId& id, const transport::Connection& conn, Error failure) const;
  std::string name_of(const MachineId& id) const;
  void evict(const MachineId& id);
  boost::asio::awaitable<void> dial(MachineId id, std::shared_ptr<Slot> slot, std::shared_ptr<Dial> dial,
                                    transport::DialAddress target, std::uint64_t generation);
  void untrack(const MachineId& id, std::uint64_t token);
  // Marks the node closed and closes its endpoint; false when it was closed.
  boost::asio::awaitable<bool> shut(std::chrono::milliseconds limit);
  // The node's first task: holds on until the scope is cancelled, then
  // closes the node (the runtime's shutdown closes an open node this way).
  static boost::asio::awaitable<void> keep_open(std::weak_ptr<PeerNode> node);

  MachineId id_;
  RelayChoice relays_;
  transport::Endpoint endpoint_;
  boost::asio::any_io_executor executor_;
  std::chrono::milliseconds dial_timeout_;
  TaskScope tasks_;  // the dials, and keep_open

  mutable std::mutex mutex_;  // held only to read or change the maps below
  std::map<MachineId, EndpointAddr> book_;
  std::map<MachineId, std::shared_ptr<Slot>> slots_;
  std::map<MachineId, std::map<std::uint64_t, transport::Connection>> incoming_;
  OfflineCheck offline_check_;
  std::uint64_t next_token_ = 1;
  bool closed_ = false;
  std::function<std::string(const MachineId&)> namer_;

  struct AddressReading {
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> at;  // none: read at the next use
    EndpointAddr addr;
  };
  std::unique_ptr<AddressReading> addresses_ = std::make_unique<AddressReading>();

  mutable std::mutex mapper_mutex_;
  std::unique_ptr<PortMapper> mapper_;  // guarded by mapper_mutex_
};

}  // namespace tervik::net
