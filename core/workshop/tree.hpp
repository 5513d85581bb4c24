// Workshop tree: file operations confined to real folders inside the
// workshop folder.
//
// Workshop paths come from other machines and from local clients. A folder
// inside the workshop may be a symbolic link that the user (or a program)
// put there, and writing or deleting through it would change files outside
// the workshop. So every operation here walks the path one folder at a time
// from the workshop folder itself, opening each folder relative to the one
// before without following symbolic links: a path of which any component is
// a symbolic link is refused, and nothing outside the workshop is touched.
// The workshop folder itself may be a symbolic link; it is the user's
// choice of where the workshop lives.
//
//     WorkshopTree tree(ws.dir());
//     auto written = tree.write_file("tools/run.sh", bytes, 0644);   // atomic, returns its stat
//     tree.remove_file("tools/old.sh");                              // false when it was not there
//     auto f = tree.open_file("tools/run.sh");                       // nothing when missing
//     std::string bytes = read_all(*f);
//
// Files received from other machines arrive in two steps, so that many of
// them cost one flush to disk: each is first written to the hidden folder
// ".tervik-incoming" of the workshop (`stage`), then all of a batch are
// flushed at once (`flush_staged`) and each is renamed into its place
// (`commit_staged`). Nothing reaches its place before its bytes are on disk;
// a staged file that is never committed is removed, and what a crash leaves
// in the incoming folder is cleared when the workshop opens.
//
//     auto staged = tree.stage(bytes);
//     tree.flush_staged({&staged});
//     struct stat st = tree.commit_staged(staged, "tools/run.sh", 0644);
//
// Refusals read "{} is reached through the symbolic link {}" with the
// workshop path and the offending component's path inside the workshop.
// Other failures are the bare system errors. All operations block.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tervik::workshop {

// An open file descriptor, closed when the object goes away.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileHandle& operator=(FileHandle&& o) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The whole content of an open file, read from its current offset. Fails
// with the bare system error.
std::string read_all(const FileHandle& file);

// The metadata of an open file. Fails with the bare system error.
struct stat stat_of(const FileHandle& file);

// The hidden folder inside the workshop that holds received files until
// they are put in place.
inline constexpr const char* INCOMING_DIR = ".tervik-incoming";

class WorkshopTree;

// A file written to the incoming folder and not yet put in place; removed
// when it goes away uncommitted.
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(StagedFile&& o) noexcept;
  StagedFile& operator=(StagedFile&& o) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  const std::string& name() const noexcept { return name_; }
  explicit operator bool() const noexcept { return tree_ != nullptr; }

 private:
  friend class WorkshopTree;
  StagedFile(const WorkshopTree* tree, std::string name) : tree_(tree), name_(std::move(name)) {}
  void discard() noexcept;

  const WorkshopTree* tree_ = nullptr;
  std::string name_;
};

class WorkshopTree {
 public:
  explicit WorkshopTree(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const noexcept { return root_; }

  // Opens the regular file at `path` for reading. Nothing when it (or one of
  // its folders) does not exist; a refusal when a component is a symbolic
  // link; a failure when it is not a regular file.
  std::optional<FileHandle> open_file(std::string_view path) const;

  // Replaces the file at `path` with `bytes`: the missing folders are created
  // (mode 0777 under the mask), the bytes go to a hidden temporary sibling
  // that is flushed to disk, gets `mode` when given (else 0666 under the
  // mask), and is renamed over the target. Returns the metadata of the file
  // written. A symbolic link at `path` is refused like one on the way.
  struct stat write_file(std::string_view path, std::string_view bytes,
                         std::optional<mode_t> mode = std::nullopt) const;

  // Removes the file at `path`; false when there was none. A symbolic link
  // at `path` or on the way is refused; a folder fails.
  bool remove_file(std::string_view path) const;

  // Writes `bytes` to a new file of the incoming folder.
  StagedFile stage(std::string_view bytes) const;

  // Puts the bytes of the staged files on disk: one flush of the file
  // system where the system offers it, else one per file.
  void flush_staged(const std::vector<const StagedFile*>& files) const;

  // Moves a flushed staged file to `path` with `mode`, creating the missing
  // folders; a symbolic link at `path` or on the way is refused like in
  // write_file. Returns the metadata of the file in place.
  struct stat commit_staged(StagedFile& file, std::string_view path, mode_t mode) const;

  // The incoming folder, created when missing.
  FileHandle open_incoming() const;

  // Removes whatever the incoming folder holds (nothing when there is none).
  void clear_incoming() const;

  // The metadata of `path` without following a final symbolic link, or
  // nothing when it does not exist (symbolic folders on the way refused).
  std::optional<struct stat> lstat(std::string_view path) const;

 private:
  // The folder that holds `path`'s last component, opened relative to the
  // root folder by folder; nothing when a folder is missing and `create` is
  // false. Sets `name` to the last component.
  std::optional<FileHandle> open_parent(std::string_view path, bool create, std::string& name) const;

  std::filesystem::path root_;
};

}  // namespace tervik::workshop
