// The control server's limits over real loopback connections: slow and idle
// clients, the connection cap, transfer codings, running out of
// descriptors, and the WebSocket's ping, close and frame limits.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control/test_server.hpp"
#include "e2e/ws_client.hpp"
#include "core/control/client.hpp"
#include "core/util/log.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace tervik::control {
namespace {

using tervik::testing::eventually;
using namespace testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

struct Counters {
  std::atomic<int> sessions_ended{0};
};

Router limits_router(std::shared_ptr<Counters> counters) {
  Router r;
  r.get("/v1/status", [](Request&) -> boost::asio::awaitable<Response> { co_return Response::json(R"({"ok":true})"); });
  r.post("/v1/echo", [](Request& req) -> boost::asio::awaitable<Response> {
    co_return Response::text(200, fmt::format("{} bytes", req.body.size()));
  });
  // Echoes binary messages until "bye", then returns (the server closes).
  r.websocket("/v1/ws", [counters](Request&) -> boost::asio::awaitable<WebSocketSession> {
    co_return [counters](WebSocket& ws) -> boost::asio::awaitable<void> {
      struct Count {
        Counters* c;
        ~Count() { c->sessions_ended++; }
      } count{counters.get()};
      while (auto msg = co_await ws.read()) {
        if (msg->data == "bye") break;
        co_await ws.write_binary(fmt::format("{} bytes", msg->data.size()));
      }
    };
  });
  // Like the attach bridge at a session's end: a reader is waiting when
  // the writer sends its last message and closes.
  r.websocket("/v1/last-words", [counters](Request&) -> boost::asio::awaitable<WebSocketSession> {
    co_return [counters](WebSocket& ws) -> boost::asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      struct Count {
        Counters* c;
        ~Count() { c->sessions_ended++; }
      } count{counters.get()};
      auto reader = [&]() -> boost::asio::awaitable<void> {
        try {
          while (co_await ws.read()) {
          }
        } catch (const Error&) {
        }
      };
      auto writer = [&]() -> boost::asio::awaitable<void> {
        co_await ws.write_binary("last");
        co_await ws.close();
      };
      co_await (reader() && writer());
    };
  });
  return r;
}

const std::string STATUS = "GET /v1/status HTTP/1.1\r\nhost: x\r\n" + bearer() + "\r\n";

