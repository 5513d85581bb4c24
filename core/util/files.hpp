// State-file helpers: atomic replacement, directory creation, owner-only
// permissions and whole-file reads.
//
// Every state file of the data directory and every file the workshop writes
// goes through `write_atomic`: the bytes go to a fresh temporary sibling
// (`<name>.tmp-<pid>-<n>`), are flushed to disk, and the sibling is renamed
// over the target, so a reader sees the old or the new content and never a
// mixture, even when several threads or processes write the same file at
// once. Files holding secrets are created with their final mode from the
// start:
//
//     write_atomic(dir / "config.json", text);
//     write_atomic(dir / "machine.key", key_hex, SECRET_FILE_MODE);
//     if (auto text = read_file_if_exists(dir / "config.json")) parse(*text);
//
// The JSON state-file helpers are one-liners on top of these:
//     write_json_pretty(p, v) = write_atomic(p, to_json_indented(v));
//     load_json_file<R>(p)    = read_file_if_exists(p), then parse under
//                               with_context("parsing " + p, ...).
//
// Failures are `Error`s whose context messages name paths unquoted:
// "writing {}" (the temporary sibling), "renaming into {}" (the target),
// "creating {}", "reading {}"; the innermost message is the system error.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tervik {

// Mode of a newly created directory, before the file-creation mask.
inline constexpr mode_t DIR_MODE = 0777;
// Mode of a newly written ordinary file, before the file-creation mask.
inline constexpr mode_t FILE_MODE = 0666;
// Mode of a file that holds a secret (machine.key, control.json): read and
// write for the owner only.
inline constexpr mode_t SECRET_FILE_MODE = 0600;

// Replaces the content of `path` by `bytes` atomically. The parent
// directories are created first (mode 0777 under the mask; a failure there
// is the bare system error). The new file gets FILE_MODE under the mask.
// Safe to call concurrently for the same target: each call uses its own
// temporary sibling. On failure the target keeps its old content and the
// temporary sibling is removed.
void write_atomic(const std::filesystem::path& path, std::string_view bytes);

// Same, but the new file has exactly `mode` (the mask does not apply) from
// the moment it is created, so a secret is never readable by others, not
// even while it is being written.
void write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// The temporary sibling that the `counter`-th write of `path` in process
// `pid` uses: same directory, file name of `path` (empty when it has none or
// it is not valid UTF-8), ".tmp-", pid, "-", counter.
std::filesystem::path temp_sibling(const std::filesystem::path& path, long pid, unsigned long counter);

// Whether `name` is a temporary sibling's file name ("<name>.tmp-<pid>-<n>",
// with decimal pid and counter); its pid when it is.
std::optional<long> temp_sibling_pid(std::string_view name);

// Removes the temporary siblings in `dir` (not below it) that interrupted
// writes left behind: regular files named as `temp_sibling` names them
// whose process no longer runs (this process's own are left alone).
// Failures are ignored; the number removed.
std::size_t remove_stale_temp_siblings(const std::filesystem::path& dir);

// Creates the directory `path` and every missing ancestor (mode 0777 under
// the mask). An existing directory is fine. Fails with "creating {}".
void ensure_dir(const std::filesystem::path& path);

// Mode of a directory that only its owner may enter (the data directory:
// config.json names the programs that the daemon runs).
inline constexpr mode_t PRIVATE_DIR_MODE = 0700;

// Creates the directory `path` with exactly PRIVATE_DIR_MODE, whatever the
// mask, and its missing ancestors as ensure_dir does. An existing directory
// is left as it is. Fails with "creating {}".
void create_private_dir(const std::filesystem::path& path);

// Creates the directory `path` and every missing ancestor, each with exactly
// PRIVATE_DIR_MODE whatever the mask (the workshop: what lands in it is
// signed and sent to every machine of the circle). Existing directories are
// left as they are. Fails with "creating {}".
void create_private_dirs(const std::filesystem::path& path);

// Sets the permission bits of `path` to 0600. Fails with the bare system
// error.
void restrict_to_owner(const std::filesystem::path& path);

// The whole content of `path`. Fails with "reading {}".
std::string read_file(const std::filesystem::path& path);

// The whole content of `path`, or nothing when it does not exist. Every
// other failure (no permission, a directory) is "reading {}".
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path);

}  // namespace tervik
