// Helpers for end-to-end tests: run the real tervik binary with a temporary
// data directory and HOME, on free loopback ports, and talk to it.
//
//     e2e::Home home;                       // temp TERVIK_HOME + HOME
//     auto r = home.run({"status"});        // waits; r.status, r.out, r.err
//     auto d = home.spawn({"daemon"});      // background process
//     auto info = home.wait_for_file("control.json");
//     auto reply = e2e::http(port, "GET", "/v1/status", token);
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <utility>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether `done` holds within `limit` (tests/support/eventually.hpp), asking
// every 50 ms: a check here mostly runs the command line.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  return tervik::testing::eventually(done, limit, 50ms);
}

// A port that was free a moment ago on 127.0.0.1.
inline std::uint16_t free_port(int type = SOCK_STREAM) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// "R", "S", "Z", ... from /proc/<pid>/stat; empty when the process is gone.
inline std::string process_state(pid_t pid) {
  std::string stat = slurp(fs::path("/proc") / std::to_string(pid) / "stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return "";
  return stat.substr(close + 2, 1);
}

inline bool process_alive(pid_t pid) {
  auto s = process_state(pid);
  return !s.empty() && s != "Z" && s != "X";
}

struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// A started tervik process with its output going to files.
class Process {
 public:
  Process(pid_t pid, fs::path out, fs::path err) : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}
  Process(Process&& o) noexcept : pid_(std::exchange(o.pid_, -1)), out_(o.out_), err_(o.err_), status_(o.status_) {}
  ~Process() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait(5s);
    }
  }
  pid_t pid() const { return pid_; }
  void signal(int sig) const { ::kill(pid_, sig); }
  // Waits up to `limit` for the exit; the exit status, or nothing on time-out.
  std::optional<int> wait(std::chrono::milliseconds limit = 10s) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }

 private:
  pid_t pid_;
  fs::path out_, err_;
  std::optional<int> status_;
};

