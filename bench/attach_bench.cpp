// Attach benchmark: keystroke-to-echo latency through the real attach client
// (`tervik agent attach` inside a pseudo-terminal, talking to a real daemon)
// next to the same echo through a bare pseudo-terminal and through an
// attached tmux client, and the replay of a full scrollback on attach next
// to the same bytes sent over a plain loopback TCP connection.
//
// It starts a daemon (the tervik binary beside this program's build folder,
// or $TERVIK_BIN) with a temporary data directory and runs an echoing
// program ("stty raw -echo; exec cat") three ways: in a daemon session with
// `tervik agent attach` on a terminal of its own, in a bare pty, and in a
// tmux session with `tmux attach` on a terminal of its own. Keystrokes go
// round-robin to the three, one at a time with a pause between them (the
// order turns from round to round), each timed until its byte comes back on
// the typing terminal. Then it attaches repeatedly (WebSocket) to a session
// whose scrollback is full (512 KiB) and times the replay and counts its
// frames, interleaved with fetching the same number of bytes from a loopback
// TCP server.
//
//     build/bench/attach_bench [keystrokes]     # default 1000
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/attach_harness.hpp"
#include "bench/bench_daemon.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using bench::BARE_ECHO;
using bench::ECHO_PROGRAM;
using bench::stats;
using bench::Stats;
using bench::Terminal;

constexpr int DEFAULT_KEYSTROKES = 1000;
constexpr int REPLAYS = 20;
constexpr std::size_t SCROLLBACK_BYTES = 512 * 1024;
// Both replay readers read up to this many bytes at a time.
constexpr std::size_t REPLAY_READ_SIZE = 64 * 1024;

// Fills the scrollback past its limit, then idles.
const char* FILLER_PROGRAM = "#!/bin/sh\nhead -c 700000 /dev/zero | tr '\\0' 'a'\necho filled\nexec sleep 600\n";

void write_script(const fs::path& p, const char* body) {
  std::ofstream(p) << body;
  fs::permissions(p, fs::perms::owner_all);
}

// One HTTP request over a fresh connection; the reply body.
std::string http(std::uint16_t port, const std::string& method, const std::string& target, const std::string& token,
                 const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  std::string req =
      method + " " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\nauthorization: Bearer " + token +
      "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[8192];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  auto end = raw.find("\r\n\r\n");
  return end == std::string::npos ? "" : raw.substr(end + 4);
}

std::string start_session(std::uint16_t port, const std::string& token, const std::string& adapter) {
  std::string reply =
      http(port, "POST", "/v1/agents", token, R"({"adapter":")" + adapter + R"(","cols":80,"rows":24})");
  std::smatch m;
  if (!std::regex_search(reply, m, std::regex(R"re("session":\{"id":"([0-9a-f]{8})")re"))) {
    std::fprintf(stderr, "start failed: %s\n", reply.c_str());
    std::exit(1);
  }
  return m[1];
}

// A loopback TCP server that answers each connection's first byte with
// `size` bytes, for the replay's anchor.
class BulkServer {
 public:
  explicit BulkServer(std::size_t size) : payload_(size, 'a') {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char b;
        if (::read(c, &b, 1) == 1) {
          std::size_t off = 0;
          while (off < payload_.size()) {
            ssize_t n = ::write(c, payload_.data() + off, payload_.size() - off);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
          }
        }
        ::close(c);
      }
    });
  }
  ~BulkServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  // Milliseconds from connecting to the last byte.
  double fetch() const {
    auto t0 = Clock::now();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::exit(1);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    (void)::write(fd, "g", 1);
    std::vector<char> buf(REPLAY_READ_SIZE);
    std::size_t got = 0;
    while (got < payload_.size()) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }

 private:
  std::string payload_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

struct Replay {
  double ms = 0;            // from connecting to the whole replay message
  double handshake_ms = 0;  // from connecting to the upgrade's reply
  int frames = 0;           // the frames the message came in
};

