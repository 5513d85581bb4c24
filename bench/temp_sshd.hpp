// A throwaway sshd for the benchmarks' ssh anchors (`ssh -L`, `rsync -a`
// over ssh): its own host key and user key in a folder of the caller's, on a
// free port of 127.0.0.1, password logins off, for the running user only.
// Nothing is started where /usr/sbin/sshd is missing; callers then leave the
// ssh path out.
//
//     bench::TempSshd sshd(dir);
//     if (sshd.running()) run(sshd.ssh_command() + " true");
//
// The daemon and every child started through `spawn` end with the object.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.hpp"

namespace bench {

// Whether something accepts TCP connections on 127.0.0.1:`port` within
// `limit`, tried every 50 ms.
inline bool wait_for_port(std::uint16_t port, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Starts `args` with standard input from /dev/null (it never takes the
// bench's terminal) and standard output and error going to `log`; the pid.
inline pid_t spawn(const std::vector<std::string>& args, const std::filesystem::path& log) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    FILE* f = std::fopen(log.c_str(), "w");
    if (f) {
      ::dup2(fileno(f), 1);
      ::dup2(fileno(f), 2);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Ends `pid` with SIGTERM and reaps it; nothing for -1.
inline void end_child(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

class TempSshd {
 public:
  static constexpr std::chrono::seconds START_LIMIT{10};

  explicit TempSshd(const std::filesystem::path& dir) : dir_(dir) {
    if (!std::filesystem::exists("/usr/sbin/sshd")) return;
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories("/run/sshd");  // sshd's privilege separation folder
    std::string d = dir.string();
    if (std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + d + "/host_key' >/dev/null").c_str()) != 0 ||
        std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + d + "/user_key' >/dev/null").c_str()) != 0) {
      return;
    }
    std::filesystem::copy_file(dir / "user_key.pub", dir / "authorized_keys");
    std::uint16_t port = e2e::free_port();
    std::ofstream(dir / "sshd_config") << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << d
                                       << "/host_key\nAuthorizedKeysFile " << d
                                       << "/authorized_keys\nPasswordAuthentication no\nStrictModes no\n"
                                          "UsePAM no\nPidFile "
                                       << d << "/sshd.pid\nAllowTcpForwarding yes\n";
    sshd_ = spawn({"/usr/sbin/sshd", "-D", "-e", "-f", d + "/sshd_config"}, dir / "sshd.log");
    if (wait_for_port(port, START_LIMIT)) port_ = port;
  }
  ~TempSshd() { end_child(sshd_); }
  TempSshd(const TempSshd&) = delete;
  TempSshd& operator=(const TempSshd&) = delete;

  bool running() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  // The listening daemon; the sshd of each login is a child of it.
  pid_t pid() const { return sshd_; }

  // The ssh client's arguments up to the host: key, port and no prompts.
  std::vector<std::string> ssh_args() const {
    return {"ssh",
            "-o",
            "StrictHostKeyChecking=no",
            "-o",
            "UserKnownHostsFile=/dev/null",
            "-o",
            "BatchMode=yes",
            "-o",
            "LogLevel=ERROR",
            "-i",
            (dir_ / "user_key").string(),
            "-p",
            std::to_string(port_)};
  }
  // The same as one shell word list, for `rsync -e`.
  std::string ssh_command() const {
    std::string out;
    for (const auto& a : ssh_args()) out += (out.empty() ? "" : " ") + ("'" + a + "'");
    return out;
  }

 private:
  std::filesystem::path dir_;
  pid_t sshd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace bench