// A temporary TERVIK_HOME (and HOME) with free ports for the daemon.
class Home {
 public:
  Home() {
    data_ = root_ / "data";
    home_ = root_ / "home";
    fs::create_directories(home_);
    control_port = free_port();
    env["TERVIK_HOME"] = data_.string();
    env["HOME"] = home_.string();
    env["TERVIK_CONTROL_PORT"] = std::to_string(control_port);
    env["TERVIK_PROXY_PORT"] = "0";
    env["TERVIK_MODELS_PORT"] = "0";
    env["TERVIK_PEER_BIND"] = "127.0.0.1";  // the peer endpoint on loopback only
    env["TERVIK_NAME"] = "e2e";
    env["NO_COLOR"] = "1";
    // Tests stay on loopback: the built-in update feed is never asked.
    env["TERVIK_UPDATE_URL"] = "http://127.0.0.1:9/updates/stable.json";
    env["PATH"] = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  }
  ~Home() {
    // Stop a daemon the test left running, then clean up.
    auto info = slurp(data_ / "control.json");
    auto pos = info.find("\"pid\":");
    if (pos != std::string::npos) {
      pid_t pid = std::atoi(info.c_str() + pos + 6);
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  }
  const fs::path& data() const { return data_; }
  const fs::path& home() const { return home_; }
  const fs::path& root() const { return root_; }

  // Starts `binary` (the default: `program`) with `args` in the background.
  Process spawn(const std::vector<std::string>& args) { return spawn(args, program); }
  Process spawn(const std::vector<std::string>& args, const std::string& binary) {
    static int counter = 0;
    auto tag = std::to_string(++counter);
    auto out = root_ / ("out-" + tag), err = root_ / ("err-" + tag);
    pid_t pid = ::fork();
    if (pid == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int n = ::open("/dev/null", O_RDONLY);
      ::dup2(n, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      std::vector<std::string> envs;
      for (auto& [k, v] : env) envs.push_back(k + "=" + v);
      std::vector<char*> argv{const_cast<char*>(binary.c_str())};
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e2 : envs) envp.push_back(e2.data());
      envp.push_back(nullptr);
      ::execve(binary.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    return Process(pid, out, err);
  }

  // Runs a command to its end (killed after `limit`).
  Result run(const std::vector<std::string>& args, std::chrono::milliseconds limit = 20s) {
    auto p = spawn(args);
    Result r;
    auto st = p.wait(limit);
    r.status = st ? *st : -1;
    r.out = p.out();
    r.err = p.err();
    return r;
  }

  // Runs a command with its standard input, output and error on a fresh
  // pseudo-terminal (in raw mode, so output arrives as written); `out` holds
  // everything it wrote. Killed after `limit`.
  Result run_on_terminal(const std::vector<std::string>& args, std::chrono::milliseconds limit = 20s) {
    std::vector<std::string> envs;
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      termios t{};
      ::tcgetattr(0, &t);
      ::cfmakeraw(&t);
      ::tcsetattr(0, TCSANOW, &t);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e : envs) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    Result r;
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool exited = false;
    int st = 0;
    while (true) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        char buf[4096];
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) {
          r.out.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        if (exited || n < 0) break;  // EIO: the terminal's last user is gone
      }
      if (!exited && ::waitpid(pid, &st, WNOHANG) == pid) exited = true;
      if (exited && ::poll(&p, 1, 0) <= 0) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        break;
      }
    }
    if (!exited && ::waitpid(pid, &st, 0) == pid) exited = true;
    ::close(master);
    r.status = exited && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
  }

  // Waits for a file in the data directory to exist and be non-empty.
  std::optional<std::string> wait_for_file(const std::string& name, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto p = data_ / name;
      if (fs::exists(p)) {
        auto text = slurp(p);
        if (!text.empty()) return text;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  std::map<std::string, std::string> env;
  std::uint16_t control_port;
  std::string program = TERVIK_BINARY;  // what spawn() and run() start

 private:
  tervik::testing::TempDir dir_{"tervik-e2e"};
  fs::path root_ = dir_.path(), data_, home_;
};

// A stand-in HTTP server on 127.0.0.1: for each connection it reads the
// request head and answers with what `answer` gives for the request's path;
// no answer leaves the connection open and unanswered until the server goes.
class HttpStandIn {
 public:
  using Answer = std::function<std::optional<std::string>(const std::string& path)>;

  // With `hold_after_reply` each connection stays open after its reply, as
  // a server that stops sending midway would leave it.
  explicit HttpStandIn(Answer answer, bool hold_after_reply = false)
      : answer_(std::move(answer)), hold_after_reply_(hold_after_reply) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~HttpStandIn() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : held_) ::close(c);
  }
  HttpStandIn(const HttpStandIn&) = delete;
  HttpStandIn& operator=(const HttpStandIn&) = delete;

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  }

  std::uint16_t port = 0;

 private:
  void loop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[1024];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      auto space = req.find(' ');
      std::string path = space == std::string::npos ? "" : req.substr(space + 1, req.find(' ', space + 1) - space - 1);
      auto reply = answer_(path);
      if (!reply) {
        held_.push_back(c);
        continue;
      }
      [[maybe_unused]] auto n = ::write(c, reply->data(), reply->size());
      if (hold_after_reply_) {
        held_.push_back(c);
        continue;
      }
      ::close(c);
    }
  }

  Answer answer_;
  bool hold_after_reply_ = false;
  int fd_ = -1;
  std::vector<int> held_;  // touched by the server thread only, until the join
  std::thread thread_;
};

struct HttpReply {
  int status = 0;
  std::string headers;
  std::string body;
};

// One HTTP/1.1 request to 127.0.0.1:port over a fresh connection.
inline HttpReply http(std::uint16_t port, const std::string& method, const std::string& target,
                      const std::string& token = "", const std::string& body = "",
                      const std::string& content_type = "application/json") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n";
  if (!token.empty()) req += "authorization: Bearer " + token + "\r\n";
  if (!body.empty() || method == "POST" || method == "PATCH") {
    req += "content-type: " + content_type + "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[8192];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, n);
  ::close(fd);
  HttpReply r;
  auto head_end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || head_end == std::string::npos) return r;
  r.status = std::atoi(raw.c_str() + 9);
  r.headers = raw.substr(0, head_end);
  r.body = raw.substr(head_end + 4);
  // Undo chunked transfer coding if the server used it.
  if (r.headers.find("chunked") != std::string::npos) {
    std::string out;
    std::size_t pos = 0;
    while (pos < r.body.size()) {
      auto eol = r.body.find("\r\n", pos);
      if (eol == std::string::npos) break;
      std::size_t len = std::stoul(r.body.substr(pos, eol - pos), nullptr, 16);
      if (len == 0) break;
      out += r.body.substr(eol + 2, len);
      pos = eol + 2 + len + 2;
    }
    r.body = out;
  }
  return r;
}

}  // namespace e2e
