#include "core/platform/folder_watch.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#if TERVIK_LINUX_API
#include <sys/inotify.h>
#endif

namespace tervik::platform {

namespace {

#if TERVIK_LINUX_API
// The events that change what a listing of the folder and the metadata of
// its files show.
constexpr std::uint32_t WATCH_MASK = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                                     IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                     IN_EXCL_UNLINK;

// Drops from `v` every folder that `covered` holds or lies below one of them.
void drop_covered(std::vector<std::string>& v, const std::vector<std::string>& covered) {
  std::erase_if(v, [&](const std::string& f) {
    return std::any_of(covered.begin(), covered.end(), [&](const std::string& c) { return f.starts_with(c); });
  });
}
#endif

}  // namespace

FolderWatch::FolderWatch(std::filesystem::path root, std::size_t max_watches)
    : root_(std::move(root)), max_watches_(max_watches) {
#if TERVIK_LINUX_API
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
#endif
}

FolderWatch::~FolderWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool FolderWatch::reports_changes() noexcept { return TERVIK_LINUX_API != 0; }

void FolderWatch::watch(const std::string& folder) {
#if TERVIK_LINUX_API
  if (fd_ < 0 || (by_folder_.size() >= max_watches_ && !by_folder_.count(folder))) {
    lost_ = true;
    return;
  }
  std::filesystem::path path = folder.empty() ? root_ : root_ / folder;
  // The root itself may be reached through a link, as the walker opens it.
  int id = ::inotify_add_watch(fd_, path.c_str(), folder.empty() ? WATCH_MASK & ~IN_DONT_FOLLOW : WATCH_MASK);
  if (id < 0) {
    // A folder that is gone meanwhile is reported by its parent's watch;
    // anything else (the watch limit, no memory, no access) may hide
    // changes.
    if (errno != ENOENT && errno != ENOTDIR) lost_ = true;
    return;
  }
  // The same folder may be watched under another name after a rename that
  // was not seen yet: the newest name holds.
  auto old = by_id_.find(id);
  if (old != by_id_.end() && old->second != folder) by_folder_.erase(old->second);
  auto same = by_folder_.find(folder);
  if (same != by_folder_.end() && same->second != id) by_id_.erase(same->second);
  by_id_[id] = folder;
  by_folder_[folder] = id;
#else
  (void)folder;
  (void)max_watches_;
  lost_ = true;
#endif
}

// Stops watching `folder` and every folder below it (they were removed or
// moved; a move within the tree is reported as an added folder).
void FolderWatch::forget_below(const std::string& folder) {
  for (auto it = by_folder_.lower_bound(folder); it != by_folder_.end() && it->first.starts_with(folder);) {
#if TERVIK_LINUX_API
    ::inotify_rm_watch(fd_, it->second);
#endif
    by_id_.erase(it->second);
    it = by_folder_.erase(it);
  }
}

FolderWatch::Changes FolderWatch::changes() {
  Changes out;
#if TERVIK_LINUX_API
  std::set<std::string> folders;
  std::set<std::string> added;
  // Large enough for many events per read; each holds at most NAME_MAX + 1
  // bytes of name.
  alignas(inotify_event) char buf[64 * 1024];
  while (fd_ >= 0 && !lost_) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) lost_ = true;
      break;
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->mask & IN_Q_OVERFLOW) {
        lost_ = true;
        break;
      }
      auto where = by_id_.find(e->wd);
      if (where == by_id_.end()) continue;  // a watch dropped meanwhile
      const std::string folder = where->second;
      if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
        // The folder itself went; its parent reports it, unless it is the
        // root.
        if (folder.empty()) {
          lost_ = true;
          break;
        }
        if (e->mask & IN_IGNORED) {
          by_folder_.erase(folder);
          by_id_.erase(where);
        }
        continue;
      }
      const char* name = e->len > 0 ? e->name : "";
      if (name[0] == '.') continue;  // hidden: never walked
      if (name[0] == '\0') {
        folders.insert(folder);  // the folder's own metadata
        continue;
      }
      folders.insert(folder);
      if (e->mask & IN_ISDIR) {
        std::string below = folder + name + "/";
        if (e->mask & (IN_DELETE | IN_MOVED_FROM)) forget_below(below);
        if (e->mask & (IN_CREATE | IN_MOVED_TO)) {
          forget_below(below);
          added.insert(below);
        }
        // Access to a folder changed: whether it can be read, and so what
        // its walk finds, may have changed.
        if (e->mask & IN_ATTRIB) added.insert(below);
      }
    }
  }
  if (!lost_) {
    out.added.assign(added.begin(), added.end());
    // An added folder inside another added one is walked with it.
    std::vector<std::string> outer;
    for (const auto& a : out.added) {
      if (std::none_of(outer.begin(), outer.end(), [&](const std::string& o) { return a.starts_with(o); })) {
        outer.push_back(a);
      }
    }
    out.added = std::move(outer);
    // A folder removed meanwhile is no longer watched; the folder above it
    // reported the removal.
    for (const auto& f : folders) {
      if (by_folder_.count(f)) out.folders.push_back(f);
    }
    drop_covered(out.folders, out.added);
    return out;
  }
  // Whatever is still queued is covered by the whole walk that follows,
  // which watches every folder it lists again.
  while (fd_ >= 0 && ::read(fd_, buf, sizeof buf) > 0) {
  }
  by_id_.clear();
  by_folder_.clear();
#endif
  lost_ = false;
  out.everything = true;
  return out;
}

}  // namespace tervik::platform
