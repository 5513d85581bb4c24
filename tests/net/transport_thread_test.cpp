// Stream operations on the thread that owns their connection and from
// other threads: in place when data or room is there, waits that resume on
// the caller's own executor, cancellation that leaves the stream usable,
// all beside a bulk transfer on the same connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "core/util/timeout.hpp"
#include "tests/net/transport_helpers.hpp"

namespace tervik::transport::testing {
namespace {

// Both ends of one connection between two endpoints of this process.
struct ConnectedPair {
  Endpoint server_ep, client_ep;
  Connection server, client;
};

boost::asio::awaitable<ConnectedPair> connect_pair() {
  ConnectedPair p;
  p.server_ep = co_await Endpoint::bind(loopback_options());
  p.client_ep = co_await Endpoint::bind(loopback_options());
  auto accepting = [&]() -> boost::asio::awaitable<Connection> {
    auto incoming = co_await p.server_ep.accept();
    co_return co_await incoming->accept();
  };
  Task<Connection> served(co_await asio::this_coro::executor, accepting);
  p.client = co_await p.client_ep.connect(address_of(p.server_ep), ALPN);
  p.server = co_await served.get();
  co_return p;
}

// A stream opened by the client and accepted by the server (the peer learns
// of it with its first byte, which the server reads).
boost::asio::awaitable<std::pair<BiStream, BiStream>> open_pair(ConnectedPair& p) {
  BiStream c = co_await p.client.open_bi();
  std::uint8_t first[1] = {'!'};
  co_await c.send.write_all(std::span<const std::uint8_t>(first, 1));
  BiStream s = co_await p.server.accept_bi();
  co_await s.recv.read_exact(first);
  co_return std::make_pair(std::move(c), std::move(s));
}

// The id of the thread behind `ex` (a single-threaded executor).
std::thread::id thread_of(const asio::any_io_executor& ex) {
  std::promise<std::thread::id> id;
  asio::post(ex, [&] { id.set_value(std::this_thread::get_id()); });
  return id.get_future().get();
}

std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 131 + seed * 7) >> 3);
  return v;
}

TEST(StreamOnItsThread, CompletesInPlaceWhenDataOrRoomIsThere) {
  Runtime rt(2, 1);
  ConnectedPair p = asio::co_spawn(rt.executor(), connect_pair(), asio::use_future).get();
  auto streams = asio::co_spawn(rt.executor(), open_pair(p), asio::use_future).get();
  BiStream& c = streams.first;
  BiStream& s = streams.second;
  const std::thread::id server_thread = thread_of(p.server.executor());

  // A handler posted to the thread before each call runs only once the
  // call has given the thread back: a call that completes in place leaves
  // it unrun. The flag outlives the task: the last handler runs after it.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto body = [&, ran]() -> boost::asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    REQUIRE(std::this_thread::get_id() == server_thread);
    std::uint8_t one[1];
    co_await s.recv.read_exact(one);  // waits for the client's 100 bytes
    REQUIRE(std::this_thread::get_id() == server_thread);
    REQUIRE(one[0] == 'a');

    asio::post(ex, [ran] { *ran = true; });
    std::vector<std::uint8_t> rest(200);
    std::size_t n = co_await s.recv.read_some(rest);
    REQUIRE(n == 99);
    REQUIRE(!*ran);

    *ran = false;
    asio::post(ex, [ran] { *ran = true; });
    std::vector<std::uint8_t> big(64 * 1024, 'b');  // large writes too
    co_await s.send.write_all(big);
    co_await s.send.write_all(std::string_view("tail"));
    co_await s.send.finish();
    REQUIRE(!*ran);
    REQUIRE(std::this_thread::get_id() == server_thread);
  };
  auto done = asio::co_spawn(p.server.executor(), body, asio::use_future);
  auto send = [&]() -> boost::asio::awaitable<void> {
    co_await c.send.write_all(std::string(100, 'a'));
    co_await c.send.finish();
  };
  asio::co_spawn(rt.executor(), send, asio::use_future).get();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  done.get();
  auto reply = asio::co_spawn(rt.executor(), c.recv.read_to_end(1 << 20), asio::use_future).get();
  EXPECT_EQ(reply.size(), 64u * 1024 + 4);

  auto closing = [&]() -> boost::asio::awaitable<void> {
    co_await p.client_ep.close();
    co_await p.server_ep.close();
  };
  asio::co_spawn(rt.executor(), closing, asio::use_future).get();
}

