/*
 * Puts a marked block of agent instructions into the files that a request selects. link_workshop
 * builds the block once, lets instruction_targets settle the whole list before the first write,
 * and passes each file to update_instruction_file. That resolves links, reads the old text, has
 * with_instruction_block compute the new one and writes only when they differ. Linking again with
 * the same folder therefore changes nothing and reports no files.
 */
#include "core/workshop/link.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/util/error.hpp"
#include "core/util/files.hpp"
#include "core/util/text.hpp"

namespace tervik::workshop {

namespace fs = std::filesystem;

namespace {

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The text of `file`, or nothing when it does not exist. A file that cannot
// be read or is not UTF-8 fails, so that it is never overwritten.
std::optional<std::string> read_instruction_file(const fs::path& file) {
  auto text = read_file_if_exists(file);
  if (text && !is_valid_utf8(*text)) fail("{} is not UTF-8 text; leaving it unchanged", file.string());
  return text;
}

// Where to write `file`: the final target of a symbolic link, so that a
// linked instruction file stays a link.
fs::path write_target(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(file, ec))) return file;
  fs::path target = fs::weakly_canonical(file, ec);
  if (ec) throw system_error(ec.value());
  return target;
}

}  // namespace

std::string workshop_instructions(std::string_view dir) {
  return fmt::format(
      "## Tervik workshop\n"
      "\n"
      "Shared scripts, tools and skills for all of my machines live in `{}`.\n"
      "- Before writing a new helper script, check the workshop for an existing one.\n"
      "- When you write a reusable tool, save it there so other machines and agents can use it.\n"
      "- Never put secrets (keys, tokens, passwords) in the workshop; they are blocked from syncing.\n"
      "- Scripts that came from another machine must be approved by me before they can run\n"
      "(`tervik workshop approve <path>`).\n"
      "- If the `tervik` MCP server is available, prefer its `workshop_*` tools.",
      dir);
}

std::string instruction_block(std::string_view dir) {
  return fmt::format("{}\n{}\n{}\n", BLOCK_START, workshop_instructions(dir), BLOCK_END);
}

std::string with_instruction_block(std::string_view text, std::string_view block) {
  auto start = text.find(BLOCK_START);
  auto end = text.find(BLOCK_END);
  if (start != std::string_view::npos && end != std::string_view::npos && start < end) {
    // The block ends with its own line feed, so those after the old end marker are dropped.
    // Otherwise each linking would add one more, and update_instruction_file would never find the
    // text unchanged.
    std::string_view after = text.substr(end + BLOCK_END.size());
    while (!after.empty() && after.front() == '\n') after.remove_prefix(1);
    return std::string(text.substr(0, start)) + std::string(block) + std::string(after);
  }
  // The subtraction below needs trimmed to be a view into text itself. For "\n# A\n\n" it is 1 +
  // 3, so the first four characters are kept, leading line feed included.
  std::string_view trimmed = trim_whitespace(text);
  if (trimmed.empty()) return std::string(block);
  // Trailing white space only: what trim_whitespace removed at the end.
  std::string_view kept = text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
  return std::string(kept) + "\n\n" + std::string(block);
}

bool update_instruction_file(const fs::path& file, std::string_view block) {
  // Resolved once, so that the read, the stat and the write all concern the same file.
  fs::path target = write_target(file);
  auto old = read_instruction_file(target);
  std::string text = old.value_or("");
  std::string updated = with_instruction_block(text, block);
  if (old && updated == *old) return false;
  struct stat st {};
  // The new content replaces the file, so the old permission bits have to be passed on explicitly;
  // a new file gets the default of write_atomic.
  if (old && ::stat(target.c_str(), &st) == 0) {
    write_atomic(target, updated, st.st_mode & 07777);
  } else {
    write_atomic(target, updated);
  }
  return true;
}

std::vector<fs::path> instruction_targets(const WorkshopLinkRequest& request, const std::optional<fs::path>& home) {
  std::vector<fs::path> targets;
  if (request.project_dir && !request.project_dir->empty()) {
    std::string dir = *request.project_dir;
    // Only a leading "~/" is expanded. substr(1) keeps the slash: "~/code" with home "/Users/me"
    // becomes "/Users/me/code".
    if (dir.starts_with("~/")) {
      if (!home) fail("HOME is not set");
      dir = home->string() + dir.substr(1);
    }
    if (!is_dir(dir)) fail("{} is not a directory", dir);
    targets.push_back(fs::path(dir) / "CLAUDE.md");
    targets.push_back(fs::path(dir) / "AGENTS.md");
  }
  // Without a home folder, global adds nothing; if no project was given either, the request fails
  // at the empty check below.
  if (request.global && home) {
    const std::array<std::pair<const char*, const char*>, 4> agents = {{
        {".claude", "CLAUDE.md"},
        {".codex", "AGENTS.md"},
        {".config/opencode", "AGENTS.md"},
        {".gemini", "GEMINI.md"},
    }};
    // Counts agent folders only, so the fallback to .claude applies even when project files are
    // already in the list.
    bool any = false;
    for (const auto& [folder, name] : agents) {
      if (is_dir(*home / folder)) {
        targets.push_back(*home / folder / name);
        any = true;
      }
    }
    if (!any) targets.push_back(*home / ".claude" / "CLAUDE.md");
  }
  if (targets.empty()) fail("choose a project directory or global");
  return targets;
}

WorkshopLinkResult link_workshop(std::string_view workshop_dir, const WorkshopLinkRequest& request,
                                 const std::optional<fs::path>& home) {
  // Invalid bytes in the folder name would make the written file invalid UTF-8, and
  // read_instruction_file would then refuse it at the next linking.
  std::string block = instruction_block(to_valid_utf8(workshop_dir));
  WorkshopLinkResult result{{}, MCP_HINT};
  // An error ends the loop, and files handled before it stay written. If CLAUDE.md links to
  // AGENTS.md beside it, the first pass updates AGENTS.md, the second finds it unchanged, and only
  // CLAUDE.md is listed.
  for (const auto& file : instruction_targets(request, home)) {
    if (update_instruction_file(file, block)) result.files.push_back(to_valid_utf8(file.string()));
  }
  return result;
}

}  // namespace tervik::workshop
