#include "core/platform/machine_name.hpp"

#include <optional>

#include "core/platform/tools.hpp"
#include "core/util/text.hpp"

namespace tervik::platform {

namespace {

constexpr std::string_view LOCAL_SUFFIX = ".local";

// The result of running `tool`, its standard output decoded and trimmed;
// nothing when it cannot be started or outlives its time limit.
std::optional<ToolResult> ask(Tool tool, const std::vector<std::string>& args) {
  try {
    ToolResult r = run_tool(tool_path(tool), args, MACHINE_NAME_TOOL_TIMEOUT);
    if (r.timed_out) return std::nullopt;
    r.out = std::string(trim_whitespace(to_valid_utf8(r.out)));
    return r;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::string default_machine_name() {
  if (auto r = ask(Tool::scutil, {"--get", "ComputerName"}); r && r->exit_code == 0 && !r->out.empty()) {
    return r->out;
  }
  if (auto r = ask(Tool::hostname, {})) {
    std::string_view name = r->out;
    while (name.ends_with(LOCAL_SUFFIX)) name.remove_suffix(LOCAL_SUFFIX.size());
    if (!name.empty()) return std::string(name);
  }
  return std::string(FALLBACK_MACHINE_NAME);
}

}  // namespace tervik::platform
