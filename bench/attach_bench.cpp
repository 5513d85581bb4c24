// Attach benchmark: keystroke-to-echo latency through the daemon's local
// attach WebSocket, next to the same echo through a bare pseudo-terminal,
// and the replay throughput of a full scrollback.
//
// It starts a real daemon (the tervik binary beside this program's build
// folder, or $TERVIK_BIN) with a temporary data directory, runs an echoing
// program ("stty raw -echo; exec cat") in a session and in a bare pty, and
// sends 1,000 single-byte keystrokes 5 ms apart to each, timing each byte's
// way back; when tmux is installed, also through an attached tmux client. Then it attaches repeatedly to a session whose scrollback is
// full (512 KiB) and times the replay.
//
//     build/bench/attach_bench            # prints p50/p99 and the replay figures
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/ws_client.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int KEYSTROKES = 1000;
constexpr auto KEYSTROKE_GAP = 5ms;
constexpr int REPLAYS = 20;
constexpr std::size_t SCROLLBACK_BYTES = 512 * 1024;

const char* ECHO_PROGRAM = "#!/bin/sh\nstty raw -echo\nexec cat\n";
// Fills the scrollback past its limit, then idles.
const char* FILLER_PROGRAM =
    "#!/bin/sh\nhead -c 700000 /dev/zero | tr '\\0' 'a'\necho filled\nexec sleep 600\n";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_script(const fs::path& p, const char* body) {
  std::ofstream(p) << body;
  fs::permissions(p, fs::perms::owner_all);
}

struct Stats {
  double p50 = 0, p99 = 0, mean = 0;
};

Stats stats(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  Stats s;
  s.p50 = us[us.size() / 2];
  s.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  for (double v : us) s.mean += v;
  s.mean /= static_cast<double>(us.size());
  return s;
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
  std::string req = method + " " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\nauthorization: Bearer " +
                    token + "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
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
  std::string reply = http(port, "POST", "/v1/agents", token, R"({"adapter":")" + adapter + R"(","cols":80,"rows":24})");
  std::smatch m;
  if (!std::regex_search(reply, m, std::regex(R"re("session":\{"id":"([0-9a-f]{8})")re"))) {
    std::fprintf(stderr, "start failed: %s\n", reply.c_str());
    std::exit(1);
  }
  return m[1];
}

// Reads Output messages until `byte` has come back; false on time-out.
bool await_echo(e2e::WsClient& ws, char byte) {
  for (;;) {
    auto f = ws.read(2s);
    if (!f) return false;
    if (f->opcode != e2e::WsClient::Binary || f->payload.empty() || f->payload[0] != 1) continue;
    if (f->payload.find(byte, 1) != std::string::npos) return true;
  }
}

std::vector<double> websocket_echo(std::uint16_t port, const std::string& token, const std::string& id) {
  e2e::WsClient ws(port, "/v1/agents/me/" + id + "/attach", token);
  if (ws.status() != 101) {
    std::fprintf(stderr, "attach failed: %s\n", ws.reply().c_str());
    std::exit(1);
  }
  // Let the program settle into raw mode and drain the replay.
  std::this_thread::sleep_for(300ms);
  while (ws.read(100ms)) {
  }
  std::vector<double> us;
  for (int i = 0; i < KEYSTROKES; ++i) {
    char key = static_cast<char>('a' + i % 26);
    auto t0 = Clock::now();
    ws.send_binary(std::string("\x01") + key);
    if (!await_echo(ws, key)) {
      std::fprintf(stderr, "no echo for keystroke %d\n", i);
      std::exit(1);
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    std::this_thread::sleep_for(KEYSTROKE_GAP);
  }
  ws.send_binary("\x03");
  return us;
}

std::vector<double> bare_pty_echo() {
  int master = -1;
  winsize size{24, 80, 0, 0};
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", "stty raw -echo; exec cat", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(300ms);
  char buf[4096];
  pollfd p{master, POLLIN, 0};
  while (::poll(&p, 1, 50) > 0 && ::read(master, buf, sizeof buf) > 0) {
  }
  std::vector<double> us;
  for (int i = 0; i < KEYSTROKES; ++i) {
    char key = static_cast<char>('a' + i % 26);
    auto t0 = Clock::now();
    (void)::write(master, &key, 1);
    bool seen = false;
    while (!seen) {
      if (::poll(&p, 1, 2000) <= 0) {
        std::fprintf(stderr, "no echo from the bare pty\n");
        std::exit(1);
      }
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) std::exit(1);
      seen = std::find(buf, buf + n, key) != buf + n;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    std::this_thread::sleep_for(KEYSTROKE_GAP);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(master);
  return us;
}

// `bytes` without terminal control sequences (ESC [ ... final byte, and
// two-byte escapes), so that a redraw's own letters are not taken for an echo.
std::string strip_controls(const std::string& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\x1b') {
      out.push_back(bytes[i]);
      continue;
    }
    if (i + 1 < bytes.size() && bytes[i + 1] == '[') {
      i += 2;
      while (i < bytes.size() && !(bytes[i] >= 0x40 && bytes[i] <= 0x7e)) ++i;
    } else {
      ++i;
    }
  }
  return out;
}

