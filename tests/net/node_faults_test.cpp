// Peers in trouble. One that dies and comes back at the same address with
// the same key (a forwarder stands for the address and is pointed at the new
// process): the old connection ends at once, a request it never delivered
// goes out again on a new connection, one it delivered fails naming the
// machine and the cause. One whose every stream is taken by tunnels: a
// further tunnel fails alone, requests still go.
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "core/net/frame.hpp"
#include "core/net/node.hpp"
#include "core/util/runtime.hpp"
#include "core/util/sleep.hpp"
#include "net/udp_forwarder.hpp"
#include "tests/support/require.hpp"
#include "tests/support/run.hpp"

namespace tervik::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `body` on a runtime of its own; the nodes it makes are closed by the
// runtime's end.
template <typename F>
void run(F body, std::chrono::seconds limit = 60s) {
  Runtime rt(4, 2);
  testing::run_to_end(rt, std::move(body), limit);
}

template <typename F>
boost::asio::awaitable<bool> wait_until(const F& done, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await sleep_for(5ms);
  }
  co_return true;
}

boost::asio::awaitable<std::shared_ptr<PeerNode>> node_with(const SecretKey& key, std::uint64_t max_streams = 0) {
  PeerBindOptions o;
  o.max_streams = max_streams;
  o.ip = "127.0.0.1";
  o.port = 0;
  // Keep-alives soon after the last packet: an idle connection meets the
  // peer's new process quickly.
  o.keep_alive = 300ms;
  RelayChoice none;
  auto node = co_await PeerNode::bind(key, none, o);
  co_return node;
}

struct Served {
  std::atomic<int> connections{0};
  std::atomic<int> statuses{0};
  std::atomic<int> inputs{0};
  std::atomic<int> tunnels{0};
  std::mutex mutex;
  std::vector<transport::BiStream> held;  // input is read and never answered
};

// Answers status with ok; reads input and holds its stream without a reply.
void serve(asio::any_io_executor ex, std::shared_ptr<PeerNode> node, std::shared_ptr<Served> served) {
  auto loop = [node, served, ex]() -> boost::asio::awaitable<void> {
    for (;;) {
      auto incoming = co_await node->accept();
      if (!incoming) co_return;
      std::shared_ptr<transport::Connection> conn;
      try {
        conn = std::make_shared<transport::Connection>(co_await incoming->accept());
      } catch (...) {
        continue;
      }
      ++served->connections;
      auto streams = [conn, served]() -> boost::asio::awaitable<void> {
        for (;;) {
          transport::BiStream s;
          try {
            s = co_await conn->accept_bi();
            Request request = co_await read_request_frame(s.recv);
            if (std::holds_alternative<RequestTcp>(request)) {
              // A tunnel: accepted, and open for as long as the test runs.
              ++served->tunnels;
              co_await write_response_frame(s.send, Response{ResponseOk{}});
              std::lock_guard lock(served->mutex);
              served->held.push_back(std::move(s));
              continue;
            }
            if (std::holds_alternative<RequestAgentInput>(request)) {
              ++served->inputs;
              std::lock_guard lock(served->mutex);
              served->held.push_back(std::move(s));
              continue;
            }
            ++served->statuses;
            co_await write_response_frame(s.send, Response{ResponseOk{}});
            co_await s.send.finish();
          } catch (...) {
            co_return;
          }
        }
      };
      asio::co_spawn(ex, streams, asio::detached);
    }
  };
  asio::co_spawn(ex, loop, asio::detached);
}

// `a` reaches `id` at the forwarder's port and calls it "beta".
boost::asio::awaitable<void> introduce(PeerNode& a, const MachineId& id, const testing::UdpForwarder& fwd) {
  EndpointAddr where{id, {SocketAddr::parse("127.0.0.1:" + std::to_string(fwd.port()))}};
  co_await a.set_peer_addr(where);
  a.set_namer([](const MachineId&) { return std::string("beta"); });
}

TEST(PeerNodeFaults, ARequestTheOldProcessNeverSawGoesToTheNewOne) {
  run([]() -> boost::asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    SecretKey key = SecretKey::generate();
    auto a = co_await node_with(SecretKey::generate());
    auto old_b = co_await node_with(key);
    auto old_served = std::make_shared<Served>();
    serve(ex, old_b, old_served);
    testing::UdpForwarder fwd(old_b->port());
    co_await introduce(*a, old_b->id(), fwd);
    Request status{RequestStatus{}};
    co_await a->peer_request(old_b->id(), status);
    REQUIRE(old_served->statuses == 1);

    // The old process is gone without a word; a new one with the same key
    // answers at its address.
    auto new_b = co_await node_with(key);
    auto new_served = std::make_shared<Served>();
    serve(ex, new_b, new_served);
    fwd.retarget(new_b->port());

    // Input on the cached connection: the new process does not know it and
    // resets it; the input, never acknowledged, goes to the new process.
    auto started = std::chrono::steady_clock::now();
    Request input{RequestAgentInput{"1a2b3c4d", "ls\r"}};
    auto send = [a, id = old_b->id(), input]() -> boost::asio::awaitable<void> { co_await a->peer_request(id, input); };
    asio::co_spawn(ex, send, asio::detached);
    REQUIRE(co_await wait_until([&] { return new_served->inputs.load() == 1; }, 5s));
    REQUIRE(std::chrono::steady_clock::now() - started < 3s);
    REQUIRE(old_served->inputs == 0);
  });
}

