// Models gateway benchmark: the latency that the gateway adds to a
// non-streaming chat completion, and to the first event of a streamed one,
// next to the same requests sent straight to the model server.
//
// It runs a small OpenAI-compatible server in this process (fixed answers,
// keep-alive) and two real daemons of one circle (the tervik binary beside
// this program's build folder, or $TERVIK_BIN): "studio", whose gateway
// finds the server and which shares it with the circle, and "laptop", whose
// gateway reaches it through a tunnel. Requests go round-robin straight to
// the server and through a gateway, each over its own keep-alive client
// connection.
//
//     build/bench/gateway_bench            # prints p50/p99 and the ratios
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string_view>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/circle/circle_log.hpp"
#include "core/circle/circle_state.hpp"
#include "core/util/endpoint_addr.hpp"
#include "core/util/files.hpp"
#include "core/util/json.hpp"
#include "core/util/signing.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Rounds that compare() runs and throws away before it starts to record. Each round is one request
// on either connection, so 200 here means 400 requests that reach no figure.
constexpr int WARMUP = 200;
// Sets how much the p99 rests on: with 3000 samples stats() picks index 2970, which leaves 29
// slower samples above it.
constexpr int ROUNDS = 3000;
// With 500 samples the p99 is index 495, so four samples lie above it and this figure moves more
// from run to run than the non-streaming one.
constexpr int STREAM_ROUNDS = 500;
// The name ties several places together: the model list and the chat request are built from it,
// and wait_for() searches a gateway's list for it. The fixed completion in answer() spells it out
// again as a literal.
constexpr const char* MODEL = "bench-model";

// A file that can't be opened gives an empty string, which control() takes as "no token" and the
// error messages in main() print as an empty log.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Stats {
  double p50 = 0, p99 = 0;
};

// Takes its own copy to sort, and picks samples by index without interpolating: for 3000 samples
// p50 is index 1500 and p99 is index 2970. At least one sample is required, since an empty vector
// has no element to pick.
Stats stats(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 128);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // getsockname() has overwritten the zero port in `a` with the one the kernel assigned, in
  // network byte order.
  port = ntohs(a.sin_port);
  return fd;
}

// Returns a connected socket that the caller must close, or -1. exchange() turns -1 into an empty
// reply, so that polling can go on, while TimedClient keeps it and fails on its first send.
int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Without TCP_NODELAY a small request could be held back until earlier data is acknowledged, and
  // that wait would be counted as latency.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The value of Content-Length in a request or reply head, or 0.
std::size_t content_length(std::string_view head) {
  // Two spellings are looked for, because header names may arrive in either case after passing
  // through a gateway.
  for (std::string_view key : {"Content-Length:", "content-length:"}) {
    auto pos = head.find(key);
    // strtoul skips the space after the colon and stops at the first character that isn't a digit.
    // If this is the last header, that character is the carriage return just past the end of the
    // view, so `head` must be a view into a longer string, as it is at both callers.
    if (pos != std::string_view::npos) return std::strtoul(head.data() + pos + key.size(), nullptr, 10);
  }
  return 0;
}

