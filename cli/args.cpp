#include "cli/args.hpp"
#include "core/util/text.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace tervik::cli {

ArgSpec flag(std::string id, std::string long_name, std::string help) {
  ArgSpec a;
  a.id = std::move(id);
  a.kind = ArgKind::Flag;
  a.long_name = std::move(long_name);
  a.help = std::move(help);
  return a;
}

ArgSpec option(std::string id, std::string long_name, std::string value_name, std::string help) {
  ArgSpec a;
  a.id = std::move(id);
  a.kind = ArgKind::Option;
  a.long_name = std::move(long_name);
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  return a;
}

ArgSpec positional(std::string id, std::string value_name, std::string help) {
  ArgSpec a;
  a.id = std::move(id);
  a.kind = ArgKind::Positional;
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  return a;
}

namespace {

constexpr std::string_view HELP_ABOUT = "Print this message or the help of the given subcommand(s)";
constexpr std::size_t HELP_GAP = 2;  // spaces between a help entry's name and its text

// The `help` command added to every command that has nested commands.
const CommandSpec& help_command() {
  static const CommandSpec spec = [] {
    CommandSpec c;
    c.name = "help";
    c.about = std::string(HELP_ABOUT);
    c.args.push_back(positional("command", "COMMAND", "Print help for the subcommand(s)").make_multiple());
    return c;
  }();
  return spec;
}

// The built-in help and version flags, for display.
const ArgSpec& help_flag() {
  static const ArgSpec a = flag("help", "help", "Print help").make_short('h');
  return a;
}
const ArgSpec& version_flag() {
  static const ArgSpec a = flag("version", "version", "Print version").make_short('V');
  return a;
}

// The chain of commands from the root to the current one.
using Stack = std::vector<const CommandSpec*>;

const CommandSpec* find_subcommand(const CommandSpec& cmd, std::string_view name) {
  for (const auto& sub : cmd.subcommands) {
    if (sub.name == name) return &sub;
  }
  if (!cmd.subcommands.empty() && name == "help") return &help_command();
  return nullptr;
}

Stack resolve(const CommandSpec& root, std::span<const std::string> path) {
  Stack stack{&root};
  for (const auto& name : path) {
    const CommandSpec* sub = find_subcommand(*stack.back(), name);
    if (sub == nullptr) break;
    stack.push_back(sub);
  }
  return stack;
}

// The options and flags a command accepts, in help order: its own, then the
// global ones of its ancestors (help and version are added by the callers).
std::vector<const ArgSpec*> named_args(const Stack& stack) {
  std::vector<const ArgSpec*> out;
  for (const auto& a : stack.back()->args) {
    if (a.kind != ArgKind::Positional) out.push_back(&a);
  }
  for (std::size_t i = 0; i + 1 < stack.size(); ++i) {
    for (const auto& a : stack[i]->args) {
      if (a.global && a.kind != ArgKind::Positional) out.push_back(&a);
    }
  }
  return out;
}

std::vector<const ArgSpec*> positional_args(const CommandSpec& cmd) {
  std::vector<const ArgSpec*> out;
  for (const auto& a : cmd.args) {
    if (a.kind == ArgKind::Positional) out.push_back(&a);
  }
  return out;
}

std::string command_path(const Stack& stack, std::string_view program) {
  std::string out(program);
  for (std::size_t i = 1; i < stack.size(); ++i) {
    out += ' ';
    out += stack[i]->name;
  }
  return out;
}

// "<NAME>", "[NAME]", "[CODE]...".
std::string positional_display(const ArgSpec& a) {
  std::string out = a.required ? fmt::format("<{}>", a.value_name) : fmt::format("[{}]", a.value_name);
  if (a.multiple) out += "...";
  return out;
}

// How an argument is named in error messages: "--to <TO>", "--yes", "<PORT>".
std::string arg_display(const ArgSpec& a) {
  switch (a.kind) {
    case ArgKind::Positional:
      return positional_display(a);
    case ArgKind::Option:
      return fmt::format("--{} <{}>", a.long_name, a.value_name);
    case ArgKind::Flag:
      break;
  }
  return fmt::format("--{}", a.long_name);
}

std::string usage_of(const Stack& stack, std::string_view program) {
  const CommandSpec& cmd = *stack.back();
  std::string out = command_path(stack, program);
  if (!named_args(stack).empty()) out += " [OPTIONS]";
  for (const ArgSpec* a : positional_args(cmd)) {
    if (a->last) {
      out += fmt::format(" [-- <{}>...]", a->value_name);
    } else {
      out += ' ';
      out += positional_display(*a);
    }
  }
  if (!cmd.subcommands.empty()) out += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return out;
}

// The help column of an argument: its help, then its default and possible values.
std::string arg_help_text(const ArgSpec& a) {
  std::string out = a.help;
  auto add = [&out](const std::string& part) {
    if (!out.empty()) out += ' ';
    out += part;
  };
  if (a.default_value) add(fmt::format("[default: {}]", *a.default_value));
  if (!a.possible_values.empty()) add(fmt::format("[possible values: {}]", fmt::join(a.possible_values, ", ")));
  return out;
}

std::string option_entry(const ArgSpec& a) {
  std::string out = a.short_name != 0 ? fmt::format("-{}, ", a.short_name) : std::string(4, ' ');
  out += "--" + a.long_name;
  if (a.kind == ArgKind::Option) out += fmt::format(" <{}>", a.value_name);
  return out;
}

// One help section: a heading and aligned "name  text" lines.
void write_section(std::string& out, std::string_view heading,
                   const std::vector<std::pair<std::string, std::string>>& rows) {
  if (rows.empty()) return;
  std::size_t width = 0;
  for (const auto& [name, text] : rows) width = std::max(width, name.size());
  out += fmt::format("\n{}:\n", heading);
  for (const auto& [name, text] : rows) {
    if (text.empty()) {
      out += fmt::format("  {}\n", name);
    } else {
      out += fmt::format("  {}{}{}\n", name, std::string(width - name.size() + HELP_GAP, ' '), text);
    }
  }
}

std::string help_of(const Stack& stack, std::string_view program) {
  const CommandSpec& cmd = *stack.back();
  std::string out;
  if (!cmd.about.empty()) out += cmd.about + "\n\n";
  out += fmt::format("Usage: {}\n", usage_of(stack, program));

  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& sub : cmd.subcommands) rows.emplace_back(sub.name, sub.about);
  if (!cmd.subcommands.empty()) rows.emplace_back("help", std::string(HELP_ABOUT));
  write_section(out, "Commands", rows);

