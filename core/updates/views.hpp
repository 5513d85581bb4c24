// Update views: the state of the self-update as the control API shows it.
//
// GET /v1/update, POST /v1/update/check and POST /v1/update/install answer
// with an `UpdateView`; the status reply carries one under "update". It holds
// the settings of the update feed, how this copy is installed
// (`InstallView`), the update's progress (`UpdateState`, tagged "state"), the
// newest release found (`ReleaseInfo`) and whether a restart waits.
//
//     "state": {"state":"downloading","received":1048576,"total":null}
//
//     auto view = json::from_json<UpdateView>(body);
//     if (auto* d = std::get_if<UpdateDownloading>(&view.state)) show(d->received, d->total);
//
// No field of these records has a default in the positional form: optional
// values are given as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/util/json_record.hpp"

namespace tervik::updates {

// How this copy of the program is installed.
struct InstallView {
  std::string kind;                   // the install kind
  std::optional<std::string> path;    // where it is installed
  bool can_install = false;           // whether an update can be installed in place
  std::optional<std::string> reason;  // why not

  friend bool operator==(const InstallView&, const InstallView&) = default;
};
BOOST_DESCRIBE_STRUCT(InstallView, (), (kind, path, can_install, reason))

// The newest release that the last check found.
struct ReleaseInfo {
  std::string version;
  std::uint64_t released_at = 0;  // Unix seconds
  std::string notes;
  std::optional<std::string> notes_url;

  friend bool operator==(const ReleaseInfo&, const ReleaseInfo&) = default;
};
BOOST_DESCRIBE_STRUCT(ReleaseInfo, (), (version, released_at, notes, notes_url))

// Nothing is happening.
struct UpdateIdle {
  friend bool operator==(const UpdateIdle&, const UpdateIdle&) = default;
};
BOOST_DESCRIBE_STRUCT(UpdateIdle, (), ())

// The feed is being checked.
struct UpdateChecking {
  friend bool operator==(const UpdateChecking&, const UpdateChecking&) = default;
};
BOOST_DESCRIBE_STRUCT(UpdateChecking, (), ())

// The last check found no newer release.
struct UpdateUpToDate {
  friend bool operator==(const UpdateUpToDate&, const UpdateUpToDate&) = default;
};
BOOST_DESCRIBE_STRUCT(UpdateUpToDate, (), ())

// A newer release is available.
struct UpdateAvailable {
  friend bool operator==(const UpdateAvailable&, const UpdateAvailable&) = default;
};
BOOST_DESCRIBE_STRUCT(UpdateAvailable, (), ())

// The release is being downloaded.
struct UpdateDownloading {
  std::uint64_t received = 0;          // bytes so far
  std::optional<std::uint64_t> total;  // bytes, when known

  friend bool operator==(const UpdateDownloading&, const UpdateDownloading&) = default;
};
BOOST_DESCRIBE_STRUCT(UpdateDownloading, (), (received, total))

// The release is being installed.
struct UpdateInstalling {
  friend bool operator==(const UpdateInstalling&, const UpdateInstalling&) = default;
};
BOOST_DESCRIBE_STRUCT(UpdateInstalling, (), ())

// The release is installed and takes effect at the next restart.
struct UpdateInstalled {
  std::string version;
  friend bool operator==(const UpdateInstalled&, const UpdateInstalled&) = default;
};
BOOST_DESCRIBE_STRUCT(UpdateInstalled, (), (version))

// The last check, download or installation failed.
struct UpdateFailed {
  std::string error;
  friend bool operator==(const UpdateFailed&, const UpdateFailed&) = default;
};
BOOST_DESCRIBE_STRUCT(UpdateFailed, (), (error))

// The update's progress, tagged "state", in this variant order.
using UpdateState = std::variant<UpdateIdle, UpdateChecking, UpdateUpToDate, UpdateAvailable, UpdateDownloading,
                                 UpdateInstalling, UpdateInstalled, UpdateFailed>;
TERVIK_JSON_ENUM(UpdateState, state, Idle, Checking, UpToDate, Available, Downloading, Installing, Installed, Failed)

// Where the installs asked for through POST /v1/update/install stand, the
// reply of GET /v1/update/install. Requests are numbered from 1 in the order
// they came; a client that asked for one waits until `answered` reaches its
// number, since the state of the self-update may meanwhile have moved on to
// a newer check.
//
//     {"requested":3,"answered":3,"installed":null,"error":"HTTP status 404 Not Found"}
struct InstallRequestsView {
  std::uint64_t requested = 0;           // install requests so far
  std::uint64_t answered = 0;            // the newest request whose install has ended; 0: none
  std::optional<std::string> installed;  // the version that install left installed
  std::optional<std::string> error;      // why it failed

  friend bool operator==(const InstallRequestsView&, const InstallRequestsView&) = default;
};
BOOST_DESCRIBE_STRUCT(InstallRequestsView, (), (requested, answered, installed, error))

// The self-update status.
struct UpdateView {
  std::string current_version;
  std::string channel;
  bool enabled = false;
  bool auto_update = false;
  std::string feed_url;
  std::string download_page;
  InstallView install;
  UpdateState state;
  std::optional<ReleaseInfo> latest;
  std::optional<std::uint64_t> last_checked;  // Unix seconds
  bool restart_pending = false;
  std::uint64_t running_sessions = 0;

  friend bool operator==(const UpdateView&, const UpdateView&) = default;
};
BOOST_DESCRIBE_STRUCT(UpdateView, (),
                      (current_version, channel, enabled, auto_update, feed_url, download_page, install, state, latest,
                       last_checked, restart_pending, running_sessions))

}  // namespace tervik::updates
