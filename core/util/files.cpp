#include "core/util/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "core/util/error.hpp"
#include "core/util/text.hpp"

namespace tervik {

namespace fs = std::filesystem;

namespace {

// How many names write_atomic tries when a stale temporary sibling (left by
// a crashed process that had the same id) is in the way.
constexpr int TEMP_NAME_ATTEMPTS = 64;

std::atomic<unsigned long> next_temp_counter{0};

// mkdir -p: returns 0 or the errno of the first failing step.
int make_dirs(const fs::path& dir) {
  if (dir.empty()) return 0;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (int err = make_dirs(parent)) return err;
  }
  if (::mkdir(dir.c_str(), DIR_MODE) == 0) return 0;
  const int err = errno;
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return err;
}

void close_quietly(int fd) {
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

// Writes all of `bytes` to `fd`, flushes it to disk and closes it; returns 0
// or the errno of the failing step. `fd` is closed in every case.
int write_sync_close(int fd, std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close_quietly(fd);
      return err;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    close_quietly(fd);
    return err;
  }
  if (::close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

void write_atomic_impl(const fs::path& path, std::string_view bytes, mode_t mode, bool exact_mode) {
  if (int err = make_dirs(path.parent_path())) throw system_error(err);

  const long pid = static_cast<long>(::getpid());
  fs::path temp;
  int fd = -1;
  int err = 0;
  for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
    temp = temp_sibling(path, pid, next_temp_counter.fetch_add(1));
    // O_EXCL: the file is ours alone, created with `mode` from the start.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) break;
    err = errno;
    if (err != EEXIST && err != EINTR) break;
  }
  if (fd < 0) throw system_error(err).context(fmt::format("writing {}", temp.string()));

  err = 0;
  if (exact_mode && ::fchmod(fd, mode) != 0) {
    err = errno;
    close_quietly(fd);
  } else {
    err = write_sync_close(fd, bytes);
  }
  if (err != 0) {
    ::unlink(temp.c_str());
    throw system_error(err).context(fmt::format("writing {}", temp.string()));
  }

  if (::rename(temp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(temp.c_str());
    throw system_error(err).context(fmt::format("renaming into {}", path.string()));
  }
}

}  // namespace

fs::path temp_sibling(const fs::path& path, long pid, unsigned long counter) {
  std::string name = path.filename().string();
  if (!is_valid_utf8(name)) name.clear();
  name += fmt::format(".tmp-{}-{}", pid, counter);
  return path.parent_path() / name;
}

void write_atomic(const fs::path& path, std::string_view bytes) { write_atomic_impl(path, bytes, FILE_MODE, false); }

void write_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  write_atomic_impl(path, bytes, mode, true);
}

std::optional<long> temp_sibling_pid(std::string_view name) {
  auto digits = [](std::string_view text) {
    return !text.empty() && text.size() <= 18 && text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  auto dash = name.rfind('-');
  if (dash == std::string_view::npos || !digits(name.substr(dash + 1))) return std::nullopt;
  std::string_view head = name.substr(0, dash);
  auto mark = head.rfind(".tmp-");
  if (mark == std::string_view::npos) return std::nullopt;
  std::string_view pid = head.substr(mark + 5);
  if (!digits(pid)) return std::nullopt;
  long value = 0;
  for (char c : pid) value = value * 10 + (c - '0');
  if (value <= 0) return std::nullopt;
  return value;
}

std::size_t remove_stale_temp_siblings(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  const long self = static_cast<long>(::getpid());
  std::size_t removed = 0;
  while (dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    auto pid = temp_sibling_pid(name);
    if (!pid || *pid == self) continue;
    // A process id beyond pid_t never ran. Signal 0 only asks whether the process exists; EPERM: it does, as
    // another user's.
    bool possible = *pid <= static_cast<long>(std::numeric_limits<pid_t>::max());
    if (possible && (::kill(static_cast<pid_t>(*pid), 0) == 0 || errno == EPERM)) continue;
    fs::path path = dir / std::string(name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

void ensure_dir(const fs::path& path) {
  if (int err = make_dirs(path)) throw system_error(err).context(fmt::format("creating {}", path.string()));
}

void create_private_dir(const fs::path& path) {
  const auto failed = [&](int err) { return system_error(err).context(fmt::format("creating {}", path.string())); };
  fs::path dir = path.has_filename() ? path : path.parent_path();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw failed(ENOTDIR);
  }
  if (int err = make_dirs(dir.parent_path())) throw failed(err);
  if (::mkdir(dir.c_str(), PRIVATE_DIR_MODE) != 0) {
    const int err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;  // made meanwhile
    throw failed(err);
  }
  // The file-creation mask may have taken some of the owner's bits away.
  if (::chmod(dir.c_str(), PRIVATE_DIR_MODE) != 0) throw failed(errno);
}

void create_private_dirs(const fs::path& path) {
  fs::path dir = path.has_filename() ? path : path.parent_path();
  if (dir.empty()) return;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw system_error(ENOTDIR).context(fmt::format("creating {}", path.string()));
  }
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) create_private_dirs(parent);
  create_private_dir(dir);
}

void restrict_to_owner(const fs::path& path) {
  if (::chmod(path.c_str(), SECRET_FILE_MODE) != 0) throw system_error(errno);
}

namespace {

// Reads the whole file; returns nothing on ENOENT when `missing_ok`.
std::optional<std::string> read_whole(const fs::path& path, bool missing_ok) {
  const auto failed = [&](int err) { return system_error(err).context(fmt::format("reading {}", path.string())); };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT && missing_ok) return std::nullopt;
    throw failed(errno);
  }
  std::string out;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;  // EISDIR for a directory
      ::close(fd);
      throw failed(err);
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string read_file(const fs::path& path) { return *read_whole(path, false); }

std::optional<std::string> read_file_if_exists(const fs::path& path) { return read_whole(path, true); }

}  // namespace tervik