// send() may take just part of the data, so the loop goes on from the offset reached. MSG_NOSIGNAL
// makes a closed peer show up as a false return instead of a SIGPIPE.
bool send_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one HTTP message with a Content-Length or chunked body from `fd`;
// `until` (when not empty) ends the read as soon as that text has come.
// Leftover bytes stay in `pending`.
bool read_reply(int fd, std::string& pending, const std::string& until = "") {
  char buf[16384];
  for (;;) {
    // The buffer is examined before any recv(), since an earlier read may already have brought in
    // the whole message. Each new piece of data starts the examination again from the head.
    auto head_end = pending.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      if (!until.empty() && pending.find(until, head_end) != std::string::npos) {
        pending.clear();
        return true;
      }
      std::string_view head = std::string_view(pending).substr(0, head_end);
      // The first letters are left out so that both cases match. "ontent-" alone would also match
      // Content-Type, so "ength:" has to be there too before the body is taken as one of known
      // length.
      if (head.find("ontent-") != std::string_view::npos && head.find("ength:") != std::string_view::npos) {
        // The 4 is the blank line's "\r\n\r\n". With the head ending at offset 120 and a length of
        // 57, the message is complete once 181 bytes are there.
        std::size_t total = head_end + 4 + content_length(head);
        if (pending.size() >= total) {
          pending.erase(0, total);
          return true;
        }
      } else if (until.empty() && pending.find("\r\n0\r\n\r\n", head_end) != std::string::npos) {
        // The terminating chunk is 7 bytes long, counting the line end of the chunk before it.
        // Cutting just behind it leaves the start of a following reply in place.
        pending.erase(0, pending.find("\r\n0\r\n\r\n", head_end) + 7);
        return true;
      }
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

// The model server: answers GET /v1/models and POST /v1/chat/completions
// with fixed bodies, a streamed one as chunked server-sent events. One
// thread, epoll-driven, as model servers are.
class BenchServer {
 public:
  BenchServer() {
    // The listener, the epoll set and the stop pipe must all exist before the thread starts, as
    // loop() uses them without any locking.
    fd_ = listen_loopback(port);
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    ::pipe2(stop_, O_CLOEXEC | O_NONBLOCK);
    add(fd_);
    add(stop_[0]);
    thread_ = std::thread([this] { loop(); });
  }
  ~BenchServer() {
    // The byte makes the pipe's read end readable, which wakes loop() from its endless epoll_wait.
    // The descriptors are closed after the join, so the thread can't be using them any more.
    [[maybe_unused]] auto n = ::write(stop_[1], "x", 1);
    thread_.join();
    ::close(fd_);
    ::close(ep_);
  }
  // Filled in by the constructor, so it is ready for clients and for a daemon's configuration as
  // soon as the object exists.
  std::uint16_t port = 0;

 private:
  // Level-triggered: a descriptor with unread data is reported again by the next epoll_wait, which
  // is why loop() gets by with one recv() per event.
  void add(int fd) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e);
  }
  void loop() {
    // Holds the unanswered bytes of every open client connection, by descriptor. It also serves as
    // the list of connections to close on stop.
    std::map<int, std::string> pending;
    epoll_event events[64];
    char buf[16384];
    for (;;) {
      int n = ::epoll_wait(ep_, events, 64, -1);
      // If epoll_wait fails, n is -1, this loop does nothing and the wait is entered again.
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == stop_[0]) {
          for (auto& [c, p] : pending) ::close(c);
          return;
        }
        if (fd == fd_) {
          int c;
          // The listener is non-blocking, so accept4 returns -1 once the queue is empty. On a
          // blocking listener this loop would hang there and leave the other connections
          // unanswered.
          while ((c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // Creates the empty entry right away, so that a client which connects but sends
            // nothing is still closed on stop.
            pending[c];
            add(c);
          }
          continue;
        }
        ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0) {
          ::close(fd);
          // The entry goes together with the descriptor, since the kernel may give the same number
          // to the next client, which must not inherit old bytes.
          pending.erase(fd);
          continue;
        }
        std::string& p = pending[fd];
        p.append(buf, static_cast<std::size_t>(got));
        // One recv() may bring part of a request or several at once. Every complete request is
        // answered and cut from the front; an incomplete head or body stays until more data comes.
        for (;;) {
          auto head_end = p.find("\r\n\r\n");
          if (head_end == std::string::npos) break;
          std::size_t length = content_length(std::string_view(p).substr(0, head_end));
          if (p.size() < head_end + 4 + length) break;
          answer(fd, p.substr(0, head_end), p.substr(head_end + 4, length));
          p.erase(0, head_end + 4 + length);
        }
      }
    }
  }
  // Sends are blocking and their result is ignored: a client that has gone away is noticed by the
  // next recv() in loop(). Any request other than the model list is answered as a chat completion.
  static void answer(int c, const std::string& head, const std::string& body) {
    if (head.rfind("GET /v1/models", 0) == 0) {
      std::string list = std::string(R"({"object":"list","data":[{"id":")") + MODEL + R"(","object":"model"}]})";
      send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(list.size()) + "\r\n\r\n" + list);
      return;
    }
    // A plain text search, so the spelling without a space matters; chat_request() writes it
    // exactly so.
    if (body.find("\"stream\":true") != std::string::npos) {
      std::string event = R"(data: {"choices":[{"index":0,"delta":{"content":"hi"}}]})"
                          "\n\n";
      char size[16];
      // Chunk sizes are hexadecimal: the event is 58 bytes with its two newlines, which gives
      // "3a". The size is computed, so the event's text can be changed freely.
      std::snprintf(size, sizeof size, "%zx", event.size());
      send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
                      std::string(size) + "\r\n" + event + "\r\n");
      // "e" is the hexadecimal size, 14, of "data: [DONE]" and its two newlines, and has to change
      // with that text. The zero chunk after it ends the body, which keeps the connection usable
      // for the next request.
      send_all(c, "e\r\ndata: [DONE]\n\n\r\n0\r\n\r\n");
      return;
    }
    std::string reply = R"({"id":"cmpl-1","object":"chat.completion","model":"bench-model","choices":[{"index":0,)"
                        R"("message":{"role":"assistant","content":"hello"},"finish_reason":"stop"}],)"
                        R"("usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";
    send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(reply.size()) +
                    "\r\n\r\n" + reply);
  }

  int fd_ = -1, ep_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