// One stream driven by a task on `ex`: writes `total` bytes in pieces of
// the given sizes while reading the echo back, and checks after every call
// on which thread it resumed.
boost::asio::awaitable<void> drive(BiStream& s, std::size_t total, unsigned seed, std::thread::id engine,
                                   bool on_engine) {
  auto check = [&] {
    bool there = std::this_thread::get_id() == engine;
    REQUIRE(there == on_engine);
  };
  const auto data = pattern(total, seed);
  static constexpr std::size_t SIZES[] = {1, 700, 40000, 300000, 5};
  std::vector<std::uint8_t> got;
  auto reading = [&]() -> boost::asio::awaitable<void> {
    std::vector<std::uint8_t> buf(70000);
    for (std::size_t i = 0;; ++i) {
      // Small and large reads: both ways of copying.
      std::size_t want = i % 2 ? 100 : buf.size();
      std::size_t n = co_await s.recv.read_some(std::span(buf).first(want));
      check();
      if (n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
  };
  Task<bool> reader(co_await asio::this_coro::executor, [&]() -> boost::asio::awaitable<bool> {
    co_await reading();
    co_return true;
  });
  for (std::size_t off = 0, i = 0; off < total; ++i) {
    std::size_t n = std::min(SIZES[i % std::size(SIZES)], total - off);
    co_await s.send.write_all(std::span(data).subspan(off, n));
    check();
    off += n;
  }
  co_await s.send.finish();
  check();
  co_await reader.get();
  REQUIRE(got == data);
}

TEST(StreamOnItsThread, StreamsOfOneConnectionFromItsThreadAndFromOthersAtOnce) {
  Runtime rt(4, 1);
  ConnectedPair p = asio::co_spawn(rt.executor(), connect_pair(), asio::use_future).get();
  const std::thread::id client_thread = thread_of(p.client.executor());

  // The server echoes every stream, half of them from its connection's
  // thread.
  auto serve = [&]() -> boost::asio::awaitable<void> {
    for (int i = 0;; ++i) {
      BiStream s;
      try {
        s = co_await p.server.accept_bi();
      } catch (const TransportError&) {
        co_return;
      }
      auto echo = [s = std::move(s)]() mutable -> boost::asio::awaitable<void> {
        std::vector<std::uint8_t> buf(50000);
        for (;;) {
          std::size_t n = co_await s.recv.read_some(buf);
          if (n == 0) break;
          co_await s.send.write_all(std::span(buf).first(n));
        }
        co_await s.send.finish();
      };
      asio::any_io_executor ex = i % 2 ? p.server.executor() : rt.executor();
      asio::co_spawn(ex, std::move(echo), asio::detached);
    }
  };
  asio::co_spawn(rt.executor(), serve, asio::detached);

  constexpr int STREAMS = 16;
  std::vector<std::future<void>> runs;
  std::vector<BiStream> streams(STREAMS);
  for (int i = 0; i < STREAMS; ++i) {
    bool on_engine = i % 2 == 0;
    auto one = [&, i, on_engine]() -> boost::asio::awaitable<void> {
      streams[i] = co_await p.client.open_bi();
      co_await drive(streams[i], 1'500'000 + static_cast<std::size_t>(i) * 777, static_cast<unsigned>(i), client_thread,
                     on_engine);
      streams[i] = BiStream{};
    };
    asio::any_io_executor ex = on_engine ? p.client.executor() : rt.executor();
    runs.push_back(asio::co_spawn(ex, one, asio::use_future));
  }
  for (int i = 0; i < STREAMS; ++i) {
    ASSERT_EQ(runs[i].wait_for(60s), std::future_status::ready) << "stream " << i;
    EXPECT_NO_THROW(runs[i].get()) << "stream " << i;
  }
  auto closing = [&]() -> boost::asio::awaitable<void> {
    co_await p.client_ep.close();
    co_await p.server_ep.close();
  };
  asio::co_spawn(rt.executor(), closing, asio::use_future).get();
}

// Cancelled waits (a read with nothing to read, a write with no room, an
// accept with no stream) from the connection's own thread or from another,
// while a bulk transfer runs on the same connection: each leaves its
// stream or connection as it was.
class CancelledStreamWaits : public ::testing::TestWithParam<bool> {};

TEST_P(CancelledStreamWaits, LeaveTheStreamUsableUnderLoad) {
  const bool on_engine = GetParam();
  Runtime rt(4, 1);
  ConnectedPair p = asio::co_spawn(rt.executor(), connect_pair(), asio::use_future).get();

  constexpr std::size_t BULK = 48 * 1024 * 1024;
  // Opened before the other streams, so that each accept takes its own.
  auto bulk_pair = asio::co_spawn(rt.executor(), open_pair(p), asio::use_future).get();
  auto bulk = [&]() -> boost::asio::awaitable<std::size_t> {
    BiStream& c = bulk_pair.first;
    BiStream& s = bulk_pair.second;
    auto sink = [&s]() -> boost::asio::awaitable<std::size_t> {
      std::vector<std::uint8_t> buf(256 * 1024);
      std::size_t total = 0;
      while (std::size_t n = co_await s.recv.read_some(buf)) total += n;
      co_return total;
    };
    Task<std::size_t> reading(p.server.executor(), sink);
    std::vector<std::uint8_t> chunk(1024 * 1024, 0x5a);
    for (std::size_t off = 0; off < BULK; off += chunk.size()) co_await c.send.write_all(chunk);
    co_await c.send.finish();
    co_return co_await reading.get();
  };
  auto bulk_done = asio::co_spawn(rt.executor(), bulk, asio::use_future);

  auto body = [&]() -> boost::asio::awaitable<void> {
    auto pair = co_await open_pair(p);
    BiStream& c = pair.first;
    BiStream& s = pair.second;
    // A read with nothing to read, cancelled: nothing is consumed.
    std::vector<std::uint8_t> buf(64);
    auto read = c.recv.read_some(buf);
    REQUIRE(!(co_await with_timeout(read, 50ms)));
    co_await s.send.write_all(std::string_view("hello"));
    std::size_t n = co_await c.recv.read_some(buf);
    REQUIRE(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)) == "hello");

    // An accept with no stream coming, cancelled: the next stream is taken.
    auto accept = p.client.accept_bi();
    REQUIRE(!(co_await with_timeout(accept, 50ms)));
    BiStream from_server = co_await p.server.open_bi();
    co_await from_server.send.write_all(std::string_view("x"));
    auto accept_again = p.client.accept_bi();
    auto accepted = co_await with_timeout(accept_again, 10s);
    REQUIRE(accepted);
    std::uint8_t x[1];
    co_await accepted->recv.read_exact(x);
    REQUIRE(x[0] == 'x');

    // A write into a stream whose peer does not read, cancelled once it
    // waits for room; the stream is reset and the connection goes on.
    auto stuck_pair = co_await open_pair(p);
    BiStream& stuck = stuck_pair.first;
    std::vector<std::uint8_t> lots(24 * 1024 * 1024, 1);
    auto write = stuck.send.write_all(lots);
    REQUIRE(!(co_await with_timeout(write, 300ms)));
    stuck.send.reset(7);
    REQUIRE(stuck.send.acknowledged_bytes() < lots.size());

    // The same stream still carries the other direction, and new streams
    // work.
    co_await s.send.write_all(std::string_view("again"));
    co_await s.send.finish();
    auto rest = co_await c.recv.read_to_end(1024);
    REQUIRE(std::string(rest.begin(), rest.end()) == "again");
    auto pair2 = co_await open_pair(p);
    BiStream& c2 = pair2.first;
    BiStream& s2 = pair2.second;
    co_await c2.send.write_all(std::string_view("ping"));
    co_await c2.send.finish();
    auto ping = co_await s2.recv.read_to_end(1024);
    REQUIRE(std::string(ping.begin(), ping.end()) == "ping");
  };
  asio::any_io_executor ex = on_engine ? p.client.executor() : rt.executor();
  auto done = asio::co_spawn(ex, body, asio::use_future);
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  done.get();
  ASSERT_EQ(bulk_done.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(bulk_done.get(), BULK);

  auto closing = [&]() -> boost::asio::awaitable<void> {
    co_await p.client_ep.close();
    co_await p.server_ep.close();
  };
  asio::co_spawn(rt.executor(), closing, asio::use_future).get();
}

INSTANTIATE_TEST_SUITE_P(Transport, CancelledStreamWaits, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "OnTheConnectionsThread" : "FromAnotherThread"; });

}  // namespace
}  // namespace tervik::transport::testing
