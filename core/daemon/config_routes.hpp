// The settings routes: GET /v1/config shows the live Config, PATCH
// /v1/config changes a few settings in config.json and in the live copy
// together.
//
//     add_config_routes(router, daemon);
//     std::string body = patch_config(*daemon, patch);   // view_config of the result
//
// A patch is checked whole before anything changes: a refused patch (an
// empty machine name, an invalid update channel, an unreadable config.json
// or one that cannot be written) leaves both the file and the live settings
// as they were. Keys the patch does not name keep, in config.json, the
// file's own values (hand edits and all) and, in the live copy, the live
// values (environment overrides included).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/control/server.hpp"
#include "core/daemon/daemon.hpp"
#include "core/util/json_record.hpp"

namespace tervik::daemon {

// The body of PATCH /v1/config; an absent field leaves its setting alone.
struct ConfigPatch {
  std::optional<std::string> machine_name;  // stored trimmed; not empty
  std::optional<bool> allow_remote_agents;
  std::optional<std::string> rendezvous_url;                 // stored as given
  std::optional<std::vector<std::string>> remote_approvers;  // replaces the list
  std::optional<bool> auto_update;
  std::optional<std::string> update_channel;  // stored trimmed and lowercased

  friend bool operator==(const ConfigPatch&, const ConfigPatch&) = default;
};
BOOST_DESCRIBE_STRUCT(ConfigPatch, (),
                      (machine_name, allow_remote_agents, rendezvous_url, remote_approvers, auto_update,
                       update_channel))
TERVIK_JSON_DEFAULTS(ConfigPatch, remote_approvers, auto_update, update_channel)

// Whether `channel` (already trimmed and lowercased) is a valid update
// channel name: non-empty ASCII letters, digits and "-".
bool valid_update_channel(std::string_view channel);

// The compact view of the live settings.
std::string get_config(const Daemon& daemon);

// Applies `patch` (see the header's paragraph) and gives the compact view of
// the live settings right after. A machine name is first checked
// (check_machine_name) and, while this machine is in a circle, refused when
// another member answers to it, before anything is saved. It then also
// renames this machine in its circle: at once on the controller
// (rename_member with "self"); on any other member it becomes the pending
// rename (set_pending_rename) that the PATCH route asks the controller for
// and gossip asks again until the controller accepts it; the circle keeps
// the old name meanwhile. Throws "machine name cannot be empty", the name's
// refusal, "another machine in the circle is already called '{}'",
// "invalid update channel '{}'", the failure of reading or writing
// config.json, or the controller's failure to rename itself (the settings
// then hold the new name already). Blocking (it reads and writes
// config.json and circle.json).
//
// PATCH /v1/config answers with this view; on a member whose controller
// refused the new name or did not answer within RENAME_REPLY_LIMIT, the view
// gains the key "rename_pending" with a sentence saying so.
std::string patch_config(Daemon& daemon, const ConfigPatch& patch);

// GET and PATCH /v1/config.
void add_config_routes(control::Router& router, std::shared_ptr<Daemon> daemon);

}  // namespace tervik::daemon
