// Agent runtimes: where and how an agent program runs.
//
// "native" runs the program on this machine through the user's login shell
// (an interactive login shell that replaces itself with the program, so the
// user's command path applies and the process in the terminal is the agent
// itself). "container" runs it in a throw-away container of the container
// tool with only the session's working directory mounted at /workspace,
// installing the program inside first when it is missing.
//
// A runtime turns a `LaunchSpec` into a `PtyCommand`, which the session
// starts on its pseudo-terminal.
//
//     NativeRuntime native;
//     PtyCommand cmd = native.build_command({"claude", {"--help"}, "/tmp", adapter});
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/agents/adapter.hpp"

namespace tervik::agents {

// What the session start hands a runtime.
struct LaunchSpec {
  std::string program;            // after the user's overrides
  std::vector<std::string> args;  // base arguments, request arguments, prompt
  std::string cwd;                // an existing directory
  AgentAdapterPtr adapter;
};

// What the pseudo-terminal starts.
struct PtyCommand {
  std::string program;
  std::vector<std::string> args;
  std::string cwd;
  std::vector<std::pair<std::string, std::string>> env;  // added to the daemon's environment
  friend bool operator==(const PtyCommand&, const PtyCommand&) = default;
};

// Where and how an agent program runs.
class AgentRuntime {
 public:
  virtual ~AgentRuntime() = default;
  // The runtime's name: its key in the manager and the `runtime` of a session.
  virtual std::string name() const = 0;
  // One line for people.
  virtual std::string description() const = 0;
  // Whether sessions can run on this runtime now. May block.
  virtual bool is_available() = 0;
  // The command for the pseudo-terminal, or a failure.
  virtual PtyCommand build_command(const LaunchSpec& spec) = 0;
};

using AgentRuntimePtr = std::shared_ptr<AgentRuntime>;

// The script by which a login shell replaces itself with its positional
// parameters: the program is "$0", its arguments "$@".
inline constexpr const char* EXEC_SCRIPT = "exec \"$0\" \"$@\"";

// `text` as one single-quoted shell word: every ' becomes '\'' (so
// "it's" -> 'it'\''s'). Nothing inside the quotes is expanded by the shell.
std::string shell_quote(std::string_view text);

// Adds TERM, COLORTERM and TERVIK_SESSION to `command`'s environment.
void set_session_env(PtyCommand& command);

// Runs the program directly, through the login shell.
class NativeRuntime final : public AgentRuntime {
 public:
  std::string name() const override { return "native"; }
  std::string description() const override { return "Directly on this Mac, in your login shell"; }
  bool is_available() override { return true; }
  PtyCommand build_command(const LaunchSpec& spec) override;
};

// How long an availability answer of the container tool is reused.
constexpr std::chrono::seconds CONTAINER_CHECK_TTL{60};  // s
// Longest wait for "<tool> version"; a tool that takes longer counts as
// unavailable.
constexpr std::chrono::milliseconds CONTAINER_CHECK_TIMEOUT{10000};  // ms

// Runs the program in a container of the container tool.
class ContainerRuntime final : public AgentRuntime {
 public:
  // `tool`: path of the container tool; `image`: the container image;
  // `env`: names of variables copied into the container.
  ContainerRuntime(std::string tool, std::string image, std::vector<std::string> env,
                   std::chrono::milliseconds check_timeout = CONTAINER_CHECK_TIMEOUT);
  std::string name() const override { return "container"; }
  std::string description() const override { return "Isolated container with only the working directory mounted"; }
  // Whether the tool answers "version" with success; cached, bounded in time.
  bool is_available() override;
  // Fails with "{adapter name} cannot run in a container yet" for an adapter
  // without an install command.
  PtyCommand build_command(const LaunchSpec& spec) override;

  // The `sh -c` script run inside the container.
  static std::string container_script(const AgentAdapter& adapter, const std::vector<std::string>& args);

 private:
  const std::string tool_;
  const std::string image_;
  const std::vector<std::string> env_;
  const std::chrono::milliseconds check_timeout_;
  std::mutex availability_mutex_;  // held across a check
  std::optional<std::pair<std::chrono::steady_clock::time_point, bool>> availability_;
};

}  // namespace tervik::agents
