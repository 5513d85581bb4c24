// ServiceRegistry: the services this machine exposes, kept sorted by name in
// memory and in services.json.
//
//     auto list = load_json_file<std::vector<ServiceInfo>>(dir / "services.json");
//     auto registry = std::make_shared<ServiceRegistry>(dir / "services.json", list.value_or({}));
//     registry->list();   // a copy, sorted by name
//
// The list is shared: the tunnel context holds a second handle on the same
// registry. Readers take a copy under the shared lock.
#pragma once

#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "core/services/records.hpp"

namespace tervik::services {

inline constexpr const char* SERVICES_FILE = "services.json";

class ServiceRegistry {
 public:
  // The registry of `path` holding `services` (sorted by name here).
  ServiceRegistry(std::filesystem::path path, std::vector<ServiceInfo> services);

  const std::filesystem::path& path() const noexcept { return path_; }
  // A copy of the services, sorted by name.
  std::vector<ServiceInfo> list() const;

 private:
  std::filesystem::path path_;
  mutable std::shared_mutex mutex_;
  std::vector<ServiceInfo> services_;
};

}  // namespace tervik::services