  rows.clear();
  for (const ArgSpec* a : positional_args(cmd)) rows.emplace_back(positional_display(*a), arg_help_text(*a));
  write_section(out, "Arguments", rows);

  rows.clear();
  for (const ArgSpec* a : named_args(stack)) rows.emplace_back(option_entry(*a), arg_help_text(*a));
  rows.emplace_back(option_entry(help_flag()), help_flag().help);
  if (!cmd.version.empty()) rows.emplace_back(option_entry(version_flag()), version_flag().help);
  write_section(out, "Options", rows);
  return out;
}

std::string error_text(const Stack& stack, std::string_view program, std::string_view message) {
  return fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message,
                     usage_of(stack, program));
}

}  // namespace

namespace {

// Parses plain decimal digits (no sign, no prefix) up to `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max, std::string& why) {
  if (text.empty()) {
    why = "cannot parse a number from an empty value";
    return std::nullopt;
  }
  std::uint64_t value = 0;
  bool too_large = false;
  for (char ch : text) {
    if (ch < '0' || ch > '9') {
      why = "not a decimal number";
      return std::nullopt;
    }
    auto digit = static_cast<std::uint64_t>(ch - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      too_large = true;
    } else {
      value = value * 10 + digit;
    }
  }
  if (too_large || value > max) {
    why = fmt::format("{} is not in 0..={}", text, max);
    return std::nullopt;
  }
  return value;
}

// Thrown inside the parser to stop it; caught by parse_args.
struct Stop {
  ParseStop stop;
};

