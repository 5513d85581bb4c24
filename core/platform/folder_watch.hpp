// Folder watch: which folders of a tree changed since the last look, as the
// system reports it, so that a walk of the tree can skip the others.
//
// On Linux it is inotify, one watch per folder. The walker adds a folder
// (`watch`) before it lists it, so a change made after the listing is
// reported and one made before is in the listing. `changes` then names the
// folders whose entries changed (a file written, touched, created, removed
// or renamed in them), and the folders that appeared since (created or moved
// in: walk them whole, watching each folder below). Whenever the system may
// have lost a change (its event queue overflowed, a watch could not be
// added, for instance at the system's watch limit, or the tree's own folder
// was removed or moved) the answer is `everything`: walk the whole tree.
// Elsewhere (macOS, the portable build) nothing is reported: every answer is
// `everything`, and the walker walks the whole tree each time.
//
//     platform::FolderWatch watch(root);
//     watch.watch("");                   // before listing the root; "a/b/" below it
//     auto c = watch.changes();          // never blocks
//     if (c.everything) walk_all(); else for (auto& f : c.folders) walk_one(f);
//
// Folders are named by their path relative to the root with a "/" after
// each component ("" is the root itself, "tools/bin/" a folder below it).
// Names beginning with "." are not reported: the walker skips them. The
// watch never follows symbolic links. Nothing here blocks; the descriptors
// are closed with the object. Not thread-safe: one walker uses it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace tervik::platform {

class FolderWatch {
 public:
  struct Changes {
    bool everything = false;           // walk the whole tree
    std::vector<std::string> folders;  // list these folders again (their own entries)
    std::vector<std::string> added;    // walk these folders and everything below them
  };

  // `max_watches` caps the watches of this object as the system's own limit
  // does (a test sets it low to see what happens at the limit).
  explicit FolderWatch(std::filesystem::path root, std::size_t max_watches = std::numeric_limits<std::size_t>::max());
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Whether this system reports changes at all; without it every answer of
  // `changes` is `everything`.
  static bool reports_changes() noexcept;

  // Watches `folder` (see above) from now on. A watch that fails makes the
  // next answer `everything`, and each later one until a walk of the whole
  // tree has watched every folder again.
  void watch(const std::string& folder);

  // What changed since the last call (see above). The first answer is
  // `everything`. Never blocks.
  Changes changes();

  // How many folders are watched.
  std::size_t watched() const noexcept { return by_folder_.size(); }

 private:
  void forget_below(const std::string& folder);

  std::filesystem::path root_;
  std::size_t max_watches_;
  int fd_ = -1;
  bool lost_ = true;  // a change may have gone unreported since the last answer
  std::map<int, std::string> by_id_;
  std::map<std::string, int> by_folder_;
};

}  // namespace tervik::platform
