// The workshop subcommands.
#include <system_error>

#include <fmt/format.h>

#include "cli/commands.hpp"
#include "cli/human_output.hpp"
#include "cli/json_output.hpp"
#include "cli/output.hpp"
#include "cli/requests.hpp"
#include "core/util/error.hpp"
#include "core/util/json_value.hpp"
#include "core/workshop/link.hpp"
#include "core/workshop/views.hpp"

namespace tervik::cli {

namespace fs = std::filesystem;

// The workshop:: qualifier is required: an unqualified call would find this function first and
// recurse without end.
std::string workshop_instructions(std::string_view dir) { return workshop::workshop_instructions(dir); }

// The hint line is added whether or not a file changed. Each file brings its own leading line
// break, so files a and b give "updated:", then "  a" and "  b" on separate lines, and the hint's
// text closes the last one.
std::string format_link_result(const WorkshopLinkResult& result) {
  std::string out = result.files.empty() ? "already up to date" : "updated:";
  for (const auto& file : result.files) out += "\n  " + terminal_safe(file);
  out += "\nFor MCP tools as well: " + terminal_safe(result.mcp_hint) + "\n";
  return out;
}

std::string format_history(std::string_view path, const std::vector<HistoryEntry>& entries) {
  if (entries.empty()) return fmt::format("no earlier versions of {}\n", path);
  std::string out;
  for (const auto& entry : entries) {
    // terminal_safe runs before the padding, so the column width is worked out on the text that is
    // really printed.
    out += fmt::format("  {} {} bytes  {}\n", pad_right(terminal_safe(entry.id), 40),
                       pad_left(std::to_string(entry.size), 8), terminal_safe(entry.label));
  }
  return out;
}

namespace {

// The absolute, symlink-free form of `dir`; "opening folder {}" over the
// system error when it does not resolve.
std::string canonical_dir(const std::string& dir) {
  // The error_code overload keeps the filesystem library from throwing its own exception, so
  // callers see one error type. canonical also fails for a folder that does not exist, which stops
  // a link request before it is sent.
  std::error_code ec;
  fs::path resolved = fs::canonical(dir, ec);
  if (ec) throw system_error(ec.value()).context(fmt::format("opening folder {}", dir));
  return resolved.string();
}

std::string current_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) throw system_error(ec.value());
  return cwd.string();
}

// Whether this machine shares its workshop with the others (its
// workshop_enabled setting; true when the settings do not say).
boost::asio::awaitable<bool> workshop_shared(const ControlClient& client) {
  auto config = co_await get_as<json::Value>(client, "/v1/config");
  const json::Value* enabled = config.find("workshop_enabled");
  // Only an explicit false turns sharing off. A missing setting or one that is not a boolean gives
  // true.
  co_return !(enabled && enabled->as_bool() && !*enabled->as_bool());
}

}  // namespace

// The command is taken by value so that it lives in the coroutine frame: the pointers and
// references into it below stay valid across each co_await. The client is held by reference and
// must outlive the returned awaitable.
boost::asio::awaitable<void> run_workshop_command(const ControlClient& client, WorkshopCommand command, bool json) {
  if (std::holds_alternative<WorkshopCommand::List>(command.value)) {
    print_workshop(json, co_await get_as<WorkshopView>(client, "/v1/workshop"));
  } else if (std::holds_alternative<WorkshopCommand::Path>(command.value)) {
    auto view = co_await get_as<WorkshopView>(client, "/v1/workshop");
    write_stdout(terminal_safe(view.dir) + "\n");
  } else if (auto* approve = std::get_if<WorkshopCommand::Approve>(&command.value)) {
    json::Value body = json::Value::Object{{"path", approve->path}};
    co_await post_as<WorkshopView>(client, "/v1/workshop/approve", body);
    write_stdout(fmt::format("approved {}\n", approve->path));
  } else if (std::holds_alternative<WorkshopCommand::Sync>(command.value)) {
    print_workshop(json, co_await post_as<WorkshopView>(client, "/v1/workshop/sync", empty_body()));
    // A sync of a machine that does not share its workshop only receives.
    if (!co_await workshop_shared(client)) write_stderr(fmt::format("note: {}\n", workshop::NOT_SHARED_NOTE));
  } else if (std::holds_alternative<WorkshopCommand::Instructions>(command.value)) {
    auto view = co_await get_as<WorkshopView>(client, "/v1/workshop");
    // Only the folder goes through terminal_safe, before it is placed in the text; the finished
    // instructions are written as they are.
    write_stdout(workshop_instructions(terminal_safe(view.dir)) + "\n");
  } else if (auto* link = std::get_if<WorkshopCommand::Link>(&command.value)) {
    // Stays null only for a global link without a folder. A given folder wins even when global is
    // set, and without either the current folder is used. Relative paths are resolved here because
    // they refer to this process's working directory.
    json::Value project_dir = nullptr;
    if (link->dir) {
      project_dir = canonical_dir(*link->dir);
    } else if (!link->global) {
      project_dir = current_dir();
    }
    json::Value body = json::Value::Object{{"project_dir", project_dir}, {"global", link->global}};
    auto result = co_await post_as<WorkshopLinkResult>(client, "/v1/workshop/link", body);
    if (json) {
      write_stdout(json_output(result));
    } else {
      write_stdout(format_link_result(result));
    }
  } else if (auto* history = std::get_if<WorkshopCommand::History>(&command.value)) {
    // The path travels in a query string, so it has to be encoded: a raw "a&b" would end the
    // parameter after "a".
    auto entries =
        co_await get_as<std::vector<HistoryEntry>>(client, "/v1/workshop/history?path=" + form_encode(history->path));
    if (json) {
      write_stdout(json_output(entries));
    } else {
      write_stdout(format_history(history->path, entries));
    }
  } else {
    // Restore is the one alternative left. A new alternative without its own branch above would
    // end up here and make std::get throw.
    const auto& restore = std::get<WorkshopCommand::Restore>(command.value);
    json::Value body = json::Value::Object{{"path", restore.path}, {"id", restore.id}};
    co_await post_as<json::Value>(client, "/v1/workshop/restore", body);
    write_stdout(fmt::format("restored {}; it will sync as a new version\n", restore.path));
  }
}

}  // namespace tervik::cli
