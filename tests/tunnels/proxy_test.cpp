// The host-name service proxy: host names, its own replies, passing bytes
// through unchanged (after the head too), and its limits.
#include "core/tunnels/proxy.hpp"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/util/task_set.hpp"
#include "tests/tunnels/support.hpp"
#include "tests/support/temp_dir.hpp"

using tervik::tunnels::bind_service_proxy;
using tervik::tunnels::find_host_header;
using tervik::tunnels::parse_proxy_host;
using tervik::tunnels::PROXY_CONNECTION_LIMIT;
using tervik::tunnels::proxy_error_response;
using tervik::tunnels::ProxyLimits;
using tervik::tunnels::ProxyResolver;
using tervik::tunnels::ProxyTarget;
using tervik::tunnels::run_service_proxy;

namespace tervik::services {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace testing;
using ::testing::StartsWith;

// Checks the proxy's parsing and reply functions directly, then runs the whole proxy on a loopback
// port and talks to it through plain client sockets. A test registers its services and calls
// start(), which spawns the proxy as a task; TearDown cancels that task and waits until its
// coroutine has ended. Behind "web" is an echo service, so a request passed on unchanged comes
// back as its own reply. The echo service's count of accepted connections tells whether the proxy
// forwarded a request or answered it itself.
const MachineId SELF = MachineId::parse(std::string(64, '1'));
const MachineId OTHER = MachineId::parse(std::string(64, '2'));

TEST(ProxyHostTest, HostNames) {
  struct Case {
    std::string host;
    std::optional<ProxyTarget> target;
  };
  // The first label is the service and everything up to the suffix is the machine, in lower case
  // and without the port: "api.team.studio.localhost" gives "api" and "team.studio". No target
  // comes from a missing or empty label, a numeric address, an unknown suffix, or a known suffix
  // that is not at the end.
  const Case cases[] = {
      {"Web.Studio.LOCALHOST:7780", ProxyTarget{"web", "studio"}},
      {"web.studio.tervik", ProxyTarget{"web", "studio"}},
      {"api.team.studio.localhost", ProxyTarget{"api", "team.studio"}},
      {"a.b.tervik:1", ProxyTarget{"a", "b"}},
      {"studio.localhost", std::nullopt},
      {"localhost", std::nullopt},
      {".studio.localhost", std::nullopt},
      {"web..localhost", std::nullopt},
      {"127.0.0.1:7780", std::nullopt},
      {"web.studio.local", std::nullopt},
      {"web.studio.localhost.evil", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_proxy_host(c.host), c.target) << c.host;
}

TEST(ProxyHostTest, HostHeader) {
  // The name matches in any case, blanks around the value are dropped, and the first of two Host
  // lines wins.
  EXPECT_EQ(find_host_header("GET / HTTP/1.1\r\nHOST:  a.b.localhost \r\nHost: second\r\n\r\n"), "a.b.localhost");
  // Bare line feeds end lines too, and a line without a colon is skipped.
  EXPECT_EQ(find_host_header("GET / HTTP/1.1\nx-no-colon\nhost:x\n\n"), "x");
  // The first line is the request line and is not searched, even when it looks like a header.
  EXPECT_EQ(find_host_header("Host: in-the-request-line\r\nother: 1\r\n\r\n"), std::nullopt);
  // The search stops at the blank line, so a body cannot supply the host.
  EXPECT_EQ(find_host_header("POST / HTTP/1.1\r\na: 1\r\n\r\nHost: in-the-body\r\n"), std::nullopt);
  EXPECT_EQ(find_host_header("GET / HTTP/1.1\r\n"), std::nullopt);
}

TEST(ProxyHostTest, ReplyForm) {
  // The content length is counted from the body: "missing Host header" is 19 bytes.
  EXPECT_EQ(proxy_error_response(400, "missing Host header"),
            "HTTP/1.1 400 Bad Request\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 19\r\n"
            "connection: close\r\n\r\nmissing Host header");
  EXPECT_THAT(proxy_error_response(431, ""), StartsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
  EXPECT_THAT(proxy_error_response(502, "x"), StartsWith("HTTP/1.1 502 Bad Gateway\r\n"));
}

// A service that answers an upgrade request with 101 and then echoes every
// chunk as it arrives, as an upgraded protocol would.
class UpgradeService {
 public:
  // `thread_` is declared last, so the listener and `head_` exist before serve() starts using
  // them.
  UpgradeService() : thread_([this] { serve(); }) {}
  // Closing comes before the join: serve() returns when its accept gives no descriptor. With a
  // client connected, the join lasts until that client ends or the read limit passes.
  ~UpgradeService() {
    listener_.close();
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }
  // The service thread sets this before it sends the 101 and not again, so read it only after that
  // reply has arrived.
  std::string head() const { return head_; }

 private:
  void serve() {
    int fd = listener_.accept();
    if (fd < 0) return;
    limit_reads(fd);
    std::string got;
    char buf[4096];
    // One recv may bring just part of the head, so pieces are gathered until the blank line shows
    // up.
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    // Keeps everything received so far. It equals the head alone only when the client waits for
    // the 101 before sending more.
    head_ = got;
    send_all(fd, "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: upgrade\r\n\r\n");
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      send_all(fd, std::string_view(buf, static_cast<std::size_t>(n)));
    }
    ::close(fd);
  }

  Listener listener_;
  std::string head_;
  std::thread thread_;
};

// Runs the proxy on `listener` until it is cancelled, then fulfils `ended`.
boost::asio::awaitable<void> run_until_stopped(std::shared_ptr<asio::ip::tcp::acceptor> listener,
                                               std::shared_ptr<ServiceRegistry> registry, ProxyResolver resolve,
                                               ProxyLimits limits, std::shared_ptr<std::promise<void>> ended) {
  // The destructor fulfils the promise however the coroutine is left: by return, by exception, or
  // by its frame being destroyed.
  struct Ended {
    std::shared_ptr<std::promise<void>> p;
    ~Ended() { p->set_value(); }
  } signal{ended};
  try {
    // 7780 is the port named in the help reply, not the one listened on, which the kernel picks in
    // start().
    co_await run_service_proxy(*listener, registry, resolve, 7780, limits);
  } catch (const std::exception&) {
    // cancelled
  }
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = std::make_shared<ServiceRegistry>(dir_ / SERVICES_FILE, std::vector<ServiceInfo>{}, SELF);
    expose("web", echo_.port());
  }
  void TearDown() override {
    // Null when a test never called start(); then there is no task to stop and no future to wait
    // on.
    if (listener_) {
      // Stopped the way the daemon stops it: the task is cancelled, and the
      // proxy closes its listener on its own strand.
      tasks_.abort_all();
      // The wait keeps the members from being destroyed while the proxy still uses them.
      done_.wait_for(10s);
    }
  }

  void start(ProxyLimits limits = {}) {
    // Port 0 lets the kernel choose a free port, which is read back for the clients.
    listener_ = std::make_shared<asio::ip::tcp::acceptor>(bind_service_proxy(rt_.executor(), 0));
    port_ = listener_->local_endpoint().port();
    // Labels are compared exactly, so a host such as "Web.Self.LOCALHOST" resolves only because
    // the proxy lowers its case first.
    ProxyResolver resolve = [](std::string_view label) -> std::optional<MachineId> {
      if (label == "self") return SELF;
      if (label == "studio") return OTHER;
      return std::nullopt;
    };
    auto ended = std::make_shared<std::promise<void>>();
    done_ = ended->get_future();
    // The closure holds copies, and run_until_stopped takes its parameters by value, so the
    // running coroutine owns what it needs and does not depend on this function's locals.
    tasks_.spawn([l = listener_, registry = registry_, resolve, limits, ended] {
      return run_until_stopped(l, registry, resolve, limits, ended);
    });
  }

  void expose(const std::string& name, std::uint16_t port) {
    ExposeRequest r;
    r.name = name;
    r.port = port;
    registry_->register_service(r, [](std::string_view) { return SELF; });
  }

  // Sends `parts` one after the other with a pause between them, half-closes
  // and reads the whole answer.
  std::string exchange(const std::vector<std::string>& parts, bool half_close = true) {
    int fd = connect_to(port_);
    limit_reads(fd);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // The pause makes it likely that each part reaches the proxy in a read of its own instead of
      // merged with the one before.
      if (i > 0) std::this_thread::sleep_for(20ms);
      send_all(fd, parts[i]);
    }
    // The end of the client's side has to travel through to the echo service; without it the echo
    // would stay open and the read below would not end.
    if (half_close) ::shutdown(fd, SHUT_WR);
    std::string reply = read_to_end(fd);
    ::close(fd);
    return reply;
  }

