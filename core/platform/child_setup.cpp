#include "core/platform/child_setup.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <libproc.h>
#endif

extern char** environ;

namespace tervik::platform {

namespace {

std::string find_in_path(const std::string& program) {
  if (program.empty() || program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir(end > start ? std::string_view(dirs).substr(start, end - start) : std::string_view("."));
    std::string candidate = dir + "/" + program;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return program;
}

}  // namespace

int cloexec_pipe(int fds[2]) noexcept {
#if TERVIK_LINUX_API
  return ::pipe2(fds, O_CLOEXEC);
#else
  if (::pipe(fds) != 0) return -1;
  for (int i = 0; i < 2; ++i) ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
  return 0;
#endif
}

void close_descriptors_from(int first, int highest, int keep) noexcept {
#if TERVIK_LINUX_API
  (void)highest;
  if (keep >= first) {
    if (keep > first) ::close_range(static_cast<unsigned>(first), static_cast<unsigned>(keep) - 1, 0);
    if (::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0) == 0) return;
  } else if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0) {
    return;
  }
#elif defined(__APPLE__)
  // The kernel lists the open descriptors; only those are closed. The
  // buffer lives on the stack (no allocation after fork).
  proc_fdinfo open[1024];
  int bytes = ::proc_pidinfo(::getpid(), PROC_PIDLISTFDS, 0, open, sizeof open);
  if (bytes > 0 && static_cast<std::size_t>(bytes) < sizeof open) {
    for (int i = 0; i < bytes / static_cast<int>(PROC_PIDLISTFD_SIZE); ++i) {
      const int fd = open[i].proc_fd;
      if (fd >= first && fd != keep) ::close(fd);
    }
    return;
  }
#endif
  for (int fd = first; fd <= highest; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

ChildImage make_child_image(const std::string& program, const std::vector<std::string>& args,
                            const std::vector<std::pair<std::string, std::string>>& env_overrides,
                            const std::string& cwd) {
  ChildImage image;
  image.path = find_in_path(program);
  image.argv_storage.push_back(program);
  image.argv_storage.insert(image.argv_storage.end(), args.begin(), args.end());
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : env_overrides) replaced = replaced || key == name;
    if (!replaced) image.envp_storage.push_back(std::move(entry));
  }
  for (const auto& [key, value] : env_overrides) image.envp_storage.push_back(key + "=" + value);
  image.cwd = cwd;
  for (auto& a : image.argv_storage) image.argv.push_back(a.data());
  image.argv.push_back(nullptr);
  for (auto& e : image.envp_storage) image.envp.push_back(e.data());
  image.envp.push_back(nullptr);
  long open_max = ::sysconf(_SC_OPEN_MAX);
  image.max_fd = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;
  return image;
}

int lift_fd(int fd) {
  if (fd < 0) return fd;
  if (fd > 2) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
  }
  int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return lifted;
}

void exec_child_image(const ChildImage& image, int report_fd) {
  // Dispositions and the mask are inherited across exec; start from defaults.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Keep 0-2 and the report pipe (close-on-exec), close every other one.
  int report = report_fd;
  if (report >= 0 && report != 3) {
    if (::dup2(report, 3) == 3) {
      ::fcntl(3, F_SETFD, FD_CLOEXEC);
      report = 3;
    }
  }
  close_descriptors_from(report == 3 ? 4 : 3, image.max_fd);

  int err = 0;
  if (!image.cwd.empty() && ::chdir(image.cwd.c_str()) != 0) {
    err = errno;
  } else {
    ::execve(image.path.c_str(), image.argv.data(), image.envp.data());
    err = errno;
  }
  if (report >= 0) {
    ssize_t ignored = ::write(report, &err, sizeof err);
    (void)ignored;
  }
  ::_exit(127);
}

}  // namespace tervik::platform