TEST(PeerNodeFaults, ARequestTheOldProcessTookFailsNamingTheRestart) {
  run([]() -> boost::asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    SecretKey key = SecretKey::generate();
    auto a = co_await node_with(SecretKey::generate());
    auto old_b = co_await node_with(key);
    auto old_served = std::make_shared<Served>();
    serve(ex, old_b, old_served);
    testing::UdpForwarder fwd(old_b->port());
    co_await introduce(*a, old_b->id(), fwd);

    // The old process takes the input and dies before it answers.
    auto outcome = std::make_shared<std::optional<std::string>>();
    Request input{RequestAgentInput{"1a2b3c4d", "rm -rf build\r"}};
    auto send = [a, id = old_b->id(), input, outcome]() -> boost::asio::awaitable<void> {
      try {
        co_await a->peer_request(id, input);
        *outcome = "answered";
      } catch (const Error& e) {
        *outcome = e.text();
      }
    };
    asio::co_spawn(ex, send, asio::detached);
    REQUIRE(co_await wait_until([&] { return old_served->inputs.load() == 1; }));
    co_await sleep_for(100ms);  // its acknowledgement is back
    auto started = std::chrono::steady_clock::now();
    auto new_b = co_await node_with(key);
    auto new_served = std::make_shared<Served>();
    serve(ex, new_b, new_served);
    fwd.retarget(new_b->port());

    REQUIRE(co_await wait_until([&] { return outcome->has_value(); }, 10s));
    REQUIRE(**outcome == "beta restarted");
    REQUIRE(std::chrono::steady_clock::now() - started < 3s);
    // What may have been typed is never typed twice.
    REQUIRE(new_served->inputs == 0);
    // The machine is heard from again on a new connection.
    auto asked = std::chrono::steady_clock::now();
    Request status{RequestStatus{}};
    co_await a->peer_request(old_b->id(), status);
    REQUIRE(new_served->statuses == 1);
    REQUIRE(a->heard_from_since(old_b->id(), asked));
  });
}

TEST(PeerNodeFaults, ATunnelThatFindsNoStreamFailsAloneWhileRequestsStillGo) {
  run(
      []() -> boost::asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto a = co_await node_with(SecretKey::generate());
        // The peer lets four streams more than the short exchanges' share be open.
        auto b = co_await node_with(SecretKey::generate(), SHORT_EXCHANGE_STREAMS + 4);
        auto served = std::make_shared<Served>();
        serve(ex, b, served);
        co_await a->set_peer_addr(b->addr());
        a->set_namer([](const MachineId&) { return std::string("beta"); });

        Request tunnel{RequestTcp{"web"}};
        std::vector<PeerExchange> open;
        for (int i = 0; i < 4; ++i) open.push_back(co_await a->open_peer_exchange(b->id(), tunnel));
        REQUIRE(served->tunnels == 4);

        // The fifth waits for a stream, then fails by itself.
        auto outcome = std::make_shared<std::optional<std::string>>();
        auto fifth = [a, id = b->id(), tunnel, outcome]() -> boost::asio::awaitable<void> {
          try {
            co_await a->open_peer_exchange(id, tunnel);
            *outcome = "opened";
          } catch (const Error& e) {
            *outcome = e.text();
          }
        };
        auto started = std::chrono::steady_clock::now();
        asio::co_spawn(ex, fifth, asio::detached);
        // Meanwhile requests go as usual, on the same connection.
        co_await sleep_for(200ms);
        Request status{RequestStatus{}};
        for (int i = 0; i < 3; ++i) co_await a->peer_request(b->id(), status);
        REQUIRE(served->statuses == 3);
        REQUIRE(!outcome->has_value());

        REQUIRE(co_await wait_until([&] { return outcome->has_value(); }, LONG_EXCHANGE_OPEN_WAIT + 5s));
        REQUIRE(std::chrono::steady_clock::now() - started >= LONG_EXCHANGE_OPEN_WAIT);
        REQUIRE(**outcome == fmt::format("beta takes no more tunnels or attaches now: every stream it allows is in use "
                                         "(none came free within {} s)",
                                         LONG_EXCHANGE_OPEN_WAIT.count()));
        REQUIRE(served->tunnels == 4);
        // Nothing was cut: the same connection still serves.
        co_await a->peer_request(b->id(), status);
        REQUIRE(served->connections == 1);
        // A tunnel that ends gives its stream to the next one.
        open.pop_back();
        auto again = co_await a->open_peer_exchange(b->id(), tunnel);
        REQUIRE(served->tunnels == 5);
      },
      90s);
}

}  // namespace
}  // namespace tervik::net