  // Everything after the first blank line, or "" when the reply has none.
  static std::string body_of(const std::string& reply) {
    auto at = reply.find("\r\n\r\n");
    return at == std::string::npos ? "" : reply.substr(at + 4);
  }

  // `tasks_` is declared last and so goes first, while the runtime whose executor it uses still
  // exists.
  Runtime rt_{4, 2};
  EchoService echo_;
  tervik::testing::TempDir tmp_{"tervik-proxy"};
  fs::path dir_ = tmp_.path();
  std::shared_ptr<ServiceRegistry> registry_;
  std::shared_ptr<asio::ip::tcp::acceptor> listener_;
  std::future<void> done_;
  std::uint16_t port_ = 0;
  TaskSet tasks_{rt_.executor()};
};

TEST_F(ProxyTest, PassesTheHeadAndWhatFollowsUnchanged) {
  start();
  // The head arrives in pieces; body bytes come with its last piece.
  std::vector<std::string> parts = {"POST /x HTTP/1.1\r\nHo", "st: Web.Self.LOCALHOST:7780\r\ncontent-length: 4\r",
                                    "\n\r\nbody", " and more after the head"};
  // The cuts fall inside the header name and inside the blank line that ends the head.
  // Content-length says 4, just "body", yet the later text must pass too: after the head the proxy
  // forwards bytes without counting them.
  std::string all;
  for (const auto& p : parts) all += p;
  EXPECT_EQ(exchange(parts), all);
  EXPECT_EQ(exchange({"GET / HTTP/1.1\r\nhost: web.self.tervik\r\n\r\n"}),
            "GET / HTTP/1.1\r\nhost: web.self.tervik\r\n\r\n");
  // Two exchanges, two service connections: the second request does not reuse the first one's.
  EXPECT_EQ(echo_.accepted(), 2);
}

