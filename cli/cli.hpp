// Cli: the parsed command line of tervik as plain typed records.
//
// `Cli` holds the global --json flag and exactly one `CliCommand`; each
// command is a struct nested in `CliCommand` with its fields, and the
// command groups (workshop, agent, models, desktop, config) hold their own
// nested command the same way. A runner dispatches with std::visit:
//
//     auto outcome = parse_command_line(args);  // args[0] is the program path
//     if (auto* stop = std::get_if<ParseStop>(&outcome)) return print_and_exit(*stop);
//     const Cli& cli = std::get<Cli>(outcome);
//     std::visit(overloaded{
//         [&](const CliCommand::Expose& c) { expose(c.name, c.port, c.to, ...); },
//         [&](const CliCommand::Workshop& c) { workshop(c.command.value_or(WorkshopCommand{})); },
//         ...}, cli.command.value);
//
// Field kinds: text (std::string, always present), optional text
// (std::optional<std::string>), flag (bool), list (std::vector<std::string>,
// empty when absent), port (std::uint16_t), optional port
// (std::optional<std::uint16_t>) and, for `agent peek`, a 64-bit count.
// Optional groups (workshop, models, config) hold std::nullopt when no nested
// command was given; their first variant (list, list, show) is what that
// means. Every record compares with ==.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/args.hpp"

namespace tervik::cli {

// `tervik workshop ...`.
struct WorkshopCommand {
  struct List {
    bool operator==(const List&) const = default;
  };
  struct Path {
    bool operator==(const Path&) const = default;
  };
  struct Approve {
    std::string path;
    bool operator==(const Approve&) const = default;
  };
  struct Sync {
    bool operator==(const Sync&) const = default;
  };
  struct Instructions {
    bool operator==(const Instructions&) const = default;
  };
  struct Link {
    std::optional<std::string> dir;  // none: the current directory (unless global only)
    bool global = false;
    bool operator==(const Link&) const = default;
  };
  struct History {
    std::string path;
    bool operator==(const History&) const = default;
  };
  struct Restore {
    std::string path;
    std::string id;
    bool operator==(const Restore&) const = default;
  };
  std::variant<List, Path, Approve, Sync, Instructions, Link, History, Restore> value;
  bool operator==(const WorkshopCommand&) const = default;
};

// `tervik agent ...`.
struct AgentCommand {
  struct Start {
    std::string adapter;
    std::optional<std::string> on;
    std::optional<std::string> cwd;
    std::optional<std::string> runtime;
    std::optional<std::string> prompt;
    bool detach = false;
    std::vector<std::string> args;  // the values after "--"
    bool operator==(const Start&) const = default;
  };
  struct Attach {
    std::string session;
    bool operator==(const Attach&) const = default;
  };
  struct Send {
    std::string session;
    std::vector<std::string> text;  // may be empty
    bool no_enter = false;
    bool operator==(const Send&) const = default;
  };
  struct Stop {
    std::string session;
    bool operator==(const Stop&) const = default;
  };
  struct Peek {
    std::string session;
    std::uint64_t bytes = 8192;
    bool operator==(const Peek&) const = default;
  };
  std::variant<Start, Attach, Send, Stop, Peek> value;
  bool operator==(const AgentCommand&) const = default;
};

// `tervik models ...`.
struct ModelsCommand {
  struct List {
    bool operator==(const List&) const = default;
  };
  struct Share {
    std::string server;
    std::vector<std::string> to;  // comma-separated values already split
    bool operator==(const Share&) const = default;
  };
  struct Unshare {
    std::string server;
    bool operator==(const Unshare&) const = default;
  };
  std::variant<List, Share, Unshare> value;
  bool operator==(const ModelsCommand&) const = default;
};

// `tervik desktop ...`.
struct DesktopCommand {
  struct Share {
    std::vector<std::string> to;
    bool operator==(const Share&) const = default;
  };
  struct Unshare {
    bool operator==(const Unshare&) const = default;
  };
  struct Open {
    std::string machine;
    bool operator==(const Open&) const = default;
  };
  std::variant<Share, Unshare, Open> value;
  bool operator==(const DesktopCommand&) const = default;
};

// `tervik config ...`.
struct ConfigCommand {
  struct Show {
    bool operator==(const Show&) const = default;
  };
  struct Set {
    std::string key;
    std::string value;
    bool operator==(const Set&) const = default;
  };
  std::variant<Show, Set> value;
  bool operator==(const ConfigCommand&) const = default;
};

// The chosen top-level command.
struct CliCommand {
  struct Daemon {
    bool operator==(const Daemon&) const = default;
  };
  struct Stop {
    bool operator==(const Stop&) const = default;
  };
  struct Autostart {
    std::string state = "status";  // "on", "off" or "status"
    bool operator==(const Autostart&) const = default;
  };
  struct Status {
    bool operator==(const Status&) const = default;
  };
  struct Pair {
    bool operator==(const Pair&) const = default;
  };
  struct Add {
    std::vector<std::string> code;  // the words of the code
    bool yes = false;
    bool operator==(const Add&) const = default;
  };
  struct Remove {
    std::string machine;
    bool operator==(const Remove&) const = default;
  };
  struct Leave {
    bool operator==(const Leave&) const = default;
  };
  struct Expose {
    std::string name;
    std::uint16_t port = 0;
    std::vector<std::string> to;  // comma-separated values already split
    std::string protocol = "tcp";
    std::optional<std::string> description;
    bool operator==(const Expose&) const = default;
  };
  struct Unexpose {
    std::string name;
    bool operator==(const Unexpose&) const = default;
  };
  struct Services {
    bool operator==(const Services&) const = default;
  };
  struct Forward {
    std::string target;                 // "<service>.<machine>"
    std::optional<std::uint16_t> port;  // none: let the daemon pick
    bool operator==(const Forward&) const = default;
  };
  struct Unforward {
    std::uint16_t port = 0;
    bool operator==(const Unforward&) const = default;
  };
  struct Workshop {
    std::optional<WorkshopCommand> command;  // none: list
    bool operator==(const Workshop&) const = default;
  };
  struct Agents {
    bool operator==(const Agents&) const = default;
  };
  struct Agent {
    AgentCommand command;
    bool operator==(const Agent&) const = default;
  };
  struct Models {
    std::optional<ModelsCommand> command;  // none: list
    bool operator==(const Models&) const = default;
  };
  struct Discover {
    bool ports = false;  // --ports: also the ports that programs listen on
    bool operator==(const Discover&) const = default;
  };
  struct Desktop {
    DesktopCommand command;
    bool operator==(const Desktop&) const = default;
  };
  struct Doctor {
    bool operator==(const Doctor&) const = default;
  };
  struct Update {
    bool check = false;
    bool restart = false;
    bool force = false;  // only together with restart
    bool operator==(const Update&) const = default;
  };
  struct Approvals {
    std::optional<std::string> approve;  // a workshop path to approve
    std::optional<std::string> on;       // the machine it waits on
    bool operator==(const Approvals&) const = default;
  };
  struct Mcp {
    bool operator==(const Mcp&) const = default;
  };
  struct Config {
    std::optional<ConfigCommand> command;  // none: show
    bool operator==(const Config&) const = default;
  };

