// status, pair, add, remove and leave.
#include <unistd.h>

#include <iostream>

#include <fmt/format.h>

#include "cli/commands.hpp"
#include "cli/daemon_start.hpp"
#include "cli/human_output.hpp"
#include "cli/json_output.hpp"
#include "cli/output.hpp"
#include "cli/requests.hpp"
#include "core/util/text.hpp"

namespace tervik::cli {

std::string format_pair_code(std::string_view code) {
  std::string c = terminal_safe(code);
  return fmt::format(
      "\n"
      "  On your controller, run:   tervik add {}\n"
      "  or type this code in the Tervik app:\n"
      "\n"
      "      {}\n"
      "\n"
      "  The code works once and expires in 10 minutes. Waiting...\n",
      c, c);
}

std::string format_add_prompt(const JoinRequest& request) {
  return fmt::format("Add \"{}\" ({}, {}) to your circle? [y/N] ", terminal_safe(request.name),
                     terminal_safe(request.platform), request.id.to_hex().substr(0, 10));
}

bool accepts_answer(std::string_view line) {
  std::string answer = to_lowercase(trim_whitespace(line));
  return answer == "y" || answer == "yes";
}

boost::asio::awaitable<void> run_status(const ControlClient& client, bool json) {
  auto view = co_await get_as<StatusView>(client, "/v1/status");
  print_status(json, view, unix_now());
}

std::string format_code_validity(std::uint64_t expires_at, std::uint64_t now) {
  if (expires_at <= now) return "  Waiting for the controller... the code has expired.";
  std::uint64_t left = expires_at - now;
  return fmt::format("  Waiting for the controller... the code is valid for another {}:{:02}.", left / 60, left % 60);
}

namespace {

// A line on a terminal's standard error that is rewritten in place and
// cleared when the object goes.
class StatusLine {
 public:
  StatusLine() : on_(::isatty(STDERR_FILENO) == 1) {}
  ~StatusLine() { clear(); }
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;
  void clear() {
    if (shown_) write_stderr("\r\033[K");
    shown_ = false;
  }
  void show(const std::string& text) {
    if (!on_) return;
    write_stderr("\r\033[K" + text);
    shown_ = true;
  }

 private:
  bool on_;
  bool shown_ = false;
};

}  // namespace

boost::asio::awaitable<void> run_pair(const ControlClient& client, bool json) {
  auto view = co_await post_as<PairingView>(client, "/v1/circle/pair/host", empty_body());
  std::optional<std::uint64_t> expires_at;
  if (auto* showing = std::get_if<PairingShowingCode>(&view.state)) {
    if (json) {
      write_stdout(json::to_json_compact(view) + "\n");
    } else {
      write_stdout(format_pair_code(showing->code));
      expires_at = showing->expires_at;
    }
    flush_stdout();
  }
  // On a terminal, how long the code stays valid counts down below it.
  StatusLine status;
  while (true) {
    if (expires_at && std::holds_alternative<PairingShowingCode>(view.state)) {
      status.show(format_code_validity(*expires_at, unix_now()));
    }
    co_await sleep_for(PAIR_POLL_INTERVAL);
    view = co_await get_as<PairingView>(client, "/v1/circle/pair/" + view.id);
    if (std::holds_alternative<PairingCancelled>(view.state)) throw Error("pairing cancelled");
    if (auto* failed = std::get_if<PairingFailed>(&view.state))
      fail("pairing failed: {}", terminal_safe(failed->error));
    if (auto* done = std::get_if<PairingDone>(&view.state)) {
      status.clear();
      if (json) {
        write_stdout(write_pairing_view_pretty(view) + "\n");
      } else {
        write_stdout(fmt::format("joined '{}' (controller: {})\n", terminal_safe(done->circle_name),
                                 terminal_safe(done->machine_name)));
      }
      co_return;
    }
  }
}

namespace {

// One line of standard input (empty at its end), which must be UTF-8.
std::string read_answer_line() {
  std::string line;
  if (!std::getline(std::cin, line) && std::cin.bad()) throw Error("reading standard input failed");
  if (!is_valid_utf8(line)) throw Error("stream did not contain valid UTF-8");
  return line;
}

}  // namespace

boost::asio::awaitable<void> run_add(const ControlClient& client, const CliCommand::Add& command, bool json) {
  std::string code = fmt::format("{}", fmt::join(command.code, "-"));
  json::Value body = json::Value::Object{{"code", code}};
  auto view = co_await post_as<PairingView>(client, "/v1/circle/pair/guest", body);
  while (true) {
    if (auto* waiting = std::get_if<PairingAwaitingConfirmation>(&view.state)) {
      bool accept = command.yes;
      if (!accept) {
        write_stdout(format_add_prompt(waiting->request));
        if (!flush_stdout()) throw system_error(errno);
        accept = accepts_answer(read_answer_line());
      }
      json::Value confirm = json::Value::Object{{"accept", accept}};
      view = co_await post_as<PairingView>(client, "/v1/circle/pair/" + view.id + "/confirm", confirm);
      continue;
    }
    if (auto* done = std::get_if<PairingDone>(&view.state)) {
      if (json) {
        write_stdout(write_pairing_view_pretty(view) + "\n");
      } else {
        write_stdout(
            fmt::format("added {} to '{}'\n", terminal_safe(done->machine_name), terminal_safe(done->circle_name)));
      }
      co_return;
    }
    if (auto* failed = std::get_if<PairingFailed>(&view.state))
      fail("pairing failed: {}", terminal_safe(failed->error));
    if (std::holds_alternative<PairingCancelled>(view.state)) throw Error("not added");
    co_await sleep_for(ADD_POLL_INTERVAL);
    view = co_await get_as<PairingView>(client, "/v1/circle/pair/" + view.id);
  }
}

boost::asio::awaitable<void> run_remove(const ControlClient& client, const CliCommand::Remove& command) {
  co_await delete_as<json::Value>(client, "/v1/circle/members/" + path_encode(command.machine));
  write_stdout(fmt::format("removed {} from the circle\n", command.machine));
}

boost::asio::awaitable<void> run_leave(const ControlClient& client) {
  co_await post_as<json::Value>(client, "/v1/circle/leave", empty_body());
  write_stdout("left the circle\n");
}

}  // namespace tervik::cli
