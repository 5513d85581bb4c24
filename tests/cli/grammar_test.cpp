// The tervik command line: every documented edge case, ports, --json
// positions, nested groups and the usage errors, through parse_command_line.
#include <initializer_list>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/cli.hpp"
#include "cli/grammar.hpp"

namespace tervik::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using C = CliCommand;

// Callers leave out the program path, which is put in front here because parse_command_line
// expects argument zero. Its last part, "tervik", is the name that the expected messages and usage
// lines contain. `words` is a copy, so the caller's list stays as it was.
std::variant<Cli, ParseStop> parse(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/local/bin/tervik");
  return parse_command_line(words);
}

// Joins the words with single spaces for failure output. Nothing is quoted, so an empty word shows
// up as a doubled space and a word with blanks looks like several.
std::string describe(const std::vector<std::string>& words) {
  std::string out = "tervik";
  for (const auto& w : words) out += " " + w;
  return out;
}

// The record is compared as a whole, so a row has to spell out the defaults as well as what was
// typed.
struct Accepted {
  std::vector<std::string> words;
  Cli expected;
};

// `json` comes first in Cli but last here, so that most rows can omit it.
Cli cli(CliCommand command, bool json = false) { return Cli{json, std::move(command)}; }

TEST(Grammar, AcceptedLinesGiveTheirRecords) {
  // Lists given with --to are split at commas and joined across repeats: "studio,laptop" and then
  // "mini" give three names, while the value of `config set` stays one text. Defaults show where
  // nothing was typed: protocol "tcp", autostart "status". For forward, an absent port is nullopt
  // and differs from an explicit 0. Leading zeros are dropped, so "0080" is port 80.
  const std::vector<Accepted> cases = {
      // Documented edge cases.
      {{"add", "4821", "amber", "tiger"}, cli({C::Add{{"4821", "amber", "tiger"}, false}})},
      {{"add", "4821-amber-tiger", "-y"}, cli({C::Add{{"4821-amber-tiger"}, true}})},
      {{"add"}, cli({C::Add{{}, false}})},
      {{"expose", "web", "3000", "--to", "studio,laptop", "--to", "mini"},
       cli({C::Expose{"web", 3000, {"studio", "laptop", "mini"}, "tcp", std::nullopt}})},
      {{"expose", "web", "0"}, cli({C::Expose{"web", 0, {}, "tcp", std::nullopt}})},
      {{"forward", "web.studio"}, cli({C::Forward{"web.studio", std::nullopt}})},
      {{"forward", "web.studio", "-p", "8080"}, cli({C::Forward{"web.studio", 8080}})},
      {{"autostart"}, cli({C::Autostart{"status"}})},
      {{"update", "--restart", "--force"}, cli({C::Update{false, true, true}})},
      {{"workshop", "link"}, cli({C::Workshop{WorkshopCommand{WorkshopCommand::Link{std::nullopt, false}}}})},
      {{"workshop", "link", "~/code/app", "--global"},
       cli({C::Workshop{WorkshopCommand{WorkshopCommand::Link{"~/code/app", true}}}})},
      {{"config", "set", "machine-name", "studio"},
       cli({C::Config{ConfigCommand{ConfigCommand::Set{"machine-name", "studio"}}}})},
      {{"models", "share", "lmstudio"}, cli({C::Models{ModelsCommand{ModelsCommand::Share{"lmstudio", {}}}}})},
      {{"--json", "workshop"}, cli({C::Workshop{std::nullopt}}, true)},
      {{"workshop", "--json"}, cli({C::Workshop{std::nullopt}}, true)},

      // Every command without arguments that needs none.
      {{"daemon"}, cli({C::Daemon{}})},
      {{"stop"}, cli({C::Stop{}})},
      {{"status"}, cli({C::Status{}})},
      {{"pair"}, cli({C::Pair{}})},
      {{"leave"}, cli({C::Leave{}})},
      {{"services"}, cli({C::Services{}})},
      {{"agents"}, cli({C::Agents{}})},
      {{"discover"}, cli({C::Discover{}})},
      {{"doctor"}, cli({C::Doctor{}})},
      {{"mcp"}, cli({C::Mcp{}})},
      {{"models"}, cli({C::Models{std::nullopt}})},
      {{"config"}, cli({C::Config{std::nullopt}})},
      {{"update"}, cli({C::Update{false, false, false}})},
      {{"update", "--check"}, cli({C::Update{true, false, false}})},
      {{"approvals"}, cli({C::Approvals{std::nullopt, std::nullopt}})},

      // Values, options and the other commands' fields.
      {{"autostart", "on"}, cli({C::Autostart{"on"}})},
      {{"autostart", "off"}, cli({C::Autostart{"off"}})},
      {{"remove", "studio"}, cli({C::Remove{"studio"}})},
      {{"expose", "web", "65535", "--protocol=http", "--description", "the site"},
       cli({C::Expose{"web", 65535, {}, "http", "the site"}})},
      {{"expose", "--to=a", "web", "80"}, cli({C::Expose{"web", 80, {"a"}, "tcp", std::nullopt}})},
      {{"expose", "web", "0080"}, cli({C::Expose{"web", 80, {}, "tcp", std::nullopt}})},
      {{"unexpose", "web"}, cli({C::Unexpose{"web"}})},
      {{"forward", "web.studio", "--port=0"}, cli({C::Forward{"web.studio", 0}})},
      {{"forward", "web.studio", "-p65535"}, cli({C::Forward{"web.studio", 65535}})},
      {{"unforward", "3000"}, cli({C::Unforward{3000}})},
      {{"approvals", "--approve", "tools/x.sh", "--on", "studio"}, cli({C::Approvals{"tools/x.sh", "studio"}})},
      {{"workshop", "list"}, cli({C::Workshop{WorkshopCommand{WorkshopCommand::List{}}}})},
      {{"workshop", "path"}, cli({C::Workshop{WorkshopCommand{WorkshopCommand::Path{}}}})},
      {{"workshop", "approve", "tools/x.sh"},
       cli({C::Workshop{WorkshopCommand{WorkshopCommand::Approve{"tools/x.sh"}}}})},
      {{"workshop", "sync"}, cli({C::Workshop{WorkshopCommand{WorkshopCommand::Sync{}}}})},
      {{"workshop", "instructions"}, cli({C::Workshop{WorkshopCommand{WorkshopCommand::Instructions{}}}})},
      {{"workshop", "link", "--global"},
       cli({C::Workshop{WorkshopCommand{WorkshopCommand::Link{std::nullopt, true}}}})},
      {{"workshop", "history", "a.md"}, cli({C::Workshop{WorkshopCommand{WorkshopCommand::History{"a.md"}}}})},
      {{"workshop", "restore", "a.md", "17"},
       cli({C::Workshop{WorkshopCommand{WorkshopCommand::Restore{"a.md", "17"}}}})},
      {{"models", "list"}, cli({C::Models{ModelsCommand{ModelsCommand::List{}}}})},
      {{"models", "share", "lmstudio", "--to", "a,b", "--to=c"},
       cli({C::Models{ModelsCommand{ModelsCommand::Share{"lmstudio", {"a", "b", "c"}}}}})},
      {{"models", "unshare", "lmstudio"}, cli({C::Models{ModelsCommand{ModelsCommand::Unshare{"lmstudio"}}}})},
      {{"desktop", "share"}, cli({C::Desktop{DesktopCommand{DesktopCommand::Share{}}}})},
      {{"desktop", "share", "--to", "mini,studio"},
       cli({C::Desktop{DesktopCommand{DesktopCommand::Share{{"mini", "studio"}}}}})},
      {{"desktop", "unshare"}, cli({C::Desktop{DesktopCommand{DesktopCommand::Unshare{}}}})},
      {{"desktop", "open", "studio"}, cli({C::Desktop{DesktopCommand{DesktopCommand::Open{"studio"}}}})},
      {{"config", "show"}, cli({C::Config{ConfigCommand{ConfigCommand::Show{}}}})},
      {{"config", "set", "remote-approvers", "a,b"},
       cli({C::Config{ConfigCommand{ConfigCommand::Set{"remote-approvers", "a,b"}}}})},  // not split
      // A value that starts with "-" reaches a positional after "--".
      {{"add", "--", "-y"}, cli({C::Add{{"-y"}, false}})},
      {{"expose", "web", "80", "--description=-x"}, cli({C::Expose{"web", 80, {}, "tcp", "-x"}})},
  };
  for (const auto& c : cases) {
    auto outcome = parse(c.words);
    // Looks for a refusal first, because std::get<Cli> below would throw on a ParseStop and end
    // the test before the remaining rows ran.
    if (auto* stop = std::get_if<ParseStop>(&outcome)) {
      ADD_FAILURE() << describe(c.words) << " was refused:\n" << stop->text;
      // ADD_FAILURE records the failure without leaving the loop, so the row has to be skipped
      // explicitly.
      continue;
    }
    EXPECT_EQ(std::get<Cli>(outcome), c.expected) << describe(c.words);
  }
}

