/*
 * Keeps earlier contents of workshop files without an index: the name and metadata of each copy
 * hold what a listing shows. save_history_copy reads the current file and hands it to
 * write_history_copy, which claims a free name by exclusive creation. list_history turns those
 * names back into times and labels through parse_history_time. restore_history_copy reads the
 * chosen copy, saves the current file, then overwrites it; in another order the replaced content
 * would be lost.
 */
#include "core/workshop/history.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "core/util/error.hpp"
#include "core/util/files.hpp"
#include "core/util/log.hpp"
#include "core/util/text.hpp"

namespace tervik::workshop {

namespace {

constexpr const char* LOG_TARGET = "tervik_core::workshop";
// Characters of the content hash in a history label.
constexpr std::size_t LABEL_HASH_CHARS = 8;

std::uint64_t unix_now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// Creates `file` with `bytes`; false when it exists already.
bool create_exclusive(const std::filesystem::path& file, std::string_view bytes, mode_t mode) {
  // O_EXCL makes the existence check and the creation one step, so two writers cannot claim the
  // same name. The file stays 0600 until its content is complete; the fchmod below then sets the
  // real mode, unaffected by the umask.
  FileHandle out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) {
    if (errno == EEXIST) return false;
    throw system_error(errno);
  }
  while (!bytes.empty()) {
    ssize_t n = ::write(out.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw system_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // A mode taken from stat also carries the file type: 0100755 & 07777 leaves 0755.
  if (::fchmod(out.get(), mode & 07777) != 0) throw system_error(errno);
  return true;
}

// A file that cannot be opened or read counts as different, so write_history_copy tries the next
// name instead of dropping the copy.
bool same_content(const std::filesystem::path& file, std::string_view bytes) {
  FileHandle in(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return false;
  try {
    return read_all(in) == bytes;
  } catch (const Error&) {
    return false;
  }
}

void create_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw system_error(ec.value());
}

}  // namespace

std::string history_label(const FileEntry* entry) {
  if (!entry) return "local";
  return fmt::format("v{}-{}", entry->version, entry->hash.substr(0, std::min(entry->hash.size(), LABEL_HASH_CHARS)));
}

std::filesystem::path history_folder(const Workshop& ws, std::string_view path) { return ws.history_dir() / path; }

void write_history_copy(const Workshop& ws, std::string_view path, std::string_view label, std::string_view bytes,
                        mode_t mode) {
  auto folder = history_folder(ws, path);
  create_dirs(folder);
  // Two copies in one second with one label (a scan, then a sync or restore
  // of an edited file) keep both: the second gets a counter after its label.
  // A copy of the very same bytes is not kept twice.
  const std::string base = fmt::format("{}-{}", unix_now(), label);
  // With base "1700000000-local" the names tried are "1700000000-local", "1700000000-local-2",
  // "1700000000-local-3" and so on.
  for (unsigned n = 1;; ++n) {
    auto file = folder / (n == 1 ? base : fmt::format("{}-{}", base, n));
    if (create_exclusive(file, bytes, mode) || same_content(file, bytes)) return;
  }
}

void save_history_copy(const Workshop& ws, std::string_view path, const FileEntry* present) {
  auto file = ws.tree().open_file(path);
  if (!file) return;
  struct stat st = stat_of(*file);
  std::string bytes = read_all(*file);
  write_history_copy(ws, path, history_label(present), bytes, st.st_mode);
}

std::uint64_t parse_history_time(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests for overflow before multiplying. With v = 1844674407370955161 a digit 5 still fits,
    // giving the 64-bit maximum, while a digit 6 makes the limit one smaller than v and returns 0.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

std::vector<HistoryEntry> list_history(const Workshop& ws, std::string_view path) {
  validate_workshop_path(path);
  auto folder = history_folder(ws, path);
  std::vector<HistoryEntry> out;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return out;
  while (dirent* d = ::readdir(dir)) {
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A path that was once a file and later a folder has the history folders of its children in
    // here too; they are not copies.
    if (!S_ISREG(st.st_mode)) continue;
    HistoryEntry e;
    e.id = to_valid_utf8(name);
    // Only the first dash separates: "1700000000-v3-1a2b3c4d-2" gives the time 1700000000 and the
    // label "v3-1a2b3c4d-2", counter included.
    auto dash = e.id.find('-');
    if (dash == std::string::npos) {
      e.saved_at = parse_history_time(e.id);
    } else {
      e.saved_at = parse_history_time(std::string_view(e.id).substr(0, dash));
      e.label = e.id.substr(dash + 1);
    }
    e.size = static_cast<std::uint64_t>(st.st_size);
    out.push_back(std::move(e));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](const HistoryEntry& a, const HistoryEntry& b) {
    if (a.saved_at != b.saved_at) return a.saved_at > b.saved_at;
    return a.id > b.id;
  });
  return out;
}

void restore_history_copy(Workshop& ws, std::string_view path, std::string_view id) {
  validate_workshop_path(path);
  // The id is joined to a folder path, so a slash or a leading dot could lead out of that folder.
  // The empty test comes first because front() needs a character.
  if (id.empty() || id.find('/') != std::string_view::npos || id.front() == '.') fail("invalid history id");
  auto source = history_folder(ws, path) / id;
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) fail("no such version of {}", path);
  FileHandle in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) throw system_error(errno);
  std::string bytes = read_all(in);
  // The entry pointer points into the manifest's map, so it is used only inside this callback. If
  // saving throws, write_file is not reached and the current file stays.
  ws.with_state([&](const State& s) {
    auto it = s.manifest.entries.find(std::string(path));
    save_history_copy(ws, path, it == s.manifest.entries.end() ? nullptr : &it->second);
  });
  ws.tree().write_file(path, bytes);
  log_info(LOG_TARGET, "workshop: restored {} from {}", path, id);
}

}  // namespace tervik::workshop