TEST_F(ProxyTest, ItsOwnReplies) {
  std::uint16_t closed_port;
  {
    // Takes a free port and lets it go at the end of the block, so "down" is registered on a port
    // where nobody listens.
    Listener gone;
    closed_port = gone.port();
  }
  expose("down", closed_port);
  start();
  auto reply = [&](const std::string& head) { return exchange({head}); };

  std::string missing = reply("GET / HTTP/1.1\r\naccept: */*\r\n\r\n");
  EXPECT_THAT(missing, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_EQ(body_of(missing), "missing Host header");

  // None of these names both a service and a machine. The help text quotes the host in the case it
  // was sent, but without the blank added after it.
  for (std::string host : {"127.0.0.1:7780", "Studio.LOCALHOST", "web..localhost"}) {
    std::string help = reply("GET / HTTP/1.1\r\nHost: " + host + " \r\n\r\n");
    EXPECT_THAT(help, StartsWith("HTTP/1.1 404 Not Found\r\n"));
    EXPECT_EQ(body_of(help),
              "Tervik service proxy.\nUse http://<service>.<machine>.localhost:7780/ (got Host: " + host + ")\n");
  }
  // This host parses, but the resolver does not know the machine; the reply shows its name in
  // lower case.
  EXPECT_EQ(body_of(reply("GET / HTTP/1.1\r\nHost: api.Team.Studio.localhost\r\n\r\n")),
            "no machine named 'team.studio' in the circle\n");

  // The service is registered and the connection to it fails: 111 is ECONNREFUSED on Linux.
  std::string gateway = reply("GET / HTTP/1.1\r\nHost: down.self.localhost\r\n\r\n");
  EXPECT_THAT(gateway, StartsWith("HTTP/1.1 502 Bad Gateway\r\n"));
  EXPECT_EQ(body_of(gateway),
            fmt::format("down.self: connecting to {}: Connection refused (os error 111)\n", closed_port));
  EXPECT_EQ(body_of(reply("GET / HTTP/1.1\r\nHost: api.self.localhost\r\n\r\n")), "api.self: no local service 'api'\n");
  // "studio" resolves to OTHER, which cannot be reached here. Just the start is checked, as the
  // reason after it comes from the tunnel layer.
  EXPECT_THAT(body_of(reply("GET / HTTP/1.1\r\nHost: web.studio.localhost\r\n\r\n")), StartsWith("web.studio: "));

  std::string lines;
  while (lines.size() < 40000) lines += "x-filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
  // The blank line that would end the head is left out, so the size alone brings the refusal.
  std::string large = reply("GET / HTTP/1.1\r\n" + lines);
  EXPECT_THAT(large, StartsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
  EXPECT_EQ(body_of(large), "request head too large");
  // Every answer above came from the proxy or from a failed connection; none reached the echo
  // service.
  EXPECT_EQ(echo_.accepted(), 0);

  // Connecting and closing at once gets nothing.
  EXPECT_EQ(exchange({}), "");
}

TEST_F(ProxyTest, UpgradedConnectionsPassThroughBothWays) {
  UpgradeService ws;
  expose("ws", ws.port());
  start();
  int fd = connect_to(port_);
  limit_reads(fd, 10s);
  std::string head =
      "GET /chat HTTP/1.1\r\nHost: ws.self.localhost\r\nupgrade: websocket\r\nconnection: Upgrade\r\n\r\n";
  send_all(fd, head);
  std::string switching = "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: upgrade\r\n\r\n";
  // Reads an exact count because the connection stays open. Waiting for the 101 also keeps the
  // first message out of the head that the service records.
  EXPECT_EQ(read_exactly(fd, switching.size()), switching);
  // The middle message is far larger than the service's 4096-byte buffer, so it comes back in at
  // least 25 pieces and must still arrive whole and in order.
  for (const std::string& message : std::vector<std::string>{"ping", std::string(100000, 'm'), "last"}) {
    send_all(fd, message);
    EXPECT_EQ(read_exactly(fd, message.size()), message);
  }
  ::shutdown(fd, SHUT_WR);
  // The half-close reaches the service, which closes in turn, and the client sees the end with no
  // stray bytes.
  EXPECT_EQ(read_to_end(fd), "");
  ::close(fd);
  EXPECT_EQ(ws.head(), head);
}

TEST_F(ProxyTest, AClientThatNeverFinishesItsHeadIsClosed) {
  // Only the time allowed for the head is shortened; the connection limit keeps its usual value.
  start(ProxyLimits{200ms, PROXY_CONNECTION_LIMIT});
  int fd = connect_to(port_);
  limit_reads(fd, 10s);
  // The Host line is complete but the blank line is missing. The proxy must not connect to the
  // service on the host alone, which the zero count below confirms.
  send_all(fd, "GET / HTTP/1.1\r\nHost: web.self.localhost\r\n");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(read_to_end(fd), "");
  // 5s is below the client's own 10s read limit, so that limit running out cannot pass for the
  // proxy closing.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ::close(fd);
  EXPECT_EQ(echo_.accepted(), 0);
}

TEST_F(ProxyTest, ConnectionsBeyondTheLimitAreAnsweredAtOnce) {
  // A head may take 60s here, so the two unfinished requests keep both places for the whole test.
  start(ProxyLimits{60s, 2});
  int a = connect_to(port_), b = connect_to(port_);
  send_all(a, "GET / HTTP/1.1\r\n");
  send_all(b, "GET / HTTP/1.1\r\n");
  std::this_thread::sleep_for(100ms);  // both are held

  int c = connect_to(port_);
  limit_reads(c, 10s);
  std::string request = "GET / HTTP/1.1\r\nHost: web.self.localhost\r\n\r\n";
  // A complete request that would otherwise be forwarded, so the 503 can only come from the limit.
  send_all(c, request);
  auto started = std::chrono::steady_clock::now();
  std::string refused = read_to_end(c);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_THAT(refused, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_EQ(body_of(refused), "too many proxy connections\n");
  ::close(c);
  EXPECT_EQ(echo_.accepted(), 0);

  ::close(a);  // frees a place
  // Gives the proxy time to notice the close and free the place.
  std::this_thread::sleep_for(100ms);
  // `b` still holds its place, so this passes on the single one that `a` gave back.
  EXPECT_EQ(exchange({request}), request);
  ::close(b);
}

// Out of descriptors (here the process's limit, as an attack on another of
// its ports would leave it): the proxy waits and accepts again.
TEST_F(ProxyTest, AcceptsAgainOnceDescriptorsAreBack) {
  // Started before the limit drops, so the proxy already has its listener and the other
  // descriptors it runs on.
  start();
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  int lowest = ::dup(0);  // the lowest free descriptor
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  // One descriptor left: the client's socket takes it, the proxy's accept
  // finds none.
  rlimit low = old;
  // The limit bounds descriptor numbers, not how many are open: if the lowest free one is 12, a
  // limit of 13 allows 12 and nothing above it.
  low.rlim_cur = static_cast<rlim_t>(lowest + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The kernel completes the connection from the listener's queue, so the client connects although
  // the proxy cannot accept it yet.
  int fd = connect_to(port_);
  std::this_thread::sleep_for(400ms);  // a few failed accepts
  // Restored before `fd` is checked, so a failed check cannot leave the low limit in force for
  // later tests.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_GE(fd, 0);
  // A zero wait only polls: the future becomes ready when the proxy's coroutine ends.
  EXPECT_NE(done_.wait_for(0s), std::future_status::ready) << "the proxy stopped";

  // Answered by the proxy itself: nothing else of this process (the echo
  // service) must have met the limit.
  limit_reads(fd, 10s);
  send_all(fd, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ::shutdown(fd, SHUT_WR);
  EXPECT_THAT(read_to_end(fd), StartsWith("HTTP/1.1 404 Not Found\r\n"));
  ::close(fd);
}

// An accept that fails for good ends the proxy with that failure, and its
// caller goes on (and is stopped later) with a sound cancellation state.
TEST_F(ProxyTest, AnAcceptThatFailsForGoodEndsTheProxy) {
  start();
  // A listening socket shut down for reading fails every accept (EINVAL).
  ASSERT_EQ(::shutdown(listener_->native_handle(), SHUT_RD), 0);
  // Nothing has cancelled the task, so the proxy ended by itself. Waiting does not use up the
  // future, so TearDown can wait on it again.
  EXPECT_EQ(done_.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace tervik::services
