// ServiceRegistry: the services this machine exposes to its circle, kept
// sorted by name in memory and in services.json.
//
// A service is a local TCP port published under a short dotted name ("web",
// "api.staging"). The registry records where each service listens and who
// may use it; other machines learn of the services visible to them from this
// machine's status replies and reach them through tunnels.
//
//     auto list = load_json_file<std::vector<ServiceInfo>>(dir / "services.json");
//     auto registry = std::make_shared<ServiceRegistry>(dir / "services.json",
//                                                       list.value_or({}), node->id(), node);
//     ServiceInfo web = registry->register_service(request, resolve);  // saves services.json
//     registry->find_local_service("web");     // a copy, or nothing
//     registry->unexpose_service("web");       // true: it was there
//     auto where = service_local_addr(web);    // 127.0.0.1:3000
//
// Visibility is checked only where another machine asks for a service (its
// status reply and its tcp requests, through `visible_to`); this machine's
// own forwards and proxy use every service. Every reader takes a copy under
// the shared lock; the lock is never held across a wait.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/services/records.hpp"
#include "core/util/machine_id.hpp"

namespace tervik::net {
class PeerNode;
}

namespace tervik::services {

inline constexpr const char* SERVICES_FILE = "services.json";

// The provider of every service registered through `register_service`.
inline constexpr const char* MANUAL_PROVIDER = "manual";
// The host of a service whose request names none.
inline constexpr const char* DEFAULT_SERVICE_HOST = "127.0.0.1";

// Longest service name.
inline constexpr std::size_t SERVICE_NAME_LIMIT = 80;  // bytes
// Longest label (the text between two dots) of a service name.
inline constexpr std::size_t SERVICE_LABEL_LIMIT = 40;  // bytes

// Turns a machine reference of an `allow` list into a machine id, or throws
// the resolver's failure ("no machine '{}' in the circle").
using MachineResolver = std::function<MachineId(std::string_view reference)>;

// Whether `name` is a valid service name: at most 80 bytes of dot-separated
// labels, each 1 to 40 bytes of a-z, 0-9 and '-', not starting or ending
// with '-'.
bool valid_service_name(std::string_view name);

// Whether `machine` may use `service` from another machine: its visibility is
// the whole circle, or a list that holds the machine's id.
bool visible_to(const ServiceInfo& service, const MachineId& machine);

// The socket address to connect to for `service`: its host ("localhost"
// standing for 127.0.0.1; an IPv6 address in brackets), a colon and its port.
// No name is looked up: any other host fails with "invalid socket address
// syntax".
boost::asio::ip::tcp::endpoint service_local_addr(const ServiceInfo& service);

class ServiceRegistry {
 public:
  // The registry of `path` holding `services` (sorted by name here), for the
  // machine `self`, with the peer node through which tunnels reach other
  // machines (null where no tunnel leaves this machine, as in tests).
  ServiceRegistry(std::filesystem::path path, std::vector<ServiceInfo> services, MachineId self,
                  std::shared_ptr<net::PeerNode> node = nullptr);

  const std::filesystem::path& path() const noexcept { return path_; }
  // This machine's id.
  const MachineId& self() const noexcept { return self_; }
  const std::shared_ptr<net::PeerNode>& node() const noexcept { return node_; }

  // Registers the service of `request`, replacing one of the same name, and
  // saves services.json. The allow list is resolved with `resolve` first (its
  // failure is returned unchanged), then the name and the address are checked
  // ("service name '{}' must be labels of a-z, 0-9 and '-' separated by
  // dots", "invalid socket address syntax"). When saving fails its error is
  // thrown, and the new service stays registered in memory.
  ServiceInfo register_service(const ExposeRequest& request, const MachineResolver& resolve);

  // Removes the service `name` and saves services.json, also when there was
  // none; whether one was removed.
  bool unexpose_service(std::string_view name);

  // A copy of the service of exactly that name; no visibility check.
  std::optional<ServiceInfo> find_local_service(std::string_view name) const;

  // A copy of every service, sorted by name byte by byte.
  std::vector<ServiceInfo> list_local_services() const;

  // The services that `machine` may use, sorted by name.
  std::vector<ServiceInfo> services_visible_to(const MachineId& machine) const;

  // Writes the whole list to services.json (pretty JSON, atomic), holding
  // the shared lock until the file is in place. Fails with "writing {}" or
  // "renaming into {}".
  void save_services() const;

 private:
  std::filesystem::path path_;
  MachineId self_;
  std::shared_ptr<net::PeerNode> node_;
  mutable std::shared_mutex mutex_;
  std::vector<ServiceInfo> services_;
};

}  // namespace tervik::services