class Parser {
 public:
  Parser(const CommandSpec& root, std::string_view program, std::span<const std::string> args)
      : program_(program), args_(args) {
    stack_.push_back(&root);
  }

  ArgMatches run() {
    for (const auto& a : args_) {
      if (!is_valid_utf8(a)) error("invalid UTF-8 was detected in one or more arguments");
    }
    ArgMatches top;
    parse_level(top);
    return top;
  }

 private:
  struct Seen {
    const ArgSpec* spec;
    ArgMatches* owner;
  };

  [[noreturn]] void error(std::string_view message) {
    throw Stop{ParseStop{StopKind::Error, error_text(stack_, program_, message)}};
  }
  [[noreturn]] void show_help(const Stack& stack) { throw Stop{ParseStop{StopKind::Help, help_of(stack, program_)}}; }

  // The matches a global argument's values go to: those of the command that
  // declares it.
  ArgMatches& owner_of(const ArgSpec& a, ArgMatches& current) {
    for (std::size_t i = 0; i < stack_.size(); ++i) {
      for (const auto& own : stack_[i]->args) {
        if (&own == &a) return *owners_[i];
      }
    }
    return current;
  }

  const ArgSpec* find_long(std::string_view name) {
    for (const ArgSpec* a : named_args(stack_)) {
      if (a->long_name == name) return a;
    }
    return nullptr;
  }
  const ArgSpec* find_short(char c) {
    for (const ArgSpec* a : named_args(stack_)) {
      if (a->short_name == c) return a;
    }
    return nullptr;
  }

  // An argument that starts a new option rather than being a value.
  static bool is_new_arg(std::string_view s) { return s.size() > 1 && s[0] == '-'; }

