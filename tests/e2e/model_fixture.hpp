// Model servers for tests: the fake OpenAI-compatible server of
// fake_openai.py run as a child process, and a raw HTTP connection that reads
// a reply piece by piece (to see a stream arrive event by event).
//
//     e2e::FakeModelServer server({"--models", "llama3,qwen", "--name", "studio"});
//     e2e::HttpConnection c(gateway_port);
//     c.send(e2e::post_json("/v1/chat/completions", R"({"model":"llama3","stream":true})"));
//     auto head = c.read_head();                  // status line and headers
//     c.read_until("tok0");                       // throws when it does not come in time
//
// A streamed answer of a server started with `--gate DIR` holds each event
// after the first until the test calls `release(i)`, so a test can tell that
// the first event reached it before the next one was even sent.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/e2e/harness.hpp"

namespace e2e {

inline fs::path fake_openai_script() { return fs::path(TERVIK_SOURCE_DIR) / "tests" / "e2e" / "fake_openai.py"; }

// A fake model server on a free port of 127.0.0.1, stopped when the object goes.
class FakeModelServer {
 public:
  explicit FakeModelServer(std::vector<std::string> args = {}) {
    gate_ = dir_ / "gate";
    fs::create_directories(gate_);
    for (const auto& a : args) {
      if (a == "--gate") throw std::logic_error("the fixture adds --gate itself");
    }
    args.insert(args.end(), {"--gate", gate_.string()});
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::close(out[0]);
      std::vector<std::string> argv_storage{"python3", fake_openai_script().string()};
      argv_storage.insert(argv_storage.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : argv_storage) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("python3", argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The first line is "PORT <n>".
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    char c;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (::read(out[0], &c, 1) != 1) break;
      if (c == '\n') break;
      line += c;
    }
    ::close(out[0]);
    if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("fake model server did not start: " + line);
    port = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  }
  ~FakeModelServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  // Lets event `i` (1 and up) of streamed answers go out.
  void release(int i) const { std::ofstream(gate_ / ("chunk-" + std::to_string(i))) << "go"; }
  // Lets every event go out from now on.
  void release_all(int chunks) const {
    for (int i = 1; i < chunks; ++i) release(i);
  }
  // How many GET /v1/models it has answered.
  int listings() const { return stat("listings"); }
  // How many streamed answers broke off because their client went away.
  int aborted() const { return stat("aborted"); }

  std::uint16_t port = 0;

 private:
  int stat(const std::string& key) const {
    auto r = http(port, "GET", "/stats");
    auto pos = r.body.find("\"" + key + "\": ");
    return pos == std::string::npos ? -1 : std::atoi(r.body.c_str() + pos + key.size() + 4);
  }

  pid_t pid_ = -1;
  tervik::testing::TempDir tmp_{"tervik-fake-openai"};
  fs::path dir_ = tmp_.path(), gate_;
};

// A POST of a JSON body with Host 127.0.0.1, as raw request text.
inline std::string post_json(const std::string& target, const std::string& body,
                             const std::string& extra_headers = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One client connection to 127.0.0.1:port whose reply is read piece by piece.
class HttpConnection {
 public:
  explicit HttpConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
  }
  ~HttpConnection() { close(); }
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Sends all of `raw`; whether the server took it all.
  bool send(const std::string& raw) {
    std::size_t off = 0;
    while (off < raw.size()) {
      ssize_t n = ::send(fd_, raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads until `text` has arrived (after what earlier reads consumed);
  // throws when the connection ends or `limit` passes first.
  std::string read_until(const std::string& text, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto pos = pending_.find(text);
      if (pos != std::string::npos) {
        std::string out = pending_.substr(0, pos + text.size());
        pending_.erase(0, pos + text.size());
        return out;
      }
      if (!fill(deadline)) throw std::runtime_error("'" + text + "' did not arrive; got: " + pending_);
    }
  }
  // Exactly `n` bytes (after what earlier reads consumed).
  std::string read_bytes(std::size_t n, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (pending_.size() < n) {
      if (!fill(deadline)) throw std::runtime_error("the reply ended early; got: " + pending_);
    }
    std::string out = pending_.substr(0, n);
    pending_.erase(0, n);
    return out;
  }
  // The reply head (status line and headers, without the blank line).
  std::string read_head(std::chrono::milliseconds limit = 20s) {
    std::string head = read_until("\r\n\r\n", limit);
    return head.substr(0, head.size() - 4);
  }
  // Everything until the server closes the connection (or `limit`).
  std::string read_to_end(std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (fill(deadline)) {
    }
    return std::exchange(pending_, std::string());
  }
  // Whether the server closed the connection within `limit`.
  bool closed_within(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (fill(deadline)) {
    }
    return eof_;
  }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool eof_ = false;
  std::string pending_;
};

// The value of header `name` (lower-case) in a reply head, or nothing.
inline std::optional<std::string> header_value(const std::string& head, const std::string& name) {
  std::size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    auto colon = head.find(':', pos);
    auto eol = head.find("\r\n", pos);
    if (colon == std::string::npos || (eol != std::string::npos && colon > eol)) continue;
    std::string key = head.substr(pos, colon - pos);
    for (auto& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (key == name) {
      std::string value = head.substr(colon + 1, (eol == std::string::npos ? head.size() : eol) - colon - 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      return value;
    }
  }
  return std::nullopt;
}

// The status code of a reply head.
inline int status_of(const std::string& head) { return head.size() > 12 ? std::atoi(head.c_str() + 9) : 0; }

}  // namespace e2e
