// Service views: what the control API shows of services, forwards and screen
// sharing.
//
// GET /v1/services answers with a `ServicesView`: this machine's services,
// every other machine with the services it offers (`RemoteServices`), the
// forwards of remote services to local ports (`ForwardView`, also the whole
// reply of POST /v1/forwards) and the port of the host-name proxy. The
// screen-sharing routes answer with `DesktopShareView` and, for opening
// another machine's screen, `DesktopOpened`.
//
//     auto view = json::from_json<ServicesView>(body);
//     for (const ForwardView& f : view.forwards) print(f.machine.name, f.service, f.url);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/config/machine_view.hpp"
#include "core/services/records.hpp"
#include "core/util/json_record.hpp"

namespace tervik::services {

// One other machine and the services it offers to this one.
struct RemoteServices {
  config::MachineView machine;
  std::vector<ServiceInfo> services;

  friend bool operator==(const RemoteServices&, const RemoteServices&) = default;
};
BOOST_DESCRIBE_STRUCT(RemoteServices, (), (machine, services))

// One forward of a remote service to a local port.
struct ForwardView {
  config::MachineView machine;   // the machine that offers the service
  std::string service;           // its service name
  std::uint16_t local_port = 0;  // the local listener on 127.0.0.1
  std::string url;               // how to reach it locally; empty while the
                                 // forward waits for its port (another program holds it)

  friend bool operator==(const ForwardView&, const ForwardView&) = default;
};
BOOST_DESCRIBE_STRUCT(ForwardView, (), (machine, service, local_port, url))

// The reply of GET /v1/services.
struct ServicesView {
  std::vector<ServiceInfo> local;
  std::vector<RemoteServices> remote;
  std::vector<ForwardView> forwards;
  std::uint16_t proxy_port = 0;  // the host-name service proxy on 127.0.0.1

  friend bool operator==(const ServicesView&, const ServicesView&) = default;
};
BOOST_DESCRIBE_STRUCT(ServicesView, (), (local, remote, forwards, proxy_port))

// Whether this Mac's screen may be shared, and whether it is.
struct DesktopShareView {
  bool screen_sharing_enabled = false;
  bool shared = false;

  friend bool operator==(const DesktopShareView&, const DesktopShareView&) = default;
};
BOOST_DESCRIBE_STRUCT(DesktopShareView, (), (screen_sharing_enabled, shared))

// Another machine's screen, forwarded to a local port.
struct DesktopOpened {
  config::MachineView machine;  // the machine whose screen opens
  std::string url;              // "vnc://127.0.0.1:{local_port}"
  std::uint16_t local_port = 0;

  friend bool operator==(const DesktopOpened&, const DesktopOpened&) = default;
};
BOOST_DESCRIBE_STRUCT(DesktopOpened, (), (machine, url, local_port))

}  // namespace tervik::services
