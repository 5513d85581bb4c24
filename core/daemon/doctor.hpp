// Diagnostics: the health checks behind GET /v1/doctor.
//
// `run_doctor` works through a fixed series of checks one after another (the
// rendezvous server, the relay, this machine's direct addresses, port
// mapping, the circle
// and each other member, the workshop, the agent programs, remote agents,
// local model servers, Screen Sharing, the update feed) and reports one
// `DoctorCheck` per check. A probe that fails never fails the report: it
// becomes the check's status and detail. Every probe is a function handed in
// by the caller, so the checks and their texts are independent of the daemon
// and of the network.
//
//     DoctorProbes probes = daemon::doctor_probes(daemon);   // the daemon's own
//     DoctorReport report = run_doctor(settings, self_id, version, probes);
//     // report.checks[0]: {"Rendezvous", "ok", "https://rv.example reachable"}
//
// A probe left empty counts as failing.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/daemon/doctor_report.hpp"
#include "core/config/machine_view.hpp"
#include "core/models/views.hpp"
#include "core/updates/views.hpp"
#include "core/util/endpoint_addr.hpp"
#include "core/util/error.hpp"
#include "core/util/machine_id.hpp"

namespace tervik::daemon {

// How long the doctor waits for the peer endpoint before its first check.
inline constexpr std::chrono::seconds DOCTOR_ONLINE_WAIT{5};
// Limit of the rendezvous health request.
inline constexpr std::chrono::seconds DOCTOR_RENDEZVOUS_TIMEOUT{5};
// Path of the rendezvous server's health check.
inline constexpr const char* RENDEZVOUS_HEALTH_PATH = "/healthz";

// The settings the checks read, copied once at the start.
struct DoctorSettings {
  std::string rendezvous_url;
  bool disable_relay = false;
  bool workshop_enabled = true;
  bool agents_enabled = true;
  bool allow_remote_agents = false;
  bool disable_port_mapping = false;
};

// What port mapping of the peer port has reached.
struct DoctorPortMapping {
  enum class Kind {
    unused,       // the endpoint is bound to one address: nothing to map
    trying,       // still asking the gateway
    mapped,       // `protocol` maps `external` to our port
    unavailable,  // no gateway granted a mapping
  };
  Kind kind = Kind::unused;
  std::string protocol;  // "PCP", "NAT-PMP", "UPnP IGD"
  std::string external;  // the outside address
  std::string gateway;   // the gateway asked; empty when none was found
};

// The verified circle as the doctor needs it.
struct DoctorCircle {
  std::string name;
  std::vector<MachineId> members;  // ascending by id, this machine included
};

// What the workshop check counts.
struct WorkshopCounts {
  std::string dir;                    // the workshop directory
  std::size_t files = 0;              // live files of the current snapshot
  std::size_t awaiting_approval = 0;  // of those, the ones that need approval
  std::size_t kept_local = 0;         // files kept out of the sync
};

// One agent program of this machine and the runtimes it runs in.
struct DoctorAdapter {
  std::string name;
  std::vector<std::string> runtimes;  // "native", "container"; empty: not usable
};

// The state of macOS Screen Sharing.
enum class ScreenSharing { off, on_not_shared, on_shared };

// The outcome of one full update check.
struct UpdateCheck {
  updates::UpdateView view;    // the view built after the check
  std::optional<Error> error;  // the check's failure, if it failed
};

// The probes the checks run; each may throw, and an empty one counts as failing.
struct DoctorProbes {
  std::function<void()> wait_until_online;  // bounded by DOCTOR_ONLINE_WAIT
  // GET of the health URL with DOCTOR_RENDEZVOUS_TIMEOUT; true on a 2xx reply.
  std::function<bool(const std::string& url)> http_get_succeeds;
  std::function<EndpointAddr()> endpoint_addr;
  std::function<DoctorPortMapping()> port_mapping;
  std::function<std::optional<DoctorCircle>()> circle;
  std::function<config::MachineView(const MachineId&)> machine_view;
  std::function<WorkshopCounts()> workshop;
  std::function<std::vector<DoctorAdapter>()> adapters;
  std::function<std::vector<models::DetectedServer>()> model_servers;
  std::function<ScreenSharing()> screen_sharing;
  std::function<bool()> updates_enabled;
  std::function<UpdateCheck()> check_for_update;
};

// Runs every check in order. The Workshop to Screen Sharing checks are made
// only when the workshop or agents are enabled, Updates only when updates are
// enabled. Failing probes: an unreachable rendezvous server warns; no
// endpoint address gives the Relay and Direct addresses checks with no
// address; no circle warns; a member whose view fails is shown failing with
// the error; a workshop or adapter probe that fails warns with the error;
// model discovery that fails counts as no server, a Screen Sharing probe that
// fails as off; an update check that fails warns with the failure.
DoctorReport run_doctor(const DoctorSettings& settings, const MachineId& self_id, std::string_view version,
                        const DoctorProbes& probes);

// The rendezvous URL's health address: trailing slashes removed, then "/healthz".
std::string rendezvous_health_url(std::string_view rendezvous_url);

}  // namespace tervik::daemon