TEST(Grammar, AgentCommands) {
  using A = AgentCommand;
  // Wraps an agent command the way Cli stores it: the command variant holds an Agent, which in
  // turn holds the AgentCommand.
  auto agent = [](AgentCommand a, bool json = false) { return Cli{json, {C::Agent{std::move(a)}}}; };
  // The first "--" ends option parsing and is dropped; what follows is kept word for word, so a
  // second "--" and words such as "--model" or "--help" reach the arguments unchanged. Peek falls
  // back to 8192 bytes and accepts values up to 18446744073709551615, the largest 64-bit number.
  // An empty session text is accepted at this stage too.
  const std::vector<Accepted> cases = {
      {{"agent", "start", "claude-code"}, agent({A::Start{"claude-code", {}, {}, {}, {}, false, {}}})},
      {{"agent", "start", "claude-code", "--on", "studio", "--cwd", "~/code/app", "--runtime=container", "--prompt",
        "fix the failing tests", "-d", "--", "--model", "x", "--"},
       agent({A::Start{"claude-code",
                       "studio",
                       "~/code/app",
                       "container",
                       "fix the failing tests",
                       true,
                       {"--model", "x", "--"}}})},
      {{"agent", "start", "--detach", "codex", "--json"}, agent({A::Start{"codex", {}, {}, {}, {}, true, {}}}, true)},
      {{"agent", "attach", "studio/1a2b3c4d"}, agent({A::Attach{"studio/1a2b3c4d"}})},
      {{"agent", "send", "1a2b"}, agent({A::Send{"1a2b", {}, false}})},
      {{"agent", "send", "1a2b", "hello", "world", "--no-enter"}, agent({A::Send{"1a2b", {"hello", "world"}, true}})},
      {{"agent", "send", "1a2b", "--", "-n", "--help"}, agent({A::Send{"1a2b", {"-n", "--help"}, false}})},
      {{"agent", "stop", "1a2b"}, agent({A::Stop{"1a2b"}})},
      {{"agent", "peek", "1a2b"}, agent({A::Peek{"1a2b", 8192}})},
      {{"agent", "peek", "1a2b", "--bytes", "0"}, agent({A::Peek{"1a2b", 0}})},
      {{"agent", "peek", "1a2b", "--bytes=18446744073709551615"}, agent({A::Peek{"1a2b", 18446744073709551615ULL}})},
      {{"agent", "peek", ""}, agent({A::Peek{"", 8192}})},
  };
  for (const auto& c : cases) {
    auto outcome = parse(c.words);
    if (auto* stop = std::get_if<ParseStop>(&outcome)) {
      ADD_FAILURE() << describe(c.words) << " was refused:\n" << stop->text;
      continue;
    }
    // Equality covers the fields that were not typed, such as the empty lists and the detach flag.
    EXPECT_EQ(std::get<Cli>(outcome), c.expected) << describe(c.words);
  }
}