// What arrives on `fd` until a reply body of the routes above is in.
std::string read_reply(int fd) {
  std::string got;
  char buf[4096];
  while (got.find(R"({"ok":true})") == std::string::npos && got.find(" bytes") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) break;
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// One keep-alive request on `fd`; the reply text up to its body.
std::string request_on(int fd, const std::string& request = STATUS) {
  send_all(fd, request);
  return read_reply(fd);
}

class ServerLimitsTest : public ::testing::Test {
 protected:
  static ServerLimits short_limits() {
    ServerLimits l;
    l.head_time = 400ms;
    l.body_time = 400ms;
    l.idle_time = 1000ms;
    l.websocket_close_time = 400ms;
    l.websocket_idle_time = 1500ms;
    return l;
  }
  std::shared_ptr<Counters> counters = std::make_shared<Counters>();
  std::unique_ptr<TestServer> server;
  void start(ServerLimits limits = short_limits()) {
    server = std::make_unique<TestServer>(limits_router(counters), TEST_TOKEN, limits);
  }
  void TearDown() override {
    for (int fd : fds) ::close(fd);
  }
  int open_connection() {
    int fd = connect_loopback(server->port());
    fds.push_back(fd);
    return fd;
  }
  // A new connection on which a request has been answered, trying again
  // while the server turns newcomers away.
  int open_served_connection() {
    for (int attempt = 0; attempt < 100; ++attempt) {
      int fd = open_connection();
      try {
        if (request_on(fd).find(R"({"ok":true})") != std::string::npos) return fd;
      } catch (const Error&) {
        // closed before the request was written
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no connection was served";
    return -1;
  }
  void wait_sessions_ended(int n) {
    for (int i = 0; i < 1000 && counters->sessions_ended < n; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(counters->sessions_ended, n);
  }
  std::vector<int> fds;
};

// Sends `bytes` one a time, 50 ms apart, until the server closes; true when
// it closed before `limit`.
bool trickle_until_closed(int fd, const std::string& bytes, std::chrono::milliseconds limit, std::string* got) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t i = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (i < bytes.size()) (void)::send(fd, &bytes[i++], 1, MSG_NOSIGNAL);
    if (closed_within(fd, 50ms, got)) return true;
  }
  return false;
}

TEST_F(ServerLimitsTest, SlowHeadsAndBodiesAreCutOff) {
  start();
  // A head that arrives a byte at a time never completes in time.
  std::string head = "GET /v1/status HTTP/1.1\r\nhost: x\r\n" + bearer() + std::string(200, 'x');
  int slow_head = open_connection();
  std::string got;
  EXPECT_TRUE(trickle_until_closed(slow_head, head, 8s, &got));
  EXPECT_EQ(got.find("200 OK"), std::string::npos) << got;

  // So does a body.
  int slow_body = open_connection();
  send_all(slow_body, "POST /v1/echo HTTP/1.1\r\nhost: x\r\n" + bearer() + "content-length: 500\r\n\r\n");
  got.clear();
  EXPECT_TRUE(trickle_until_closed(slow_body, std::string(500, 'b'), 8s, &got));
  EXPECT_EQ(got.find("500 bytes"), std::string::npos) << got;

  // Others are served meanwhile and afterwards.
  EXPECT_EQ(exchange(server->port(), raw_request("GET", "/v1/status", bearer())).status, 200u);
}

TEST_F(ServerLimitsTest, IdleConnectionsAreClosedAndBusyOnesKept) {
  start();
  int silent = open_connection();  // never sends a byte
  int kept = open_connection();    // one request, then nothing
  EXPECT_THAT(request_on(kept), HasSubstr("200 OK"));
  int busy = open_connection();  // a request every 100 ms
  for (int i = 0; i < 12; ++i) {
    EXPECT_THAT(request_on(busy), HasSubstr(R"({"ok":true})")) << i;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(closed_within(silent, 5s));
  EXPECT_TRUE(closed_within(kept, 5s));
  EXPECT_THAT(request_on(busy), HasSubstr(R"({"ok":true})"));
}

TEST_F(ServerLimitsTest, RefusedTokenClosesTheConnection) {
  start(ServerLimits{});  // no idle limit to speak of
  int fd = open_connection();
  std::string got;
  send_all(fd, "GET /v1/status HTTP/1.1\r\nhost: x\r\n\r\n");
  EXPECT_TRUE(closed_within(fd, 5s, &got));
  EXPECT_THAT(got, StartsWith("HTTP/1.1 401"));
  EXPECT_THAT(got, HasSubstr("missing or invalid token"));
}

TEST_F(ServerLimitsTest, OtherTransferCodingsAreRefusedAndNothingAfterThemIsRead) {
  start(ServerLimits{});
  for (std::string coding : {"gzip", "gzip, chunked", "chunked, gzip", "identity"}) {
    SCOPED_TRACE(coding);
    int fd = open_connection();
    // The "body" reads as a second request if the first is framed wrongly.
    send_all(fd,
             "POST /v1/echo HTTP/1.1\r\nhost: x\r\n" + bearer() + "transfer-encoding: " + coding + "\r\n\r\n" + STATUS);
    std::string got;
    EXPECT_TRUE(closed_within(fd, 5s, &got));
    EXPECT_THAT(got, StartsWith("HTTP/1.1 501"));
    EXPECT_THAT(got, HasSubstr("Transfer-Encoding '" + coding + "' is not supported"));
    EXPECT_EQ(got.find(R"({"ok":true})"), std::string::npos) << got;
  }
  auto chunked = exchange(server->port(), "POST /v1/echo HTTP/1.1\r\nhost: x\r\nconnection: close\r\n" + bearer() +
                                              "transfer-encoding: Chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.status, 200u);
  EXPECT_EQ(chunked.body, "2 bytes");
}

TEST_F(ServerLimitsTest, AtTheCapTheLongestIdleConnectionMakesRoom) {
  ServerLimits limits;  // the idle limit stays long: only the cap closes
  limits.max_connections = 3;
  start(limits);
  int a = open_connection();
  int b = open_connection();
  int c = open_connection();
  for (int fd : {a, b, c}) {
    EXPECT_THAT(request_on(fd), HasSubstr(R"({"ok":true})"));
    std::this_thread::sleep_for(50ms);  // idle since a < b < c
  }
  EXPECT_THAT(request_on(b), HasSubstr(R"({"ok":true})"));  // b is now the most recent

  int d = open_connection();
  EXPECT_THAT(request_on(d), HasSubstr(R"({"ok":true})"));
  EXPECT_TRUE(closed_within(a, 5s));
  int e = open_connection();
  EXPECT_THAT(request_on(e), HasSubstr(R"({"ok":true})"));
  EXPECT_TRUE(closed_within(c, 5s));
  for (int fd : {b, d, e}) EXPECT_THAT(request_on(fd), HasSubstr(R"({"ok":true})"));
}

TEST_F(ServerLimitsTest, AnOpenWebSocketIsNeverDroppedToMakeRoom) {
  ServerLimits limits;
  limits.max_connections = 2;
  start(limits);
  e2e::WsClient ws(server->port(), "/v1/ws", TEST_TOKEN);
  ASSERT_EQ(ws.status(), 101);
  int idle = open_connection();
  EXPECT_THAT(request_on(idle), HasSubstr(R"({"ok":true})"));
  // A connection that is still finishing its reply is busy, not idle: a
  // newcomer that finds no idle one is turned away, so it tries again.
  int next = open_served_connection();
  EXPECT_TRUE(closed_within(idle, 5s));
  // With the WebSocket and a request that never ends its head (or is turned
  // away), a newcomer is served in the end; the WebSocket still echoes.
  int half = open_connection();
  send_all(half, "GET /v1/status HTTP/1.1\r\n");
  int newcomer = open_served_connection();
  EXPECT_TRUE(closed_within(next, 5s));
  EXPECT_TRUE(closed_within(half, 5s));
  ws.send_binary("abc");
  auto echo = ws.read(5s);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->payload, "3 bytes");
  // Two WebSockets and nothing else: a newcomer is turned away.
  std::optional<e2e::WsClient> second;
  EXPECT_TRUE(eventually([&] {
    second.emplace(server->port(), "/v1/ws", TEST_TOKEN);
    return second->status() == 101;
  }));
  EXPECT_TRUE(closed_within(newcomer, 5s));
  int refused = open_connection();
  std::string got;
  send_all(refused, STATUS);
  EXPECT_TRUE(closed_within(refused, 5s, &got));
  EXPECT_EQ(got, "");
}

TEST_F(ServerLimitsTest, WebSocketThatStaysSilentIsPingedThenDropped) {
  start();
  {
    // Answering the pings keeps it open well past the idle limit.
    e2e::WsClient ws(server->port(), "/v1/ws", TEST_TOKEN);
    ASSERT_EQ(ws.status(), 101);
    int pings = 0;
    auto until = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < until) {
      auto f = ws.read(50ms);
      ASSERT_FALSE(ws.ended());
      if (f && f->opcode == e2e::WsClient::Ping) {
        ++pings;
        ws.send_frame(e2e::WsClient::Pong, f->payload);
      }
    }
    EXPECT_GE(pings, 2);
    ws.send_binary("abcd");
    auto echo = ws.read(5s);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->payload, "4 bytes");
  }
  wait_sessions_ended(1);
  // A client that answers nothing gets a ping, then loses the connection.
  e2e::WsClient mute(server->port(), "/v1/ws", TEST_TOKEN);
  ASSERT_EQ(mute.status(), 101);
  bool pinged = false;
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!mute.ended() && std::chrono::steady_clock::now() < until) {
    auto f = mute.read(100ms);
    if (f && f->opcode == e2e::WsClient::Ping) pinged = true;
  }
  EXPECT_TRUE(pinged);
  EXPECT_TRUE(mute.ended());
  wait_sessions_ended(2);
}

