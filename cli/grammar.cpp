#include "cli/grammar.hpp"

#include "build_config.hpp"

namespace tervik::cli {

namespace {

constexpr const char* PEEK_DEFAULT_BYTES = "8192";  // bytes of output `agent peek` shows

CommandSpec command(std::string name, std::string about, std::vector<ArgSpec> args = {}) {
  CommandSpec c;
  c.name = std::move(name);
  c.about = std::move(about);
  c.args = std::move(args);
  return c;
}

CommandSpec group(std::string name, std::string about, bool required, std::vector<CommandSpec> subcommands) {
  CommandSpec c = command(std::move(name), std::move(about));
  c.subcommands = std::move(subcommands);
  c.subcommand_required = required;
  return c;
}

// "--to TO": machine names or ids, comma-separated, repeatable.
ArgSpec to_option(std::string help = {}) {
  return option("to", "to", "TO", std::move(help)).make_multiple().make_comma_split();
}

ArgSpec port_positional() { return positional("port", "PORT").make_required().make_value(ValueKind::Port); }

CommandSpec workshop_group() {
  return group(
      "workshop", "The shared workshop", false,
      {
          command("list", "List workshop files (default)"),
          command("path", "Print the workshop directory"),
          command("approve", "Approve a file from another machine (restores its executable bit)",
                  {positional("path", "PATH").make_required()}),
          command("sync", "Scan and sync now"),
          command("instructions", "Print a snippet for CLAUDE.md / AGENTS.md pointing agents at the workshop"),
          command("link", "Add the workshop instructions to CLAUDE.md / AGENTS.md (project and/or global)",
                  {
                      positional("dir", "DIR", "Project directory (default: current directory, unless --global only)"),
                      flag("global", "global",
                           "Update agents' global instruction files (~/.claude/CLAUDE.md, "
                           "~/.codex/AGENTS.md, ...)"),
                  }),
          command("history", "Show earlier versions of a file", {positional("path", "PATH").make_required()}),
          command("restore", "Restore an earlier version (id from `history`)",
                  {
                      positional("path", "PATH").make_required(),
                      positional("id", "ID").make_required(),
                  }),
      });
}

CommandSpec agent_group() {
  auto session = [] { return positional("session", "SESSION").make_required(); };
  return group("agent", "Start, attach to, or control agent sessions", true,
               {
                   command("start", "Start a session: `tervik agent start claude-code --on studio --cwd ~/code/app`",
                           {
                               positional("adapter", "ADAPTER", "Adapter id: claude-code, codex, opencode, antigravity")
                                   .make_required(),
                               option("on", "on", "ON", "Machine to run on (default: this one)"),
                               option("cwd", "cwd", "CWD", "Working directory on that machine"),
                               option("runtime", "runtime", "RUNTIME", "Runtime: native (default) or container"),
                               option("prompt", "prompt", "PROMPT",
                                      "Initial task for the agent, e.g. --prompt \"fix the failing tests\""),
                               flag("detach", "detach", "Do not attach after starting").make_short('d'),
                               positional("args", "ARGS", "Extra arguments for the agent CLI (after `--`)").make_last(),
                           }),
                   command("attach", "Attach your terminal to a session (detach with Ctrl-])", {session()}),
                   command("send", "Type a line into a session without attaching",
                           {
                               session(),
                               positional("text", "TEXT").make_multiple(),
                               flag("no_enter", "no-enter", "Do not press Enter after the text"),
                           }),
                   command("stop", "Stop a session", {session()}),
                   command("peek", "Print a session's recent output without attaching",
                           {
                               session(),
                               option("bytes", "bytes", "BYTES", "How many bytes of output to show")
                                   .make_value(ValueKind::Count)
                                   .make_default(PEEK_DEFAULT_BYTES),
                           }),
               });
}

CommandSpec models_group() {
  return group("models", "Models in the circle and the OpenAI-compatible gateway", false,
               {
                   command("list", "List models and model servers (default)"),
                   command("share", "Share a local model server with the circle: `tervik models share lmstudio`",
                           {positional("server", "SERVER").make_required(), to_option()}),
                   command("unshare", "Stop sharing a model server", {positional("server", "SERVER").make_required()}),
               });
}

CommandSpec desktop_group() {
  return group(
      "desktop", "Native macOS Screen Sharing through the circle", true,
      {
          command("share", "Share this Mac's screen with the circle (Screen Sharing must be on)", {to_option()}),
          command("unshare", "Stop sharing this Mac's screen"),
          command("open", "Open another machine's screen in Screen Sharing",
                  {positional("machine", "MACHINE").make_required()}),
      });
}

CommandSpec config_group() {
  return group("config", "Read or change settings", false,
               {
                   command("show", "Show the configuration (default)"),
                   command("set",
                           "Set a value: machine-name, allow-remote-agents, rendezvous-url, remote-approvers "
                           "(comma-separated), auto-update (on/off), update-channel (stable/beta)",
                           {
                               positional("key", "KEY").make_required(),
                               positional("value", "VALUE").make_required(),
                           }),
               });
}

CommandSpec build_tree() {
  CommandSpec root;
  root.name = "tervik";
  root.about = "One workshop for all your agents and machines";
  root.version = std::string(program_version());
  root.subcommand_required = true;
  root.args.push_back(flag("json", "json", "Print raw JSON instead of human-readable output").make_global());
  root.subcommands = {
      command("daemon", "Run the Tervik daemon in the foreground"),
      command("stop", "Stop the background daemon"),
      command("autostart", "Start the daemon at login (macOS LaunchAgent): on, off or status",
              {positional("state", "STATE").make_possible({"on", "off", "status"}).make_default("status")}),
      command("status", "Show this machine, the circle and who is online"),
      command("pair", "Join a circle: show a one-time code to type in on the controller"),
      command(
          "add", "Add a machine to your circle with the code it shows",
          {
              positional("code", "CODE", "The code shown on the other machine, e.g. 4821-amber-tiger").make_multiple(),
              flag("yes", "yes", "Do not ask for confirmation").make_short('y'),
          }),
      command("remove", "Remove a machine from the circle (controller only)",
              {positional("machine", "MACHINE").make_required()}),
      command("leave", "Leave the circle on this machine"),
      command("expose", "Expose a local port to the circle as a named service",
              {
                  positional("name", "NAME").make_required(),
                  port_positional(),
                  to_option("Machines allowed to use it (names or ids). Default: the whole circle"),
                  option("protocol", "protocol", "PROTOCOL", "Protocol hint: http, tcp, openai").make_default("tcp"),
                  option("description", "description", "DESCRIPTION"),
              }),
      command("unexpose", "Stop exposing a service", {positional("name", "NAME").make_required()}),
      command("services", "List services in the circle and active forwards"),
      command("forward", "Forward a remote service to a local port: `tervik forward web.studio`",
              {
                  positional("target", "TARGET", "`<service>.<machine>`").make_required(),
                  option("port", "port", "PORT", "Local port (default: pick one)")
                      .make_short('p')
                      .make_value(ValueKind::Port),
              }),
      command("unforward", "Stop a local forward", {port_positional()}),
      workshop_group(),
      command("agents", "Agent CLIs and sessions on every machine"),
      agent_group(),
      models_group(),
      command("discover", "Suggest local things worth exposing (Docker containers, model servers)",
              {flag("ports", "ports", "Also suggest the ports that other programs of yours listen on")}),
      desktop_group(),
      command("doctor", "Check connectivity, relays, peers, workshop and agents"),
      command("update", "Check for a new version of Tervik and install it",
              {
                  flag("check", "check", "Only check; don't install"),
                  flag("restart", "restart", "Restart the daemon into an already installed version now")
                      .make_conflicts("check"),
                  flag("force", "force", "With --restart: restart even if agent sessions are running (stops them)")
                      .make_requires("restart"),
              }),
      command("approvals", "Workshop files waiting for approval on any machine; approve one with --approve",
              {
                  option("approve", "approve", "APPROVE", "Approve this path ..."),
                  option("on", "on", "ON", "... on this machine (default: this one)"),
              }),
      command("mcp", "Run the MCP server on stdio (register with: claude mcp add tervik -- tervik mcp)"),
      config_group(),
  };
  return root;
}

}  // namespace

std::string_view program_version() { return build::VERSION; }

const CommandSpec& tervik_command_tree() {
  static const CommandSpec tree = build_tree();
  return tree;
}

}  // namespace tervik::cli
