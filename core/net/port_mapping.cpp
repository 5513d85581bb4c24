#include "core/net/port_mapping.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <natpmp.h>

#include "core/util/log.hpp"

namespace tervik::net {

namespace {

constexpr std::string_view LOG_TARGET = "tervik_core::net::port_mapping";

using Clock = std::chrono::steady_clock;
using transport::SocketAddress;

// PCP (RFC 6887): the MAP request and its answer are 60 bytes each.
constexpr std::uint8_t PCP_VERSION = 2;
constexpr std::uint8_t PCP_OPCODE_MAP = 1;
constexpr std::uint8_t PCP_RESPONSE_BIT = 0x80;
constexpr std::size_t PCP_MAP_SIZE = 60;
constexpr std::uint8_t PCP_SUCCESS = 0;
constexpr std::uint8_t IPPROTO_UDP_NUMBER = 17;
// The retransmissions of a PCP or NAT-PMP question (after the first send).
constexpr std::array<std::chrono::milliseconds, 3> RESEND_AT = {
    std::chrono::milliseconds(0), std::chrono::milliseconds(250), std::chrono::milliseconds(750)};
// UPnP's error for gateways that keep only permanent mappings.
constexpr int UPNP_ONLY_PERMANENT_LEASES = 725;

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
// An IPv4 address as PCP's IPv4-mapped IPv6 form.
void put_mapped_v4(std::uint8_t* p, in_addr a) {
  std::memset(p, 0, 10);
  p[10] = p[11] = 0xff;
  std::memcpy(p + 12, &a.s_addr, 4);
}

std::string ip_text(in_addr a) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// A socket that closes itself.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct Granted {
  SocketAddress external;
  std::uint32_t lifetime = 0;
};

// One PCP MAP exchange with the gateway: asks for `lifetime` seconds (0
// gives the mapping back). Nothing when the gateway does not answer, does
// not speak PCP or refuses.
std::optional<Granted> pcp_map(in_addr gateway, std::uint16_t port, std::uint32_t lifetime,
                               const std::array<std::uint8_t, 12>& nonce, std::optional<SocketAddress> suggested) {
  Fd s(::socket(AF_INET, SOCK_DGRAM, 0));
  if (s.fd < 0) return std::nullopt;
  ::fcntl(s.fd, F_SETFD, FD_CLOEXEC);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(PCP_SERVER_PORT);
  to.sin_addr = gateway;
  // Connected, so that only the gateway's answers arrive and an ICMP
  // refusal ends the wait at once.
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return std::nullopt;
  sockaddr_in self{};
  socklen_t len = sizeof self;
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&self), &len) != 0) return std::nullopt;

  std::array<std::uint8_t, PCP_MAP_SIZE> req{};
  req[0] = PCP_VERSION;
  req[1] = PCP_OPCODE_MAP;
  put32(&req[4], lifetime);
  put_mapped_v4(&req[8], self.sin_addr);
  std::memcpy(&req[24], nonce.data(), nonce.size());
  req[36] = IPPROTO_UDP_NUMBER;
  put16(&req[40], port);
  in_addr any{};
  if (suggested && !suggested->is_ipv6()) {
    put16(&req[42], suggested->port());
    std::memcpy(&any.s_addr, suggested->ip_bytes().data(), 4);
  } else {
    put16(&req[42], port);
  }
  put_mapped_v4(&req[44], any);

  auto start = Clock::now();
  std::size_t sent = 0;
  while (Clock::now() - start < PORT_MAPPING_ANSWER_WAIT) {
    auto elapsed = Clock::now() - start;
    if (sent < RESEND_AT.size() && elapsed >= RESEND_AT[sent]) {
      if (::send(s.fd, req.data(), req.size(), 0) < 0) return std::nullopt;
      ++sent;
    }
    auto next = sent < RESEND_AT.size() ? RESEND_AT[sent] : PORT_MAPPING_ANSWER_WAIT;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - (Clock::now() - start));
    pollfd p{s.fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(wait.count(), 1)));
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (r <= 0) continue;
    std::array<std::uint8_t, 1100> resp{};
    ssize_t n = ::recv(s.fd, resp.data(), resp.size(), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;  // refused: nothing listens on the PCP port
    }
    if (n < 4) continue;
    if (resp[0] != PCP_VERSION) {
      log_debug(LOG_TARGET, "the gateway answered PCP with version {}", resp[0]);
      return std::nullopt;
    }
    if (static_cast<std::size_t>(n) < PCP_MAP_SIZE || resp[1] != (PCP_RESPONSE_BIT | PCP_OPCODE_MAP)) continue;
    if (std::memcmp(&resp[24], nonce.data(), nonce.size()) != 0 || resp[36] != IPPROTO_UDP_NUMBER ||
        get16(&resp[40]) != port) {
      continue;  // an answer to another question
    }
    if (resp[3] != PCP_SUCCESS) {
      log_debug(LOG_TARGET, "the gateway refused the PCP mapping (result {})", resp[3]);
      return std::nullopt;
    }
    Granted g;
    g.lifetime = get32(&resp[4]);
    const std::uint8_t* ip = &resp[44];
    bool v4 = std::all_of(ip, ip + 10, [](std::uint8_t b) { return b == 0; }) && ip[10] == 0xff && ip[11] == 0xff;
    g.external = v4 ? SocketAddress::from_bytes(std::span<const std::uint8_t>(ip + 12, 4), get16(&resp[42]))
                    : SocketAddress::from_bytes(std::span<const std::uint8_t>(ip, 16), get16(&resp[42]));
    return g;
  }
  return std::nullopt;
}

