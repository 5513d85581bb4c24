// config, doctor, update and approvals.
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "cli/commands.hpp"
#include "cli/daemon_start.hpp"
#include "cli/human_output.hpp"
#include "cli/json_output.hpp"
#include "cli/output.hpp"
#include "cli/requests.hpp"
#include "core/daemon/command.hpp"
#include "core/control/http_probe.hpp"
#include "core/daemon/restart.hpp"
#include "core/util/text.hpp"

namespace tervik::cli {

namespace {

namespace fs = std::filesystem;

// Positions of the update states that `update` acts on, in the state's
// declaration order (idle, checking, up_to_date, available, downloading,
// installing, installed, failed).
constexpr std::size_t UPDATE_DOWNLOADING = 4;
constexpr std::size_t UPDATE_INSTALLING = 5;
constexpr std::size_t UPDATE_INSTALLED = 6;
constexpr std::size_t UPDATE_FAILED = 7;
// Attempts, START_POLL_INTERVAL apart, to see a daemon that went away during
// an update restarting.
constexpr int UPDATE_GONE_WAIT_ATTEMPTS = 25;

enum class SettingKind { TEXT, BOOL, LIST };

struct Setting {
  std::string_view field;
  SettingKind kind;
  std::vector<std::string_view> names;
};

const std::vector<Setting>& settings() {
  static const std::vector<Setting> table = {
      {"machine_name", SettingKind::TEXT, {"machine-name", "machine_name", "name"}},
      {"allow_remote_agents", SettingKind::BOOL, {"allow-remote-agents", "allow_remote_agents"}},
      {"rendezvous_url", SettingKind::TEXT, {"rendezvous-url", "rendezvous_url"}},
      {"remote_approvers", SettingKind::LIST, {"remote-approvers", "remote_approvers"}},
      {"auto_update", SettingKind::BOOL, {"auto-update", "auto_update"}},
      {"update_channel", SettingKind::TEXT, {"update-channel", "update_channel"}},
  };
  return table;
}

// The rendezvous URL is the base of the mailbox server's paths: an http or
// https URL with a host and without query or fragment.
void check_rendezvous_url(std::string_view value) {
  bool scheme = value.starts_with("http://") || value.starts_with("https://");
  auto target = scheme ? control::parse_http_url(value) : std::nullopt;
  if (!target || target->host.empty() || value.find_first_of("?#") != std::string_view::npos) {
    fail(
        "rendezvous-url must be an http:// or https:// URL without query, like https://rendezvous.example.com; "
        "got '{}'",
        value);
  }
}

}  // namespace

bool parse_bool_setting(std::string_view text) {
  std::string lower = to_lowercase(text);
  if (lower == "1" || lower == "on" || lower == "yes" || lower == "true") return true;
  if (lower == "0" || lower == "off" || lower == "no" || lower == "false") return false;
  fail("expected true/false, got '{}'", lower);
}

json::Value config_patch(std::string_view key, std::string_view value) {
  const auto& table = settings();
  auto row = std::find_if(table.begin(), table.end(), [&](const Setting& s) {
    return std::find(s.names.begin(), s.names.end(), key) != s.names.end();
  });
  if (row == table.end()) fail("unknown setting '{}'", key);

  json::Value field_value;
  switch (row->kind) {
    case SettingKind::TEXT:
      if (row->field == "rendezvous_url") check_rendezvous_url(value);
      field_value = std::string(value);
      break;
    case SettingKind::BOOL:
      field_value = parse_bool_setting(value);
      break;
    case SettingKind::LIST: {
      json::Value::Array items;
      std::size_t start = 0;
      while (true) {
        auto comma = value.find(',', start);
        std::string_view piece =
            trim_whitespace(value.substr(start, comma == std::string_view::npos ? value.npos : comma - start));
        if (!piece.empty()) items.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      field_value = std::move(items);
      break;
    }
  }
  json::Value::Object patch;
  for (const Setting& s : table) {
    patch.insert_or_assign(std::string(s.field), s.field == row->field ? field_value : json::Value(nullptr));
  }
  return patch;
}

json::Value sorted_keys(const json::Value& value) {
  if (const auto* array = value.as_array()) {
    json::Value::Array out;
    for (const auto& item : *array) out.push_back(sorted_keys(item));
    return out;
  }
  if (const auto* object = value.as_object()) {
    std::vector<std::pair<std::string, json::Value>> members(object->begin(), object->end());
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json::Value::Object out;
    for (auto& [k, v] : members) out.insert_or_assign(k, sorted_keys(v));
    return out;
  }
  return value;
}

boost::asio::awaitable<void> run_config(const ControlClient& client, const std::optional<ConfigCommand>& command) {
  ConfigCommand chosen = command.value_or(ConfigCommand{});
  if (auto* set = std::get_if<ConfigCommand::Set>(&chosen.value)) {
    json::Value patch = config_patch(set->key, set->value);
    auto reply = co_await patch_as<json::Value>(client, "/v1/config", patch);
    write_stdout("saved\n");
    // A member's new name that its controller has not taken yet.
    if (const auto* object = reply.as_object()) {
      const json::Value* pending = object->find("rename_pending");
      if (pending && pending->as_string()) write_stdout(*pending->as_string() + "\n");
    }
    co_return;
  }
  auto config = co_await get_as<json::Value>(client, "/v1/config");
  write_stdout(json::to_json_indented(sorted_keys(config)) + "\n");
}

boost::asio::awaitable<void> run_doctor(const ControlClient& client, bool json) {
  auto report = co_await get_as<DoctorReport>(client, "/v1/doctor");
  print_doctor_report(json, report);
}

boost::asio::awaitable<void> run_approvals(const ControlClient& client, const CliCommand::Approvals& command,
                                           bool json) {
  ApprovalsView view;
  if (!command.approve) {
    view = co_await get_as<ApprovalsView>(client, "/v1/approvals");
  } else {
    json::Value machine = command.on ? json::Value(*command.on) : json::Value(nullptr);
    json::Value body = json::Value::Object{{"machine", machine}, {"path", *command.approve}};
    view = co_await post_as<ApprovalsView>(client, "/v1/approvals", body);
  }
  print_approvals(json, view);
}

namespace {

// When the daemon restarts into an installed release, as one line.
std::string restart_wait_text(std::uint64_t running_sessions) {
  if (running_sessions == 0) return "  the daemon restarts into the new version now\n";
  return fmt::format(
      "  the daemon restarts once the {} running session(s) end (or now: tervik update --restart --force)\n",
      running_sessions);
}

// After the daemon went away during an update: whether it is restarting
// (its restart marker appears, or it answers again as `version`) within a
// few seconds.
boost::asio::awaitable<bool> daemon_restarting(const std::string& version) {
  fs::path home;
  try {
    home = daemon::resolve_home();
  } catch (...) {
    co_return false;
  }
  for (int attempt = 0; attempt < UPDATE_GONE_WAIT_ATTEMPTS; ++attempt) {
    if (daemon::read_restart_marker(home)) co_return true;
    try {
      auto back = co_await try_control_client(home);
      auto now = co_await get_as<UpdateView>(back, "/v1/update");
      co_return now.current_version == version;
    } catch (...) {
    }
    co_await sleep_for(START_POLL_INTERVAL);
  }
  co_return false;
}

}  // namespace

std::string format_update_progress(const UpdateView& view, bool& finished, bool terminal) {
  finished = false;
  // On a terminal a text overwrites the one before it on the same line, so
  // shorter texts carry spaces to blank out what is left of a longer one.
  const std::string_view start = terminal ? "\r" : "";
  const std::string_view end = terminal ? "" : "\n";
  switch (view.state.index()) {
    case UPDATE_DOWNLOADING: {
      const auto& d = std::get<UPDATE_DOWNLOADING>(view.state);
      std::string amount = (d.total && *d.total != 0) ? fmt::format("{:>3}%", d.received * 100 / *d.total)
                                                      : fmt::format("{} KB", d.received / 1024);
      return fmt::format("{}  downloading {}{}", start, amount, end);
    }
    case UPDATE_INSTALLING:
      return fmt::format("{}  installing…{}{}", start, terminal ? "        " : "", end);
    case UPDATE_INSTALLED: {
      finished = true;
      const auto& done = std::get<UPDATE_INSTALLED>(view.state);
      std::string out = fmt::format("{}✓ installed Tervik {}{}\n", start, terminal_safe(done.version),
                                    terminal ? "            " : "");
      return out + restart_wait_text(view.running_sessions);
    }
    default:
      return "";
  }
}

boost::asio::awaitable<void> run_update(const ControlClient& client, const CliCommand::Update& command, bool json) {
  if (command.restart) {
    json::Value body = json::Value::Object{{"force", command.force}};
    co_await post_as<json::Value>(client, "/v1/update/restart", body);
    write_stdout("the daemon is restarting\n");
    co_return;
  }
  auto view = co_await post_as<UpdateView>(client, "/v1/update/check", empty_body());
  if (!view.latest) {
    if (json) {
      write_stdout(json_output(view));
    } else {
      std::string text = fmt::format("Tervik {} is up to date ({} channel)", terminal_safe(view.current_version),
                                     terminal_safe(view.channel));
      if (view.restart_pending) {
        text += "\na newer version is installed; it starts when no session is running (tervik update --restart)";
      }
      write_stdout(text + "\n");
    }
    co_return;
  }
  if (json) {
    write_stdout(json_output(view));
    co_return;
  }
  // The release is installed already and waits for the restart: installing
  // it again would only be refused as up to date.
  if (view.state.index() == UPDATE_INSTALLED && view.restart_pending &&
      std::get<UPDATE_INSTALLED>(view.state).version == view.latest->version) {
    write_stdout(fmt::format("Tervik {} is installed (this is {})\n{}", terminal_safe(view.latest->version),
                             terminal_safe(view.current_version), restart_wait_text(view.running_sessions)));
    co_return;
  }
  if (command.check || !view.install.can_install) {
    write_stdout(format_update_view(view) + "\n");
    co_return;
  }

  std::string expected = view.latest->version;
  write_stdout(
      fmt::format("installing Tervik {} (now {})\n", terminal_safe(expected), terminal_safe(view.current_version)));
  // A progress line that replaces itself on a terminal; plain lines, each
  // written once, for a file or a pipe.
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  std::string last_progress;
  auto show = [&](const UpdateView& shown, bool& finished) {
    std::string progress = format_update_progress(shown, finished, terminal);
    if (!progress.empty() && (terminal || progress != last_progress)) {
      write_stdout(progress);
      flush_stdout();  // a failing flush ends nothing
      last_progress = std::move(progress);
    }
  };
  // The daemon numbers install requests: this command's is the one after
  // the newest so far. Its outcome is asked for by number, since the state
  // may meanwhile have moved on (a newer check, another install). Without
  // the numbers the state alone tells the outcome.
  std::optional<std::uint64_t> request;
  try {
    request = (co_await get_as<InstallRequestsView>(client, "/v1/update/install")).requested + 1;
  } catch (...) {
  }
  bool installing_seen = false;  // the last view showed the installation itself
  view = co_await post_as<UpdateView>(client, "/v1/update/install", empty_body());
  while (true) {
    const std::size_t state = view.state.index();
    installing_seen = state == UPDATE_INSTALLING || state == UPDATE_INSTALLED;
    bool finished = false;
    if (request && state != UPDATE_DOWNLOADING && state != UPDATE_INSTALLING) {
      std::optional<InstallRequestsView> requests;
      try {
        requests = co_await get_as<InstallRequestsView>(client, "/v1/update/install");
      } catch (...) {
      }
      if (requests && requests->answered >= *request) {
        if (requests->error) {
          if (terminal) write_stdout("\n");
          fail("update failed: {}", terminal_safe(*requests->error));
        }
        UpdateView done = view;
        done.state = UpdateInstalled{requests->installed.value_or(expected)};
        show(done, finished);
        co_return;
      }
    } else if (!request) {
      if (state == UPDATE_FAILED) {
        if (terminal) write_stdout("\n");
        fail("update failed: {}", terminal_safe(std::get<UPDATE_FAILED>(view.state).error));
      }
      show(view, finished);
      if (finished) co_return;
    } else {
      show(view, finished);
    }
    co_await sleep_for(UPDATE_POLL_INTERVAL);
    std::optional<UpdateView> next;
    try {
      next = co_await get_as<UpdateView>(client, "/v1/update");
    } catch (...) {
    }
    if (!next) {
      // The daemon went away. After the installation it restarts into the
      // new version; before it (a stop during the download) nothing was
      // installed.
      if (installing_seen || co_await daemon_restarting(expected)) {
        write_stdout(fmt::format("{}✓ installed Tervik {}; the daemon is restarting\n", terminal ? "\r" : "",
                                 terminal_safe(expected)));
        co_return;
      }
      if (terminal) write_stdout("\n");
      fail("the daemon stopped before Tervik {} was installed", terminal_safe(expected));
    }
    view = std::move(*next);
  }
}

}  // namespace tervik::cli
