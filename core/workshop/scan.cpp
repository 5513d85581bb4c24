#include "core/workshop/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/platform/folder_watch.hpp"
#include "core/util/error.hpp"
#include "core/util/hash.hpp"
#include "core/util/log.hpp"
#include "core/util/text.hpp"
#include "core/workshop/history.hpp"

namespace tervik::workshop {

namespace {

constexpr const char* LOG_TARGET = "tervik_core::workshop";
constexpr std::string_view BAD_NAME_REASON = "name is not valid UTF-8";

// Opens the folder `prefix` ("a/b/") below `root` without following a
// symbolic link on the way; an invalid handle, with errno set, when it cannot.
FileHandle open_folder_below(const FileHandle& root, const std::string& prefix) {
  FileHandle at(::dup(root.get()));
  std::size_t start = 0;
  while (at && start < prefix.size()) {
    std::size_t end = prefix.find('/', start);
    std::string name = prefix.substr(start, end - start);
    at = FileHandle(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    start = end + 1;
  }
  return at;
}

class Scan {
 public:
  // `watch`, when given, is told of every folder before it is listed.
  Scan(Workshop& ws, State& state, platform::FolderWatch* watch = nullptr) : ws_(ws), s_(state), watch_(watch) {}

  // The whole walk.
  std::size_t run() {
    FileHandle root = open_root();
    walk(root, "", true);
    std::sort(seen_local_.begin(), seen_local_.end(), std::less<const std::string*>{});
    finish();
    return changes_;
  }

  // Lists the folders `folders` (their own entries, not the folders below
  // them) and walks `added` whole; the rest of the state is left as it is.
  // Nothing when one of them is gone meanwhile (its parent's change, not
  // reported yet, decides what became of it): walk the whole folder then.
  std::optional<std::size_t> run_some(const std::vector<std::string>& folders, const std::vector<std::string>& added) {
    whole_ = false;
    FileHandle root = open_root();
    for (const auto& f : added) deep_.push_back(f);
    for (const auto& f : folders) listed_.insert(f);
    for (bool deep : {true, false}) {
      for (const auto& f : deep ? added : folders) {
        // A folder named in invalid UTF-8 is not walked: the listing of the
        // folder above it (reported too) lists it as blocked.
        if (!is_valid_utf8(f)) continue;
        FileHandle dir = open_folder_below(root, f);
        if (!dir) {
          if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::nullopt;
          walk_error(f, errno);
          continue;
        }
        walk(dir, f, deep);
      }
    }
    std::sort(seen_local_.begin(), seen_local_.end(), std::less<const std::string*>{});
    finish();
    return changes_;
  }

  // How many folders this scan listed.
  std::size_t folders() const noexcept { return folders_; }

 private:
  FileHandle open_root() {
    FileHandle root(::open(ws_.dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) throw system_error(errno).context(fmt::format("reading workshop {}", ws_.dir().string()));
    return root;
  }

  // Lists `dir`, the folder `prefix`; with `deep`, the folders below it too.
  void walk(const FileHandle& dir, const std::string& prefix, bool deep) {
    if (watch_) watch_->watch(prefix);
    ++folders_;
    int fd = ::dup(dir.get());
    DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!d) {
      if (fd >= 0) ::close(fd);
      walk_error(prefix, errno);
      return;
    }
    std::vector<std::string> folders;  // raw names, walked after this folder
    int read_error = 0;
    while (true) {
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) {
        read_error = errno;
        break;
      }
      std::string_view raw = e->d_name;
      if (raw == "." || raw == "..") continue;
      // Most names are valid UTF-8 and are used as they stand; only the
      // others are copied with their invalid bytes replaced.
      bool valid_name = is_valid_utf8(raw);
      std::string shown;
      if (!valid_name) shown = to_valid_utf8(raw);
      std::string_view name = valid_name ? raw : std::string_view(shown);
      if (!name.empty() && name.front() == '.') continue;
      unsigned char type = e->d_type;
      struct stat st {};
      bool have_stat = false;
      if (type == DT_UNKNOWN) {
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          file_unreadable(join(prefix, name), system_error(errno).text());
          continue;
        }
        have_stat = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if ((type == DT_DIR || type == DT_REG) && !valid_name) {
        // Such a name cannot be signed, served or written elsewhere as it
        // is (macOS refuses it): the file, or the whole folder, stays here.
        bad_name(join(prefix, name));
        continue;
      }
      if (type == DT_DIR) {
        if (deep) {
          folders.emplace_back(raw);
        } else {
          present_.insert(join(prefix, name) + "/");
        }
      } else if (type == DT_REG) {
        // One buffer for every file's path: an unchanged file costs no
        // allocation of its own.
        path_.assign(prefix);
        path_.append(name);
        file(::dirfd(d), e->d_name, path_, have_stat ? &st : nullptr);
      }
    }
    ::closedir(d);
    if (read_error != 0) walk_error(prefix, read_error);
    for (const auto& raw : folders) {
      std::string below = prefix + raw + "/";
      FileHandle sub(::openat(dir.get(), raw.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) {
        // A folder replaced by a symbolic link meanwhile is skipped like one.
        if (errno != ELOOP && errno != ENOTDIR) walk_error(below, errno);
        continue;
      }
      walk(sub, below, true);
    }
  }

  static std::string join(const std::string& prefix, std::string_view name) {
    std::string path = prefix;
    path.append(name);
    return path;
  }

  // A folder that could not be read: logged, and its files keep their state.
  void walk_error(const std::string& prefix, int err) {
    std::string where = prefix.empty() ? ws_.dir().string() : (ws_.dir() / prefix).string();
    log_warn(LOG_TARGET, "workshop walk: {}: {}", where, system_error(err).text());
    unreadable_folders_.push_back(prefix);
  }

  void block(const std::string& path, std::string reason) {
    auto it = s_.blocked.find(path);
    if (it == s_.blocked.end()) log_warn(LOG_TARGET, "workshop: not syncing {}: {}", path, reason);
    s_.blocked[path] = std::move(reason);
  }

  // A file whose metadata or content could not be read: it stays as it was
  // and is shown as blocked until it can be read again.
  void file_unreadable(const std::string& path, const std::string& error) {
    if (!valid(path)) return;
    mark_seen(path);
    block(path, fmt::format("could not be read: {}", error));
  }

  // A file or folder whose name is not valid UTF-8: listed as blocked
  // under its name as shown (invalid bytes replaced), and not seen, so an
  // entry that an older scan signed under that name becomes a deletion.
  void bad_name(const std::string& shown) {
    if (!valid(shown)) return;
    bad_names_.insert(shown);
    block(shown, std::string(BAD_NAME_REASON));
  }

  static bool valid(const std::string& path) {
    try {
      validate_workshop_path(path);
      return true;
    } catch (const Error&) {
      return false;
    }
  }

  // Records that the walk saw `path`. A path that the last scan saw is
  // noted by the address of its key in `local` (no copy of the path); the
  // others, which are few, by name.
  void mark_seen(const std::string& path) {
    auto it = s_.local.find(path);
    if (it != s_.local.end()) {
      seen_local_.push_back(&it->first);
    } else {
      seen_.insert(path);
    }
  }

  // Whether the walk saw `path`; `seen_local_` is sorted by then.
  bool was_seen(const std::string& path) const {
    auto it = s_.local.find(path);
    if (it != s_.local.end() && seen_in_local(it->first)) return true;
    return seen_.count(path) != 0;
  }

  // Whether `key`, a key of `local`, is among those the walk saw.
  bool seen_in_local(const std::string& key) const {
    return std::binary_search(seen_local_.begin(), seen_local_.end(), &key, std::less<const std::string*>{});
  }

  void file(int dirfd, const char* raw, const std::string& path, const struct stat* known) {
    if (!valid(path)) return;
    struct stat st {};
    if (known) {
      st = *known;
    } else if (::fstatat(dirfd, raw, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      file_unreadable(path, system_error(errno).text());
      return;
    }
    if (!S_ISREG(st.st_mode)) return;
    if (static_cast<std::uint64_t>(st.st_size) > MAX_FILE_BYTES) {
      s_.blocked[path] = fmt::format("larger than {} MB", MAX_FILE_MB);
      mark_seen(path);
      return;
    }
    LocalMeta meta = local_meta_of(st);
    auto local = s_.local.find(path);
    if (local != s_.local.end()) {
      seen_local_.push_back(&local->first);
      if (local->second == meta) return;
    } else {
      seen_.insert(path);
    }

    std::string content;
    {
      FileHandle f(::openat(dirfd, raw, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      if (!f) {
        file_unreadable(path, system_error(errno).text());
        return;
      }
      try {
        content = read_all(f);
      } catch (const Error& e) {
        file_unreadable(path, e.text());
        return;
      }
    }
    std::string hash = sha256_hex(content);
    auto entry = s_.manifest.entries.find(path);
    bool has_entry = entry != s_.manifest.entries.end();
    if (has_entry && !entry->second.deleted && entry->second.hash == hash) {
      s_.local[path] = meta;
      // Readable again with its known content: no longer blocked.
      s_.blocked.erase(path);
      return;
    }
    s_.local[path] = meta;
    if (auto reason = ws_.guard().credential_refusal_reason(path, content)) {
      block(path, std::move(*reason));
      return;
    }
    s_.blocked.erase(path);
    std::uint64_t version = has_entry ? entry->second.version + 1 : 1;
    bool exec = (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    FileEntry signed_entry = sign_workshop_entry(ws_.key(), path, hash, content.size(), exec, version, false);
    try {
      write_history_copy(ws_, path, history_label(&signed_entry), content, st.st_mode);
    } catch (const Error& e) {
      log_warn(LOG_TARGET, "workshop: could not record history for {}: {}", path, e.text());
    }
    s_.manifest.entries[path] = std::move(signed_entry);
    ++changes_;
  }

  bool under_unreadable_folder(const std::string& path) const {
    for (const auto& prefix : unreadable_folders_) {
      if (path.starts_with(prefix)) return true;
    }
    return false;
  }

  // Whether this scan looked where `path` would be: always in a whole walk;
  // otherwise when it lies below a folder walked whole, in a listed folder,
  // or below a folder that a listed folder no longer holds.
  bool in_scope(const std::string& path) const {
    if (whole_) return true;
    for (const auto& d : deep_) {
      if (path.starts_with(d)) return true;
    }
    for (std::size_t end = 0;; ++end) {
      // `path.substr(0, end)` is "" or a folder ending in "/" above `path`.
      std::string_view folder(path.data(), end);
      if (listed_.count(std::string(folder))) {
        std::size_t slash = path.find('/', end);
        if (slash == std::string::npos) return true;
        if (!present_.count(path.substr(0, slash + 1))) return true;
      }
      end = path.find('/', end);
      if (end == std::string::npos) return false;
    }
  }

  void finish() {
    std::vector<std::string> gone;
    for (const auto& [path, meta] : s_.local) {
      bool seen = seen_in_local(path) || seen_.count(path) != 0;
      if (!seen && !under_unreadable_folder(path) && in_scope(path)) gone.push_back(path);
    }
    for (const auto& path : gone) {
      s_.local.erase(path);
      if (!bad_names_.count(path)) s_.blocked.erase(path);
      auto entry = s_.manifest.entries.find(path);
      if (entry != s_.manifest.entries.end() && !entry->second.deleted) {
        entry->second = sign_workshop_entry(ws_.key(), path, "", 0, false, entry->second.version + 1, true);
        ++changes_;
      }
    }
    for (auto it = s_.blocked.begin(); it != s_.blocked.end();) {
      if (!was_seen(it->first) && !bad_names_.count(it->first) && !under_unreadable_folder(it->first) &&
          in_scope(it->first)) {
        it = s_.blocked.erase(it);
      } else {
        ++it;
      }
    }
  }

  Workshop& ws_;
  State& s_;
  std::vector<const std::string*> seen_local_;   // keys of `local` that the walk saw
  std::set<std::string> seen_;                   // other paths that the walk saw
  std::string path_;                             // the path of the file at hand
  std::set<std::string> bad_names_;              // shown names of entries named in invalid UTF-8
  std::vector<std::string> unreadable_folders_;  // walk prefixes ("" for the root)
  std::size_t changes_ = 0;
  platform::FolderWatch* watch_;
  std::size_t folders_ = 0;        // folders listed
  bool whole_ = true;              // the whole folder is walked
  std::vector<std::string> deep_;  // folders walked whole
  std::set<std::string> listed_;   // folders listed alone
  std::set<std::string> present_;  // the folders that those listings hold
};

// What the state holds for one path.
struct PathState {
  std::optional<FileEntry> entry;
  std::optional<LocalMeta> local;
  std::optional<std::string> blocked;

  friend bool operator==(const PathState&, const PathState&) = default;
};

template <class M>
std::optional<typename M::mapped_type> find_in(const M& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

PathState path_state(const State& s, const std::string& path) {
  PathState p;
  p.entry = find_in(s.manifest.entries, path);
  p.local = find_in(s.local, path);
  p.blocked = find_in(s.blocked, path);
  return p;
}

template <class M>
void put_in(M& map, const std::string& key, const std::optional<typename M::mapped_type>& value) {
  if (value) {
    map[key] = *value;
  } else {
    map.erase(key);
  }
}

void set_path_state(State& s, const std::string& path, const PathState& p) {
  put_in(s.manifest.entries, path, p.entry);
  put_in(s.local, path, p.local);
  put_in(s.blocked, path, p.blocked);
}

// Every path that `before` and `after` hold in any of their maps.
std::set<std::string> paths_of(const State& before, const State& after) {
  std::set<std::string> out;
  for (const State* s : {&before, &after}) {
    for (const auto& [path, e] : s->manifest.entries) out.insert(path);
    for (const auto& [path, m] : s->local) out.insert(path);
    for (const auto& [path, r] : s->blocked) out.insert(path);
  }
  return out;
}

// The part of `s` at or below the folders `roots`.
State state_below(const State& s, const std::vector<std::string>& roots) {
  State out;
  auto copy = [&](const auto& from, auto& to) {
    for (const auto& root : roots) {
      for (auto it = from.lower_bound(root); it != from.end() && it->first.starts_with(root); ++it) to.insert(*it);
    }
  };
  copy(s.manifest.entries, out.manifest.entries);
  copy(s.local, out.local);
  copy(s.blocked, out.blocked);
  return out;
}

// Puts what a scan found (`after`, from the copy `before`) into the live
// state, and writes the state and approvals files when an entry changed.
std::size_t merge_scan(Workshop& ws, const State& before, const State& after) {
  return ws.with_state([&](State& live) {
    // A path that a received file or deletion changed since the copy was
    // taken keeps what it has now; the next scan looks at it again.
    std::size_t changes = 0;
    std::vector<std::pair<std::string, std::string>> approved;  // paths signed here, with their hash
    for (const auto& path : paths_of(before, after)) {
      PathState was = path_state(before, path);
      PathState now = path_state(after, path);
      if (was == now || path_state(live, path) != was) continue;
      set_path_state(live, path, now);
      if (now.entry != was.entry) {
        ++changes;
        if (now.entry && !now.entry->deleted) approved.emplace_back(path, now.entry->hash);
      }
    }
    if (changes == 0) return changes;  // what the scan saw is kept, and written with the next change
    if (!approved.empty()) {
      // This machine wrote these versions: they are approved here at once.
      ws.with_approvals([&](Approvals& a) {
        for (auto& [path, hash] : approved) a[path] = hash;
      });
    }
    log_info(LOG_TARGET, "workshop: {} local change(s) by {}", changes, ws.id().short_id());
    std::optional<Error> first;
    try {
      write_workshop_state(ws.state_path(), live);
    } catch (const Error& e) {
      first = e;
    }
    if (!approved.empty()) {
      try {
        ws.with_approvals([&](const Approvals& a) { write_workshop_approvals(ws.approvals_path(), a); });
      } catch (const Error& e) {
        if (!first) first = e;
      }
    }
    if (first) first->raise();
    return changes;
  });
}

// The whole walk, under the scan lock. The walk, the reads, the secret
// checks and the signing work on a copy, without the state lock: a large
// file must not hold up the status replies and the pulls that need the
// state meanwhile.
std::size_t scan_whole(Workshop& ws, platform::FolderWatch* watch, std::size_t* folders) {
  const State before = ws.state();
  State after = before;
  Scan scan(ws, after, watch);
  std::size_t changes = scan.run();
  if (folders) *folders = scan.folders();
  if (changes == 0 && after == before) return 0;
  return merge_scan(ws, before, after);
}

}  // namespace

std::size_t scan_workshop(Workshop& ws) {
  std::lock_guard one_scan(ws.scan_mutex());
  return scan_whole(ws, nullptr, nullptr);
}

ScanRounds::ScanRounds(Workshop& ws, std::chrono::steady_clock::duration whole_every, std::size_t max_watches)
    : ws_(ws), watch_(ws.dir(), max_watches), whole_every_(whole_every) {}

ScanRound ScanRounds::run() {
  std::lock_guard one_scan(ws_.scan_mutex());
  ScanRound round;
  platform::FolderWatch::Changes reported = watch_.changes();
  const auto now = std::chrono::steady_clock::now();
  bool whole = reported.everything || failed_ || now - last_whole_ >= whole_every_;
  // Until a round succeeds (the workshop folder is back, the state file
  // could be written), each round walks the whole folder.
  failed_ = true;
  if (!whole) {
    if (reported.folders.empty() && reported.added.empty()) {
      failed_ = false;
      return round;
    }
    std::vector<std::string> roots = reported.added;
    roots.insert(roots.end(), reported.folders.begin(), reported.folders.end());
    const State before = ws_.with_state([&](const State& s) { return state_below(s, roots); });
    State after = before;
    Scan scan(ws_, after, &watch_);
    std::optional<std::size_t> changes = scan.run_some(reported.folders, reported.added);
    round.folders = scan.folders();
    if (changes) {
      if (*changes > 0 || after != before) round.changes = merge_scan(ws_, before, after);
      failed_ = false;
      return round;
    }
    // A reported folder is gone: what became of it shows in the whole walk.
  }
  last_whole_ = now;
  round.whole = true;
  std::size_t listed = 0;
  round.changes = scan_whole(ws_, &watch_, &listed);
  round.folders += listed;
  failed_ = false;
  return round;
}

}  // namespace tervik::workshop
