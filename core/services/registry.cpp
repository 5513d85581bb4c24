#include "core/services/registry.hpp"

#include <algorithm>
#include <mutex>

namespace tervik::services {

ServiceRegistry::ServiceRegistry(std::filesystem::path path, std::vector<ServiceInfo> services)
    : path_(std::move(path)), services_(std::move(services)) {
  std::stable_sort(services_.begin(), services_.end(),
                   [](const ServiceInfo& a, const ServiceInfo& b) { return a.name < b.name; });
}

std::vector<ServiceInfo> ServiceRegistry::list() const {
  std::shared_lock lock(mutex_);
  return services_;
}

}  // namespace tervik::services
