// The command handlers of the command line that talk to the daemon, and
// the pure steps they are made of.
//
// The runner (run.cpp) obtains one control client and hands it, with the
// command's fields and the --json flag, to one handler here. A handler sends
// its requests, prints the reply (human_output.hpp) or its own fixed text,
// and throws the failure of any step unchanged:
//
//     co_await run_forward(client, command, cli.json);
//     co_await run_workshop_command(client, command.value_or(WorkshopCommand{}), cli.json);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/cli.hpp"
#include "cli/records.hpp"
#include "core/control/client.hpp"
#include "core/util/json_value.hpp"

namespace tervik::cli {

using control::ControlClient;

// Polling intervals of the pairing commands and of the update progress.
inline constexpr std::chrono::milliseconds PAIR_POLL_INTERVAL{700};
inline constexpr std::chrono::milliseconds ADD_POLL_INTERVAL{400};
inline constexpr std::chrono::milliseconds UPDATE_POLL_INTERVAL{400};

// ---- circle and pairing ----

boost::asio::awaitable<void> run_status(const ControlClient& client, bool json);
boost::asio::awaitable<void> run_pair(const ControlClient& client, bool json);
boost::asio::awaitable<void> run_add(const ControlClient& client, const CliCommand::Add& command, bool json);
boost::asio::awaitable<void> run_remove(const ControlClient& client, const CliCommand::Remove& command);
boost::asio::awaitable<void> run_leave(const ControlClient& client);

// The seven lines that `pair` shows with its code.
std::string format_pair_code(std::string_view code);
// The line below the code on a terminal: how long the code stays valid.
std::string format_code_validity(std::uint64_t expires_at, std::uint64_t now);
// The question `add` asks before it takes a machine in (no line feed).
std::string format_add_prompt(const JoinRequest& request);
// Whether an answer to that question accepts: "y" or "yes" after trimming
// and lower-casing.
bool accepts_answer(std::string_view line);

// ---- services, forwards, models and desktop ----

boost::asio::awaitable<void> run_expose(const ControlClient& client, const CliCommand::Expose& command, bool json);
boost::asio::awaitable<void> run_unexpose(const ControlClient& client, const CliCommand::Unexpose& command);
boost::asio::awaitable<void> run_services(const ControlClient& client, bool json);
boost::asio::awaitable<void> run_forward(const ControlClient& client, const CliCommand::Forward& command, bool json);
boost::asio::awaitable<void> run_unforward(const ControlClient& client, const CliCommand::Unforward& command);
boost::asio::awaitable<void> run_discover(const ControlClient& client, bool ports, bool json);
boost::asio::awaitable<void> run_models(const ControlClient& client, const std::optional<ModelsCommand>& command,
                                        bool json);
boost::asio::awaitable<void> run_desktop(const ControlClient& client, const DesktopCommand& command, bool json);

// "<service>.<machine>" split at the last "."; throws "use
// <service>.<machine>, e.g. web.studio" when there is none.
std::pair<std::string, std::string> split_forward_target(std::string_view target);

// The request bodies, keys in the order the daemon documents.
json::Value expose_body(const CliCommand::Expose& command);
json::Value forward_body(std::string_view machine, std::string_view service, std::optional<std::uint16_t> port);

// ---- settings, diagnostics, update and approvals ----

boost::asio::awaitable<void> run_config(const ControlClient& client, const std::optional<ConfigCommand>& command);
boost::asio::awaitable<void> run_doctor(const ControlClient& client, bool json);
boost::asio::awaitable<void> run_update(const ControlClient& client, const CliCommand::Update& command, bool json);
boost::asio::awaitable<void> run_approvals(const ControlClient& client, const CliCommand::Approvals& command,
                                           bool json);

// "1", "on", "yes", "true" and "0", "off", "no", "false" after lower-casing;
// throws "expected true/false, got '{}'".
bool parse_bool_setting(std::string_view text);
// The PATCH /v1/config body that `config set key value` sends: the six keys
// of a config patch, null but the one set. Throws "unknown setting '{}'" or
// the boolean parse failure.
json::Value config_patch(std::string_view key, std::string_view value);
// `value` with the members of every object sorted by key (byte order).
json::Value sorted_keys(const json::Value& value);
// One progress text of `update` for an update view's state (empty for the
// states that show nothing). Sets `finished` for the installed state. On a
// terminal each text starts with a carriage return, so that the texts
// replace one another on one line; otherwise (`terminal` false) each is a
// plain line of its own.
std::string format_update_progress(const UpdateView& view, bool& finished, bool terminal = true);

// ---- workshop ----

// The command is taken by value: the coroutine keeps it for as long as it runs.

boost::asio::awaitable<void> run_workshop_command(const ControlClient& client, WorkshopCommand command, bool json);

// The instruction text for agents, without a final line feed.
std::string workshop_instructions(std::string_view dir);
// The human text of a link result, with its final line feed.
std::string format_link_result(const WorkshopLinkResult& result);
// The human text of a file's history, with its final line feed.
std::string format_history(std::string_view path, const std::vector<HistoryEntry>& entries);

}  // namespace tervik::cli