// Waits for libnatpmp's answer to the question just sent, within the wait.
std::optional<natpmpresp_t> natpmp_answer(natpmp_t& n) {
  auto start = Clock::now();
  for (;;) {
    natpmpresp_t resp{};
    int r = ::readnatpmpresponseorretry(&n, &resp);
    if (r == 0) return resp;
    if (r != NATPMP_TRYAGAIN) {
      log_debug(LOG_TARGET, "NAT-PMP: no answer ({})", r);
      return std::nullopt;
    }
    auto left = PORT_MAPPING_ANSWER_WAIT - (Clock::now() - start);
    if (left <= Clock::duration::zero()) return std::nullopt;
    timeval tv{};
    ::getnatpmprequesttimeout(&n, &tv);
    auto until_retry = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::min<Clock::duration>(left, std::max<Clock::duration>(until_retry, std::chrono::milliseconds(1))));
    pollfd p{n.s, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(wait.count(), 1)));
  }
}

// One NAT-PMP exchange: the outside address, then the mapping (lifetime 0
// gives it back).
std::optional<Granted> natpmp_map(in_addr gateway, std::uint16_t port, std::uint16_t external_port,
                                  std::uint32_t lifetime) {
  natpmp_t n{};
  if (::initnatpmp(&n, 1, gateway.s_addr) != 0) return std::nullopt;
  struct Closer {
    natpmp_t& n;
    ~Closer() { ::closenatpmp(&n); }
  } closer{n};
  ::fcntl(n.s, F_SETFD, FD_CLOEXEC);
  Granted g;
  in_addr outside{};
  if (lifetime != 0) {
    if (::sendpublicaddressrequest(&n) < 0) return std::nullopt;
    auto addr = natpmp_answer(n);
    if (!addr || addr->type != NATPMP_RESPTYPE_PUBLICADDRESS) return std::nullopt;
    outside = addr->pnu.publicaddress.addr;
  }
  if (::sendnewportmappingrequest(&n, NATPMP_PROTOCOL_UDP, port, external_port, lifetime) < 0) return std::nullopt;
  auto m = natpmp_answer(n);
  if (!m || m->type != NATPMP_RESPTYPE_UDPPORTMAPPING) return std::nullopt;
  std::array<std::uint8_t, 4> ip{};
  std::memcpy(ip.data(), &outside.s_addr, 4);
  g.external = SocketAddress::from_bytes(ip, m->pnu.newportmapping.mappedpublicport);
  g.lifetime = m->pnu.newportmapping.lifetime;
  return g;
}

// What a UPnP mapping needs to be renewed and given back.
struct UpnpGateway {
  std::string control_url;
  std::string service_type;
  std::string lan_address;
};

std::optional<UpnpGateway> upnp_find() {
  int error = 0;
  UPNPDev* devices = ::upnpDiscover(static_cast<int>(UPNP_DISCOVERY_WAIT.count()), nullptr, nullptr,
                                    UPNP_LOCAL_PORT_ANY, 0, 2, &error);
  if (!devices) {
    log_debug(LOG_TARGET, "UPnP: no gateway answered the discovery ({})", error);
    return std::nullopt;
  }
  UPNPUrls urls{};
  IGDdatas data{};
  char lan[64] = {};
#if MINIUPNPC_API_VERSION >= 18
  char wan[64] = {};
  int found = ::UPNP_GetValidIGD(devices, &urls, &data, lan, sizeof lan, wan, sizeof wan);
#else
  int found = ::UPNP_GetValidIGD(devices, &urls, &data, lan, sizeof lan);
#endif
  ::freeUPNPDevlist(devices);
  std::optional<UpnpGateway> g;
  if (found == 1 && urls.controlURL) g = UpnpGateway{urls.controlURL, data.first.servicetype, lan};
  if (found != 0) ::FreeUPNPUrls(&urls);
  if (!g) log_debug(LOG_TARGET, "UPnP: no connected internet gateway found ({})", found);
  return g;
}

