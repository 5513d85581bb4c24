// Tunnels: the splice over loopback TCP and over a QUIC peer stream, with
// half-close in each direction, and the failures of opening a tunnel.
#include "core/tunnels/tunnel.hpp"

#include <sys/socket.h>

#include <array>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/tunnels/support.hpp"
#include "tests/support/temp_dir.hpp"

using tervik::tunnels::connect_tcp;
using tervik::tunnels::IoError;
using tervik::tunnels::open_tunnel;
using tervik::tunnels::peer_tunnel;
using tervik::tunnels::splice_tunnel;
using tervik::tunnels::SpliceCounts;
using tervik::tunnels::tcp_tunnel;
using tervik::tunnels::TUNNEL_STREAM_PRIORITY;
using tervik::tunnels::TunnelPtr;
using tervik::tunnels::TunnelStream;
using tervik::tunnels::write_all;

namespace tervik::services {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace testing;

// Neither size is a multiple of 8 or of any power-of-two buffer, so each direction has to end with
// a short chunk that still arrives. random_bytes fills whole groups of eight only: of these
// 25165841 bytes the last one stays zero, and of the 12582917 below the last five.
constexpr std::size_t UP_BYTES = 24 * 1024 * 1024 + 17;
constexpr std::size_t DOWN_BYTES = 12 * 1024 * 1024 + 5;
const MachineId SELF = MachineId::parse(std::string(64, '1'));

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

// Which end finishes sending first.
enum class FirstToClose { client, service };

// The client sends UP_BYTES, the service DOWN_BYTES; `first` half-closes its
// sending side before the other side starts sending, so each direction must
// stay open after the other has ended.
void exchange(int client, int service, FirstToClose first, const std::string& up, const std::string& down) {
  // A direction that stalls then shows up as a short got_up or got_down after 60 seconds without
  // data, because read_to_end also returns on a time-out.
  limit_reads(client);
  limit_reads(service);
  std::string got_up, got_down;
  // Both ends use blocking calls and the payloads are far larger than socket buffers usually are,
  // so one thread doing both would block in send_all with nobody reading the other end.
  std::thread service_side([&] {
    if (first == FirstToClose::client) {
      // read_to_end returns only at the end of the stream, so the service starts sending after the
      // client's half-close has travelled through the splice. The reply then proves that one
      // direction survives the end of the other.
      got_up = read_to_end(service);
      send_all(service, down);
      ::shutdown(service, SHUT_WR);
    } else {
      send_all(service, down);
      ::shutdown(service, SHUT_WR);
      got_up = read_to_end(service);
    }
  });
  if (first == FirstToClose::client) {
    send_all(client, up);
    ::shutdown(client, SHUT_WR);
    got_down = read_to_end(client);
  } else {
    // The mirror case: the client stays silent until it has seen the service's end, then sends
    // everything over the direction that is still open.
    got_down = read_to_end(client);
    send_all(client, up);
    ::shutdown(client, SHUT_WR);
  }
  // got_up is written on the other thread; joining first makes it readable here without a lock.
  service_side.join();
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of random data; the two
  // sizes tell whether bytes were lost or altered.
  EXPECT_TRUE(got_up == up) << "up: " << got_up.size() << " of " << up.size() << " bytes";
  EXPECT_TRUE(got_down == down) << "down: " << got_down.size() << " of " << down.size() << " bytes";
}

class TcpSplice : public ::testing::TestWithParam<FirstToClose> {};

TEST_P(TcpSplice, CopiesBothWaysAndHalfClosesEachDirection) {
  Runtime rt(4, 2);
  Listener front, service;
  // The kernel completes the handshake from the listen backlog, so this blocking connect returns
  // before anyone calls accept and one thread can do both in turn.
  int client = connect_to(front.port());
  tcp::socket local(rt.executor());
  // The asio socket takes over the accepted descriptor and closes it, so the test closes only the
  // client's own end.
  local.assign(tcp::v4(), front.accept());

  // The lambda refers to local and service on the test's stack, so both have to live until the
  // future below is ready.
  auto splice = [&]() -> boost::asio::awaitable<SpliceCounts> {
    tcp::socket to_service = co_await connect_tcp(loopback(service.port()));
    TunnelPtr tunnel = tcp_tunnel(std::move(to_service));
    co_return co_await splice_tunnel(std::move(local), std::move(tunnel));
  };
  auto counts = asio::co_spawn(rt.executor(), splice, asio::use_future);
  // Blocks until the coroutine on the runtime has connected, so it has to come after co_spawn.
  int service_fd = service.accept();

  std::string up = random_bytes(UP_BYTES, 1), down = random_bytes(DOWN_BYTES, 2);
  exchange(client, service_fd, GetParam(), up, down);
  // The splice returns its counts once both directions have ended. Waiting with a limit first
  // turns a splice that never ends into a failure instead of a hang in get().
  ASSERT_EQ(counts.wait_for(30s), std::future_status::ready);
  SpliceCounts n = counts.get();
  // Up counts the bytes that came from the first argument of splice_tunnel, here the client's
  // socket, and down those that came from the tunnel.
  EXPECT_EQ(n.up, UP_BYTES);
  EXPECT_EQ(n.down, DOWN_BYTES);
  ::close(client);
  ::close(service_fd);
}

INSTANTIATE_TEST_SUITE_P(Tunnel, TcpSplice, ::testing::Values(FirstToClose::client, FirstToClose::service));

TEST(TunnelTest, ClientThatSendsNothingGetsWhatTheServiceSentBeforeClosing) {
  Runtime rt(2, 2);
  Listener front, service;
  int client = connect_to(front.port());
  tcp::socket local(rt.executor());
  local.assign(tcp::v4(), front.accept());
  auto splice = [&]() -> boost::asio::awaitable<SpliceCounts> {
    TunnelPtr tunnel = tcp_tunnel(co_await connect_tcp(loopback(service.port())));
    co_return co_await splice_tunnel(std::move(local), std::move(tunnel));
  };
  auto counts = asio::co_spawn(rt.executor(), splice, asio::use_future);
  int service_fd = service.accept();
  limit_reads(client);
  limit_reads(service_fd);
  ::shutdown(client, SHUT_WR);
  EXPECT_EQ(read_to_end(service_fd), "");  // the end arrives at the service
  // The service has read up to the end of the stream before this, so nothing unread is left and
  // the close that follows ends the connection normally. With unread data it would send a reset,
  // which could destroy "bye" on its way.
  send_all(service_fd, "bye");
  ::close(service_fd);
  EXPECT_EQ(read_to_end(client), "bye");
  SpliceCounts n = counts.get();
  EXPECT_EQ(n.up, 0u);
  EXPECT_EQ(n.down, 3u);
  ::close(client);
}

TEST(TunnelTest, AResetEndsTheWholeSpliceAsADisconnect) {
  Runtime rt(2, 2);
  Listener front, service;
  int client = connect_to(front.port());
  tcp::socket local(rt.executor());
  local.assign(tcp::v4(), front.accept());
  auto splice = [&]() -> boost::asio::awaitable<SpliceCounts> {
    TunnelPtr tunnel = tcp_tunnel(co_await connect_tcp(loopback(service.port())));
    co_return co_await splice_tunnel(std::move(local), std::move(tunnel));
  };
  auto counts = asio::co_spawn(rt.executor(), splice, asio::use_future);
  // Accepting before the client resets makes sure the connection to the service exists, so the
  // reset hits a splice with two open ends.
  int service_fd = service.accept();
  // Lingering switched on with a time of zero makes close drop unsent data and send a reset
  // instead of the normal end of stream.
  linger hard{1, 0};
  ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(client);  // sends a reset
  ASSERT_EQ(counts.wait_for(30s), std::future_status::ready);
  try {
    // get() rethrows what ended the coroutine. ADD_FAILURE doesn't leave the test, so the checks
    // and the close below still run if nothing is thrown.
    counts.get();
    ADD_FAILURE() << "the splice ended normally";
  } catch (const IoError& e) {
    EXPECT_TRUE(e.is_disconnect()) << e.text();
  }
  // The service's connection was closed with the splice.
  limit_reads(service_fd, 10s);
  EXPECT_EQ(read_to_end(service_fd), "");
  ::close(service_fd);
}

// A stream that takes nothing.
class Stuck final : public TunnelStream {
 public:
  boost::asio::awaitable<std::size_t> read(std::span<std::uint8_t>) override { co_return 0; }
  // Accepting 0 of a non-empty buffer is the case under test: a write_all that simply tried again
  // would loop forever.
  boost::asio::awaitable<std::size_t> write(std::span<const std::uint8_t>) override { co_return 0; }
  boost::asio::awaitable<void> flush() override { co_return; }
  boost::asio::awaitable<void> shutdown() override { co_return; }
  boost::asio::awaitable<std::size_t> write_vectored(std::span<const std::span<const std::uint8_t>>) override {
    co_return 0;
  }
  // home_executor and move_to aren't overridden here, so the defaults of TunnelStream apply;
  // ThreadNoting in splice_thread_test.cpp forwards them instead.
  bool is_write_vectored() const override { return false; }
};

TEST(TunnelTest, AWriteThatTakesNothingFails) {
  Runtime rt(1, 1);
  Stuck stuck;
  std::array<std::uint8_t, 3> data{1, 2, 3};
  auto op = [&]() -> boost::asio::awaitable<void> { co_await write_all(stuck, data); };
  try {
    // The coroutine's exception comes out of run_to_end on this thread, which is why the catch
    // around it works.
    run_to_end(rt, op());
    ADD_FAILURE();
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), IoError::Kind::write_zero);
    EXPECT_EQ(e.text(), "write zero byte into writer");
  }
}

