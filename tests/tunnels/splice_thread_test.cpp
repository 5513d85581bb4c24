// Tunnels over a peer connection spliced on the thread that owns it: the
// asking side as a forward does it (a TCP client accepted on the runtime,
// a stream with the tcp request, the splice), the serving side through
// serve_tunnel_request, many connections at once with one client that
// stops reading.
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/net/frame.hpp"
#include "core/net/protocol.hpp"
#include "core/services/registry.hpp"
#include "core/tunnels/tunnel.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/tunnels/support.hpp"

using tervik::tunnels::IoError;
using tervik::tunnels::peer_tunnel;
using tervik::tunnels::serve_tunnel_request;
using tervik::tunnels::splice_tunnel;
using tervik::tunnels::tcp_tunnel;
using tervik::tunnels::TunnelPtr;
using tervik::tunnels::TunnelStream;

namespace tervik::services {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace testing;

const MachineId SELF = MachineId::parse(std::string(64, '1'));
const MachineId ASKER = MachineId::parse(std::string(64, '2'));

// A tunnel that notes on which threads its reads and writes ran.
class ThreadNoting final : public TunnelStream {
 public:
  ThreadNoting(TunnelPtr inner, std::shared_ptr<std::mutex> mu, std::shared_ptr<std::set<std::thread::id>> seen)
      : inner_(std::move(inner)), mu_(std::move(mu)), seen_(std::move(seen)) {}
  boost::asio::awaitable<std::size_t> read(std::span<std::uint8_t> b) override {
    note();
    std::size_t n = co_await inner_->read(b);
    note();
    co_return n;
  }
  boost::asio::awaitable<std::size_t> write(std::span<const std::uint8_t> d) override {
    note();
    std::size_t n = co_await inner_->write(d);
    note();
    co_return n;
  }
  boost::asio::awaitable<void> flush() override { co_await inner_->flush(); }
  boost::asio::awaitable<void> shutdown() override { co_await inner_->shutdown(); }
  boost::asio::awaitable<std::size_t> write_vectored(std::span<const std::span<const std::uint8_t>> b) override {
    co_return co_await inner_->write_vectored(b);
  }
  bool is_write_vectored() const override { return inner_->is_write_vectored(); }
  std::optional<asio::any_io_executor> home_executor() const override { return inner_->home_executor(); }
  void move_to(const asio::any_io_executor& ex) override { inner_->move_to(ex); }