  ArgValue check_value(const ArgSpec& a, std::string_view text) {
    if (!a.possible_values.empty() &&
        std::find(a.possible_values.begin(), a.possible_values.end(), text) == a.possible_values.end()) {
      error(fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", text, arg_display(a),
                        fmt::join(a.possible_values, ", ")));
    }
    std::string why;
    switch (a.value) {
      case ValueKind::Text:
        return std::string(text);
      case ValueKind::Port:
        if (auto v = parse_decimal(text, std::numeric_limits<std::uint16_t>::max(), why)) {
          return static_cast<std::uint16_t>(*v);
        }
        break;
      case ValueKind::Count:
        if (auto v = parse_decimal(text, std::numeric_limits<std::uint64_t>::max(), why)) return *v;
        break;
    }
    error(fmt::format("invalid value '{}' for '{}': {}", text, arg_display(a), why));
  }

  void add_value(const ArgSpec& a, ArgMatches& m, std::string_view text) {
    auto& list = m.values[a.id];
    if (a.comma_split) {
      std::size_t start = 0;
      while (true) {
        std::size_t comma = text.find(',', start);
        list.push_back(check_value(a, text.substr(start, comma - start)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    } else {
      list.push_back(check_value(a, text));
    }
  }

  // Records one occurrence of a named argument; refuses repeats of those
  // that take one value or are plain flags (global flags may repeat).
  void note_occurrence(const ArgSpec& a, ArgMatches& m, std::vector<Seen>& seen) {
    bool again = std::any_of(seen.begin(), seen.end(), [&](const Seen& s) { return s.spec == &a; });
    if (again && !a.multiple && !a.global) {
      error(fmt::format("the argument '{}' cannot be used multiple times", arg_display(a)));
    }
    if (!again) seen.push_back({&a, &m});
  }

  void take_named(const ArgSpec& a, ArgMatches& current, std::optional<std::string_view> inline_value,
                  std::vector<Seen>& seen) {
    ArgMatches& m = owner_of(a, current);
    note_occurrence(a, m, seen);
    if (a.kind == ArgKind::Flag) {
      if (inline_value) {
        error(
            fmt::format("unexpected value '{}' for '{}' found; no more were expected", *inline_value, arg_display(a)));
      }
      m.flags[a.id] = true;
      return;
    }
    if (inline_value) {
      add_value(a, m, *inline_value);
    } else if (pos_ < args_.size() && !is_new_arg(args_[pos_])) {
      add_value(a, m, args_[pos_++]);
    } else {
      error(fmt::format("a value is required for '{}' but none was supplied", arg_display(a)));
    }
  }

  // `tool help a b`: the help of the command the names lead to.
  [[noreturn]] void help_subcommand() {
    Stack target(stack_.begin(), stack_.end() - 1);  // drop "help" itself
    while (pos_ < args_.size()) {
      const std::string& tok = args_[pos_++];
      if (tok == "--help" || tok == "-h") show_help(stack_);
      if (is_new_arg(tok)) {
        // Global flags are accepted here too and change nothing.
        const ArgSpec* a = tok.starts_with("--") ? find_long(std::string_view(tok).substr(2)) : nullptr;
        if (a != nullptr && a->global && a->kind == ArgKind::Flag) continue;
        error(fmt::format("unexpected argument '{}' found", tok));
      }
      const CommandSpec* sub = find_subcommand(*target.back(), tok);
      if (sub == nullptr) error(fmt::format("unrecognized subcommand '{}'", tok));
      target.push_back(sub);
    }
    show_help(target);
  }

  void parse_level(ArgMatches& m) {
    const CommandSpec& cmd = *stack_.back();
    m.name = cmd.name;
    owners_.push_back(&m);
    for (const auto& a : cmd.args) {
      if (a.kind == ArgKind::Flag) m.flags.emplace(a.id, false);
    }
    if (&cmd == &help_command()) help_subcommand();

    const auto positionals = positional_args(cmd);
    std::size_t next_positional = 0;
    bool trailing = false;  // after "--"
    bool any_argument = false;
    std::vector<Seen> seen;

    auto take_positional = [&](const std::string& tok) {
      const ArgSpec* target = nullptr;
      if (trailing) {
        for (const ArgSpec* a : positionals) {
          if (a->last) target = a;
        }
      }
      while (target == nullptr && next_positional < positionals.size()) {
        const ArgSpec* a = positionals[next_positional];
        if (a->last) break;
        target = a;
        if (!a->multiple) ++next_positional;
      }
      if (target == nullptr) error(fmt::format("unexpected argument '{}' found", tok));
      if (std::none_of(seen.begin(), seen.end(), [&](const Seen& s) { return s.spec == target; })) {
        seen.push_back({target, &m});
      }
      add_value(*target, m, tok);
    };

    while (pos_ < args_.size()) {
      const std::string& tok = args_[pos_++];
      any_argument = true;
      if (trailing) {
        take_positional(tok);
      } else if (tok == "--") {
        trailing = true;
      } else if (tok.size() > 2 && tok.starts_with("--")) {
        std::string_view body = std::string_view(tok).substr(2);
        std::optional<std::string_view> inline_value;
        if (auto eq = body.find('='); eq != std::string_view::npos) {
          inline_value = body.substr(eq + 1);
          body = body.substr(0, eq);
        }
        if (body == "help") show_help(stack_);
        if (body == "version" && stack_.size() == 1 && !cmd.version.empty()) version();
        const ArgSpec* a = find_long(body);
        if (a == nullptr) error(fmt::format("unexpected argument '--{}' found", body));
        take_named(*a, m, inline_value, seen);
      } else if (is_new_arg(tok)) {
        for (std::size_t i = 1; i < tok.size(); ++i) {
          char c = tok[i];
          if (c == 'h') show_help(stack_);
          if (c == 'V' && stack_.size() == 1 && !cmd.version.empty()) version();
          const ArgSpec* a = find_short(c);
          if (a == nullptr) error(fmt::format("unexpected argument '-{}' found", c));
          if (a->kind == ArgKind::Flag) {
            take_named(*a, m, std::nullopt, seen);
            continue;
          }
          std::string_view rest = std::string_view(tok).substr(i + 1);
          if (rest.starts_with('=')) rest.remove_prefix(1);
          take_named(*a, m, rest.empty() && i + 1 == tok.size() ? std::nullopt : std::optional(rest), seen);
          break;
        }
      } else if (!cmd.subcommands.empty()) {
        const CommandSpec* sub = find_subcommand(cmd, tok);
        if (sub == nullptr) error(fmt::format("unrecognized subcommand '{}'", tok));
        finish_level(m, seen);
        stack_.push_back(sub);
        m.subcommand = std::make_unique<ArgMatches>();
        parse_level(*m.subcommand);
        return;
      } else {
        take_positional(tok);
      }
    }

    if (!cmd.subcommands.empty() && cmd.subcommand_required) {
      if (!any_argument) throw Stop{ParseStop{StopKind::Error, help_of(stack_, program_)}};
      std::vector<std::string> names;
      for (const auto& sub : cmd.subcommands) names.push_back(sub.name);
      names.emplace_back("help");
      error(fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]",
                        command_path(stack_, program_), fmt::join(names, ", ")));
    }
    finish_level(m, seen);
  }

  // Relations, required arguments and defaults of the current command.
  void finish_level(ArgMatches& m, const std::vector<Seen>& seen) {
    const CommandSpec& cmd = *stack_.back();
    auto present = [&](std::string_view id) {
      return std::any_of(seen.begin(), seen.end(), [&](const Seen& s) { return s.spec->id == id && s.owner == &m; });
    };
    auto spec_of = [&](std::string_view id) -> const ArgSpec* {
      for (const auto& a : cmd.args) {
        if (a.id == id) return &a;
      }
      return nullptr;
    };
    // Conflicts, reported for the first argument of the line that has one.
    for (const Seen& s : seen) {
      if (s.owner != &m) continue;
      for (const Seen& other : seen) {
        if (other.owner != &m || other.spec == s.spec) continue;
        const auto& a = s.spec->conflicts_with;
        const auto& b = other.spec->conflicts_with;
        if (std::find(a.begin(), a.end(), other.spec->id) != a.end() ||
            std::find(b.begin(), b.end(), s.spec->id) != b.end()) {
          error(fmt::format("the argument '{}' cannot be used with '{}'", arg_display(*s.spec),
                            arg_display(*other.spec)));
        }
      }
    }
    std::vector<std::string> missing;
    for (const auto& a : cmd.args) {
      if (a.required && !present(a.id)) missing.push_back(arg_display(a));
    }
    for (const Seen& s : seen) {
      if (s.owner != &m) continue;
      for (const auto& id : s.spec->requires_ids) {
        const ArgSpec* r = spec_of(id);
        if (r != nullptr && !present(id)) {
          std::string shown = arg_display(*r);
          if (std::find(missing.begin(), missing.end(), shown) == missing.end()) missing.push_back(shown);
        }
      }
    }
    if (!missing.empty()) {
      std::string list;
      for (const auto& name : missing) list += "\n  " + name;
      error(fmt::format("the following required arguments were not provided:{}", list));
    }
    for (const auto& a : cmd.args) {
      if (a.default_value && !m.values.contains(a.id)) add_value(a, m, *a.default_value);
    }
  }

  [[noreturn]] void version() {
    throw Stop{ParseStop{StopKind::Version, fmt::format("{} {}\n", stack_.front()->name, stack_.front()->version)}};
  }

  std::string_view program_;
  std::span<const std::string> args_;
  std::size_t pos_ = 0;
  Stack stack_;
  std::vector<ArgMatches*> owners_;  // matches of each command of the stack
};

}  // namespace

std::variant<ArgMatches, ParseStop> parse_args(const CommandSpec& root, std::string_view program,
                                               std::span<const std::string> args) {
  try {
    return Parser(root, program, args).run();
  } catch (Stop& stop) {
    return std::move(stop.stop);
  }
}

std::string render_help(const CommandSpec& root, std::string_view program, std::span<const std::string> path) {
  return help_of(resolve(root, path), program);
}

std::string render_usage(const CommandSpec& root, std::string_view program, std::span<const std::string> path) {
  return usage_of(resolve(root, path), program);
}

std::string render_error(const CommandSpec& root, std::string_view program, std::string_view message,
                         std::span<const std::string> path) {
  return error_text(resolve(root, path), program, message);
}

}  // namespace tervik::cli