  std::variant<Daemon, Stop, Autostart, Status, Pair, Add, Remove, Leave, Expose, Unexpose, Services, Forward,
               Unforward, Workshop, Agents, Agent, Models, Discover, Desktop, Doctor, Update, Approvals, Mcp, Config>
      value;
  bool operator==(const CliCommand&) const = default;
};

// The parsed command line.
struct Cli {
  bool json = false;  // --json stood somewhere on the line
  CliCommand command;
  bool operator==(const Cli&) const = default;
};

// The name of the command as typed, with its nested command if any:
// "status", "workshop link", "agent start", "workshop" (no nested command).
std::string command_name(const Cli& cli);

// The name usage lines show: the last path component of `argv0`, or
// "tervik" when it is empty or not valid UTF-8.
std::string program_name(std::string_view argv0);

// Converts the parser's matches into a Cli. Throws Error with one of
//   "the following required argument was not provided: {id}"
//   "a subcommand is required but one was not provided"
//   "the subcommand '{name}' wasn't recognized"
// when the matches do not fit the record (the parser never lets such
// matches through).
Cli cli_from_matches(const ArgMatches& matches);

// The whole front end: parses `args` (args[0] is the program path) against
// the tervik command tree and converts the result. A conversion failure
// becomes a usage error (status 2) like the parser's own.
std::variant<Cli, ParseStop> parse_command_line(std::span<const std::string> args);

}  // namespace tervik::cli