// No Connection header is sent, and HTTP/1.1 then keeps the connection open, as TimedClient needs
// for its repeated requests.
std::string chat_request(bool stream) {
  std::string body = std::string(R"({"model":")") + MODEL + R"(","messages":[{"role":"user","content":"hi"}])" +
                     (stream ? R"(,"stream":true})" : "}");
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A keep-alive client connection that times one request at a time.
struct TimedClient {
  explicit TimedClient(std::uint16_t port) : fd(connect_loopback(port)) {}
  ~TimedClient() {
    if (fd >= 0) ::close(fd);
  }
  // Microseconds until the whole reply (or, for a stream, its first event).
  double time(const std::string& request, bool first_event) {
    // The clock starts before the send, so the sample covers sending the request, the server's or
    // gateway's work and receiving the reply.
    auto start = Clock::now();
    if (!send_all(fd, request)) fail();
    if (!first_event) {
      if (!read_reply(fd, pending)) fail();
      return since(start);
    }
    // Matches the first content event but not the closing "data: [DONE]", because of the brace.
    read_until("data: {");
    double us = since(start);
    // Read after the time was taken, so it isn't measured, but it can't be skipped: the leftover
    // bytes would otherwise be found by the next request and end its timing at once.
    read_until("\r\n0\r\n\r\n");  // the rest of the stream
    return us;
  }
  void read_until(const std::string& text) {
    char buf[16384];
    // Text that is already buffered is found without a recv(), which matters when the first event
    // and the end of the stream arrive together.
    while (pending.find(text) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) fail();
      pending.append(buf, static_cast<std::size_t>(n));
    }
    // Only the search for the final chunk consumes the buffer. After "data: {" everything stays,
    // so that the second call can still find an end that has already arrived.
    if (text.rfind("\r\n0", 0) == 0) pending.erase(0, pending.find(text) + text.size());
  }
  static double since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }
  // Ends the program on the first failed request, so the statistics are not computed from an
  // incomplete set of samples.
  [[noreturn]] static void fail() {
    std::fprintf(stderr, "request failed\n");
    std::exit(1);
  }
  int fd;
  // Received bytes that are not yet consumed. It is empty again between requests as long as the
  // peer sends one reply per request.
  std::string pending;
};

std::uint16_t free_port() {
  // listen_loopback() fills in `port` before the listener is closed, and the number is then passed
  // on for a daemon to bind.
  std::uint16_t port;
  ::close(listen_loopback(port));
  return port;
}

