// Agent instruction blocks: a short text in CLAUDE.md, AGENTS.md and
// GEMINI.md that tells coding agents where the shared workshop is and how to
// use it.
//
// The block stands between two marker lines; linking again replaces what
// stands between them and leaves the rest of the file alone:
//
//     <!-- tervik:workshop -->
//     ## Tervik workshop
//     ...
//     <!-- /tervik:workshop -->
//
//     WorkshopLinkRequest req{"/Users/me/code/app", false};
//     auto result = link_workshop("/Users/me/Tervik/Workshop", req, home);
//     // result.files: the files that changed, e.g. .../app/CLAUDE.md, .../app/AGENTS.md
//
// A file that does not exist counts as empty and is created. A file that
// cannot be read, or that is not UTF-8, is left alone and fails the request
// (its content is never replaced by the block). Files are replaced
// atomically, keeping their permission bits; an instruction file that is a
// symbolic link (CLAUDE.md -> AGENTS.md, say) is updated at its target.
// Blocking.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json_record.hpp"

namespace tervik::workshop {

inline constexpr std::string_view BLOCK_START = "<!-- tervik:workshop -->";
inline constexpr std::string_view BLOCK_END = "<!-- /tervik:workshop -->";
// The command that registers the MCP server with Claude Code.
inline constexpr const char* MCP_HINT = "claude mcp add --scope user tervik -- tervik mcp";

// The body of POST /v1/workshop/link.
struct WorkshopLinkRequest {
  std::optional<std::string> project_dir;  // empty text counts as none
  bool global = false;                     // also the agents' files in the home folder
};
BOOST_DESCRIBE_STRUCT(WorkshopLinkRequest, (), (project_dir, global))
TERVIK_JSON_DEFAULTS(WorkshopLinkRequest, global)

// Its reply.
struct WorkshopLinkResult {
  std::vector<std::string> files;  // the instruction files written, in order
  std::string mcp_hint;

  friend bool operator==(const WorkshopLinkResult&, const WorkshopLinkResult&) = default;
};
BOOST_DESCRIBE_STRUCT(WorkshopLinkResult, (), (files, mcp_hint))

// The nine lines of instructions for the workshop at `dir`, without markers
// and without a final line feed.
std::string workshop_instructions(std::string_view dir);

// The block: start marker, body, end marker, each ended by a line feed.
std::string instruction_block(std::string_view dir);

// `text` with the block put in: in place of the first start marker up to the
// first end marker after it, else appended after one empty line (the block
// alone for blank text).
std::string with_instruction_block(std::string_view text, std::string_view block);

// Puts `block` into the file at `file`; whether the file changed.
bool update_instruction_file(const std::filesystem::path& file, std::string_view block);

// The files a request names, in order: the project's CLAUDE.md and AGENTS.md;
// with `global`, the agents' own files in `home` whose folders exist (or
// home/.claude/CLAUDE.md when none does). Fails with "HOME is not set" for a
// "~/" project without `home`, "{} is not a directory", "choose a project
// directory or global".
std::vector<std::filesystem::path> instruction_targets(const WorkshopLinkRequest& request,
                                                       const std::optional<std::filesystem::path>& home);

// Writes the block of `workshop_dir` into every target (see above).
WorkshopLinkResult link_workshop(std::string_view workshop_dir, const WorkshopLinkRequest& request,
                                 const std::optional<std::filesystem::path>& home);

}  // namespace tervik::workshop
