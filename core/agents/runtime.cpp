#include "core/agents/runtime.hpp"

#include "core/platform/bounded_run.hpp"
#include "core/platform/login_shell.hpp"
#include "core/util/error.hpp"

namespace tervik::agents {

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

void set_session_env(PtyCommand& command) {
  command.env.emplace_back("TERM", "xterm-256color");
  command.env.emplace_back("COLORTERM", "truecolor");
  command.env.emplace_back("TERVIK_SESSION", "1");
}

PtyCommand NativeRuntime::build_command(const LaunchSpec& spec) {
  PtyCommand cmd;
  cmd.program = platform::login_shell();
  // The program and its arguments reach the shell as positional
  // parameters, never as script text.
  cmd.args = {"-l", "-i", "-c", EXEC_SCRIPT, spec.program};
  cmd.args.insert(cmd.args.end(), spec.args.begin(), spec.args.end());
  cmd.cwd = spec.cwd;
  set_session_env(cmd);
  return cmd;
}

ContainerRuntime::ContainerRuntime(std::string tool, std::string image, std::vector<std::string> env,
                                   std::chrono::milliseconds check_timeout)
    : tool_(std::move(tool)), image_(std::move(image)), env_(std::move(env)), check_timeout_(check_timeout) {}

std::string ContainerRuntime::container_script(const AgentAdapter& adapter, const std::vector<std::string>& args) {
  auto install = adapter.install_command();
  if (!install) fail("{} cannot run in a container yet", adapter.name());
  // The adapter's own program: an override names a program of the host.
  const std::string p = adapter.program();
  std::string quoted;
  for (const auto& a : args) {
    if (!quoted.empty()) quoted += ' ';
    quoted += shell_quote(a);
  }
  return "command -v " + p + " >/dev/null 2>&1 || { echo 'tervik: installing " + p + "...'; " + *install +
         " >/dev/null; }; exec " + p + " " + quoted;
}

PtyCommand ContainerRuntime::build_command(const LaunchSpec& spec) {
  std::string script = container_script(*spec.adapter, spec.args);
  PtyCommand cmd;
  cmd.program = platform::login_shell();
  cmd.args = {"-l", "-c", EXEC_SCRIPT, tool_, "run", "--rm", "-it", "-e", "TERM=xterm-256color"};
  for (const auto& name : env_) {
    cmd.args.push_back("-e");
    cmd.args.push_back(name);
  }
  cmd.args.push_back("-v");
  cmd.args.push_back(spec.cwd + ":/workspace");
  cmd.args.insert(cmd.args.end(), {"-w", "/workspace", image_, "sh", "-c", script});
  cmd.cwd = spec.cwd;
  set_session_env(cmd);
  return cmd;
}

bool ContainerRuntime::is_available() {
  std::lock_guard lock(availability_mutex_);
  auto now = std::chrono::steady_clock::now();
  if (availability_ && now - availability_->first < CONTAINER_CHECK_TTL) return availability_->second;
  platform::BoundedRun r = platform::run_bounded(tool_, {"version", "--format", "{{.Server.Version}}"}, check_timeout_,
                                                 /*capture=*/false);
  bool ok = r.started && !r.timed_out && r.exit_status == 0;
  availability_.emplace(std::chrono::steady_clock::now(), ok);
  return ok;
}

}  // namespace tervik::agents