TEST(TunnelTest, LocalTunnelFailures) {
  Runtime rt(1, 1);
  tervik::testing::TempDir tmp("tervik-tunnel");
  std::filesystem::path dir = tmp.path();
  ServiceRegistry registry(dir / "services.json", {}, SELF);
  auto resolve = [](std::string_view) -> MachineId { return SELF; };

  std::uint16_t closed_port;
  {
    // The listener lives just long enough to be given a free port; once it is closed, a connection
    // to that port is refused.
    Listener gone;
    closed_port = gone.port();
  }
  ExposeRequest r;
  r.name = "web";
  r.port = closed_port;
  registry.register_service(r, resolve);

  // Runs open_tunnel to its end and gives back the error's text. "(no error)" makes an unexpected
  // success fail the comparison with a readable value.
  auto error_of = [&](std::string name) {
    auto op = [&]() -> boost::asio::awaitable<std::string> {
      try {
        (void)co_await open_tunnel(registry, SELF, name);
      } catch (const Error& e) {
        co_return e.text();
      }
      co_return "(no error)";
    };
    return run_to_end(rt, op());
  };
  EXPECT_EQ(error_of("api"), "no local service 'api'");
  // 111 is ECONNREFUSED on Linux, so the expected text is tied to that platform's numbering.
  EXPECT_EQ(error_of("web"), fmt::format("connecting to {}: Connection refused (os error 111)", closed_port));

  Listener open;
  r.port = open.port();
  // Registering "web" again replaces the closed port with the open one; the open_tunnel below
  // succeeds without an accept, since the backlog completes the connection.
  registry.register_service(r, resolve);
  auto op = [&]() -> boost::asio::awaitable<bool> {
    TunnelPtr t = co_await open_tunnel(registry, SELF, "web");
    co_return t != nullptr;
  };
  EXPECT_TRUE(run_to_end(rt, op()));
}

