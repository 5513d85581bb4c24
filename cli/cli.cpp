#include "cli/cli.hpp"

#include "core/util/text.hpp"

#include <utility>

#include "cli/grammar.hpp"
#include "core/util/error.hpp"

namespace tervik::cli {

namespace {

constexpr std::string_view DEFAULT_PROGRAM_NAME = "tervik";

[[noreturn]] void missing_argument(std::string_view id) {
  fail("the following required argument was not provided: {}", id);
}
[[noreturn]] void missing_subcommand() { fail("a subcommand is required but one was not provided"); }
[[noreturn]] void unknown_subcommand(std::string_view name) { fail("the subcommand '{}' wasn't recognized", name); }

// Typed access to one command's matches by argument id.
class Fields {
 public:
  explicit Fields(const ArgMatches& m) : m_(m) {}

  std::string text(std::string_view id) const {
    auto v = opt_text(id);
    if (!v) missing_argument(id);
    return std::move(*v);
  }

  std::optional<std::string> opt_text(std::string_view id) const {
    const auto* values = find(id);
    if (values == nullptr || values->empty()) return std::nullopt;
    const auto* s = std::get_if<std::string>(&values->front());
    if (s == nullptr) missing_argument(id);
    return *s;
  }

  std::vector<std::string> list(std::string_view id) const {
    std::vector<std::string> out;
    if (const auto* values = find(id)) {
      for (const auto& v : *values) {
        const auto* s = std::get_if<std::string>(&v);
        if (s == nullptr) missing_argument(id);
        out.push_back(*s);
      }
    }
    return out;
  }

  bool flag(std::string_view id) const {
    auto it = m_.flags.find(id);
    if (it == m_.flags.end()) missing_argument(id);
    return it->second;
  }

  std::uint16_t port(std::string_view id) const {
    auto v = opt_port(id);
    if (!v) missing_argument(id);
    return *v;
  }

  std::optional<std::uint16_t> opt_port(std::string_view id) const {
    const auto* values = find(id);
    if (values == nullptr || values->empty()) return std::nullopt;
    const auto* p = std::get_if<std::uint16_t>(&values->front());
    if (p == nullptr) missing_argument(id);
    return *p;
  }

  std::uint64_t count(std::string_view id) const {
    const auto* values = find(id);
    if (values == nullptr || values->empty()) missing_argument(id);
    const auto* n = std::get_if<std::uint64_t>(&values->front());
    if (n == nullptr) missing_argument(id);
    return *n;
  }

 private:
  const std::vector<ArgValue>* find(std::string_view id) const {
    auto it = m_.values.find(id);
    return it == m_.values.end() ? nullptr : &it->second;
  }

