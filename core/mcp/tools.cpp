#include "core/mcp/tools.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "core/platform/child_setup.hpp"
#include "core/util/error.hpp"
#include "core/util/hash.hpp"
#include "core/util/json.hpp"
#include "core/util/runtime.hpp"
#include "core/util/text.hpp"
#include "core/workshop/secrets.hpp"
#include "core/workshop/tree.hpp"
#include "core/workshop/workshop.hpp"

using tervik::config::MachineView;

using tervik::agents::AgentsView;
using tervik::agents::SessionExited;
using tervik::agents::SessionPeek;

using tervik::platform::ChildImage;
using tervik::platform::cloexec_pipe;
using tervik::platform::exec_child_image;
using tervik::platform::lift_fd;
using tervik::platform::make_child_image;

using tervik::control::StatusView;

using tervik::models::ModelsView;

using tervik::services::ServicesView;

namespace tervik::mcp {

namespace asio = boost::asio;
using json::Value;

namespace {

// Raw bytes kept of each script stream: enough that the capped text is the
// same as that of the whole stream (every byte decodes to at least one).
constexpr std::size_t KEPT_OUTPUT_BYTES = OUTPUT_CAP + 8;

Value schema(Value::Object properties, std::vector<std::string> required) {
  Value::Object s{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) {
    Value::Array names;
    for (auto& r : required) names.emplace_back(std::move(r));
    s.insert_or_assign("required", std::move(names));
  }
  return s;
}

Value tool(const char* name, const char* description, Value input_schema) {
  return Value::Object{{"name", name}, {"description", description}, {"inputSchema", std::move(input_schema)}};
}

Value string_property(const char* description = nullptr) {
  Value::Object p{{"type", "string"}};
  if (description) p.insert_or_assign("description", description);
  return p;
}

template <class T>
boost::asio::awaitable<T> get_record(const control::ControlClient& client, std::string path) {
  auto reply = co_await client.get(std::move(path));
  co_return control::decode_daemon_response(reply.body, [](std::string_view b) { return json::from_json<T>(b); });
}

boost::asio::awaitable<workshop::WorkshopView> get_workshop(const control::ControlClient& client) {
  co_return co_await get_record<workshop::WorkshopView>(client, "/v1/workshop");
}

std::string state_text(const MachineView& m) {
  if (m.is_self) return "this machine";
  return m.online ? "online" : "offline";
}

// The bytes of the workshop file `path` of the folder `dir`. Like the
// daemon, it reads only through real folders of the workshop: a symbolic
// link on the way is refused.
std::string read_local(const std::string& dir, std::string_view path) {
  auto in = workshop::WorkshopTree(dir).open_file(path);
  if (!in) throw system_error(ENOENT);
  return workshop::read_all(*in);
}

// Replaces the workshop file `path` of the folder `dir` with `content` in
// one rename, so that the daemon's scan never sees half of it; an existing
// file keeps its permission bits unless `mode` is given. Written only
// through real folders: what a symbolic link leads to is outside the
// workshop, where nothing would sync it.
void write_local(const std::string& dir, std::string_view path, std::string_view content, std::optional<mode_t> mode) {
  workshop::WorkshopTree tree(dir);
  if (!mode) {
    if (auto old = tree.lstat(path); old && S_ISREG(old->st_mode)) mode = old->st_mode & 07777;
  }
  tree.write_file(path, content, mode);
}

boost::asio::awaitable<std::string> circle_status(const control::ControlClient& client) {
  auto status = co_await get_record<StatusView>(client, "/v1/status");
  auto agents = co_await get_record<AgentsView>(client, "/v1/agents");
  co_return format_circle_status(status, agents);
}

boost::asio::awaitable<std::string> workshop_read(const control::ControlClient& client, const Value& args) {
  std::string path = required_string_arg(args, "path");
  workshop::validate_workshop_path(path);
  auto view = co_await get_workshop(client);
  std::string bytes = co_await run_blocking(
      [&] { return with_context(fmt::format("reading {}", path), [&] { return read_local(view.dir, path); }); });
  co_return to_valid_utf8(bytes);
}

boost::asio::awaitable<std::string> workshop_write(const control::ControlClient& client, const Value& args) {
  std::string path = required_string_arg(args, "path");
  std::string content = required_string_arg(args, "content");
  auto guard = workshop::make_secret_guard();
  if (auto reason = guard->credential_refusal_reason(path, content)) {
    fail("refused: {}. Keep secrets out of the workshop (read them from the environment instead).", *reason);
  }
  workshop::validate_workshop_path(path);
  auto view = co_await get_workshop(client);
  const Value* executable = args.find("executable");
  bool make_executable = executable && executable->as_bool() && *executable->as_bool();
  co_await run_blocking(
      [&] { write_local(view.dir, path, content, make_executable ? std::optional<mode_t>(0755) : std::nullopt); });
  co_await client.post("/v1/workshop/sync", "{}");
  // The file is saved whatever the sync gives; only a machine that does not
  // share its workshop changes what the agent is told.
  auto config = co_await client.get("/v1/config");
  bool shared = true;
  try {
    const Value settings = json::from_json<Value>(config.body);
    const Value* enabled = settings.find("workshop_enabled");
    shared = !(enabled && enabled->as_bool() && !*enabled->as_bool());
  } catch (const Error&) {
  }
  if (!shared) co_return fmt::format("saved {}; {}", path, workshop::NOT_SHARED_NOTE);
  co_return fmt::format("saved {}; it is syncing to the circle", path);
}

boost::asio::awaitable<std::string> workshop_run(const control::ControlClient& client, const Value& args) {
  std::string path = required_string_arg(args, "path");
  auto view = co_await get_workshop(client);
  const workshop::WorkshopEntryView* entry = nullptr;
  for (const auto& e : view.entries) {
    if (e.file.path == path) entry = &e;
  }
  if (!entry) fail("no workshop file {}", path);
  if (!entry->file.trusted) fail("{} came from {} and has not been approved by the user yet", path, entry->author_name);
  if (!entry->file.exec) fail("{} is not executable", path);
  std::string trusted_hash = entry->file.hash;
  auto folder = co_await get_workshop(client);
  workshop::validate_workshop_path(path);
  std::string file = workshop_local_path(folder.dir, path);
  std::vector<std::string> script_args;
  if (const Value* a = args.find("args"); a && a->as_array()) {
    for (const auto& v : *a->as_array()) {
      if (const std::string* s = v.as_string()) script_args.push_back(*s);
    }
  }
  // Only the content that was written here or approved here runs: the bytes
  // on disk must be that version's.
  // The script's length is its own business: a thread of its own, not the pool.
  ScriptRun run = co_await run_on_own_thread([&] {
    if (trusted_hash.empty() || sha256_hex(read_local(folder.dir, path)) != trusted_hash) {
      fail("{} has changed on disk since it was trusted; review it again", path);
    }
    return run_script(file, script_args, folder.dir, SCRIPT_TIME_LIMIT);
  });
  if (run.timed_out) fail("{} timed out after {}s", path, SCRIPT_TIME_LIMIT.count());
  co_return format_script_run(run);
}

boost::asio::awaitable<std::string> session_peek(const control::ControlClient& client, const Value& args) {
  std::string session = required_string_arg(args, "session");
  auto slash = session.find('/');
  if (slash == std::string::npos) fail("use machine/id");
  std::string target = fmt::format("/v1/agents/{}/{}/peek?bytes={}", path_encode(session.substr(0, slash)),
                                   path_encode(session.substr(slash + 1)), PEEK_BYTES);
  auto peek = co_await get_record<SessionPeek>(client, std::move(target));
  co_return peek.text;
}

}  // namespace

Value mcp_tool_list() {
  Value::Array tools;
  tools.push_back(tool("circle_status",
                       "List the user's machines in the Tervik circle, which are online, and which accept agent "
                       "sessions.",
                       schema({}, {})));
  tools.push_back(tool("workshop_list",
                       "List files in the shared workshop (scripts, tools, skills synced to every machine), with "
                       "author machine and whether each is trusted to run.",
                       schema({}, {})));
  tools.push_back(
      tool("workshop_read", "Read a workshop file.",
           schema({{"path", string_property("Path inside the workshop, e.g. tools/deploy.sh")}}, {"path"})));
  tools.push_back(
      tool("workshop_write",
           "Create or replace a workshop file; it syncs to every machine in the circle. Files containing "
           "secrets are refused. Scripts written here run on other machines only after the user approves "
           "them.",
           schema({{"path", string_property()},
                   {"content", string_property()},
                   {"executable", Value::Object{{"type", "boolean"}, {"description", "Mark as an executable script"}}}},
                  {"path", "content"})));
  tools.push_back(
      tool("workshop_run",
           "Run a trusted executable workshop script on this machine (authored here or approved by the "
           "user) and return its output. Times out after 120 s.",
           schema({{"path", string_property()},
                   {"args", Value::Object{{"type", "array"}, {"items", Value::Object{{"type", "string"}}}}}},
                  {"path"})));
  tools.push_back(tool("services_list",
                       "List network services shared in the circle (by name, e.g. web.studio) and how to reach them "
                       "from this machine.",
                       schema({}, {})));
  tools.push_back(tool("sessions_list",
                       "List agent sessions running on the user's machines (id, agent, folder, state).",
                       schema({}, {})));
  tools.push_back(tool("session_peek", "Read the recent terminal output of an agent session (read-only).",
                       schema({{"session", string_property("machine/id as shown by sessions_list")}}, {"session"})));
  tools.push_back(tool("models_list",
                       "List AI models available through the circle's OpenAI-compatible gateway on this machine, and "
                       "the gateway URL.",
                       schema({}, {})));
  return tools;
}

std::string required_string_arg(const Value& arguments, std::string_view name) {
  const Value* v = arguments.find(name);
  if (!v || !v->as_string()) fail("missing argument '{}'", name);
  return *v->as_string();
}

std::string workshop_local_path(std::string_view dir, std::string_view path) {
  workshop::validate_workshop_path(path);
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  return out + std::string(path);
}

std::string cap_tool_output(std::string_view bytes) {
  std::string text = to_valid_utf8(bytes);
  if (text.size() <= OUTPUT_CAP) return text;
  std::size_t cut = OUTPUT_CAP;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += TRUNCATED_MARKER;
  return text;
}

std::string format_circle_status(const StatusView& status, const AgentsView& agents) {
  std::string out = fmt::format("This machine: {} ({})\n", status.me.name, status.me.slug);
  if (!status.circle) return out + "Not in a circle.\n";
  out += fmt::format("Circle: {}\n", status.circle->name);
  for (const auto& m : status.circle->members) {
    std::string agents_text;
    for (const auto& entry : agents.machines) {
      if (entry.machine.id != m.id) continue;
      std::string ids;
      for (const auto& a : entry.adapters) {
        if (a.runtimes.empty()) continue;
        ids += (ids.empty() ? "" : ", ") + a.id;
      }
      agents_text =
          fmt::format("agents: [{}]{}", ids, m.is_self || entry.accepts_remote_agents ? "" : " (no remote sessions)");
      break;
    }
    out += fmt::format("- {} ({}) {} {}\n", m.name, m.slug, state_text(m), agents_text);
  }
  return out;
}

std::string format_workshop_list(const workshop::WorkshopView& view) {
  std::string out = fmt::format("Workshop directory: {}\n", view.dir);
  for (const auto& e : view.entries) {
    const char* marker = e.file.needs_approval ? " [executable, awaiting user approval]"
                         : e.file.exec         ? " [executable, trusted]"
                                               : "";
    out += fmt::format("- {} (v{}, by {}){}\n", e.file.path, e.file.version, e.author_name, marker);
  }
  return out;
}

std::string format_services(const ServicesView& view) {
  std::string out;
  for (const auto& r : view.remote) {
    for (const auto& s : r.services) {
      std::string reach = view.proxy_port != 0 && (s.protocol == "http" || s.protocol == "openai")
                              ? fmt::format("http://{}.{}.localhost:{}", s.name, r.machine.slug, view.proxy_port)
                              : fmt::format("run `tervik forward {}.{}` for a local port", s.name, r.machine.slug);
      out += fmt::format("- {}.{} ({}) \u2192 {}\n", s.name, r.machine.slug, s.protocol, reach);
    }
  }
  for (const auto& f : view.forwards) {
    out += fmt::format("- forwarded: {}.{} on 127.0.0.1:{}\n", f.service, f.machine.slug, f.local_port);
  }
  if (out.empty()) out = "No services are shared with this machine.\n";
  return out;
}

std::string format_sessions(const AgentsView& agents) {
  std::string out;
  for (const auto& m : agents.machines) {
    for (const auto& s : m.sessions) {
      std::string state = "running";
      if (const auto* exited = std::get_if<SessionExited>(&s.status)) {
        state = exited->code ? fmt::format("exited ({})", *exited->code) : "exited (?)";
      }
      out += fmt::format("- {}/{} {} in {} [{}]\n", m.machine.slug, s.id, s.adapter_name, s.cwd, state);
    }
  }
  if (out.empty()) out = "No agent sessions.\n";
  return out;
}

std::string format_models(const ModelsView& view) {
  std::string out = fmt::format("OpenAI-compatible gateway: {}\n", view.gateway_url.value_or("(disabled)"));
  for (const auto& m : view.models) out += fmt::format("- {} (also as {}) on {}\n", m.id, m.alias, m.machine);
  return out;
}

std::string format_script_run(const ScriptRun& run) {
  std::string status = run.exit_code ? std::to_string(*run.exit_code) : "signal";
  return fmt::format("exit status: {}\n--- stdout\n{}\n--- stderr\n{}", status, cap_tool_output(run.out),
                     cap_tool_output(run.err));
}

ScriptRun run_script(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                     std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  ChildImage image = make_child_image(program, args, {}, cwd);
  int out[2], err[2], report[2];
  if (cloexec_pipe(out) != 0) throw system_error(errno);
  if (cloexec_pipe(err) != 0) {
    int e = errno;
    ::close(out[0]), ::close(out[1]);
    throw system_error(e);
  }
  if (cloexec_pipe(report) != 0) {
    int e = errno;
    ::close(out[0]), ::close(out[1]), ::close(err[0]), ::close(err[1]);
    throw system_error(e);
  }
  for (int* fd : {&out[0], &out[1], &err[0], &err[1], &report[0], &report[1]}) *fd = lift_fd(*fd);
  int null_fd = lift_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  pid_t pid = ::fork();
  if (pid == 0) {
    // Its own process group: the limit ends whatever it started, too.
    ::setpgid(0, 0);
    ::dup2(null_fd, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    exec_child_image(image, report[1]);
  }
  int fork_errno = errno;
  if (null_fd >= 0) ::close(null_fd);
  ::close(out[1]);
  ::close(err[1]);
  ::close(report[1]);
  if (pid < 0) {
    ::close(out[0]), ::close(err[0]), ::close(report[0]);
    throw system_error(fork_errno);
  }
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(out[0]), ::close(err[0]);
    throw system_error(child_errno);
  }

  ScriptRun run;
  auto deadline = Clock::now() + limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_streams = 2;
  char buf[16 * 1024];
  while (open_streams > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      break;
    }
    int pr = ::poll(fds, 2, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) break;
    if (pr == 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
        continue;
      }
      std::string& sink = *sinks[i];
      std::size_t room = sink.size() < KEPT_OUTPUT_BYTES ? KEPT_OUTPUT_BYTES - sink.size() : 0;
      sink.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(got)));
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int status = 0;
  if (!run.timed_out) {
    // Both outputs are closed; the exit follows, within what is left of the limit.
    while (true) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid || (r < 0 && errno != EINTR)) break;
      if (Clock::now() >= deadline) {
        run.timed_out = true;
        break;
      }
      ::usleep(2000);
    }
  }
  if (run.timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return run;
  }
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

boost::asio::awaitable<std::string> call_tool(const control::ControlClient& client, std::string name, Value arguments) {
  if (name == "circle_status") co_return co_await circle_status(client);
  if (name == "workshop_list") co_return format_workshop_list(co_await get_workshop(client));
  if (name == "workshop_read") co_return co_await workshop_read(client, arguments);
  if (name == "workshop_write") co_return co_await workshop_write(client, arguments);
  if (name == "workshop_run") co_return co_await workshop_run(client, arguments);
  if (name == "services_list") co_return format_services(co_await get_record<ServicesView>(client, "/v1/services"));
  if (name == "sessions_list") co_return format_sessions(co_await get_record<AgentsView>(client, "/v1/agents"));
  if (name == "session_peek") co_return co_await session_peek(client, arguments);
  if (name == "models_list") co_return format_models(co_await get_record<ModelsView>(client, "/v1/models"));
  fail("unknown tool {}", name);
}

}  // namespace tervik::mcp
