/*
 * Supplies the built-in agent adapters and works out which of their programs this machine has. A
 * probe first obtains a map from program to path, then builds one record per adapter from it.
 * Absolute paths are checked directly, while the other names go into a single script for the login
 * shell, whose output is parsed back into the same map. Script and parser share a line prefix,
 * which separates the answers from whatever start-up files print. One mutex guards the cached map
 * and the run counter, so callers that arrive during a lookup wait and then reuse its result.
 */
#include "core/agents/adapter.hpp"

#include <set>
#include <sys/stat.h>

#include "core/agents/runtime.hpp"
#include "core/platform/bounded_run.hpp"
#include "core/platform/login_shell.hpp"

namespace tervik::agents {

namespace {

struct AdapterRow {
  const char* id;
  const char* name;
  const char* program;
  const char* install;  // nullptr: none
  std::vector<std::string> patterns;
};

const std::vector<AdapterRow>& adapter_table() {
  // Built on the first call, which the language makes thread-safe, and kept for the life of the
  // process. The row order is the order in which adapters are listed and probed.
  static const std::vector<AdapterRow> rows = {
      {"claude-code",
       "Claude Code",
       "claude",
       "npm install -g @anthropic-ai/claude-code",
       {"(?i)^do you want to", "(?i)would you like to"}},
      {"codex", "Codex", "codex", "npm install -g @openai/codex", {"(?i)allow (command|this)", "(?i)^approve\\b"}},
      {"opencode", "OpenCode", "opencode", "npm install -g opencode-ai", {"(?i)permission"}},
      {"antigravity", "Antigravity CLI", "agy", nullptr, {}},
  };
  return rows;
}

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  // Blank input must leave here, since substr would throw on npos. Otherwise both ends are
  // inclusive: " /bin/x" followed by a carriage return gives b = 1 and e = 6, so 6 characters are
  // kept.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

BuiltinAdapter::BuiltinAdapter(std::string id, std::string name, std::string program,
                               std::optional<std::string> install_command, std::vector<std::string> patterns)
    : id_(std::move(id)),
      name_(std::move(name)),
      program_(std::move(program)),
      attention_patterns_(std::move(patterns)),
      install_command_(std::move(install_command)) {}

AgentAdapterPtr new_builtin_adapter(std::string id, std::string name, std::string program,
                                    std::optional<std::string> install_command, std::vector<std::string> patterns) {
  return std::make_shared<BuiltinAdapter>(std::move(id), std::move(name), std::move(program),
                                          std::move(install_command), std::move(patterns));
}

std::vector<AgentAdapterPtr> builtin_adapters() {
  std::vector<AgentAdapterPtr> out;
  for (const auto& row : adapter_table()) {
    // The null test comes first because a std::string must not be built from a null pointer.
    out.push_back(new_builtin_adapter(row.id, row.name, row.program,
                                      row.install ? std::optional<std::string>(row.install) : std::nullopt,
                                      row.patterns));
  }
  return out;
}

std::string resolve_adapter_program(const AgentPrograms& programs, const AgentAdapter& adapter) {
  auto it = programs.find(adapter.id());
  return it != programs.end() ? it->second : adapter.program();
}

std::string probe_script(const std::vector<std::string>& programs) {
  std::string script;
  for (const auto& p : programs) {
    if (!script.empty()) script += "; ";
    std::string q = shell_quote(p);
    // Each program yields a line such as __tervik__claude=/usr/bin/claude, or one with nothing
    // after the equals sign when the lookup finds nothing. The name is an argument to printf
    // rather than part of its format, so a percent sign in it prints unchanged.
    script +=
        "printf '" + std::string(PROBE_LINE_PREFIX) + "%s=%s\\n' " + q + " \"$(command -v " + q + " 2>/dev/null)\"";
  }
  return script;
}

// Only adds or replaces entries for programs with an absolute path, so the caller's empty entries
// keep meaning "not found". If a program is answered twice, the later line wins.
void parse_probe_output(const std::string& output, std::map<std::string, std::optional<std::string>>& found) {
  const std::string prefix = PROBE_LINE_PREFIX;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string_view line(output.data() + start, end - start);
    start = end + 1;
    if (line.substr(0, prefix.size()) != prefix) continue;
    line.remove_prefix(prefix.size());
    // Splitting at the first equals sign keeps a path that contains another one whole.
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string program(line.substr(0, eq));
    std::string path = trim(line.substr(eq + 1));
    // command -v can also answer with an alias definition or a bare builtin name; requiring a
    // leading slash drops both.
    if (!path.empty() && path.front() == '/') found[program] = path;
  }
}

AdapterProbe::AdapterProbe(std::vector<AgentAdapterPtr> adapters, AgentPrograms programs,
                           std::function<bool()> container_available, std::chrono::milliseconds shell_timeout)
    : adapters_(std::move(adapters)),
      programs_(std::move(programs)),
      container_available_(std::move(container_available)),
      shell_timeout_(shell_timeout) {}

unsigned AdapterProbe::shell_runs() const {
  std::lock_guard lock(cache_mutex_);
  return shell_runs_;
}

AdapterProbe::Programs AdapterProbe::lookup_programs() {
  // Because the lock is held while the shell runs, shell_runs() can also block for as long as the
  // shell timeout.
  std::lock_guard lock(cache_mutex_);
  auto now = std::chrono::steady_clock::now();
  if (cache_ && now - cache_->first < PROBE_CACHE_TTL) return cache_->second;

  std::vector<std::string> listed;
  Programs programs;
  for (const auto& a : adapters_) {
    listed.push_back(resolve_adapter_program(programs_, *a));
    // Every program starts as not found. Adapters that resolve to the same program share one
    // entry, as emplace leaves an existing key alone.
    programs.emplace(listed.back(), std::nullopt);
  }
  std::vector<std::string> by_shell;
  for (const auto& p : listed) {
    // An absolute path needs no command search. If all programs are given this way, no shell is
    // started.
    if (!p.empty() && p.front() == '/') {
      struct stat st;
      if (::stat(p.c_str(), &st) == 0) programs[p] = p;
    } else {
      by_shell.push_back(p);
    }
  }
  if (!by_shell.empty()) {
    // Counted before the start, so runs that fail or time out are included.
    ++shell_runs_;
    platform::BoundedRun r =
        platform::run_bounded(platform::login_shell(), {"-l", "-i", "-c", probe_script(by_shell)}, shell_timeout_);
    // A shell that hangs is killed; what it printed before is not trusted.
    if (r.started && !r.timed_out) parse_probe_output(r.output, programs);
  }
  // Failed lookups are cached too, which keeps a hanging shell from being retried on each probe.
  // The clock is read again so that the lifetime counts from the end of the lookup: after a 15 s
  // run the result still lasts the full 60 s.
  cache_.emplace(std::chrono::steady_clock::now(), programs);
  return programs;
}

std::vector<AdapterInfo> AdapterProbe::probe_blocking() {
  Programs programs = lookup_programs();
  std::optional<bool> container;  // asked at most once, after the lock is released
  std::vector<AdapterInfo> out;
  for (const auto& a : adapters_) {
    AdapterInfo info;
    info.id = a->id();
    info.name = a->name();
    // Must resolve exactly as lookup_programs did, because the result is the key into its map.
    info.program = resolve_adapter_program(programs_, *a);
    if (auto it = programs.find(info.program); it != programs.end()) info.path = it->second;
    info.installed = info.path.has_value();
    if (info.installed) info.runtimes.push_back("native");
    // The container runtime does not depend on a native install: an adapter missing here can still
    // list "container" alone. One without an install command never does, and does not trigger the
    // availability check.
    if (a->install_command() && container_available_) {
      if (!container) container = container_available_();
      if (*container) info.runtimes.push_back("container");
    }
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace tervik::agents