  const ArgMatches& m_;
};

std::optional<WorkshopCommand> workshop_command(const ArgMatches& m) {
  using W = WorkshopCommand;
  if (!m.subcommand) return std::nullopt;
  const ArgMatches& s = *m.subcommand;
  Fields f(s);
  if (s.name == "list") return W{W::List{}};
  if (s.name == "path") return W{W::Path{}};
  if (s.name == "approve") return W{W::Approve{f.text("path")}};
  if (s.name == "sync") return W{W::Sync{}};
  if (s.name == "instructions") return W{W::Instructions{}};
  if (s.name == "link") return W{W::Link{f.opt_text("dir"), f.flag("global")}};
  if (s.name == "history") return W{W::History{f.text("path")}};
  if (s.name == "restore") return W{W::Restore{f.text("path"), f.text("id")}};
  return std::nullopt;
}

std::optional<ModelsCommand> models_command(const ArgMatches& m) {
  using M = ModelsCommand;
  if (!m.subcommand) return std::nullopt;
  const ArgMatches& s = *m.subcommand;
  Fields f(s);
  if (s.name == "list") return M{M::List{}};
  if (s.name == "share") return M{M::Share{f.text("server"), f.list("to")}};
  if (s.name == "unshare") return M{M::Unshare{f.text("server")}};
  return std::nullopt;
}

std::optional<ConfigCommand> config_command(const ArgMatches& m) {
  using C = ConfigCommand;
  if (!m.subcommand) return std::nullopt;
  const ArgMatches& s = *m.subcommand;
  Fields f(s);
  if (s.name == "show") return C{C::Show{}};
  if (s.name == "set") return C{C::Set{f.text("key"), f.text("value")}};
  return std::nullopt;
}

DesktopCommand desktop_command(const ArgMatches& m) {
  using D = DesktopCommand;
  if (!m.subcommand) missing_subcommand();
  const ArgMatches& s = *m.subcommand;
  Fields f(s);
  if (s.name == "share") return D{D::Share{f.list("to")}};
  if (s.name == "unshare") return D{D::Unshare{}};
  if (s.name == "open") return D{D::Open{f.text("machine")}};
  unknown_subcommand(s.name);
}

AgentCommand agent_command(const ArgMatches& m) {
  using A = AgentCommand;
  if (!m.subcommand) missing_subcommand();
  const ArgMatches& s = *m.subcommand;
  Fields f(s);
  if (s.name == "start") {
    return A{A::Start{f.text("adapter"), f.opt_text("on"), f.opt_text("cwd"), f.opt_text("runtime"),
                      f.opt_text("prompt"), f.flag("detach"), f.list("args")}};
  }
  if (s.name == "attach") return A{A::Attach{f.text("session")}};
  if (s.name == "send") return A{A::Send{f.text("session"), f.list("text"), f.flag("no_enter")}};
  if (s.name == "stop") return A{A::Stop{f.text("session")}};
  if (s.name == "peek") return A{A::Peek{f.text("session"), f.count("bytes")}};
  unknown_subcommand(s.name);
}

CliCommand top_command(const ArgMatches& m) {
  using C = CliCommand;
  if (!m.subcommand) missing_subcommand();
  const ArgMatches& s = *m.subcommand;
  const std::string& name = s.name;
  Fields f(s);
  if (name == "daemon") return {C::Daemon{}};
  if (name == "stop") return {C::Stop{}};
  if (name == "autostart") return {C::Autostart{f.text("state")}};
  if (name == "status") return {C::Status{}};
  if (name == "pair") return {C::Pair{}};
  if (name == "add") return {C::Add{f.list("code"), f.flag("yes")}};
  if (name == "remove") return {C::Remove{f.text("machine")}};
  if (name == "leave") return {C::Leave{}};
  if (name == "expose") {
    return {C::Expose{f.text("name"), f.port("port"), f.list("to"), f.text("protocol"), f.opt_text("description")}};
  }
  if (name == "unexpose") return {C::Unexpose{f.text("name")}};
  if (name == "services") return {C::Services{}};
  if (name == "forward") return {C::Forward{f.text("target"), f.opt_port("port")}};
  if (name == "unforward") return {C::Unforward{f.port("port")}};
  if (name == "workshop") return {C::Workshop{workshop_command(s)}};
  if (name == "agents") return {C::Agents{}};
  if (name == "agent") return {C::Agent{agent_command(s)}};
  if (name == "models") return {C::Models{models_command(s)}};
  if (name == "discover") return {C::Discover{f.flag("ports")}};
  if (name == "desktop") return {C::Desktop{desktop_command(s)}};
  if (name == "doctor") return {C::Doctor{}};
  if (name == "update") return {C::Update{f.flag("check"), f.flag("restart"), f.flag("force")}};
  if (name == "approvals") return {C::Approvals{f.opt_text("approve"), f.opt_text("on")}};
  if (name == "mcp") return {C::Mcp{}};
  if (name == "config") return {C::Config{config_command(s)}};
  unknown_subcommand(name);
}

}  // namespace

std::string command_name(const Cli& cli) {
  static const char* const NAMES[] = {"daemon",    "stop",     "autostart", "status",    "pair",     "add",
                                      "remove",    "leave",    "expose",    "unexpose",  "services", "forward",
                                      "unforward", "workshop", "agents",    "agent",     "models",   "discover",
                                      "desktop",   "doctor",   "update",    "approvals", "mcp",      "config"};
  static_assert(std::size(NAMES) == std::variant_size_v<decltype(CliCommand::value)>);
  std::string name = NAMES[cli.command.value.index()];
  auto nested = [&name](std::initializer_list<const char*> names, std::size_t index) {
    name += ' ';
    name += *(names.begin() + index);
  };
  if (const auto* w = std::get_if<CliCommand::Workshop>(&cli.command.value); w && w->command) {
    nested({"list", "path", "approve", "sync", "instructions", "link", "history", "restore"},
           w->command->value.index());
  } else if (const auto* a = std::get_if<CliCommand::Agent>(&cli.command.value)) {
    nested({"start", "attach", "send", "stop", "peek"}, a->command.value.index());
  } else if (const auto* m = std::get_if<CliCommand::Models>(&cli.command.value); m && m->command) {
    nested({"list", "share", "unshare"}, m->command->value.index());
  } else if (const auto* d = std::get_if<CliCommand::Desktop>(&cli.command.value)) {
    nested({"share", "unshare", "open"}, d->command.value.index());
  } else if (const auto* c = std::get_if<CliCommand::Config>(&cli.command.value); c && c->command) {
    nested({"show", "set"}, c->command->value.index());
  }
  return name;
}

std::string program_name(std::string_view argv0) {
  std::string_view last = argv0;
  if (auto slash = last.rfind('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
  if (last.empty() || !is_valid_utf8(last)) return std::string(DEFAULT_PROGRAM_NAME);
  return std::string(last);
}

Cli cli_from_matches(const ArgMatches& matches) {
  auto json = matches.flags.find("json");
  if (json == matches.flags.end()) missing_argument("json");
  return Cli{json->second, top_command(matches)};
}

std::variant<Cli, ParseStop> parse_command_line(std::span<const std::string> args) {
  const CommandSpec& tree = tervik_command_tree();
  std::string program = program_name(args.empty() ? std::string_view() : std::string_view(args.front()));
  auto outcome = parse_args(tree, program, args.empty() ? args : args.subspan(1));
  if (auto* stop = std::get_if<ParseStop>(&outcome)) return std::move(*stop);
  try {
    return cli_from_matches(std::get<ArgMatches>(outcome));
  } catch (const Error& e) {
    // Reported like the parser's own errors, with the top-level usage.
    return ParseStop{StopKind::Error, render_error(tree, program, e.text())};
  }
}

}  // namespace tervik::cli
