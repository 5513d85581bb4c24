// Port mapping: asking the local network's gateway (a home router) to
// forward a UDP port of its outside address to this machine's peer endpoint,
// so that other members can dial it directly where hole punching cannot
// cross the NAT (a NAT that maps every destination to a new port).
//
// A `PortMapper` runs on a thread of its own. It finds the default gateway
// and asks it for a mapping of the endpoint's port with each of the three
// protocols that home routers speak, in this order: PCP (RFC 6887, written
// here), NAT-PMP (RFC 6886, libnatpmp) and UPnP IGD (miniupnpc). The first
// that grants one wins; the mapping is renewed at half its lifetime, asked
// for again after a network change, and given back when the mapper stops.
// A gateway that refuses or is not there costs the caller nothing: every
// question is bounded (PCP and NAT-PMP a few hundred milliseconds, UPnP's
// discovery about a second), runs on the mapper's thread, and is logged at
// debug level only.
//
//     PortMapper mapper({.internal_port = node_port,
//                        .changed = [&](const std::optional<PortMapping>& m) { publish(m); }});
//     mapper.network_changed();        // the interfaces changed: ask again
//     mapper.state();                  // {mapped, PCP, 203.0.113.7:41641} for the doctor
//     mapper.stop(1s);                 // gives the mapping back (bounded)
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/net/transport/transport.hpp"

namespace tervik::net {

// The port the gateway's PCP and NAT-PMP servers listen on.
inline constexpr std::uint16_t PCP_SERVER_PORT = 5351;
// The lifetime asked for; the gateway may grant less.
inline constexpr std::chrono::seconds PORT_MAPPING_LIFETIME{7200};
// How long a PCP or NAT-PMP question waits for its answers in all, resent
// after 250 and 750 ms.
inline constexpr std::chrono::milliseconds PORT_MAPPING_ANSWER_WAIT{1750};
// How long UPnP's discovery listens for a gateway.
inline constexpr std::chrono::milliseconds UPNP_DISCOVERY_WAIT{1000};
// After no gateway answered, the next try (or at once after a network change).
inline constexpr std::chrono::seconds PORT_MAPPING_RETRY{300};
// The description of the mapping in a UPnP gateway's table.
inline constexpr const char* PORT_MAPPING_DESCRIPTION = "tervik";

enum class MappingProtocol { pcp, nat_pmp, upnp };

// "PCP", "NAT-PMP" or "UPnP IGD".
std::string_view mapping_protocol_name(MappingProtocol protocol);

// A mapping the gateway granted: its outside address leads to our port.
struct PortMapping {
  MappingProtocol protocol = MappingProtocol::pcp;
  transport::SocketAddress external;
  std::chrono::seconds lifetime{0};

  friend bool operator==(const PortMapping&, const PortMapping&) = default;
};

// What the mapper has reached so far.
struct PortMappingState {
  enum class Kind {
    trying,       // the first round of questions is under way
    mapped,       // `mapping` holds
    unavailable,  // no gateway granted a mapping (or none was found)
    stopped,
  };
  Kind kind = Kind::trying;
  std::optional<PortMapping> mapping;
  std::string gateway;  // the gateway's address; empty when none was found
};

class PortMapper {
 public:
  struct Options {
    std::uint16_t internal_port = 0;  // the endpoint's UDP port
    std::chrono::seconds lifetime = PORT_MAPPING_LIFETIME;
    std::chrono::seconds retry = PORT_MAPPING_RETRY;
    // Told each change of the mapping (none: withdrawn), on the mapper's
    // thread; it must not call back into the mapper.
    std::function<void(const std::optional<PortMapping>&)> changed;
  };

  // Starts the mapper's thread; the first questions go out at once.
  explicit PortMapper(Options options);
  PortMapper(const PortMapper&) = delete;
  PortMapper& operator=(const PortMapper&) = delete;
  // Stops with STOP_LIMIT.
  ~PortMapper();

  static constexpr std::chrono::milliseconds STOP_LIMIT{1000};

  // Asks again at once: a held mapping is renewed when the gateway is the
  // same, else given back and a new one asked for.
  void network_changed();

  PortMappingState state() const;

  // Gives the mapping back and ends the thread, waiting at most `limit`; a
  // thread still busy then finishes on its own. Stopping twice does nothing.
  void stop(std::chrono::milliseconds limit = STOP_LIMIT);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace tervik::net