// One replay, read the way the TCP anchor reads its bytes: into one reused
// buffer of REPLAY_READ_SIZE, the payload counted, not kept (a client that
// grows a string as the bytes come measures its own page faults).
Replay replay(std::uint16_t port, const std::string& token, const std::string& id) {
  auto t0 = Clock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::exit(1);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string req = "GET /v1/agents/me/" + id +
                    "/attach HTTP/1.1\r\nhost: 127.0.0.1\r\nupgrade: websocket\r\nconnection: Upgrade\r\n"
                    "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\n"
                    "authorization: Bearer " +
                    token + "\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) std::exit(1);
  std::vector<char> buf(REPLAY_READ_SIZE);
  std::size_t have = 0;  // bytes in buf not yet looked at
  auto fill = [&] {
    ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
    if (n <= 0) {
      std::fprintf(stderr, "the replay connection ended early\n");
      std::exit(1);
    }
    have += static_cast<std::size_t>(n);
  };
  // The upgrade's reply head.
  std::size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    fill();
    head_end = std::string_view(buf.data(), have).find("\r\n\r\n");
  }
  auto th = Clock::now();
  if (std::string_view(buf.data(), have).rfind("HTTP/1.1 101", 0) != 0) {
    std::fprintf(stderr, "the attach was refused\n");
    std::exit(1);
  }
  std::memmove(buf.data(), buf.data() + head_end + 4, have - head_end - 4);
  have -= head_end + 4;
  // Frames up to the one with FIN; server frames are not masked.
  std::uint64_t payload = 0;
  int frames = 0;
  for (bool fin = false; !fin;) {
    while (have < 2) fill();
    auto b0 = static_cast<std::uint8_t>(buf[0]);
    std::uint64_t len = static_cast<std::uint8_t>(buf[1]) & 0x7f;
    std::size_t pos = 2;
    if (len == 126) pos = 4;
    if (len == 127) pos = 10;
    while (have < pos) fill();
    if (len >= 126) {
      len = 0;
      for (std::size_t i = 2; i < pos; ++i) len = (len << 8) | static_cast<std::uint8_t>(buf[i]);
    }
    fin = (b0 & 0x80) != 0;
    ++frames;
    payload += len;
    // The payload in the buffer, then the rest as it comes.
    std::uint64_t left = len;
    std::size_t here = static_cast<std::size_t>(std::min<std::uint64_t>(left, have - pos));
    left -= here;
    std::size_t consumed = pos + here;
    std::memmove(buf.data(), buf.data() + consumed, have - consumed);
    have -= consumed;
    while (left > 0) {
      fill();
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, have));
      left -= take;
      std::memmove(buf.data(), buf.data() + take, have - take);
      have -= take;
    }
  }
  auto t1 = Clock::now();
  if (payload != SCROLLBACK_BYTES + 1) {
    std::fprintf(stderr, "replay of %llu bytes\n", static_cast<unsigned long long>(payload));
    std::exit(1);
  }
  ::close(fd);
  return {std::chrono::duration<double, std::milli>(t1 - t0).count(),
          std::chrono::duration<double, std::milli>(th - t0).count(), frames};
}

}  // namespace