// Both ends of a QUIC stream between two endpoints, each spliced with a TCP
// connection: client <-> splice <-> peer stream <-> splice <-> service.
class PeerSplice : public ::testing::TestWithParam<FirstToClose> {};

TEST_P(PeerSplice, CarriesBothDirectionsAcrossAPeerStream) {
  Runtime rt(4, 2);
  auto options = [] {
    transport::EndpointOptions o;
    o.secret_key = transport::generate_secret_key();
    o.alpns = {"tervik/peer/1"};
    o.bind = transport::SocketAddress::parse("127.0.0.1:0");
    return o;
  };
  // Each call generates its own secret key, so the two endpoints have different identities. Port 0
  // lets the system choose, and bound_address() later tells the dialling side the real port.
  auto server_options = options(), client_options = options();
  auto bind = [&](const transport::EndpointOptions& o) -> boost::asio::awaitable<transport::Endpoint> {
    co_return co_await transport::Endpoint::bind(o);
  };
  transport::Endpoint server = run_to_end(rt, bind(server_options));
  transport::Endpoint client_ep = run_to_end(rt, bind(client_options));

  Listener front, service;
  int client = connect_to(front.port());
  tcp::socket local(rt.executor());
  local.assign(tcp::v4(), front.accept());

  // The connections outlive the splices, as the daemons' connections do:
  // finishing a stream does not wait for its delivery.
  transport::Connection served_conn, asked_conn;
  auto serving = [&]() -> boost::asio::awaitable<SpliceCounts> {
    auto incoming = co_await server.accept();
    served_conn = co_await incoming->accept();
    transport::BiStream s = co_await served_conn.accept_bi();
    std::array<std::uint8_t, 1> request{};
    // Takes the one byte the asking side wrote, before the splice starts. Left in the stream it
    // would reach the service as the first payload byte and make s.down one too large.
    co_await s.recv.read_exact(request);
    TunnelPtr to_service = tcp_tunnel(co_await connect_tcp(loopback(service.port())));
    TunnelPtr stream = peer_tunnel(std::move(s.send), std::move(s.recv));
    co_return co_await splice_tunnel(std::move(to_service), std::move(stream));
  };
  auto asking = [&]() -> boost::asio::awaitable<SpliceCounts> {
    transport::DialAddress addr{server.id(), {server.bound_address()}, {}};
    asked_conn = co_await client_ep.connect(addr, "tervik/peer/1");
    transport::BiStream s = co_await asked_conn.open_bi();
    s.send.set_priority(TUNNEL_STREAM_PRIORITY);
    std::array<std::uint8_t, 1> request{7};
    // Opening a QUIC stream sends nothing by itself; the other side's accept_bi completes only
    // when something arrives on it. In the case where the service talks first, the client would
    // otherwise wait for a service that was never connected.
    co_await s.send.write_all(request);
    TunnelPtr stream = peer_tunnel(std::move(s.send), std::move(s.recv));
    co_return co_await splice_tunnel(std::move(local), std::move(stream));
  };
  auto served = asio::co_spawn(rt.executor(), serving, asio::use_future);
  auto asked = asio::co_spawn(rt.executor(), asking, asio::use_future);
  int service_fd = service.accept();

  // A third of the TCP sizes, rounded down: 8388613 bytes up and 4194305 down.
  std::string up = random_bytes(UP_BYTES / 3, 3), down = random_bytes(DOWN_BYTES / 3, 4);
  exchange(client, service_fd, GetParam(), up, down);
  ASSERT_EQ(asked.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
  SpliceCounts a = asked.get(), s = served.get();
  EXPECT_EQ(a.up, up.size());
  EXPECT_EQ(a.down, down.size());
  EXPECT_EQ(s.up, down.size());  // the serving side's local end is the service
  // The two splices face each other across the stream: what the asking side counts as up, the
  // serving side counts as down.
  EXPECT_EQ(s.down, up.size());
  ::close(client);
  ::close(service_fd);
}

INSTANTIATE_TEST_SUITE_P(Tunnel, PeerSplice, ::testing::Values(FirstToClose::client, FirstToClose::service));

TEST(TunnelTest, PeerTunnelShutsDownOnce) {
  Runtime rt(2, 2);
  auto body = [&]() -> boost::asio::awaitable<void> {
    transport::EndpointOptions o;
    o.secret_key = transport::generate_secret_key();
    o.alpns = {"tervik/peer/1"};
    o.bind = transport::SocketAddress::parse("127.0.0.1:0");
    transport::Endpoint server = co_await transport::Endpoint::bind(o);
    // A fresh key for the second endpoint; the rest of the options, port 0 included, can be reused
    // as they are.
    o.secret_key = transport::generate_secret_key();
    transport::Endpoint client = co_await transport::Endpoint::bind(o);
    transport::DialAddress addr{server.id(), {server.bound_address()}, {}};
    transport::Connection conn = co_await client.connect(addr, "tervik/peer/1");
    transport::BiStream s = co_await conn.open_bi();
    TunnelPtr t = peer_tunnel(std::move(s.send), std::move(s.recv));
    // Checks inside a coroutine have to be EXPECT ones: a failing ASSERT uses a plain return,
    // which a coroutine may not contain.
    EXPECT_FALSE(t->is_write_vectored());
    co_await t->shutdown();
    // Stays empty when the second shutdown doesn't throw, so the substring check below also
    // catches a missing error.
    std::string second;
    try {
      co_await t->shutdown();
    } catch (const IoError& e) {
      EXPECT_EQ(e.kind(), IoError::Kind::not_connected);
      second = e.text();
    }
    EXPECT_THAT(second, ::testing::HasSubstr("not connected"));
    co_await server.close();
    co_await client.close();
  };
  run_to_end(rt, body());
}

}  // namespace
}  // namespace tervik::services
