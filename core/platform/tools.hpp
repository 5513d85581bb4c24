// Platform tools: the fixed programs the system runs, and running them.
//
// tervik drives a handful of macOS programs (scutil, launchctl, dscl, ...)
// by their full paths; `tool_path` is the one table of those paths. Tests,
// and every build on a machine without the real tools, point an entry at a
// stand-in script for the life of a `ToolOverride`:
//
//     ToolOverride fake(Tool::launchctl, dir / "fake-launchctl");
//     ToolResult r = run_tool(tool_path(Tool::id), {"-u"}, 2s);
//     if (r.succeeded()) uid = r.out;
//
// Overrides live in the process only (no environment variable or file can
// redirect a tool), so nothing outside the process changes what runs.
//
// `run_tool` starts a program with an explicit argument list (no shell),
// captures its standard output and error, and kills it (with every process
// it started in its process group) when it outlives its time limit.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tervik::platform {

// The programs of the platform that the system runs.
enum class Tool {
  scutil,      // /usr/sbin/scutil: the computer name
  hostname,    // /bin/hostname: the host name
  dscl,        // /usr/bin/dscl: the user's login shell
  launchctl,   // /bin/launchctl: LaunchAgent loading
  id,          // /usr/bin/id: the numeric user id
  open,        // /usr/bin/open: Screen Sharing URLs
  tar,         // /usr/bin/tar: update archives
  ditto,       // /usr/bin/ditto: app bundle copies
  plutil,      // /usr/bin/plutil: bundle property lists
  codesign,    // /usr/bin/codesign: bundle signature checks
  lsregister,  // LaunchServices' lsregister: bundle registration
  sh,          // /bin/sh: the restart helper
  kill,        // /bin/kill: the restart helper
  sleep,       // /bin/sleep: the restart helper
  docker,      // the container tool's program name; its install location is looked up by the container runtime
  lsof,        // /usr/sbin/lsof: the listening TCP ports (macOS)
};

// Short name of a tool ("launchctl"), for messages.
std::string_view tool_name(Tool tool);

// The path the system runs for `tool`: the active override, else the fixed
// platform path.
std::filesystem::path tool_path(Tool tool);

// The fixed platform path of `tool`, ignoring overrides.
std::filesystem::path default_tool_path(Tool tool);

// The path an active override points `tool` at, if any.
std::optional<std::filesystem::path> tool_override(Tool tool);

// Whether executables are code-signed here, so that the code-signing tool
// must check updates: always on macOS; elsewhere only while a stand-in
// codesign tool is in place (a ToolOverride to an existing file).
bool code_signing_available();

// Points `tool` at `path` while this object lives; the previous entry comes
// back when it is destroyed. Meant for tests. Overrides nest (innermost
// wins) and are process-wide, so tests that set them must not run in
// parallel threads of one process.
class ToolOverride {
 public:
  ToolOverride(Tool tool, std::filesystem::path path);
  ~ToolOverride();
  ToolOverride(const ToolOverride&) = delete;
  ToolOverride& operator=(const ToolOverride&) = delete;

 private:
  Tool tool_;
  bool had_previous_;
  std::filesystem::path previous_;
};

// How a tool's standard output and error are handled.
enum class ToolOutput {
  capture,  // collected into ToolResult::out and ::err; standard input is /dev/null
  inherit,  // the child shares this process's standard input, output and error
};

// What a finished tool run gave.
struct ToolResult {
  int exit_code = -1;      // the exit status, or -1 when a signal ended it
  int signal = 0;          // the signal that ended it, or 0
  bool timed_out = false;  // it was killed because it outlived its time limit
  std::string out;         // standard output (ToolOutput::capture)
  std::string err;         // standard error (ToolOutput::capture)

  // Exited by itself with status 0.
  bool succeeded() const noexcept { return exit_code == 0 && !timed_out; }
};

// Runs `program` with `args` (argv[0] is the program path) and waits for it,
// at most `timeout`; then it is sent SIGKILL (with its process group when
// the output is captured) and reaped. The child gets this process's
// environment, the default SIGPIPE disposition, an empty signal mask and no
// file descriptors besides 0, 1 and 2. When the program cannot be started
// (missing, not executable) the bare system error is thrown; callers add
// what they were running, e.g. with_context("running launchctl", ...).
ToolResult run_tool(const std::filesystem::path& program, const std::vector<std::string>& args,
                    std::chrono::milliseconds timeout, ToolOutput output = ToolOutput::capture);

// Starts `program` with `args` like run_tool with captured output, but
// returns as soon as the program runs; a thread of its own then collects the
// output, waits for the exit and kills the program when it outlives `limit`.
// When the program cannot be started the bare system error is thrown.
void start_tool(const std::filesystem::path& program, const std::vector<std::string>& args,
                std::chrono::milliseconds limit);

}  // namespace tervik::platform