// The message is stored without its "error: " prefix, which the loop adds.
struct Refused {
  std::vector<std::string> words;
  std::string message;  // the first line of the error, after "error: "
};

TEST(Grammar, RefusedLinesAreUsageErrors) {
  // Digits are checked before the range: "0x10" is not a number, but "99999999999999999999999",
  // too long even for 64 bits, is still reported as out of range. A word starting with "-" is
  // taken for an option, so a port of "-1" is an unexpected argument and "--bytes -5" lacks a
  // value; after "--" the same "-1" reaches the port and fails the digit check. In `agent start --
  // x`, the "x" belongs to the trailing arguments and cannot fill the missing name.
  const std::vector<Refused> cases = {
      // Documented edge cases.
      {{"expose", "web", "70000"}, "invalid value '70000' for '<PORT>': 70000 is not in 0..=65535"},
      {{"unforward", "3000x"}, "invalid value '3000x' for '<PORT>': not a decimal number"},
      {{"autostart", "maybe"}, "invalid value 'maybe' for '[STATE]'"},
      {{"update", "--check", "--restart"}, "the argument '--check' cannot be used with '--restart'"},
      {{"update", "--restart", "--check"}, "the argument '--restart' cannot be used with '--check'"},
      {{"update", "--force"}, "the following required arguments were not provided:"},
      {{"config", "set", "machine-name"}, "the following required arguments were not provided:"},

      // Ports: decimal digits only, 16 bits.
      {{"expose", "web", "65536"}, "invalid value '65536' for '<PORT>': 65536 is not in 0..=65535"},
      {{"expose", "web", "99999999999999999999999"},
       "invalid value '99999999999999999999999' for '<PORT>': 99999999999999999999999 is not in 0..=65535"},
      {{"expose", "web", "0x10"}, "invalid value '0x10' for '<PORT>': not a decimal number"},
      {{"expose", "web", "+5"}, "invalid value '+5' for '<PORT>': not a decimal number"},
      {{"expose", "web", " 5"}, "invalid value ' 5' for '<PORT>': not a decimal number"},
      {{"expose", "web", ""}, "invalid value '' for '<PORT>': cannot parse a number from an empty value"},
      {{"expose", "web", "-1"}, "unexpected argument '-1' found"},
      {{"expose", "web", "--", "-1"}, "invalid value '-1' for '<PORT>': not a decimal number"},
      {{"forward", "web.studio", "-p", "65536"},
       "invalid value '65536' for '--port <PORT>': 65536 is not in 0..=65535"},
      {{"forward", "web.studio", "--port=1e3"}, "invalid value '1e3' for '--port <PORT>': not a decimal number"},
      {{"agent", "peek", "x", "--bytes", "18446744073709551616"},
       "invalid value '18446744073709551616' for '--bytes <BYTES>': 18446744073709551616 is not in "
       "0..=18446744073709551615"},
      {{"agent", "peek", "x", "--bytes", "-5"}, "a value is required for '--bytes <BYTES>' but none was supplied"},

      // Unknown commands and arguments.
      {{"frobnicate"}, "unrecognized subcommand 'frobnicate'"},
      {{"status", "--foo"}, "unexpected argument '--foo' found"},
      {{"status", "extra"}, "unexpected argument 'extra' found"},
      {{"status", "-x"}, "unexpected argument '-x' found"},
      {{"workshop", "frob"}, "unrecognized subcommand 'frob'"},
      {{"expose", "-V"}, "unexpected argument '-V' found"},  // version only at the top
      {{"status", "--version"}, "unexpected argument '--version' found"},
      {{"--yes", "add"}, "unexpected argument '--yes' found"},                            // options are not global
      {{"status", "help"}, "unexpected argument 'help' found"},                           // only groups have `help`
      {{"agent", "start", "claude-code", "extra"}, "unexpected argument 'extra' found"},  // ARGS only after --
      {{"-j"}, "unexpected argument '-j' found"},

      // Missing values and arguments.
      {{"remove"}, "the following required arguments were not provided:"},
      {{"expose", "web"}, "the following required arguments were not provided:"},
      {{"expose", "web", "80", "--to"}, "a value is required for '--to <TO>' but none was supplied"},
      {{"expose", "web", "80", "--protocol", "--json"},
       "a value is required for '--protocol <PROTOCOL>' but none was supplied"},
      {{"forward", "web.studio", "-p"}, "a value is required for '--port <PORT>' but none was supplied"},
      {{"agent", "start"}, "the following required arguments were not provided:"},
      {{"agent", "start", "--", "x"}, "the following required arguments were not provided:"},

      // Flags take no value; single-valued arguments appear once.
      {{"add", "--yes=1"}, "unexpected value '1' for '--yes' found; no more were expected"},
      {{"--json=true", "status"}, "unexpected value 'true' for '--json' found; no more were expected"},
      {{"expose", "web", "80", "--protocol", "http", "--protocol", "tcp"},
       "the argument '--protocol <PROTOCOL>' cannot be used multiple times"},
      {{"add", "-y", "-y"}, "the argument '--yes' cannot be used multiple times"},

      // Missing subcommands.
      {{"desktop", "--json"}, "'tervik desktop' requires a subcommand but one was not provided"},
      {{"agent", "--json"}, "'tervik agent' requires a subcommand but one was not provided"},
      {{"--json"}, "'tervik' requires a subcommand but one was not provided"},
      {{"help", "frob"}, "unrecognized subcommand 'frob'"},
      {{"help", "workshop", "frob"}, "unrecognized subcommand 'frob'"},
      {{"help", "status", "--yes"}, "unexpected argument '--yes' found"},
      {{"help", "--json=1"}, "unexpected argument '--json=1' found"},
  };
  // Each refusal is checked for its kind, exit status, output stream and the frame around its
  // message.
  for (const auto& c : cases) {
    auto outcome = parse(c.words);
    auto* stop = std::get_if<ParseStop>(&outcome);
    // Skipping the row avoids dereferencing a null `stop` below, while later rows still run.
    if (stop == nullptr) {
      ADD_FAILURE() << describe(c.words) << " was accepted";
      continue;
    }
    EXPECT_EQ(stop->kind, StopKind::Error) << describe(c.words);
    // Usage errors exit with 2; help and version requests exit with 0.
    EXPECT_EQ(stop->exit_status(), 2) << describe(c.words);
    EXPECT_FALSE(stop->to_stdout()) << describe(c.words);
    // The added newline makes this a match of the complete first line, so a message with extra
    // words at its end would fail.
    EXPECT_THAT(stop->text, StartsWith("error: " + c.message + "\n")) << describe(c.words);
    // The leading newline means that the usage has to start a line of its own.
    EXPECT_THAT(stop->text, HasSubstr("\nUsage: tervik ")) << describe(c.words);
    EXPECT_THAT(stop->text, ::testing::EndsWith("\n\nFor more information, try '--help'.\n")) << describe(c.words);
  }
}