 private:
  void note() {
    std::lock_guard lock(*mu_);
    seen_->insert(std::this_thread::get_id());
  }
  TunnelPtr inner_;
  std::shared_ptr<std::mutex> mu_;
  std::shared_ptr<std::set<std::thread::id>> seen_;
};

std::thread::id thread_of(const asio::any_io_executor& ex) {
  std::promise<std::thread::id> id;
  asio::post(ex, [&] { id.set_value(std::this_thread::get_id()); });
  return id.get_future().get();
}

transport::EndpointOptions loopback_endpoint() {
  transport::EndpointOptions o;
  o.secret_key = transport::generate_secret_key();
  o.alpns = {"tervik/peer/1"};
  o.bind = transport::SocketAddress::parse("127.0.0.1:0");
  return o;
}

// Two endpoints, a forward-like front on the asking side and the real
// serving side of tcp requests on the other, with an echo service exposed
// there.
class PeerForward : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = std::make_shared<ServiceRegistry>(tmp_.path() / "services.json", std::vector<ServiceInfo>{}, SELF);
    ExposeRequest r;
    r.name = "web";
    r.port = echo_.port();
    registry_->register_service(r, [](std::string_view) { return SELF; });
    auto setup = [&]() -> boost::asio::awaitable<void> {
      server_ = co_await transport::Endpoint::bind(loopback_endpoint());
      client_ = co_await transport::Endpoint::bind(loopback_endpoint());
      transport::DialAddress addr{server_.id(), {server_.bound_address()}, {}};
      asked_ = co_await client_.connect(addr, "tervik/peer/1");
      auto in = co_await server_.accept();
      served_ = co_await in->accept();
    };
    run_to_end(rt_, setup());
    asio::co_spawn(rt_.executor(), serve(), asio::detached);
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    front_port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(rt_.executor(), front(), asio::detached);
  }
  void TearDown() override {
    auto closing = [&]() -> boost::asio::awaitable<void> {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      co_await client_.close();
      co_await server_.close();
    };
    run_to_end(rt_, closing());
  }

  // The serving side: every stream the asker opens, on the runtime as the
  // daemon's peer handler runs it.
  boost::asio::awaitable<void> serve() {
    for (;;) {
      transport::BiStream s;
      try {
        s = co_await served_.accept_bi();
      } catch (...) {
        co_return;
      }
      auto one = [this, s = std::move(s)]() mutable -> boost::asio::awaitable<void> {
        net::Request request = co_await net::read_request_frame(s.recv);
        const auto& tcp_request = std::get<net::RequestTcp>(request);
        try {
          co_await serve_tunnel_request(*registry_, ASKER, tcp_request.service, s.send, s.recv);
        } catch (...) {
        }
      };
      asio::co_spawn(rt_.executor(), std::move(one), asio::detached);
    }
  }

  // The asking side: each TCP client accepted on the runtime gets a stream
  // with the tcp request, then the splice.
  boost::asio::awaitable<void> front() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto one = [this, socket = std::move(socket)]() mutable -> boost::asio::awaitable<void> {
        try {
          transport::BiStream s = co_await asked_.open_bi();
          net::Request request{net::RequestTcp{"web"}};
          co_await net::write_frame(s.send, request);
          net::Response reply = co_await net::read_response_frame(s.recv);
          if (!std::holds_alternative<net::ResponseOk>(reply)) co_return;
          TunnelPtr local = std::make_unique<ThreadNoting>(tcp_tunnel(std::move(socket)), mu_, seen_);
          co_await splice_tunnel(std::move(local), peer_tunnel(std::move(s.send), std::move(s.recv)));
        } catch (...) {
        }
      };
      asio::co_spawn(rt_.executor(), std::move(one), asio::detached);
    }
  }

  std::set<std::thread::id> seen() {
    std::lock_guard lock(*mu_);
    return *seen_;
  }

  Runtime rt_{4, 2};
  EchoService echo_;
  tervik::testing::TempDir tmp_{"tervik-splice-thread"};
  std::shared_ptr<ServiceRegistry> registry_;
  transport::Endpoint server_, client_;
  transport::Connection asked_, served_;
  tcp::acceptor acceptor_{rt_.executor()};
  std::uint16_t front_port_ = 0;
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::set<std::thread::id>> seen_ = std::make_shared<std::set<std::thread::id>>();
};

TEST_F(PeerForward, EachConnectionIsSplicedOnTheThreadOfItsPeerConnection) {
  EXPECT_EQ(round_trip(front_port_, random_bytes(3 * 1024 * 1024, 5)), random_bytes(3 * 1024 * 1024, 5));
  EXPECT_EQ(round_trip(front_port_, "hello"), "hello");
  EXPECT_EQ(seen(), std::set<std::thread::id>{thread_of(asked_.executor())});
}

TEST_F(PeerForward, ManyConnectionsAtOnceAndAStalledClientIsStillServed) {
  // The stalled client sends a lot and reads nothing back for a while: its
  // echo backs up to the service, while the others go through.
  constexpr std::size_t STALLED_BYTES = 24 * 1024 * 1024;
  int stalled = connect_to(front_port_);
  ASSERT_GE(stalled, 0);
  limit_reads(stalled);
  std::string stalled_data = random_bytes(STALLED_BYTES, 9);
  std::thread stalled_sender([&] {
    send_all(stalled, stalled_data);
    ::shutdown(stalled, SHUT_WR);
  });

  constexpr int CONNECTIONS = 40;
  std::vector<std::string> replies(CONNECTIONS);
  std::vector<std::thread> clients;
  for (int i = 0; i < CONNECTIONS; ++i) {
    clients.emplace_back([&, i] { replies[i] = round_trip(front_port_, random_bytes(256 * 1024, 100 + i)); });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < CONNECTIONS; ++i) {
    EXPECT_TRUE(replies[i] == random_bytes(256 * 1024, 100 + i)) << "connection " << i << ": " << replies[i].size();
  }
  // Only now does the stalled client read; all of its echo is there.
  std::string echoed = read_to_end(stalled);
  stalled_sender.join();
  ::close(stalled);
  EXPECT_TRUE(echoed == stalled_data) << echoed.size() << " of " << stalled_data.size();
  EXPECT_EQ(echo_.accepted(), CONNECTIONS + 1);
  EXPECT_EQ(seen(), std::set<std::thread::id>{thread_of(asked_.executor())});
}

}  // namespace
}  // namespace tervik::services
