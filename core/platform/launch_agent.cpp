#include "core/platform/launch_agent.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "core/platform/executable.hpp"
#include "core/platform/tools.hpp"
#include "core/util/error.hpp"
#include "core/util/text.hpp"

namespace tervik::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PLIST_TEMPLATE =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "  <key>Label</key><string>{label}</string>\n"
    "  <key>ProgramArguments</key>\n"
    "  <array><string>{program}</string><string>daemon</string></array>\n"
    "  <key>RunAtLoad</key><true/>\n"
    "  <key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>\n"
    "  <key>ProcessType</key><string>Background</string>\n"
    "  <key>StandardOutPath</key><string>{log}</string>\n"
    "  <key>StandardErrorPath</key><string>{log}</string>\n"
    "  <key>EnvironmentVariables</key>\n"
    "  <dict>{env}</dict>\n"
    "</dict>\n"
    "</plist>\n";

// The running executable, symbolic links resolved. Throws the system error.
std::string current_executable() {
  const std::string raw = reported_executable_path().string();
  if (raw.empty()) throw system_error(ENOENT);
  char resolved[PATH_MAX];
  if (::realpath(raw.c_str(), resolved) == nullptr) throw system_error(errno);
  return resolved;
}

// mkdir -p with mode 0777 under the mask; throws the bare system error.
void create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw system_error(ec.value());
}

std::string service_target() { return fmt::format("{}/{}", gui_domain(), LAUNCH_AGENT_LABEL); }

// Whether launchctl can be run at all; the system error when not.
int launchctl_missing() {
  const fs::path path = tool_path(Tool::launchctl);
  return ::access(path.c_str(), X_OK) == 0 ? 0 : errno;
}

}  // namespace

std::optional<Error> autostart_unavailable() {
  if (!launchctl_missing()) return std::nullopt;
  return Error(std::vector<std::string>{
      "running launchctl", fmt::format("autostart needs macOS's launchctl ({}), which this system does not have",
                                       tool_path(Tool::launchctl).string())});
}

namespace {

// Fails, before anything is changed, where launchctl cannot be run at all.
void require_launchctl() {
  if (int err = launchctl_missing()) throw system_error(err).context("running launchctl");
}

// Fails with the bare system error unless `plist` can be written: its
// folder takes new files and an existing file may be replaced.
void require_writable(const fs::path& plist) {
  if (::access(plist.parent_path().c_str(), W_OK | X_OK) != 0) throw system_error(errno);
  struct stat st;
  if (::lstat(plist.c_str(), &st) == 0 && ::access(plist.c_str(), W_OK) != 0) throw system_error(errno);
}

void write_plain(const fs::path& path, std::string_view text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw system_error(errno);
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const int err = errno;
  if (std::fclose(f) != 0 || !ok) throw system_error(ok ? errno : err);
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string launch_agent_plist(std::string_view program, std::string_view log_path,
                               std::optional<std::string_view> tervik_home) {
  std::string env = "<key>TERVIK_LAUNCHD</key><string>1</string>";
  if (tervik_home) env += fmt::format("<key>TERVIK_HOME</key><string>{}</string>", xml_escape(*tervik_home));
  return fmt::format(fmt::runtime(PLIST_TEMPLATE), fmt::arg("label", LAUNCH_AGENT_LABEL),
                     fmt::arg("program", xml_escape(program)), fmt::arg("log", xml_escape(log_path)),
                     fmt::arg("env", env));
}

fs::path launch_agent_path() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) throw Error("HOME is not set");
  return fs::path(home) / "Library/LaunchAgents" / fmt::format("{}.plist", LAUNCH_AGENT_LABEL);
}

std::string gui_domain() {
  std::string uid(FALLBACK_USER_ID);
  try {
    const ToolResult r = run_tool(tool_path(Tool::id), {"-u"}, ID_TIMEOUT);
    uid = std::string(trim_whitespace(to_valid_utf8(r.out)));
  } catch (const Error&) {
    // id could not be started: keep the fallback
  }
  return fmt::format("gui/{}", uid);
}

void run_launchctl(const std::vector<std::string>& args) {
  const ToolResult r = with_context("running launchctl", [&] {
    return run_tool(tool_path(Tool::launchctl), args, LAUNCHCTL_TIMEOUT, ToolOutput::inherit);
  });
  if (!r.succeeded()) fail("launchctl {} failed", fmt::join(args, " "));
}

AutostartPlan prepare_autostart(const fs::path& log_path) {
  const std::string program = to_valid_utf8(current_executable());
  AutostartPlan plan;
  plan.plist = launch_agent_path();
  require_launchctl();

  std::optional<std::string> home;
  if (const char* value = std::getenv("TERVIK_HOME")) home = to_valid_utf8(value);
  plan.text = launch_agent_plist(program, to_valid_utf8(log_path.string()), home);

  create_dirs(plan.plist.parent_path());
  require_writable(plan.plist);
  return plan;
}

fs::path install_autostart(const AutostartPlan& plan) {
  try {
    run_launchctl({"bootout", service_target()});
  } catch (const Error&) {
    // nothing was loaded, or launchctl said so itself
  }
  write_plain(plan.plist, plan.text);
  run_launchctl({"bootstrap", gui_domain(), plan.plist.string()});
  return plan.plist;
}

fs::path autostart_on(const fs::path& log_path) { return install_autostart(prepare_autostart(log_path)); }

bool autostart_off() {
  const fs::path plist = launch_agent_path();
  struct stat st;
  // With nothing installed there is nothing to change: no launchctl is
  // needed to say so.
  if (::lstat(plist.c_str(), &st) != 0 && launchctl_missing()) return false;
  require_launchctl();
  try {
    run_launchctl({"bootout", service_target()});
  } catch (const Error&) {
    // not loaded
  }
  if (::lstat(plist.c_str(), &st) != 0) return false;
  if (::unlink(plist.c_str()) != 0) throw system_error(errno);
  return true;
}

bool autostart_status() {
  try {
    struct stat st;
    return ::stat(launch_agent_path().c_str(), &st) == 0;
  } catch (const Error&) {
    return false;
  }
}

std::string autostart_on_text(const fs::path& plist) {
  return fmt::format("the daemon now starts at login ({})", plist.string());
}

std::string autostart_off_text(bool removed) { return removed ? "autostart disabled" : "autostart was not enabled"; }

std::string autostart_status_text(bool on) { return on ? "autostart is on" : "autostart is off"; }

}  // namespace tervik::platform
