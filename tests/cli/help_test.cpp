// Help texts and usage lines of a few commands, compared whole.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/args.hpp"
#include "cli/grammar.hpp"

namespace tervik::cli {
namespace {

// Renders help pages and usage lines from the tree that tervik_command_tree() returns and compares
// them with literal text, so a changed word, order or column width fails a test. This helper takes
// the command names below the root, outermost first, and the program name to print. The tests of
// whole pages go through it, while UsageLines calls render_usage directly and TreeIsComplete walks
// the tree without rendering anything.
std::string help(std::vector<std::string> path, std::string_view program = "tervik") {
  return render_help(tervik_command_tree(), program, path);
}

// The name column is as wide as the longest name plus two spaces: "autostart" has 9 letters, so
// each description starts 11 characters after the indent. A longer command name would shift the
// whole list.
TEST(Help, TopLevel) {
  // An empty path selects the root page. Its list ends with help, which is not among the root's
  // subcommands that TreeIsComplete checks.
  EXPECT_EQ(help({}),
            "One workshop for all your agents and machines\n"
            "\n"
            "Usage: tervik [OPTIONS] <COMMAND>\n"
            "\n"
            "Commands:\n"
            "  daemon     Run the Tervik daemon in the foreground\n"
            "  stop       Stop the background daemon\n"
            "  autostart  Start the daemon at login (macOS LaunchAgent): on, off or status\n"
            "  status     Show this machine, the circle and who is online\n"
            "  pair       Join a circle: show a one-time code to type in on the controller\n"
            "  add        Add a machine to your circle with the code it shows\n"
            "  remove     Remove a machine from the circle (controller only)\n"
            "  leave      Leave the circle on this machine\n"
            "  expose     Expose a local port to the circle as a named service\n"
            "  unexpose   Stop exposing a service\n"
            "  services   List services in the circle and active forwards\n"
            "  forward    Forward a remote service to a local port: `tervik forward web.studio`\n"
            "  unforward  Stop a local forward\n"
            "  workshop   The shared workshop\n"
            "  agents     Agent CLIs and sessions on every machine\n"
            "  agent      Start, attach to, or control agent sessions\n"
            "  models     Models in the circle and the OpenAI-compatible gateway\n"
            "  discover   Suggest local things worth exposing (Docker containers, model servers)\n"
            "  desktop    Native macOS Screen Sharing through the circle\n"
            "  doctor     Check connectivity, relays, peers, workshop and agents\n"
            "  update     Check for a new version of Tervik and install it\n"
            "  approvals  Workshop files waiting for approval on any machine; approve one with --approve\n"
            "  mcp        Run the MCP server on stdio (register with: claude mcp add tervik -- tervik mcp)\n"
            "  config     Read or change settings\n"
            "  help       Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Options:\n"
            "      --json     Print raw JSON instead of human-readable output\n"
            "  -h, --help     Print help\n"
            "  -V, --version  Print version\n");
}

// The longest entry, --description <DESCRIPTION>, sets the option column although it has no text
// itself: 6 characters of indent, 27 of entry and 2 spaces put the other texts at column 35.
// Entries without text must end without trailing spaces, as the comparison is exact.
TEST(Help, ExposeShowsValueNamesAndDefaults) {
  EXPECT_EQ(help({"expose"}),
            "Expose a local port to the circle as a named service\n"
            "\n"
            "Usage: tervik expose [OPTIONS] <NAME> <PORT>\n"
            "\n"
            "Arguments:\n"
            "  <NAME>\n"
            "  <PORT>\n"
            "\n"
            "Options:\n"
            "      --to <TO>                    Machines allowed to use it (names or ids). Default: the whole circle\n"
            "      --protocol <PROTOCOL>        Protocol hint: http, tcp, openai [default: tcp]\n"
            "      --description <DESCRIPTION>\n"
            "      --json                       Print raw JSON instead of human-readable output\n"
            "  -h, --help                       Print help\n");
}

// STATE has no description, so the bracketed notes stand alone, the default before the possible
// values. An argument that may be left out is shown in square brackets, a required one in angle
// brackets.
TEST(Help, AutostartShowsPossibleValues) {
  EXPECT_EQ(help({"autostart"}),
            "Start the daemon at login (macOS LaunchAgent): on, off or status\n"
            "\n"
            "Usage: tervik autostart [OPTIONS] [STATE]\n"
            "\n"
            "Arguments:\n"
            "  [STATE]  [default: status] [possible values: on, off, status]\n"
            "\n"
            "Options:\n"
            "      --json  Print raw JSON instead of human-readable output\n"
            "  -h, --help  Print help\n");
}

// The two names lead through the agent group to its start command. Trailing arguments take two
// forms: [-- <ARGS>...] in the usage line, with the separator, and [ARGS]... in the list. The
// short form "-d, " fills the space left blank for options with only a long name, so the long
// names line up.
TEST(Help, AgentStartShowsTrailingArguments) {
  EXPECT_EQ(help({"agent", "start"}),
            "Start a session: `tervik agent start claude-code --on studio --cwd ~/code/app`\n"
            "\n"
            "Usage: tervik agent start [OPTIONS] <ADAPTER> [-- <ARGS>...]\n"
            "\n"
            "Arguments:\n"
            "  <ADAPTER>  Adapter id: claude-code, codex, opencode, antigravity\n"
            "  [ARGS]...  Extra arguments for the agent CLI (after `--`)\n"
            "\n"
            "Options:\n"
            "      --on <ON>            Machine to run on (default: this one)\n"
            "      --cwd <CWD>          Working directory on that machine\n"
            "      --runtime <RUNTIME>  Runtime: native (default) or container\n"
            "      --prompt <PROMPT>    Initial task for the agent, e.g. --prompt \"fix the failing tests\"\n"
            "  -d, --detach             Do not attach after starting\n"
            "      --json               Print raw JSON instead of human-readable output\n"
            "  -h, --help               Print help\n");
}

// Only the usage line follows the program name. The command shows as [COMMAND] because config also
// runs without a subcommand, unlike the root page with <COMMAND>. The description of set is split
// over two literals that the compiler joins, so the space ending the first half is part of the
// expected text.
TEST(Help, OptionalGroupUnderAnotherProgramName) {
  EXPECT_EQ(help({"config"}, "tk"),
            "Read or change settings\n"
            "\n"
            "Usage: tk config [OPTIONS] [COMMAND]\n"
            "\n"
            "Commands:\n"
            "  show  Show the configuration (default)\n"
            "  set   Set a value: machine-name, allow-remote-agents, rendezvous-url, remote-approvers "
            "(comma-separated), auto-update (on/off), update-channel (stable/beta)\n"
            "  help  Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Options:\n"
            "      --json  Print raw JSON instead of human-readable output\n"
            "  -h, --help  Print help\n");
}

TEST(Help, UsageLines) {
  struct Case {
    std::vector<std::string> path;
    std::string usage;
  };
  // The expected lines leave out the "Usage: " prefix that the full pages carry. The rows cover
  // required, optional and repeated arguments as well as required and optional subcommands.
  // [OPTIONS] appears even for update, which has no arguments.
  const std::vector<Case> cases = {
      {{"add"}, "tervik add [OPTIONS] [CODE]..."},
      {{"forward"}, "tervik forward [OPTIONS] <TARGET>"},
      {{"update"}, "tervik update [OPTIONS]"},
      {{"workshop"}, "tervik workshop [OPTIONS] [COMMAND]"},
      {{"workshop", "link"}, "tervik workshop link [OPTIONS] [DIR]"},
      {{"workshop", "restore"}, "tervik workshop restore [OPTIONS] <PATH> <ID>"},
      {{"desktop"}, "tervik desktop [OPTIONS] <COMMAND>"},
      {{"agent", "send"}, "tervik agent send [OPTIONS] <SESSION> [TEXT]..."},
      {{"agent", "peek"}, "tervik agent peek [OPTIONS] <SESSION>"},
      {{"help"}, "tervik help [OPTIONS] [COMMAND]..."},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports all the wrong lines.
  for (const auto& c : cases) EXPECT_EQ(render_usage(tervik_command_tree(), "tervik", c.path), c.usage);
}

// Every command of the tree has an about text and every argument a value
// name; commands are listed once.
TEST(Help, TreeIsComplete) {
  const CommandSpec& root = tervik_command_tree();
  std::vector<std::string> names;
  for (const auto& c : root.subcommands) names.push_back(c.name);
  // Vector equality also checks order and length, so a missing, repeated or moved command fails. A
  // new top-level command has to be added here and in the TopLevel text, at the same position.
  EXPECT_EQ(names, (std::vector<std::string>{"daemon",    "stop",     "autostart", "status",    "pair",     "add",
                                             "remove",    "leave",    "expose",    "unexpose",  "services", "forward",
                                             "unforward", "workshop", "agents",    "agent",     "models",   "discover",
                                             "desktop",   "doctor",   "update",    "approvals", "mcp",      "config"}));
  // The lambda receives itself as self because it cannot use its own name inside its initializer.
  // The explicit void return type is needed too, since the recursive call comes before a return
  // type could be deduced.
  auto check = [](const CommandSpec& c, auto& self) -> void {
    EXPECT_FALSE(c.about.empty()) << c.name;
    for (const auto& a : c.args) {
      // A flag takes no value, so it may lack a value name. Other kinds print theirs, as in <PORT>
      // or --to <TO>.
      if (a.kind != ArgKind::Flag) {
        EXPECT_FALSE(a.value_name.empty()) << c.name << " " << a.id;
      }
    }
    // Descends depth first and stops at commands without subcommands, so nested ones such as agent
    // start are checked too.
    for (const auto& s : c.subcommands) self(s, self);
  };
  check(root, check);
}

}  // namespace
}  // namespace tervik::cli
