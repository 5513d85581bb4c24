// Command-line parsing driven by one table.
//
// A program describes its whole command line as a tree of `CommandSpec`s:
// each command has a name, an about text, its arguments (`ArgSpec`: flags,
// options with one value, positional arguments) and its nested commands.
// Parsing, usage lines, help texts and usage errors are all produced from
// that one tree, so they cannot disagree.
//
//     CommandSpec root{.name = "tool", .about = "Does things", .version = "1.0"};
//     root.args.push_back(flag("json", "json", "Print JSON").make_global());
//     CommandSpec get{.name = "get", .about = "Get one thing"};
//     get.args.push_back(positional("key", "KEY").make_required());
//     root.subcommands.push_back(get);
//
//     std::vector<std::string> args = {"get", "--json", "k"};
//     auto outcome = parse_args(root, "tool", args);
//     if (auto* stop = std::get_if<ParseStop>(&outcome)) { ...print stop->text... }
//     const ArgMatches& m = std::get<ArgMatches>(outcome);
//     m.flags.at("json");                                      // true
//     std::get<std::string>(m.subcommand->values.at("key")[0]);  // "k"
//
// Behaviour beyond the table (the same for every program):
// - Every command gets `-h`/`--help`; the root gets `-V`/`--version` when it
//   has a version; every command with nested commands gets a `help` command
//   ("tool help get" prints the help of `get`).
// - Options take their value as the next argument or joined with "=";
//   short options also joined directly ("-p8080"); short flags cluster
//   ("-yd"). A value never starts with "-" unless it is joined to its option.
// - After "--" every argument is a positional value; a positional marked
//   `last` takes values only there.
// - Global arguments (marked on an ancestor) are accepted at any depth and
//   recorded in the matches of the command that declares them.
// - Values are checked as they are read: possible values exactly, ports and
//   counts as plain decimal digits within their range.
// - A command that requires a nested command, given no arguments at all,
//   shows its help as a usage error instead of a message.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tervik::cli {

// How an argument appears on the command line.
enum class ArgKind {
  Flag,        // "--name" alone: true when present
  Option,      // "--name VALUE" or "--name=VALUE"
  Positional,  // matched by position
};

// What an argument's value must be.
enum class ValueKind {
  Text,   // any text
  Port,   // decimal digits, 0 to 65535
  Count,  // decimal digits, 0 to 2^64 - 1
};

// One argument of a command. Build with `flag`, `option` or `positional` and
// the `make_*` modifiers.
struct ArgSpec {
  std::string id;  // key in the matches and in conversion errors
  ArgKind kind = ArgKind::Flag;
  char short_name = 0;     // 0: no short form
  std::string long_name;   // without "--"; empty for positionals
  std::string value_name;  // "PORT"; shown as <PORT>
  std::string help;        // may be empty
  ValueKind value = ValueKind::Text;
  bool required = false;
  bool multiple = false;     // positional: one or more values; option: may repeat
  bool comma_split = false;  // each value is also split at ","
  bool last = false;         // positional whose values come only after "--"
  bool global = false;       // accepted by every command below this one
  std::optional<std::string> default_value;
  std::vector<std::string> possible_values;  // compared exactly; empty: any
  std::vector<std::string> conflicts_with;   // ids of arguments of the same command
  std::vector<std::string> requires_ids;     // ids that must be present too

  ArgSpec make_short(char c) && {
    short_name = c;
    return std::move(*this);
  }
  ArgSpec make_required() && {
    required = true;
    return std::move(*this);
  }
  ArgSpec make_multiple() && {
    multiple = true;
    return std::move(*this);
  }
  ArgSpec make_comma_split() && {
    comma_split = true;
    return std::move(*this);
  }
  ArgSpec make_last() && {
    last = true;
    multiple = true;
    return std::move(*this);
  }
  ArgSpec make_global() && {
    global = true;
    return std::move(*this);
  }
  ArgSpec make_value(ValueKind k) && {
    value = k;
    return std::move(*this);
  }
  ArgSpec make_default(std::string v) && {
    default_value = std::move(v);
    return std::move(*this);
  }
  ArgSpec make_possible(std::vector<std::string> v) && {
    possible_values = std::move(v);
    return std::move(*this);
  }
  ArgSpec make_conflicts(std::string id) && {
    conflicts_with.push_back(std::move(id));
    return std::move(*this);
  }
  ArgSpec make_requires(std::string id) && {
    requires_ids.push_back(std::move(id));
    return std::move(*this);
  }
};

// A flag "--long_name"; its id is `id`.
ArgSpec flag(std::string id, std::string long_name, std::string help = {});
// An option "--long_name VALUE_NAME" taking one value.
ArgSpec option(std::string id, std::string long_name, std::string value_name, std::string help = {});
// A positional argument shown as VALUE_NAME.
ArgSpec positional(std::string id, std::string value_name, std::string help = {});

// One command of the tree.
struct CommandSpec {
  std::string name;
  std::string about;
  std::string version;  // root only; non-empty adds -V/--version
  std::vector<ArgSpec> args;
  std::vector<CommandSpec> subcommands;
  // A nested command must be chosen; given no arguments at all the command's
  // help is shown (as a usage error), with other arguments an error says so.
  bool subcommand_required = false;
};

// One parsed value: text, port or count as its ValueKind says.
using ArgValue = std::variant<std::string, std::uint16_t, std::uint64_t>;

// What the parser matched for one command of the line.
struct ArgMatches {
  std::string name;  // the command's name
  // Every value of every option and positional that has one (given or by
  // default), in command-line order; ids without values are absent.
  std::map<std::string, std::vector<ArgValue>, std::less<>> values;
  // Every flag the command declares, true when it was given.
  std::map<std::string, bool, std::less<>> flags;
  // The nested command chosen, if any.
  std::unique_ptr<ArgMatches> subcommand;
};

// Why parsing stopped without matches.
enum class StopKind {
  Help,     // help was asked for
  Version,  // the version was asked for
  Error,    // a usage error (or the help of a bare command group)
};

// The parser's final word when it does not produce matches: the complete
// text to print (ending in a newline), where to print it and the exit status.
struct ParseStop {
  StopKind kind = StopKind::Error;
  std::string text;

  // 0 for help and version, 2 for usage errors.
  int exit_status() const noexcept { return kind == StopKind::Error ? 2 : 0; }
  // Help and version go to standard output, errors to standard error.
  bool to_stdout() const noexcept { return kind != StopKind::Error; }
};

// Parses `args` (without the program path) against `root`. `program` is the
// name that usage lines and help texts show for the root command.
std::variant<ArgMatches, ParseStop> parse_args(const CommandSpec& root, std::string_view program,
                                               std::span<const std::string> args);

// The help text of the command reached from `root` by the names in `path`
// (empty: the root itself). `path` must name existing commands.
std::string render_help(const CommandSpec& root, std::string_view program, std::span<const std::string> path = {});

// The usage line (without "Usage: ") of the command at `path`.
std::string render_usage(const CommandSpec& root, std::string_view program, std::span<const std::string> path = {});

// A complete usage error text: "error: {message}", the usage line of the
// command at `path` and the pointer to --help.
std::string render_error(const CommandSpec& root, std::string_view program, std::string_view message,
                         std::span<const std::string> path = {});

}  // namespace tervik::cli
