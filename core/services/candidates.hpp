// Service candidates: things running on this machine that are worth
// exposing and are not exposed yet.
//
// Three sources propose services, each a complete `ServiceInfo` (visibility
// circle) that can be registered as it stands: the published TCP ports of
// running containers (the container tool's `ps --format {{json .}}`), the
// running local model servers, and the other TCP ports that processes of
// this user listen on at 127.0.0.1 or every address. A candidate whose name
// or port is already registered is left out.
//
//     auto containers = discover_containers(docker_path);         // blocking
//     auto ports = port_candidates(platform::list_listening_sockets(), getpid());
//     auto list = combine_candidates(containers, models, ports, registry.list_local_services());
//
// Container candidates are named after their compose service and project
// ("web.shop-app") or their container name, with "-<container port>" for
// the second and later ports of one container; listening ports after their
// program ("node", "port-3000" when the program is unknown).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/listening.hpp"
#include "core/services/records.hpp"
#include "core/util/json_record.hpp"

namespace tervik::services {

// Provider of container candidates.
inline constexpr const char* DOCKER_PROVIDER = "docker";
// Provider of listening-port candidates.
inline constexpr const char* PORT_PROVIDER = "port";
// How long the container tool's listing may take.
inline constexpr std::chrono::seconds CONTAINER_LIST_TIMEOUT{10};

// One line of the container tool's `ps --format {{json .}}` output.
struct PsLine {
  std::string names;   // "Names": container names, comma-separated
  std::string ports;   // "Ports": "0.0.0.0:8080->80/tcp, :::8080->80/tcp"
  std::string labels;  // "Labels": key=value pairs, comma-separated
  std::string image;   // "Image"
};
BOOST_DESCRIBE_STRUCT(PsLine, (), (names, ports, labels, image))
TERVIK_JSON_RENAME(PsLine, names = "Names", ports = "Ports", labels = "Labels", image = "Image")
TERVIK_JSON_DEFAULTS(PsLine, labels, image)

// The protocol hint of a service by the port it serves inside its container
// (or on its own): "openai" for 1234 and 11434, "http" for the usual web
// ports, else "tcp".
std::string protocol_for_port(std::uint16_t port);

// The value of `key` in comma-separated key=value `labels`; the first match
// wins.
std::optional<std::string> label_value(std::string_view labels, std::string_view key);

// The candidates of the container tool's listing, in line order.
std::vector<ServiceInfo> container_candidates(std::string_view ps_output);

// Runs `docker ps --format {{json .}}` and reads its candidates; a tool that
// exits with a failure gives none. Fails with "running docker ps" when the
// tool cannot be started. Blocking.
std::vector<ServiceInfo> discover_containers(const std::string& docker);

// Candidates for the listening sockets reachable on this machine's loopback
// (bound to 127.x, ::1 or every address), one per port in ascending order,
// leaving out tervik's own: the sockets of process `own_pid` (the daemon's
// own listeners), of processes running `own_executable` (other daemons and
// commands of this program; empty: none) and of programs whose name starts
// with "tervik".
std::vector<ServiceInfo> port_candidates(const std::vector<platform::ListeningSocket>& sockets, int own_pid,
                                         const std::filesystem::path& own_executable = {});

// All candidates in order (containers, model servers, listening ports),
// without those whose name or port equals a registered service's; a
// listening port that an earlier candidate already covers is dropped, and one
// whose name an earlier candidate took gets "-<port>".
std::vector<ServiceInfo> combine_candidates(const std::vector<ServiceInfo>& containers,
                                            const std::vector<ServiceInfo>& models,
                                            const std::vector<ServiceInfo>& ports,
                                            const std::vector<ServiceInfo>& registered);

}  // namespace tervik::services