// The same echo through a tmux client attached to a tmux session that runs
// the echoing program; empty when tmux cannot be run.
std::vector<double> tmux_echo(const fs::path& root) {
  std::string socket = (root / "tmux.sock").string();
  std::string start = "tmux -S " + socket + " -f /dev/null new-session -d -s bench -x 80 -y 24 "
                      "'stty raw -echo; exec cat' \\; set -g status off >/dev/null 2>&1";
  if (std::system(start.c_str()) != 0) return {};
  int master = -1;
  winsize size{24, 80, 0, 0};
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    ::setenv("TERM", "xterm-256color", 1);
    ::execlp("tmux", "tmux", "-S", socket.c_str(), "attach", "-t", "bench", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(700ms);
  char buf[4096];
  pollfd p{master, POLLIN, 0};
  while (::poll(&p, 1, 100) > 0 && ::read(master, buf, sizeof buf) > 0) {
  }
  std::vector<double> us;
  const std::string keys = "abcdefgijknopqrstuvwxyz";
  for (int i = 0; i < KEYSTROKES; ++i) {
    char key = keys[static_cast<std::size_t>(i) % keys.size()];
    auto t0 = Clock::now();
    (void)::write(master, &key, 1);
    std::string seen;
    while (strip_controls(seen).find(key) == std::string::npos) {
      if (::poll(&p, 1, 2000) <= 0) {
        std::fprintf(stderr, "no echo through tmux\n");
        us.clear();
        i = KEYSTROKES;
        break;
      }
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    if (i < KEYSTROKES) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    std::this_thread::sleep_for(KEYSTROKE_GAP);
  }
  std::system(("tmux -S " + socket + " kill-server >/dev/null 2>&1").c_str());
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(master);
  return us;
}

// Milliseconds from the handshake to the whole replay, per attachment.
std::vector<double> replays(std::uint16_t port, const std::string& token, const std::string& id) {
  std::vector<double> ms;
  for (int i = 0; i < REPLAYS; ++i) {
    auto t0 = Clock::now();
    e2e::WsClient ws(port, "/v1/agents/me/" + id + "/attach", token);
    auto f = ws.read(5s);
    auto t1 = Clock::now();
    if (!f || f->payload.size() != SCROLLBACK_BYTES + 1) {
      std::fprintf(stderr, "replay of %zu bytes\n", f ? f->payload.size() : 0);
      std::exit(1);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    ws.send_binary("\x03");
  }
  return ms;
}

}  // namespace

int main(int, char** argv) {
  fs::path binary = std::getenv("TERVIK_BIN") ? fs::path(std::getenv("TERVIK_BIN"))
                                              : fs::weakly_canonical(fs::path(argv[0])).parent_path() / ".." / "cli" / "tervik";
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
  pid_t daemon = ::fork();
  if (daemon == 0) {
    int log = ::open((root / "daemon.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execl(binary.c_str(), binary.c_str(), "daemon", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string info;
  for (int i = 0; i < 200 && info.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    info = slurp(data / "control.json");
  }
  std::smatch port_m, token_m;
  if (!std::regex_search(info, port_m, std::regex(R"re("port": (\d+))re")) ||
      !std::regex_search(info, token_m, std::regex(R"re("token": "([0-9a-f]+)")re"))) {
    std::fprintf(stderr, "the daemon did not start (%s)\n", binary.c_str());
    return 1;
  }
  auto port = static_cast<std::uint16_t>(std::stoi(port_m[1]));
  std::string token = token_m[1];

  std::string echo_id = start_session(port, token, "codex");
  Stats ws = stats(websocket_echo(port, token, echo_id));
  Stats bare = stats(bare_pty_echo());
  std::printf("keystroke to echo, %d keystrokes %lld ms apart (microseconds):\n", KEYSTROKES,
              static_cast<long long>(KEYSTROKE_GAP.count()));
  std::printf("  bare pty          p50 %7.1f  p99 %7.1f  mean %7.1f\n", bare.p50, bare.p99, bare.mean);
  std::printf("  attach WebSocket  p50 %7.1f  p99 %7.1f  mean %7.1f\n", ws.p50, ws.p99, ws.mean);
  std::printf("  added by attach   p50 %7.1f  p99 %7.1f\n", ws.p50 - bare.p50, ws.p99 - bare.p99);
  auto through_tmux = tmux_echo(root);
  if (!through_tmux.empty()) {
    Stats tmux = stats(through_tmux);
    std::printf("  tmux attached     p50 %7.1f  p99 %7.1f  mean %7.1f\n", tmux.p50, tmux.p99, tmux.mean);
    std::printf("  added by tmux     p50 %7.1f  p99 %7.1f\n", tmux.p50 - bare.p50, tmux.p99 - bare.p99);
  }

  std::string filler_id = start_session(port, token, "opencode");
  std::this_thread::sleep_for(1500ms);
  Stats replay = stats(replays(port, token, filler_id));
  double mib = static_cast<double>(SCROLLBACK_BYTES) / (1024.0 * 1024.0);
  std::printf("replay of a full %zu KiB scrollback, %d attachments (handshake included):\n", SCROLLBACK_BYTES / 1024,
              REPLAYS);
  std::printf("  p50 %.2f ms  p99 %.2f ms  (%.0f MiB/s at p50)\n", replay.p50, replay.p99, mib / (replay.p50 / 1000.0));

  http(port, "POST", "/v1/shutdown", token, "{}");
  std::this_thread::sleep_for(500ms);
  ::kill(daemon, SIGKILL);
  ::waitpid(daemon, nullptr, 0);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