// A daemon of its own data directory, stopped when the object goes.
struct BenchDaemon {
  BenchDaemon(const fs::path& binary, const fs::path& root, const std::string& name, std::uint16_t backend_port,
              std::uint16_t peer_port, const std::function<void(const fs::path& data)>& prepare) {
    data = root / name / "data";
    fs::create_directories(data);
    models_port = free_port();
    control_port = free_port();
    // A backend_port of 0 leaves the list of model servers empty, as for the laptop, whose gateway
    // is to list the model through the circle instead.
    std::ofstream(data / "config.json") << R"({"gossip_interval_secs":1,"model_servers":[)"
                                        << (backend_port ? R"({"id":"bench","name":"Bench","port":)" +
                                                               std::to_string(backend_port) + "}"
                                                         : std::string())
                                        << "]}";
    // Runs before the fork, so the key, circle and peer files are in place when the daemon starts.
    // The callback isn't kept after this call.
    prepare(data);
    pid = ::fork();
    if (pid == 0) {
      ::setenv("TERVIK_HOME", data.c_str(), 1);
      ::setenv("HOME", (root / name).c_str(), 1);
      ::setenv("TERVIK_NAME", name.c_str(), 1);
      ::setenv("TERVIK_PEER_BIND", ("127.0.0.1:" + std::to_string(peer_port)).c_str(), 1);
      ::setenv("TERVIK_CONTROL_PORT", std::to_string(control_port).c_str(), 1);
      ::setenv("TERVIK_PROXY_PORT", "0", 1);
      ::setenv("TERVIK_MODELS_PORT", std::to_string(models_port).c_str(), 1);
      ::setenv("TERVIK_RENDEZVOUS", "http://127.0.0.1:9/", 1);
      ::setenv("TERVIK_UPDATE_URL", "http://127.0.0.1:9/", 1);
      ::setenv("TERVIK_LOG", "warn", 1);
      // Opened in the child after the fork, so the benchmark's own output stays on the terminal
      // while the daemon's goes to the log that main() prints on a failure.
      int log = ::open((root / name / "daemon.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::execl(binary.c_str(), binary.c_str(), "daemon", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~BenchDaemon() {
    ::kill(pid, SIGINT);
    // Allows about 5 seconds (100 checks, 50 ms apart) for an orderly exit before SIGKILL. Both
    // ways out reap the child, so no zombie is left.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // Waits until the gateway lists `model` (within `limit`).
  bool wait_for(const std::string& model, std::chrono::seconds limit) const {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      // While the gateway isn't listening yet, exchange() returns an empty string, which counts as
      // "not listed" and leads to another try after 200 ms. The deadline is checked between tries.
      if (exchange(models_port, "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
              .find("\"id\":\"" + model + "\"") != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  // One control API request with the daemon's token; the whole reply.
  std::string control(const std::string& method, const std::string& target, const std::string& body) const {
    std::string info = slurp(data / "control.json");
    // The space after the colon is part of the search text, so this depends on how control.json is
    // laid out. No match gives an empty reply.
    auto pos = info.find("\"token\": \"");
    if (pos == std::string::npos) return "";
    // The search text is 10 characters long, so the token starts right behind its opening quote;
    // 48 characters are taken.
    std::string token = info.substr(pos + 10, 48);
    return exchange(control_port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                      token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }
  // Sends `request` over a fresh connection; everything until it closes.
  static std::string exchange(std::uint16_t port, const std::string& request) {
    // Reading goes on until the peer closes, so `request` has to ask for that with "Connection:
    // close"; on a kept-alive connection the loop would wait on.
    int fd = connect_loopback(port);
    if (fd < 0) return "";
    send_all(fd, request);
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return reply;
  }
  fs::path data;
  std::uint16_t models_port = 0, control_port = 0;
  pid_t pid = -1;
};

void report(const char* what, const Stats& direct, const Stats& through) {
  std::printf("  %-28s p50 %8.1f  p99 %8.1f\n", "direct", direct.p50, direct.p99);
  std::printf("  %-28s p50 %8.1f  p99 %8.1f\n", what, through.p50, through.p99);
  // "Added" is the difference between the two percentiles, not a percentile of per-request
  // differences. With a direct p50 of 100 and 150 through the gateway it shows 50.0 and a ratio of
  // 1.50x.
  std::printf("  %-28s p50 %8.1f  p99 %8.1f   (ratio p50 %.2fx, p99 %.2fx)\n", "added", through.p50 - direct.p50,
              through.p99 - direct.p99, through.p50 / direct.p50, through.p99 / direct.p99);
}

// Times `request` round-robin straight to the server and through `gateway`.
void compare(const char* what, std::uint16_t server, std::uint16_t gateway, bool stream, int rounds) {
  // Both connections last for the whole comparison, so connection setup is not part of any sample.
  TimedClient direct(server), through(gateway);
  std::string request = chat_request(stream);
  for (int i = 0; i < WARMUP; ++i) {
    direct.time(request, stream);
    through.time(request, stream);
  }
  std::vector<double> d, t;
  for (int i = 0; i < rounds; ++i) {
    // The two paths alternate request by request, so a change in the machine's load during the run
    // falls on both sets of samples alike.
    d.push_back(direct.time(request, stream));
    t.push_back(through.time(request, stream));
  }
  report(what, stats(d), stats(t));
}

// Studio (the controller) and laptop in one circle, each with its machine
// key, its own loopback peer port and the other's address in peers.json.
struct BenchCircle {
  // The members are initialized in this order, so keys and ports are there before the constructor
  // body builds the log from the keys.
  tervik::SecretKey studio = tervik::SecretKey::generate(), laptop = tervik::SecretKey::generate();
  // Both ports are chosen before either daemon starts, because each daemon's peers.json has to
  // name the port of the other.
  std::uint16_t studio_port = free_udp_port(), laptop_port = free_udp_port();
  tervik::circle::CircleLog log;
  BenchCircle() {
    using namespace tervik::circle;
    // The log opens with the studio's genesis entry, and the laptop is then added with the
    // studio's key. Both daemons receive this same log, so they start out as members of one
    // circle.
    log.entries.push_back(make_genesis(studio, "studio", 1'700'000'000));
    append_circle_op(log, studio, AddMember{tervik::MachineId(laptop.public_key()), "laptop"});
  }
  std::function<void(const fs::path&)> prepare(const tervik::SecretKey& key, const tervik::SecretKey& other,
                                               std::uint16_t other_port) const {
    // Captures this object and both keys by reference, so the callback must run while the circle
    // still exists. BenchDaemon calls it within its constructor, which meets that.
    return [this, &key, &other, other_port](const fs::path& data) {
      tervik::write_atomic(data / "machine.key", tervik::format_machine_key(key), tervik::SECRET_FILE_MODE);
      tervik::circle::write_circle_file(data / tervik::circle::CIRCLE_FILE, log);
      tervik::MachineId id(other.public_key());
      std::map<tervik::MachineId, tervik::EndpointAddr> book;
      // The book has a single entry, the other machine, keyed by its id and pointing at its
      // loopback peer port.
      book[id] = tervik::EndpointAddr{id, {tervik::SocketAddr::parse("127.0.0.1:" + std::to_string(other_port))}};
      std::ofstream(data / "peers.json") << tervik::json::to_json_indented(book);
    };
  }
  static std::uint16_t free_udp_port() {
    // The counterpart of free_port() for UDP: binding to port 0 makes the kernel choose, and the
    // number is read back before the socket is closed.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }
};

}  // namespace

int main(int, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Without TERVIK_BIN the path is derived from this program's own location:
  // build/bench/gateway_bench leads to build/bench/../cli/tervik.
  fs::path binary = std::getenv("TERVIK_BIN")
                        ? fs::path(std::getenv("TERVIK_BIN"))
                        : fs::weakly_canonical(fs::path(argv[0])).parent_path() / ".." / "cli" / "tervik";
  // Has to be a writable array, because mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/tervik-gateway-bench-XXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  int status = 0;
  {
    // The objects live in an inner block so that they are destroyed before the scratch folder is
    // removed: first the laptop, then the studio, and the server last, after both daemons have
    // stopped.
    BenchServer server;
    BenchCircle circle;
    BenchDaemon studio(binary, root, "studio", server.port, circle.studio_port,
                       circle.prepare(circle.studio, circle.laptop, circle.laptop_port));
    BenchDaemon laptop(binary, root, "laptop", 0, circle.laptop_port,
                       circle.prepare(circle.laptop, circle.studio, circle.studio_port));
    if (!studio.wait_for(MODEL, 20s)) {
      std::fprintf(stderr, "the daemon's gateway did not come up (%s); log:\n%s\n", binary.c_str(),
                   slurp(root / "studio" / "daemon.log").c_str());
      status = 1;
    } else {
      std::printf("non-streaming chat completion, %d requests each, interleaved (microseconds):\n", ROUNDS);
      compare("through the local gateway", server.port, studio.models_port, false, ROUNDS);
      std::printf("first event of a streamed chat completion, %d requests each (microseconds):\n", STREAM_ROUNDS);
      compare("through the local gateway", server.port, studio.models_port, true, STREAM_ROUNDS);

      // Done after the local measurements, which therefore run before the model is shared. The
      // reply isn't checked; if sharing fails, it shows as the laptop not listing the model in
      // time.
      studio.control("POST", "/v1/models/share", R"({"server":"bench"})");
      if (laptop.wait_for(MODEL, 60s)) {
        std::printf("non-streaming chat completion through another member, %d requests each (microseconds):\n", ROUNDS);
        compare("through a member's gateway", server.port, laptop.models_port, false, ROUNDS);
        std::printf("first event of a streamed chat completion through another member (microseconds):\n");
        compare("through a member's gateway", server.port, laptop.models_port, true, STREAM_ROUNDS);
      } else {
        std::printf("the other member's gateway did not list the shared model within 60 s; log:\n%s\n",
                    slurp(root / "laptop" / "daemon.log").c_str());
        status = 1;
      }
    }
  }
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing, so the exit status still
  // reflects the benchmark.
  fs::remove_all(root, ec);
  return status;
}