TEST(Grammar, MissingArgumentsAreListedByName) {
  // std::get throws when a line is accepted, which fails the test, so no separate check is needed.
  auto text = [](std::vector<std::string> words) { return std::get<ParseStop>(parse(std::move(words))).text; };
  // Compared in full to fix the layout: the message, the missing names indented by two spaces, the
  // usage line and the closing hint, with blank lines between the parts. --force needs --restart,
  // which is why an option appears in the list.
  EXPECT_EQ(text({"update", "--force"}),
            "error: the following required arguments were not provided:\n"
            "  --restart\n"
            "\n"
            "Usage: tervik update [OPTIONS]\n"
            "\n"
            "For more information, try '--help'.\n");
  // KEY was given, so VALUE alone is listed, while the usage line still shows both.
  EXPECT_THAT(text({"config", "set", "machine-name"}), StartsWith("error: the following required arguments were "
                                                                  "not provided:\n  <VALUE>\n\nUsage: tervik "
                                                                  "config set [OPTIONS] <KEY> <VALUE>\n"));
  // Missing arguments are collected and listed together, in the order of the usage line, instead
  // of stopping at the first.
  EXPECT_THAT(text({"expose"}), StartsWith("error: the following required arguments were not provided:\n"
                                           "  <NAME>\n  <PORT>\n\n"));
  // The allowed words follow on an indented line of their own, so the first line stays the same as
  // in the table of refusals.
  EXPECT_THAT(text({"autostart", "maybe"}), StartsWith("error: invalid value 'maybe' for '[STATE]'\n"
                                                       "  [possible values: on, off, status]\n\n"));
}

