#include "core/workshop/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "core/util/error.hpp"
#include "core/util/files.hpp"

namespace tervik::workshop {

namespace {

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::atomic<unsigned long> temp_counter{0};

std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

[[noreturn]] void refuse_link(std::string_view path, std::string_view link) {
  fail("{} is reached through the symbolic link {}", path, link);
}

// Whether `name` in `dir` is a symbolic link.
bool is_link_at(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw system_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Removes the folder `name` of `parent` when it holds only empty folders,
// at most `depth` levels down; true when it is gone.
bool remove_empty_tree(int parent, const std::string& name, int depth) {
  if (depth <= 0) return false;
  FileHandle dir(::openat(parent, name.c_str(), DIR_FLAGS));
  if (!dir) return false;
  int fd = ::dup(dir.get());
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!d) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  bool empty = true;
  std::vector<std::string> folders;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    if (::fstatat(dir.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      folders.push_back(std::move(n));
    } else {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  if (!empty) return false;
  for (const auto& f : folders) {
    if (!remove_empty_tree(dir.get(), f, depth - 1)) return false;
  }
  return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::string read_all(const FileHandle& file) {
  std::string out;
  struct stat st {};
  if (::fstat(file.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw system_error(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

struct stat stat_of(const FileHandle& file) {
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) throw system_error(errno);
  return st;
}

std::optional<FileHandle> WorkshopTree::open_parent(std::string_view path, bool create, std::string& name) const {
  auto parts = split(path);
  FileHandle dir(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT && !create) return std::nullopt;
    // Not made again here: a scan would take every file missing from a
    // new, empty workshop folder for deleted and delete it on every machine.
    if (errno == ENOENT) fail("the workshop folder {} is missing", root_.string());
    throw system_error(errno);
  }
  std::string inside;  // the components walked so far, joined with "/"
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string part(parts[i]);
    inside += (inside.empty() ? "" : "/") + part;
    if (create && ::mkdirat(dir.get(), part.c_str(), DIR_MODE) != 0 && errno != EEXIST) throw system_error(errno);
    FileHandle next(::openat(dir.get(), part.c_str(), DIR_FLAGS));
    if (!next) {
      int err = errno;
      if (is_link_at(dir.get(), part)) refuse_link(path, inside);
      if (err == ENOENT && !create) return std::nullopt;
      throw system_error(err);
    }
    dir = std::move(next);
  }
  name = std::string(parts.back());
  return dir;
}

std::optional<FileHandle> WorkshopTree::open_file(std::string_view path) const {
  std::string name;
  auto dir = open_parent(path, false, name);
  if (!dir) return std::nullopt;
  FileHandle file(::openat(dir->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file) {
    int err = errno;
    if (is_link_at(dir->get(), name)) refuse_link(path, path);
    if (err == ENOENT) return std::nullopt;
    throw system_error(err);
  }
  struct stat st = stat_of(file);
  if (!S_ISREG(st.st_mode)) throw system_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  // Blocking reads from here on (O_NONBLOCK only kept a FIFO from stalling the open).
  int flags = ::fcntl(file.get(), F_GETFL);
  if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

std::optional<struct stat> WorkshopTree::lstat(std::string_view path) const {
  std::string name;
  auto dir = open_parent(path, false, name);
  if (!dir) return std::nullopt;
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw system_error(errno);
  }
  return st;
}

struct stat WorkshopTree::write_file(std::string_view path, std::string_view bytes, std::optional<mode_t> mode) const {
  std::string name;
  auto dir = open_parent(path, true, name);
  if (is_link_at(dir->get(), name)) refuse_link(path, path);
  // Hidden, so that a scan never takes it for a workshop file.
  std::string temp = fmt::format(".{}.tmp-{}-{}", name, ::getpid(), temp_counter.fetch_add(1));
  FileHandle file(::openat(dir->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILE_MODE));
  if (!file) throw system_error(errno);
  struct stat st {};
  try {
    write_all(file.get(), bytes);
    if (mode && ::fchmod(file.get(), *mode) != 0) throw system_error(errno);
    if (::fsync(file.get()) != 0) throw system_error(errno);
    st = stat_of(file);
    if (::renameat(dir->get(), temp.c_str(), dir->get(), name.c_str()) != 0) throw system_error(errno);
  } catch (...) {
    ::unlinkat(dir->get(), temp.c_str(), 0);
    throw;
  }
  return st;
}

bool WorkshopTree::remove_file(std::string_view path) const {
  std::string name;
  auto dir = open_parent(path, false, name);
  if (!dir) return false;
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    throw system_error(errno);
  }
  if (S_ISLNK(st.st_mode)) refuse_link(path, path);
  if (::unlinkat(dir->get(), name.c_str(), 0) != 0) {
    if (errno == ENOENT) return false;
    throw system_error(errno);
  }
  return true;
}

bool WorkshopTree::remove_empty_folder(std::string_view path) const {
  std::string name;
  auto dir = open_parent(path, false, name);
  if (!dir) return false;
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return false;
  return remove_empty_tree(dir->get(), name, MAX_EMPTY_FOLDER_DEPTH);
}

StagedFile::StagedFile(StagedFile&& o) noexcept : tree_(o.tree_), name_(std::move(o.name_)) { o.tree_ = nullptr; }

StagedFile& StagedFile::operator=(StagedFile&& o) noexcept {
  if (this != &o) {
    discard();
    tree_ = o.tree_;
    name_ = std::move(o.name_);
    o.tree_ = nullptr;
  }
  return *this;
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() noexcept {
  if (!tree_) return;
  try {
    FileHandle dir = tree_->open_incoming();
    ::unlinkat(dir.get(), name_.c_str(), 0);
  } catch (...) {
  }
  tree_ = nullptr;
}

FileHandle WorkshopTree::open_incoming() const {
  FileHandle root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) throw system_error(errno);
  if (::mkdirat(root.get(), INCOMING_DIR, 0700) != 0 && errno != EEXIST) throw system_error(errno);
  FileHandle dir(::openat(root.get(), INCOMING_DIR, DIR_FLAGS));
  if (!dir) throw system_error(errno);
  return dir;
}

StagedFile WorkshopTree::stage(std::string_view bytes) const {
  FileHandle dir = open_incoming();
  std::string name = fmt::format("in-{}-{}", ::getpid(), temp_counter.fetch_add(1));
  FileHandle file(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILE_MODE));
  if (!file) throw system_error(errno);
  StagedFile staged(this, name);
  write_all(file.get(), bytes);
  return staged;
}

void WorkshopTree::flush_staged(const std::vector<const StagedFile*>& files) const {
  if (files.empty()) return;
  FileHandle dir = open_incoming();
#if TERVIK_LINUX_API
  if (::syncfs(dir.get()) != 0) throw system_error(errno);
#else
  for (const StagedFile* f : files) {
    FileHandle file(::openat(dir.get(), f->name().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file) throw system_error(errno);
    if (::fsync(file.get()) != 0) throw system_error(errno);
  }
#endif
}

struct stat WorkshopTree::commit_staged(StagedFile& file, std::string_view path, mode_t mode) const {
  FileHandle incoming = open_incoming();
  std::string name;
  auto dir = open_parent(path, true, name);
  if (is_link_at(dir->get(), name)) refuse_link(path, path);
  if (::fchmodat(incoming.get(), file.name().c_str(), mode, 0) != 0) throw system_error(errno);
  if (::renameat(incoming.get(), file.name().c_str(), dir->get(), name.c_str()) != 0) throw system_error(errno);
  file.tree_ = nullptr;  // in place now: nothing to remove
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw system_error(errno);
  return st;
}

void WorkshopTree::clear_incoming() const {
  FileHandle root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return;
  FileHandle dir(::openat(root.get(), INCOMING_DIR, DIR_FLAGS));
  if (!dir) return;
  int fd = ::dup(dir.get());
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!d) {
    if (fd >= 0) ::close(fd);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") ::unlinkat(dir.get(), n.c_str(), 0);
  }
  ::closedir(d);
}

}  // namespace tervik::workshop