TEST_F(ServerLimitsTest, WebSocketCloseThatIsNeverAnsweredEnds) {
  start();
  e2e::WsClient ws(server->port(), "/v1/ws", TEST_TOKEN);
  ASSERT_EQ(ws.status(), 101);
  ws.send_binary("bye");  // the session returns and the server closes
  auto close = ws.read(5s);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, e2e::WsClient::Close);
  // No answer: the connection ends all the same.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!ws.ended() && std::chrono::steady_clock::now() < until) ws.read(100ms);
  EXPECT_TRUE(ws.ended());
  wait_sessions_ended(1);
}

TEST_F(ServerLimitsTest, WebSocketFramesAndMessagesOverTheLimitsAreRefused) {
  start(ServerLimits{});
  {
    // A message over the frame limit is fine in frames within it.
    e2e::WsClient ws(server->port(), "/v1/ws", TEST_TOKEN);
    ASSERT_EQ(ws.status(), 101);
    std::string half(WEBSOCKET_FRAME_LIMIT / 2 + 1024, 'a');
    ws.send_frame(e2e::WsClient::Binary, half, false);
    ws.send_frame(e2e::WsClient::Continuation, half, false);
    ws.send_frame(e2e::WsClient::Continuation, "z", true);
    auto echo = ws.read(20s);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->payload, fmt::format("{} bytes", 2 * half.size() + 1));
  }
  {
    // One frame over the frame limit: dropped from its header on.
    e2e::WsClient ws(server->port(), "/v1/ws", TEST_TOKEN);
    ASSERT_EQ(ws.status(), 101);
    try {
      ws.send_binary(std::string(WEBSOCKET_FRAME_LIMIT + 1, 'b'));
    } catch (const std::exception&) {
      // The server may be gone before all of it is written.
    }
    std::optional<e2e::WsClient::Frame> reply;
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!ws.ended() && std::chrono::steady_clock::now() < until) {
      auto f = ws.read(100ms);
      if (f && f->opcode == e2e::WsClient::Binary) reply = f;
    }
    EXPECT_TRUE(ws.ended());
    EXPECT_FALSE(reply) << reply->payload;
  }
  {
    // A message over the message limit, in frames within the frame limit:
    // closed with status 1009.
    e2e::WsClient ws(server->port(), "/v1/ws", TEST_TOKEN);
    ASSERT_EQ(ws.status(), 101);
    std::string part(WEBSOCKET_FRAME_LIMIT, 'c');
    try {
      for (std::size_t sent = 0; sent <= WEBSOCKET_MESSAGE_LIMIT; sent += part.size()) {
        ws.send_frame(sent == 0 ? e2e::WsClient::Binary : e2e::WsClient::Continuation, part, false);
      }
    } catch (const std::exception&) {
    }
    std::optional<e2e::WsClient::Frame> close;
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!ws.ended() && std::chrono::steady_clock::now() < until) {
      auto f = ws.read(100ms);
      if (f && f->opcode == e2e::WsClient::Close) close = f;
    }
    ASSERT_TRUE(close);
    EXPECT_EQ(close->payload.substr(0, 2), std::string("\x03\xf1", 2));
  }
  wait_sessions_ended(3);
}