TEST(Grammar, JsonIsAcceptedAtAnyDepth) {
  // Covers the positions before the command, between group and subcommand, and among the
  // arguments. The last line gives the flag twice, which is accepted, whereas a repeated --yes is
  // refused.
  const std::vector<std::vector<std::string>> lines = {
      {"--json", "status"},
      {"status", "--json"},
      {"--json", "config", "set", "k", "v"},
      {"config", "--json", "set", "k", "v"},
      {"config", "set", "--json", "k", "v"},
      {"config", "set", "k", "v", "--json"},
      {"--json", "config", "set", "k", "--json", "v"},  // repeating the global flag is harmless
  };
  for (const auto& words : lines) {
    auto outcome = parse(words);
    // Fatal because the next line takes the Cli out of the variant. The refusal text is fetched
    // just on failure, when the variant does hold a ParseStop.
    ASSERT_TRUE(std::holds_alternative<Cli>(outcome)) << describe(words) << "\n" << std::get<ParseStop>(outcome).text;
    EXPECT_TRUE(std::get<Cli>(outcome).json) << describe(words);
  }
  // The counterpart without the flag; if `json` were true regardless, the loop above would not
  // notice.
  EXPECT_FALSE(std::get<Cli>(parse({"status"})).json);
  // After "--" it is a value, not the flag.
  auto send = std::get<Cli>(parse({"agent", "send", "s", "--", "--json"}));
  // The "--" ends option parsing, so the same word leaves the flag unset and becomes text to send.
  EXPECT_FALSE(send.json);
  // Each `.value` is the variant inside a command record: the outer one holds the Agent and the
  // inner one the Send.
  EXPECT_EQ(std::get<AgentCommand::Send>(std::get<C::Agent>(send.command.value).command.value).text,
            std::vector<std::string>{"--json"});
}