int main(int argc, char** argv) {
  int keystrokes = argc > 1 ? std::atoi(argv[1]) : DEFAULT_KEYSTROKES;
  if (keystrokes <= 0) keystrokes = DEFAULT_KEYSTROKES;
  ::signal(SIGPIPE, SIG_IGN);
  fs::path binary = bench::tervik_binary(argv[0]);
  char tmpl[] = "/tmp/tervik-attach-bench-XXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  fs::path data = root / "data";
  fs::create_directories(data);
  write_script(root / "echo", ECHO_PROGRAM);
  write_script(root / "filler", FILLER_PROGRAM);
  std::ofstream(data / "config.json") << R"({"agent_programs":{"codex":")" << (root / "echo").string()
                                      << R"(","opencode":")" << (root / "filler").string() << R"("}})";

  ::setenv("TERVIK_HOME", data.c_str(), 1);
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("SHELL", "/bin/sh", 1);
  ::setenv("TERVIK_CONTROL_PORT", "0", 1);
  ::setenv("TERVIK_PROXY_PORT", "0", 1);
  ::setenv("TERVIK_MODELS_PORT", "0", 1);
  ::setenv("TERVIK_LOG", "warn", 1);
  auto started = bench::start_daemon(binary, root / "daemon.log", data);
  if (!started) return 1;
  pid_t daemon = started->pid;
  std::uint16_t port = started->port;
  std::string token = started->token;

  // The three echoes, each typed into on a terminal of its own.
  std::string echo_id = start_session(port, token, "codex");
  std::string socket = (root / "tmux.sock").string();
  std::string tmux_start = "tmux -S " + socket +
                           " -f /dev/null new-session -d -s bench -x 80 -y 24 "
                           "'stty raw -echo; exec cat' \\; set -g status off >/dev/null 2>&1";
  bool have_tmux = std::system(tmux_start.c_str()) == 0;
  bench::Terminals terminals;
  terminals.push_back(std::make_unique<Terminal>("bare pty", std::vector<std::string>{"sh", "-c", BARE_ECHO}));
  terminals.push_back(std::make_unique<Terminal>(
      "tervik attach", std::vector<std::string>{binary.string(), "agent", "attach", echo_id}));
  if (have_tmux) {
    terminals.push_back(std::make_unique<Terminal>(
        "tmux attach", std::vector<std::string>{"tmux", "-S", socket, "attach", "-t", "bench"}));
  }
  bench::settle(terminals);
  auto us = bench::keystroke_rounds(terminals, keystrokes);
  if (!us) return 1;
  std::vector<Stats> s = bench::print_latencies(terminals, *us, keystrokes);
  double tervik_added = s[1].p50 - s[0].p50;
  std::printf("  added over the bare pty: tervik attach p50 %+.1f", tervik_added);
  if (have_tmux) {
    double tmux_added = s[2].p50 - s[0].p50;
    std::printf(", tmux attach p50 %+.1f; tervik/tmux %.2fx (goal: at most 1.00x)", tmux_added,
                tmux_added > 0 ? tervik_added / tmux_added : 0.0);
  }
  std::printf("\n");
  terminals.clear();
  if (have_tmux) std::system(("tmux -S " + socket + " kill-server >/dev/null 2>&1").c_str());

  // The replay, interleaved with the same bytes over plain TCP.
  std::string filler_id = start_session(port, token, "opencode");
  std::this_thread::sleep_for(1500ms);
  BulkServer bulk(SCROLLBACK_BYTES + 1);
  std::vector<double> replay_ms, handshake_ms, tcp_ms;
  int max_frames = 0;
  for (int i = 0; i < REPLAYS; ++i) {
    Replay one = replay(port, token, filler_id);
    replay_ms.push_back(one.ms);
    handshake_ms.push_back(one.handshake_ms);
    max_frames = std::max(max_frames, one.frames);
    tcp_ms.push_back(bulk.fetch());
  }
  Stats r = stats(replay_ms), h = stats(handshake_ms), t = stats(tcp_ms);
  double mib = static_cast<double>(SCROLLBACK_BYTES) / (1024.0 * 1024.0);
  std::printf("replay of a full %zu KiB scrollback, %d attachments, handshake included (milliseconds):\n",
              SCROLLBACK_BYTES / 1024, REPLAYS);
  std::printf("  attach replay  p50 %6.2f  p99 %6.2f  (%.0f MiB/s), at most %d WebSocket frame(s) (goal: 1)\n", r.p50,
              r.p99, mib / (r.p50 / 1000.0), max_frames);
  std::printf("  loopback TCP   p50 %6.2f  p99 %6.2f  (%.0f MiB/s); replay/TCP %.2fx\n", t.p50, t.p99,
              mib / (t.p50 / 1000.0), r.p50 / t.p50);
  std::printf("  of the replay, the upgrade handshake p50 %6.2f; the rest %.2fx TCP\n", h.p50, (r.p50 - h.p50) / t.p50);

  http(port, "POST", "/v1/shutdown", token, "{}");
  std::this_thread::sleep_for(500ms);
  ::kill(daemon, SIGKILL);
  ::waitpid(daemon, nullptr, 0);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