TEST_F(ServerLimitsTest, ServerCloseWhileItsReaderWaitsEndsBothSides) {
  start(ServerLimits{});
  Runtime rt(1, 1);
  for (int i = 0; i < 20; ++i) {
    auto task = [&]() -> boost::asio::awaitable<std::string> {
      auto ws = co_await connect_websocket(server->port(), "/v1/last-words", TEST_TOKEN);
      std::string got;
      while (auto msg = co_await ws->read()) got += msg->data;
      co_return got;
    };
    auto done = asio::co_spawn(rt.io(), task(), asio::use_future);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << i;
    EXPECT_EQ(done.get(), "last");
    wait_sessions_ended(i + 1);
  }
}

// ---- running out of descriptors ----

// A control server in a child process whose descriptor limit is small. The
// test tells it, one byte on a pipe each, to use up every free descriptor
// ('f', answered 'F') or to give them back ('r', answered 'R'). Its log
// (TERVIK_LOG=debug) goes to a file.
class CrampedServer {
 public:
  explicit CrampedServer(const std::filesystem::path& log) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw system_error(errno);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::close(out);
      child(to_child[0], from_child[1]);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_ = to_child[1];
    from_ = from_child[0];
    std::uint16_t port = 0;
    if (::read(from_, &port, sizeof port) != sizeof port) throw Error("the cramped server did not start");
    port_ = port;
  }
  ~CrampedServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(to_);
    ::close(from_);
  }
  std::uint16_t port() const { return port_; }
  // Sends a command and waits for its answer.
  bool command(char c) {
    if (::write(to_, &c, 1) != 1) return false;
    char answer = 0;
    return ::read(from_, &answer, 1) == 1 && answer == c - 'a' + 'A';
  }

 private:
  [[noreturn]] static void child(int commands, int answers) {
    ::setenv("TERVIK_LOG", "debug", 1);
    ::setenv("NO_COLOR", "1", 1);
    install_logging();
    rlimit small{64, 64};
    ::setrlimit(RLIMIT_NOFILE, &small);
    {
      Router router;
      router.get("/v1/status",
                 [](Request&) -> boost::asio::awaitable<Response> { co_return Response::json(R"({"ok":true})"); });
      TestServer server(std::move(router));
      std::uint16_t port = server.port();
      (void)::write(answers, &port, sizeof port);
      std::vector<int> hoard;
      char c = 0;
      while (::read(commands, &c, 1) == 1) {
        if (c == 'f') {
          for (int fd; (fd = ::dup(answers)) >= 0;) hoard.push_back(fd);
        } else if (c == 'r') {
          for (int fd : hoard) ::close(fd);
          hoard.clear();
        }
        char answer = static_cast<char>(c - 'a' + 'A');
        (void)::write(answers, &answer, 1);
      }
    }
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::uint16_t port_ = 0;
};

