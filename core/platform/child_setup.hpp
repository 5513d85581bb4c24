// Child setup: everything a forked child needs, prepared before the fork.
//
// Between fork and exec a child of a multi-threaded process may only make
// async-signal-safe calls, so the program path, argument vector, environment
// and working directory are all built beforehand into a `ChildImage`. The
// child then calls `exec_child_image`, which gives it a clean start (every
// signal back to its default disposition, SIGPIPE included, an empty signal
// mask, every descriptor above standard error closed, the working directory
// set) and replaces it with the program. When exec fails the child writes
// its errno into `report_fd` (a close-on-exec pipe) and exits with 127, so
// the parent reads either end of file (the program runs) or the errno.
//
//     ChildImage image = make_child_image("/bin/sh", {"-c", "true"}, env, "/tmp");
//     if (fork() == 0) exec_child_image(image, report_fd);
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tervik::platform {

// A program ready to be executed by a forked child.
struct ChildImage {
  std::string path;  // resolved program path
  std::vector<std::string> argv_storage;
  std::vector<std::string> envp_storage;
  std::string cwd;          // empty: keep the parent's
  std::vector<char*> argv;  // pointers into argv_storage, null-ended
  std::vector<char*> envp;  // pointers into envp_storage, null-ended
  int max_fd = 1024;        // highest descriptor to close when close_range is missing
};

// Builds the image of `program` run with `args` (argv[0] is `program` as
// given). The environment is the daemon's own with `env_overrides` added or
// replaced, in their order. A program without a "/" is looked up in PATH.
ChildImage make_child_image(const std::string& program, const std::vector<std::string>& args,
                            const std::vector<std::pair<std::string, std::string>>& env_overrides,
                            const std::string& cwd);

// Moves `fd` above the standard descriptors (a daemon started with closed
// standard streams gets 0-2 for new pipes) and marks it close-on-exec.
// Returns the descriptor to use; -1 stays -1.
int lift_fd(int fd);

// pipe(), with both ends close-on-exec (at once where the system can, so
// that no child forked meanwhile by another thread inherits them). 0, or -1
// with errno, as pipe() gives.
int cloexec_pipe(int fds[2]) noexcept;

// In a forked child (async-signal-safe): closes every descriptor from
// `first` up, except `keep` (-1: none). `highest` bounds the walk where the
// system can neither close a range nor list the open descriptors.
void close_descriptors_from(int first, int highest, int keep = -1) noexcept;

// In the forked child: clean start and exec. Never returns.
[[noreturn]] void exec_child_image(const ChildImage& image, int report_fd);

}  // namespace tervik::platform