// A group with nothing after it answers with its full help, but still as an error on the error
// stream. Word order matters: `--json desktop` ends with the bare group and shows help, while
// `desktop --json` has a word after it and gives the short "requires a subcommand" message.
TEST(Grammar, BareGroupsShowTheirHelpAsAUsageError) {
  for (const auto& words : std::vector<std::vector<std::string>>{{}, {"desktop"}, {"agent"}, {"--json", "desktop"}}) {
    auto outcome = parse(words);
    auto* stop = std::get_if<ParseStop>(&outcome);
    // Fatal on null, since the checks below dereference `stop`.
    ASSERT_NE(stop, nullptr) << describe(words);
    EXPECT_EQ(stop->kind, StopKind::Error) << describe(words);
    EXPECT_EQ(stop->exit_status(), 2) << describe(words);
    EXPECT_FALSE(stop->to_stdout()) << describe(words);
    std::vector<std::string> path;
    for (const auto& w : words) {
      // What remains after dropping --json is the chain of command names that render_help expects;
      // for no words at all it is empty and stands for the top level.
      if (w != "--json") path.push_back(w);
    }
    EXPECT_EQ(stop->text, render_help(tervik_command_tree(), "tervik", path)) << describe(words);
  }
}

TEST(Grammar, HelpAndVersionRequests) {
  struct Case {
    std::vector<std::string> words;
    // A path from the root, one name per level; empty means the top-level help.
    std::vector<std::string> help_of;  // the command whose help is shown
  };
  // A help flag stops the parse as soon as it is read, so a later unknown option or a missing
  // required argument no longer matters. It also works at the end of a cluster: "-dh" reads `d`
  // and then `h`. `help X` and `X --help` must lead to the same text, at the top and inside
  // groups, and "help" is itself a command with help of its own.
  const std::vector<Case> cases = {
      {{"--help"}, {}},
      {{"-h"}, {}},
      {{"help"}, {}},
      {{"--json", "help"}, {}},
      {{"help", "expose"}, {"expose"}},
      {{"expose", "--help"}, {"expose"}},
      {{"expose", "-h", "--bogus"}, {"expose"}},  // help wins over what follows it
      {{"expose", "web", "-h"}, {"expose"}},      // even with a required argument missing
      {{"help", "workshop", "link"}, {"workshop", "link"}},
      {{"workshop", "help", "link"}, {"workshop", "link"}},
      {{"workshop", "link", "--help"}, {"workshop", "link"}},
      {{"workshop", "help"}, {"workshop"}},
      {{"agent", "help", "start"}, {"agent", "start"}},
      {{"agent", "start", "-dh"}, {"agent", "start"}},
      {{"desktop", "--help"}, {"desktop"}},
      {{"help", "help"}, {"help"}},
      {{"help", "--help"}, {"help"}},
      {{"help", "--json", "config", "--json"}, {"config"}},
  };
  for (const auto& c : cases) {
    auto outcome = parse(c.words);
    auto* stop = std::get_if<ParseStop>(&outcome);
    // Ends the test on null, because `stop` is dereferenced right after.
    ASSERT_NE(stop, nullptr) << describe(c.words);
    EXPECT_EQ(stop->kind, StopKind::Help) << describe(c.words) << "\n" << stop->text;
    EXPECT_EQ(stop->exit_status(), 0);
    EXPECT_TRUE(stop->to_stdout());
    // Comparing with render_help for the expected path checks that the right command was picked;
    // the wording of the help is not tested here.
    EXPECT_EQ(stop->text, render_help(tervik_command_tree(), "tervik", c.help_of)) << describe(c.words);
  }
  // Version requests work at the top level, with --json in front as well; the table of refusals
  // covers -V and --version after a command.
  for (const auto& words : std::vector<std::vector<std::string>>{{"--version"}, {"-V"}, {"--json", "-V"}}) {
    auto outcome = parse(words);
    auto* stop = std::get_if<ParseStop>(&outcome);
    ASSERT_NE(stop, nullptr) << describe(words);
    EXPECT_EQ(stop->kind, StopKind::Version);
    EXPECT_EQ(stop->exit_status(), 0);
    EXPECT_TRUE(stop->to_stdout());
    // The version is written out here, so it has to change together with the program's.
    EXPECT_EQ(stop->text, "tervik 0.3.3\n");
  }
  // An error before the help flag still wins.
  auto outcome = parse({"status", "--foo", "--help"});
  // Words are handled from left to right: "--foo" fails before "--help" is reached, the reverse of
  // `expose -h --bogus` above.
  EXPECT_EQ(std::get<ParseStop>(outcome).kind, StopKind::Error);
}

