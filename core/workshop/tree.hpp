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
