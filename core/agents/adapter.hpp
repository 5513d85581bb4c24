// Agent adapters: the agent programs a session can run, and the probe that
// finds them on this machine.
//
// An adapter names one agent program: its id (the `adapter` of a start
// request), display name, program, how a prompt is handed to it, how to
// install it inside a container, and the patterns that recognise its own
// questions. Four are built in (claude-code, codex, opencode, antigravity),
// all served by `BuiltinAdapter` filled from one table.
//
// `AdapterProbe` answers, per adapter, whether its program is installed
// here, where, and on which runtimes it can run. It runs the user's login
// shell once (interactive, so the start-up files set the command path) to
// look every program up, with a time limit, and keeps the answer for
// `PROBE_CACHE_TTL`.
//
//     auto adapters = builtin_adapters();
//     AdapterProbe probe(adapters, programs, [&] { return container->is_available(); });
//     for (const AdapterInfo& a : probe.probe_blocking()) ...
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/agents/session_records.hpp"

namespace tervik::agents {

// One agent program the system can run.
class AgentAdapter {
 public:
  virtual ~AgentAdapter() = default;
  // The adapter's id, the `adapter` of a start request.
  virtual std::string id() const = 0;
  // The display name.
  virtual std::string name() const = 0;
  // The program to run.
  virtual std::string program() const = 0;
  // Arguments put before the request's own.
  virtual std::vector<std::string> base_args() const = 0;
  // A shell command that installs the program (none: no container runs).
  virtual std::optional<std::string> install_command() const = 0;
  // The arguments that hand an initial prompt to the program.
  virtual std::vector<std::string> prompt_args(const std::string& prompt) const = 0;
  // Regular expressions that recognise the program's own questions.
  virtual std::vector<std::string> attention_patterns() const = 0;
};

using AgentAdapterPtr = std::shared_ptr<const AgentAdapter>;

// The one implementation, filled from the built-in table.
class BuiltinAdapter final : public AgentAdapter {
 public:
  BuiltinAdapter(std::string id, std::string name, std::string program, std::optional<std::string> install_command,
                 std::vector<std::string> patterns);
  std::string id() const override { return id_; }
  std::string name() const override { return name_; }
  std::string program() const override { return program_; }
  std::vector<std::string> base_args() const override { return {}; }
  std::optional<std::string> install_command() const override { return install_command_; }
  std::vector<std::string> prompt_args(const std::string& prompt) const override { return {prompt}; }
  std::vector<std::string> attention_patterns() const override { return attention_patterns_; }

 private:
  std::string id_, name_, program_;
  std::vector<std::string> attention_patterns_;
  std::optional<std::string> install_command_;
};

// Makes one built-in adapter.
AgentAdapterPtr new_builtin_adapter(std::string id, std::string name, std::string program,
                                    std::optional<std::string> install_command, std::vector<std::string> patterns);

// The four built-in adapters in table order: claude-code, codex, opencode,
// antigravity.
std::vector<AgentAdapterPtr> builtin_adapters();

// Adapter id -> program, the user's overrides.
using AgentPrograms = std::map<std::string, std::string>;

// The override for the adapter's id when there is one (used unchanged, even
// when empty), else the adapter's own program.
std::string resolve_adapter_program(const AgentPrograms& programs, const AgentAdapter& adapter);

// How long a probe's program lookup is reused.
constexpr std::chrono::seconds PROBE_CACHE_TTL{60};  // s
// Longest wait for the login shell of one probe; a shell that takes longer
// is killed and its programs count as not found.
constexpr std::chrono::milliseconds PROBE_SHELL_TIMEOUT{20000};  // ms
// The line prefix the probe script prints before each answer.
inline constexpr const char* PROBE_LINE_PREFIX = "__tervik__";

// The probe script for `programs` (one lookup line per program, joined by
// "; "), every program text quoted for the shell.
std::string probe_script(const std::vector<std::string>& programs);

// Reads the probe's output into `found` (program -> absolute path).
void parse_probe_output(const std::string& output, std::map<std::string, std::optional<std::string>>& found);

// The adapter probe with its cache.
class AdapterProbe {
 public:
  // `container_available` says whether the container runtime can run now
  // (nullptr: there is no container runtime).
  AdapterProbe(std::vector<AgentAdapterPtr> adapters, AgentPrograms programs, std::function<bool()> container_available,
               std::chrono::milliseconds shell_timeout = PROBE_SHELL_TIMEOUT);

  // One `AdapterInfo` per adapter in table order. Blocks (it may run the
  // login shell and the container check); never fails.
  std::vector<AdapterInfo> probe_blocking();

  // How many times the login shell has been run (for diagnostics and tests).
  unsigned shell_runs() const;

 private:
  using Programs = std::map<std::string, std::optional<std::string>>;
  Programs lookup_programs();

  const std::vector<AgentAdapterPtr> adapters_;
  const AgentPrograms programs_;
  const std::function<bool()> container_available_;
  const std::chrono::milliseconds shell_timeout_;
  mutable std::mutex cache_mutex_;  // held across a whole lookup
  std::optional<std::pair<std::chrono::steady_clock::time_point, Programs>> cache_;
  unsigned shell_runs_ = 0;
};

}  // namespace tervik::agents