TEST(Grammar, ProgramNameComesFromArgumentZero) {
  // The name is what follows the last slash, or the whole text if there is none.
  EXPECT_EQ(program_name("/usr/local/bin/tk"), "tk");
  EXPECT_EQ(program_name("tk"), "tk");
  EXPECT_EQ(program_name("./bin/tervik"), "tervik");
  // "tervik" is the fallback when no usable name is left: an empty argument, a path ending in a
  // slash, or a name that is not valid UTF-8. The bytes C3 A9 are valid UTF-8, so that last name
  // is kept as it is.
  EXPECT_EQ(program_name(""), "tervik");
  EXPECT_EQ(program_name("/usr/bin/"), "tervik");
  EXPECT_EQ(program_name("/tmp/t\xff\xfe"), "tervik");
  EXPECT_EQ(program_name("/tmp/t\xc3\xa9k"), "t\xc3\xa9k");

  // Calls parse_command_line directly, because the parse() helper would put its own program path
  // in front.
  std::vector<std::string> words = {"/opt/x/tk", "expose"};
  auto outcome = parse_command_line(words);
  // The name from argument zero has to reach the usage line, the message about a missing
  // subcommand and the help text, which take turns in these three checks.
  EXPECT_THAT(std::get<ParseStop>(outcome).text, HasSubstr("\nUsage: tk expose [OPTIONS] <NAME> <PORT>\n"));
  words = {"/opt/x/tk", "desktop", "--json"};
  EXPECT_THAT(std::get<ParseStop>(parse_command_line(words)).text, HasSubstr("'tk desktop' requires a subcommand"));
  words = {"/opt/x/tk", "help", "forward"};
  EXPECT_THAT(std::get<ParseStop>(parse_command_line(words)).text, HasSubstr("Usage: tk forward [OPTIONS] <TARGET>\n"));
  // No argument 0 at all.
  EXPECT_EQ(std::get<ParseStop>(parse_command_line({})).text, render_help(tervik_command_tree(), "tervik"));
}