std::size_t count_lines_with(const std::filesystem::path& file, const std::string& text) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
  return n;
}

TEST(ServerDescriptors, OutOfDescriptorsAnIdleConnectionMakesRoomElseAcceptingBacksOff) {
  tervik::testing::TempDir dir("tervik-cramped");
  std::filesystem::path log = dir / "log";
  {
    CrampedServer server(log);
    int idle = connect_loopback(server.port());
    EXPECT_THAT(request_on(idle), HasSubstr(R"({"ok":true})"));
    std::this_thread::sleep_for(200ms);  // the server puts the connection among the idle ones
    ASSERT_TRUE(server.command('f'));

    // The idle connection gives its descriptor to the newcomer.
    int newcomer = connect_loopback(server.port());
    EXPECT_THAT(request_on(newcomer), HasSubstr(R"({"ok":true})"));
    EXPECT_TRUE(closed_within(idle, 5s));
    ::close(idle);

    // No idle connection left (the newcomer's is taken again): accepting
    // pauses, longer each time, and resumes once descriptors are free.
    ::close(newcomer);
    std::this_thread::sleep_for(200ms);  // the server closes its side
    ASSERT_TRUE(server.command('f'));
    int waiting = connect_loopback(server.port());
    send_all(waiting, STATUS);
    std::this_thread::sleep_for(2500ms);
    std::size_t failures = count_lines_with(log, "accepting a control connection failed");
    EXPECT_GE(failures, 1u);
    EXPECT_LE(failures, 8u);  // 100, 200, 400, 800, 1000 ms apart
    ASSERT_TRUE(server.command('r'));
    EXPECT_THAT(read_reply(waiting), HasSubstr(R"({"ok":true})"));
    ::close(waiting);
  }
  // One warning for the spell; the retries are debug lines.
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(count_lines_with(log, "WARN"), 1u) << text;
  EXPECT_EQ(count_lines_with(log, "accepting control connections again"), 1u) << text;
}

}  // namespace
}  // namespace tervik::control
