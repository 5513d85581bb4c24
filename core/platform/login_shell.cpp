#include "core/platform/login_shell.hpp"

#include <cstdlib>
#include <sstream>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "core/platform/bounded_run.hpp"

namespace tervik::platform {

std::string parse_dscl_user_shell(const std::string& output) {
  std::istringstream words(output);
  std::string first, second;
  if (!(words >> first >> second)) return {};
  return !second.empty() && second.front() == '/' ? second : std::string();
}

std::string directory_login_shell(const std::string& user) {
#if defined(__APPLE__)
  BoundedRun r = run_bounded("/usr/bin/dscl", {".", "-read", "/Users/" + user, "UserShell"}, DIRECTORY_LOOKUP_TIMEOUT);
  if (!r.started || r.timed_out) return {};
  return parse_dscl_user_shell(r.output);
#else
  // The password database answers for the user this process runs as.
  (void)user;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry;
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) != 0 || !found) return {};
  std::string shell = found->pw_shell ? found->pw_shell : "";
  return !shell.empty() && shell.front() == '/' ? shell : std::string();
#endif
}

std::string login_shell() {
  if (const char* shell = std::getenv("SHELL"); shell && *shell) return shell;
  if (const char* user = std::getenv("USER"); user) {
    std::string found = directory_login_shell(user);
    if (!found.empty()) return found;
  }
  return DEFAULT_LOGIN_SHELL;
}

}  // namespace tervik::platform