TEST(Grammar, ArgumentsThatAreNotTextAreRefused) {
  // The literal is split because a hex escape takes in every hex digit that follows: written in
  // one piece, "\xff" and the "d" of "dio" would become a single escape.
  auto outcome = parse({"remove",
                        "stu\xff"
                        "dio"});
  auto* stop = std::get_if<ParseStop>(&outcome);
  ASSERT_NE(stop, nullptr);
  // This refusal has a message of its own and does not repeat the bytes it could not read.
  EXPECT_THAT(stop->text, StartsWith("error: invalid UTF-8 was detected in one or more arguments\n"));
  EXPECT_EQ(stop->exit_status(), 2);
  // The bytes C3 BC are valid UTF-8, so text outside ASCII is accepted and arrives unchanged. The
  // literal is split for the same reason as above.
  auto ok = parse({"remove",
                   "st\xc3\xbc"
                   "dio"});
  EXPECT_EQ(std::get<Cli>(ok), cli({C::Remove{"st\xc3\xbc"
                                              "dio"}}));
}

TEST(Grammar, CommandNames) {
  // A plain command gives its own name, and so does a group without a subcommand.
  EXPECT_EQ(command_name(std::get<Cli>(parse({"status"}))), "status");
  EXPECT_EQ(command_name(std::get<Cli>(parse({"workshop"}))), "workshop");
  // For a nested command, the group and subcommand names are joined with a space; the arguments
  // "a" and "b" do not appear.
  EXPECT_EQ(command_name(std::get<Cli>(parse({"workshop", "restore", "a", "b"}))), "workshop restore");
  EXPECT_EQ(command_name(std::get<Cli>(parse({"agent", "peek", "x"}))), "agent peek");
  EXPECT_EQ(command_name(std::get<Cli>(parse({"desktop", "open", "x"}))), "desktop open");
  EXPECT_EQ(command_name(std::get<Cli>(parse({"config", "set", "a", "b"}))), "config set");
  EXPECT_EQ(command_name(std::get<Cli>(parse({"models", "unshare", "a"}))), "models unshare");
}

}  // namespace
}  // namespace tervik::cli
