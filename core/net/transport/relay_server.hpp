// A relay server: the service behind a relay URL, which the `tervik-relay`
// program runs (relay_protocol.hpp says what it speaks).
//
// It takes QUIC on one UDP socket, authenticates each client by its Ed25519
// key, passes relayed packets between clients addressed by key (it sees keys
// and sizes, never content; a client it has bound sends and takes them as
// plain datagrams, the others in DATAGRAM frames), tells each client the address it sees it from,
// answers lookups with what a key last published, and coordinates hole
// punching. What it keeps is bounded: records are capped in number and
// size and expire in the order their keys left, and each client address may
// register only so many keys per minute. A plain HTTP health page ("GET /health", JSON) serves
// monitoring and the doctor's look at a relay.
//
//     RelayServerOptions o{.secret_key = sk, .quic_bind = SocketAddress::parse("0.0.0.0:7842"),
//                          .http_bind = SocketAddress::parse("0.0.0.0:8080")};
//     auto relay = co_await RelayServer::start(o);
//     relay->quic_address();      // the bound UDP address
//     co_await relay->close();
//
// All its work runs on the thread of its endpoint.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/net/transport/transport.hpp"

namespace tervik::transport {

struct RelayServerOptions {
  SecretKey secret_key{};
  SocketAddress quic_bind;                 // UDP address of the QUIC service
  std::optional<SocketAddress> http_bind;  // TCP address of the health page; none: no page
  // What a client published stays answerable this long after it left.
  std::chrono::seconds record_lifetime{3600};
  // Largest number of clients registered at once; more are refused.
  std::size_t max_clients = 10000;
  // Records kept at once, of clients online and of those that left; over
  // it the records of those that left longest ago go first.
  std::size_t max_records = 20000;
  // Registrations (new relay sessions) one client address (an IPv6 one by
  // its /64) may make per minute; more are refused.
  std::size_t registrations_per_minute = 60;
  // Grants the bindings clients ask for (plain datagrams); off, the relay
  // answers as one from before bindings did (DATAGRAM frames only).
  bool bindings = true;
};

// What a record keeps of a hello: the addresses that are socket addresses
// (at most MAX_PUBLISHED_ADDRS) and a relay URL of at most this length
// (a longer one is not kept).
constexpr std::size_t MAX_RECORD_RELAY_URL = 512;  // bytes

struct RelayStats {
  std::uint64_t clients = 0;          // registered now
  std::uint64_t relayed_packets = 0;  // passed on
  std::uint64_t relayed_bytes = 0;
  std::uint64_t dropped_packets = 0;        // for keys not registered, or queues full
  std::uint64_t records = 0;                // what keys published, kept now
  std::uint64_t refused_registrations = 0;  // over a client address's rate
  // Packets for a registered receiver by how they came: in DATAGRAM frames,
  // or as plain datagrams on a binding.
  std::uint64_t frame_packets = 0;
  std::uint64_t plain_packets = 0;
  // Plain datagrams with a bound token that came from another address than
  // the binding's, passed on to no one. (Those with a token nobody holds
  // are no datagrams of a binding: they go where any stray packet goes.)
  std::uint64_t refused_plain = 0;
  std::uint64_t bindings = 0;  // held now
};

namespace detail {
struct RelayServerState;
}

class RelayServer {
 public:
  // Binds the QUIC socket and the health page and starts serving. Fails
  // with the bind error ("binding {}: {}").
  static boost::asio::awaitable<std::shared_ptr<RelayServer>> start(const RelayServerOptions& options);

  const PublicKey& id() const;
  SocketAddress quic_address() const;
  std::optional<SocketAddress> http_address() const;
  RelayStats stats() const;

  // Ends every client connection and stops serving.
  boost::asio::awaitable<void> close();

  explicit RelayServer(std::shared_ptr<detail::RelayServerState> state) : state_(std::move(state)) {}
  ~RelayServer();

 private:
  std::shared_ptr<detail::RelayServerState> state_;
};

// Longest health-page request read before the answer.
constexpr std::size_t MAX_HEALTH_REQUEST = 8 * 1024;  // bytes
// A health-page client that sends no complete request in this time is dropped.
constexpr std::chrono::seconds HEALTH_REQUEST_TIMEOUT{5};

}  // namespace tervik::transport
