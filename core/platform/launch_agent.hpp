// LaunchAgent autostart: the daemon started by launchd at login.
//
// `autostart_on` writes a per-user LaunchAgent property list to
// ~/Library/LaunchAgents/com.mirolend.tervik.daemon.plist (the running
// executable with the argument "daemon", started at load, restarted after a
// failing exit, output to the log file, TERVIK_LAUNCHD=1 and TERVIK_HOME in
// its environment) and loads it into the user's GUI domain with launchctl;
// `autostart_off` unloads and deletes it; `autostart_status` tells whether
// the file exists. launchctl and id are run through the tool table, so tests
// use stand-ins. Where launchctl is missing (off macOS) `autostart_on` and
// `autostart_off` fail with "running launchctl: ..." before changing
// anything (`autostart_off` with nothing installed has nothing to change and
// reports that). `autostart_on` is two steps, so that a caller can check
// everything that can be checked before it stops anything:
//
//     auto plan = prepare_autostart(data_dir / "daemon.log");  // changes nothing yet
//     stop_the_running_daemon();
//     auto plist = install_autostart(plan);
//     fmt::print("{}\n", autostart_on_text(plist));
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tervik {
class Error;  // core/util/error.hpp
}

namespace tervik::platform {

// The LaunchAgent's label: its plist's Label, file name and service name.
inline constexpr std::string_view LAUNCH_AGENT_LABEL = "com.mirolend.tervik.daemon";

// The user id used when `id -u` cannot be run.
inline constexpr std::string_view FALLBACK_USER_ID = "501";

// Time limit of one launchctl call.
inline constexpr std::chrono::milliseconds LAUNCHCTL_TIMEOUT{30000};
// Time limit of `id -u`.
inline constexpr std::chrono::milliseconds ID_TIMEOUT{5000};

// `text` with "&", "<" and ">" replaced by "&amp;", "&lt;" and "&gt;" (in
// that order, so nothing is escaped twice). Quotes stay as they are.
std::string xml_escape(std::string_view text);

// The property list text, byte for byte (16 lines, each ending in LF).
// `program` and `log_path` are put in escaped; `tervik_home`, when given,
// adds the TERVIK_HOME entry (escaped) after TERVIK_LAUNCHD.
std::string launch_agent_plist(std::string_view program, std::string_view log_path,
                               std::optional<std::string_view> tervik_home);

// $HOME/Library/LaunchAgents/com.mirolend.tervik.daemon.plist. Throws "HOME
// is not set" when HOME is absent.
std::filesystem::path launch_agent_path();

// "gui/<uid>" with the trimmed output of `id -u`, or gui/501 when id cannot
// be started. Never fails.
std::string gui_domain();

// Runs launchctl with `args`, its output going to this process's terminal.
// Throws "running launchctl" (caused by the system error) when it cannot be
// started, and "launchctl {} failed" (the arguments joined by spaces) when
// it exits with a status other than 0 or outlives LAUNCHCTL_TIMEOUT.
void run_launchctl(const std::vector<std::string>& args);

// Why autostart cannot work here, or nothing: where launchctl
// (tool_path(Tool::launchctl)) cannot be run, "running launchctl" over
// "autostart needs macOS's launchctl ({path}), which this system does not
// have" (the command line says this instead of the bare system error).
std::optional<Error> autostart_unavailable();

// The property list that `autostart_on` installs, and where.
struct AutostartPlan {
  std::filesystem::path plist;  // $HOME/Library/LaunchAgents/<label>.plist
  std::string text;             // its content
};

// The first step of `autostart_on`: builds the property list for the
// running executable (canonical path) with `log_path` and checks what can
// fail before anything changes: the executable's path, HOME, that launchctl
// can be run, the LaunchAgents folder (created when missing) and that the
// plist may be written there.
AutostartPlan prepare_autostart(const std::filesystem::path& log_path);

// The second step: unloads any loaded copy (its failure ignored), writes the
// plist and bootstraps it into the GUI domain. Returns the plist path. A
// failed bootstrap leaves the new plist in place.
std::filesystem::path install_autostart(const AutostartPlan& plan);

// Both steps at once.
std::filesystem::path autostart_on(const std::filesystem::path& log_path);

// Unloads the agent (failure ignored) and deletes the plist. True when a
// plist was deleted, false when there was none (also where launchctl is
// missing; with a plist present that fails before anything changes).
bool autostart_off();

// Whether the plist file exists (false also when HOME is not set). Does not
// ask launchd.
bool autostart_status();

// What `tervik autostart` prints for each result (without the line feed).
std::string autostart_on_text(const std::filesystem::path& plist);  // "the daemon now starts at login ({})"
std::string autostart_off_text(bool removed);  // "autostart disabled" / "autostart was not enabled"
std::string autostart_status_text(bool on);    // "autostart is on" / "autostart is off"

}  // namespace tervik::platform
