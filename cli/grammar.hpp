// The command line of tervik: one table from which the parser, the usage
// lines and every help text are produced.
//
//     const CommandSpec& tree = tervik_command_tree();
//     auto outcome = parse_args(tree, "tervik", args);
//
// The tree is built on first use and never changes afterwards.
#pragma once

#include <string_view>

#include "cli/args.hpp"

namespace tervik::cli {

// The version that `tervik --version` prints.
std::string_view program_version();

// The whole command tree: the top-level command, its global --json flag, the
// 24 commands and their nested groups (workshop, agent, models, desktop,
// config).
const CommandSpec& tervik_command_tree();

}  // namespace tervik::cli