std::optional<Granted> upnp_map(const UpnpGateway& g, std::uint16_t port, std::uint16_t external_port,
                                std::uint32_t lifetime) {
  char outside[40] = {};
  if (::UPNP_GetExternalIPAddress(g.control_url.c_str(), g.service_type.c_str(), outside) != UPNPCOMMAND_SUCCESS) {
    return std::nullopt;
  }
  std::string ext = std::to_string(external_port), in = std::to_string(port);
  auto add = [&](const std::string& lease) {
    return ::UPNP_AddPortMapping(g.control_url.c_str(), g.service_type.c_str(), ext.c_str(), in.c_str(),
                                 g.lan_address.c_str(), PORT_MAPPING_DESCRIPTION, "UDP", nullptr, lease.c_str());
  };
  int r = add(std::to_string(lifetime));
  // A gateway that keeps only permanent mappings keeps ours until it is
  // given back; it is renewed all the same.
  if (r == UPNP_ONLY_PERMANENT_LEASES) r = add(std::string(1, '0'));
  if (r != UPNPCOMMAND_SUCCESS) {
    log_debug(LOG_TARGET, "UPnP: the gateway refused the mapping ({})", strupnperror(r));
    return std::nullopt;
  }
  try {
    return Granted{SocketAddress::from_ip(outside, external_port), lifetime};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void upnp_unmap(const UpnpGateway& g, std::uint16_t external_port) {
  std::string ext = std::to_string(external_port);
  ::UPNP_DeletePortMapping(g.control_url.c_str(), g.service_type.c_str(), ext.c_str(), "UDP", nullptr);
}

// The default gateway, as libnatpmp finds it (the routing table).
std::optional<in_addr> default_gateway() {
  natpmp_t n{};
  if (::initnatpmp(&n, 0, 0) != 0) return std::nullopt;
  in_addr a{};
  a.s_addr = n.gateway;
  ::closenatpmp(&n);
  if (a.s_addr == 0) return std::nullopt;
  return a;
}

}  // namespace

std::string_view mapping_protocol_name(MappingProtocol protocol) {
  switch (protocol) {
    case MappingProtocol::pcp:
      return "PCP";
    case MappingProtocol::nat_pmp:
      return "NAT-PMP";
    case MappingProtocol::upnp:
      return "UPnP IGD";
  }
  return "?";
}

struct PortMapper::Shared {
  Options options;
  mutable std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  bool changed_network = false;
  bool finished = false;
  PortMappingState state;

  // The held mapping (mapper thread only).
  std::optional<PortMapping> held;
  in_addr gateway{};
  std::array<std::uint8_t, 12> nonce{};
  std::optional<UpnpGateway> upnp;

  void set_state(PortMappingState s) {
    std::lock_guard lock(mutex);
    if (state.kind != PortMappingState::Kind::stopped) state = std::move(s);
  }

  void publish(const std::optional<PortMapping>& m) {
    if (options.changed) options.changed(m);
  }

  // Asks with every protocol in turn (or renews with the one that holds).
  std::optional<PortMapping> ask(bool renewing) {
    std::uint16_t port = options.internal_port;
    auto lifetime = static_cast<std::uint32_t>(options.lifetime.count());
    auto grant = [&](MappingProtocol p, const Granted& g) {
      return PortMapping{p, g.external, std::chrono::seconds(g.lifetime)};
    };
    std::optional<SocketAddress> suggested;
    if (renewing && held) suggested = held->external;
    if (!renewing || !held || held->protocol == MappingProtocol::pcp) {
      if (auto g = pcp_map(gateway, port, lifetime, nonce, suggested)) return grant(MappingProtocol::pcp, *g);
    }
    std::uint16_t want = suggested ? suggested->port() : port;
    if (!renewing || !held || held->protocol == MappingProtocol::nat_pmp) {
      if (auto g = natpmp_map(gateway, port, want, lifetime)) return grant(MappingProtocol::nat_pmp, *g);
    }
    if (!renewing || !held || held->protocol == MappingProtocol::upnp) {
      if (!renewing || !upnp) upnp = upnp_find();
      if (upnp) {
        if (auto g = upnp_map(*upnp, port, want, lifetime)) return grant(MappingProtocol::upnp, *g);
      }
    }
    return std::nullopt;
  }

  void give_back() {
    if (!held) return;
    switch (held->protocol) {
      case MappingProtocol::pcp:
        pcp_map(gateway, options.internal_port, 0, nonce, std::nullopt);
        break;
      case MappingProtocol::nat_pmp:
        natpmp_map(gateway, options.internal_port, 0, 0);
        break;
      case MappingProtocol::upnp:
        if (upnp) upnp_unmap(*upnp, held->external.port());
        break;
    }
    log_debug(LOG_TARGET, "gave back the {} mapping of {}", mapping_protocol_name(held->protocol),
              held->external.to_string());
    held.reset();
  }

  // Waits until `deadline`, a stop or a network change; true on a stop.
  bool wait_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex);
    wake.wait_until(lock, deadline, [&] { return stop || changed_network; });
    return stop;
  }

  void run() {
    std::random_device rd;
    for (auto& b : nonce) b = static_cast<std::uint8_t>(rd());
    bool renewing = false;
    while (true) {
      bool network_moved = false;
      {
        std::lock_guard lock(mutex);
        if (stop) break;
        network_moved = std::exchange(changed_network, false);
      }
      if (network_moved && held) {
        // The mapping stays if the same gateway still renews it; what another
        // gateway gave is given back before asking anew.
        auto gw = default_gateway();
        if (!gw || gw->s_addr != gateway.s_addr) {
          give_back();
          renewing = false;
        }
      } else if (network_moved) {
        renewing = false;
      }
      if (!renewing) {
        // A new round.
        upnp.reset();
        auto gw = default_gateway();
        if (!gw) {
          log_debug(LOG_TARGET, "no default gateway to ask for a port mapping");
          set_state({PortMappingState::Kind::unavailable, std::nullopt, ""});
          publish(std::nullopt);
          if (wait_until(Clock::now() + options.retry)) break;
          continue;
        }
        gateway = *gw;
      }
      auto got = ask(renewing);
      {
        // A stop that came during the questions: what was granted meanwhile
        // is given back, not published.
        std::lock_guard lock(mutex);
        if (stop) {
          if (got) held = got;
          break;
        }
      }
      if (got) {
        bool is_new = !held || held->external != got->external || held->protocol != got->protocol;
        held = got;
        set_state({PortMappingState::Kind::mapped, got, ip_text(gateway)});
        if (is_new) {
          log_info(LOG_TARGET, "the gateway {} maps {} to UDP port {} ({})", ip_text(gateway),
                   got->external.to_string(), options.internal_port, mapping_protocol_name(got->protocol));
          publish(got);
        }
        auto life = std::max<std::chrono::seconds>(got->lifetime, std::chrono::seconds(2));
        renewing = true;
        if (wait_until(Clock::now() + life / 2)) break;
        continue;
      }
      if (renewing) {
        // The gateway forgot it, or no longer answers: start over.
        renewing = false;
        held.reset();
        publish(std::nullopt);
        continue;
      }
      log_debug(LOG_TARGET, "no port mapping: the gateway {} granted none by PCP, NAT-PMP or UPnP IGD",
                ip_text(gateway));
      set_state({PortMappingState::Kind::unavailable, std::nullopt, ip_text(gateway)});
      publish(std::nullopt);
      if (wait_until(Clock::now() + options.retry)) break;
    }
    give_back();
    std::lock_guard lock(mutex);
    finished = true;
    wake.notify_all();
  }
};

PortMapper::PortMapper(Options options) : shared_(std::make_shared<Shared>()) {
  shared_->options = std::move(options);
  auto shared = shared_;
  std::thread([shared] { shared->run(); }).detach();
}

PortMapper::~PortMapper() { stop(STOP_LIMIT); }

void PortMapper::network_changed() {
  std::lock_guard lock(shared_->mutex);
  shared_->changed_network = true;
  shared_->wake.notify_all();
}

PortMappingState PortMapper::state() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state;
}

void PortMapper::stop(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mutex);
  if (shared_->stop) return;
  shared_->stop = true;
  shared_->state = {PortMappingState::Kind::stopped, std::nullopt, shared_->state.gateway};
  shared_->wake.notify_all();
  shared_->wake.wait_for(lock, limit, [&] { return shared_->finished; });
}

}  // namespace tervik::net
