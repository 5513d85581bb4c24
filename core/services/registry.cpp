#include "core/services/registry.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>

#include "core/util/error.hpp"
#include "core/util/json_files.hpp"

namespace tervik::services {

namespace {

namespace ip = boost::asio::ip;

bool by_name(const ServiceInfo& a, const ServiceInfo& b) { return a.name < b.name; }

bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > SERVICE_LABEL_LIMIT) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// A decimal port of at most five digits without a sign, as socket address
// syntax has it.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

[[noreturn]] void bad_address() { throw Error("invalid socket address syntax"); }

}  // namespace

bool valid_service_name(std::string_view name) {
  if (name.size() > SERVICE_NAME_LIMIT) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!valid_label(label)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool visible_to(const ServiceInfo& service, const MachineId& machine) {
  if (std::holds_alternative<VisibilityCircle>(service.visibility)) return true;
  const auto& ids = std::get<VisibilityMachines>(service.visibility).ids;
  return std::find(ids.begin(), ids.end(), machine) != ids.end();
}

ip::tcp::endpoint service_local_addr(const ServiceInfo& service) {
  std::string host = service.host == "localhost" ? std::string("127.0.0.1") : service.host;
  std::string text = fmt::format("{}:{}", host, service.port);
  std::size_t colon = text.rfind(':');
  std::string_view address(text.data(), colon);
  auto port = parse_port(std::string_view(text).substr(colon + 1));
  if (!port) bad_address();
  if (!address.empty() && address.front() == '[') {
    if (address.size() < 2 || address.back() != ']') bad_address();
    std::string inner(address.substr(1, address.size() - 2));
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1) bad_address();
    return {ip::address_v6(bytes), *port};
  }
  std::string v4(address);
  std::array<unsigned char, 4> bytes{};
  if (::inet_pton(AF_INET, v4.c_str(), bytes.data()) != 1) bad_address();
  return {ip::address_v4(bytes), *port};
}

ServiceRegistry::ServiceRegistry(std::filesystem::path path, std::vector<ServiceInfo> services, MachineId self,
                                 std::shared_ptr<net::PeerNode> node)
    : path_(std::move(path)), self_(self), node_(std::move(node)), services_(std::move(services)) {
  std::stable_sort(services_.begin(), services_.end(), by_name);
}

ServiceInfo ServiceRegistry::register_service(const ExposeRequest& request, const MachineResolver& resolve) {
  Visibility visibility = VisibilityCircle{};
  bool whole_circle =
      request.allow.empty() || std::any_of(request.allow.begin(), request.allow.end(),
                                           [](const std::string& a) { return a == "all" || a == "circle"; });
  if (!whole_circle) {
    VisibilityMachines machines;
    for (const auto& reference : request.allow) machines.ids.push_back(resolve(reference));
    visibility = std::move(machines);
  }

  ServiceInfo service;
  service.name = request.name;
  service.host = request.host.value_or(DEFAULT_SERVICE_HOST);
  service.port = request.port;
  service.visibility = std::move(visibility);
  service.provider = MANUAL_PROVIDER;
  service.protocol = request.protocol.value_or(DEFAULT_SERVICE_PROTOCOL);
  service.description = request.description;

  if (!valid_service_name(service.name)) {
    fail("service name '{}' must be labels of a-z, 0-9 and '-' separated by dots", service.name);
  }
  (void)service_local_addr(service);

  {
    std::unique_lock lock(mutex_);
    std::erase_if(services_, [&](const ServiceInfo& s) { return s.name == service.name; });
    services_.push_back(service);
    std::stable_sort(services_.begin(), services_.end(), by_name);
  }
  save_services();
  return service;
}

bool ServiceRegistry::unexpose_service(std::string_view name) {
  std::size_t removed = 0;
  {
    std::unique_lock lock(mutex_);
    removed = std::erase_if(services_, [&](const ServiceInfo& s) { return s.name == name; });
  }
  save_services();
  return removed > 0;
}

std::optional<ServiceInfo> ServiceRegistry::find_local_service(std::string_view name) const {
  std::shared_lock lock(mutex_);
  for (const auto& s : services_) {
    if (s.name == name) return s;
  }
  return std::nullopt;
}

std::vector<ServiceInfo> ServiceRegistry::list_local_services() const {
  std::shared_lock lock(mutex_);
  return services_;
}

std::vector<ServiceInfo> ServiceRegistry::services_visible_to(const MachineId& machine) const {
  std::vector<ServiceInfo> out;
  std::shared_lock lock(mutex_);
  for (const auto& s : services_) {
    if (visible_to(s, machine)) out.push_back(s);
  }
  return out;
}

void ServiceRegistry::save_services() const {
  std::shared_lock lock(mutex_);
  write_json_pretty(path_, services_);
}

}  // namespace tervik::services
