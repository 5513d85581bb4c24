// PeerNode: this machine's endpoint on the peer network, addressed by its
// Ed25519 key, with the address book of the other machines.
//
// The daemon binds one node at start-up with its machine key, the peer
// protocol identifier and its relay choice, and closes it when it stops:
//
//     auto relays = choose_relays(config.disable_relay, config.relay_url);
//     auto node = PeerNode::bind(machine_key, relays);   // "invalid relay_url ..."
//     node->id();            // this machine's id
//     node->addr();          // its current EndpointAddr
//     node->set_peer_addr(addr_from_peers_json);
//     co_await node->close();
//
// Until the QUIC transport is attached here, the node knows its own id and
// relay choice only: its address lists no transport address and it accepts
// no connection.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/util/endpoint_addr.hpp"
#include "core/util/machine_id.hpp"
#include "core/util/signing.hpp"

namespace tervik::net {

// The protocol identifier of the daemons' peer protocol.
inline constexpr const char* PEER_ALPN = "tervik/peer/1";
// The QUIC port of a single relay server.
inline constexpr std::uint16_t RELAY_QUIC_PORT = 7842;
// The relay_url value (any ASCII case) that selects the transport's own
// default relay set.
inline constexpr std::string_view TRANSPORT_RELAY_SET_NAME = "pn";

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

class PeerNode {
 public:
  // Binds the endpoint with `key`, the protocol identifier PEER_ALPN and
  // `relays`. A relay URL that does not parse fails with "invalid relay_url
  // {}: {}".
  static std::shared_ptr<PeerNode> bind(const SecretKey& key, RelayChoice relays);

  // This machine's id (the public key of the machine key).
  const MachineId& id() const noexcept { return id_; }
  // This machine's current address.
  EndpointAddr addr() const;
  const RelayChoice& relays() const noexcept { return relays_; }

  // Stores another machine's address in the address book.
  boost::asio::awaitable<void> set_peer_addr(const EndpointAddr& addr);
  // The address book's entry for `id`.
  std::optional<EndpointAddr> peer_addr(const MachineId& id) const;

  // Closes the endpoint; closing twice does nothing.
  boost::asio::awaitable<void> close();
  bool closed() const;

  // Drops the cached connection to `id`, if any, closing it with code 0 and
  // the reason "bye". Without a connection cache there is nothing to drop.
  boost::asio::awaitable<void> disconnect_peer(const MachineId& id);
  // Tells the endpoint that the local network changed, so that it looks at
  // its addresses again; does nothing on a closed endpoint.
  boost::asio::awaitable<void> network_changed();

  explicit PeerNode(MachineId id, RelayChoice relays) : id_(id), relays_(std::move(relays)) {}

 private:
  MachineId id_;
  RelayChoice relays_;
  mutable std::mutex mutex_;
  std::map<MachineId, EndpointAddr> book_;
  bool closed_ = false;
};

// Checks that `text` is an absolute URL with a scheme and, for the
// hierarchical schemes, a host; throws the parser's reason ("relative URL
// without a base", "empty host", "invalid port number").
void check_url(std::string_view text);

}  // namespace tervik::net
