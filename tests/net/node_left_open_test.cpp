// A peer node that its owner never closes is closed by its runtime's end:
// its endpoint's thread then completes nothing into a runtime that is gone,
// and the next runtime of the same process works.
#include "core/net/node.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/net/frame.hpp"
#include "core/util/runtime.hpp"

namespace tervik::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

boost::asio::awaitable<std::shared_ptr<PeerNode>> loopback_node() {
  PeerBindOptions o;
  o.ip = "127.0.0.1";
  o.port = 0;
  o.dial_timeout = 2s;
  RelayChoice none;
  co_return co_await PeerNode::bind(SecretKey::generate(), none, o);
}

// Answers every request on every connection `node` accepts with ok; left
// running when the test ends, as a careless owner leaves it.
boost::asio::awaitable<void> answer_ok(std::shared_ptr<PeerNode> node) {
  for (;;) {
    auto incoming = co_await node->accept();
    if (!incoming) co_return;
    auto conn = std::make_shared<transport::Connection>(co_await incoming->accept());
    auto streams = [conn]() -> boost::asio::awaitable<void> {
      for (;;) {
        transport::BiStream s = co_await conn->accept_bi();
        co_await read_request_frame(s.recv);
        Response ok{ResponseOk{}};
        co_await write_response_frame(s.send, ok);
        co_await s.send.finish();
      }
    };
    asio::co_spawn(co_await asio::this_coro::executor, streams, asio::detached);
  }
}

TEST(PeerNodeLeftOpen, TheRuntimesEndClosesItAndTheNextRuntimeWorks) {
  for (int round = 0; round < 4; ++round) {
    std::shared_ptr<PeerNode> a, b;
    {
      Runtime rt(4, 2);
      auto body = [&]() -> boost::asio::awaitable<void> {
        a = co_await loopback_node();
        b = co_await loopback_node();
        co_await a->set_peer_addr(b->addr());
        asio::co_spawn(co_await asio::this_coro::executor, answer_ok(b), asio::detached);
        Request status{RequestStatus{}};
        Response r = co_await a->peer_request(b->id(), status);
        if (!std::holds_alternative<ResponseOk>(r)) throw std::runtime_error("no ok");
        // A dial left waiting for a machine that never answers.
        auto silent = MachineId(SecretKey::generate().public_key());
        auto waiting = [a, silent]() -> boost::asio::awaitable<void> {
          Request status{RequestStatus{}};
          co_await a->peer_request(silent, status);
        };
        asio::co_spawn(co_await asio::this_coro::executor, waiting, asio::detached);
      };
      auto done = asio::co_spawn(rt.executor(), body, asio::use_future);
      ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << round;
      done.get();
    }  // neither node was closed
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->closed()) << round;
    EXPECT_TRUE(b->closed()) << round;
  }
}

}  // namespace
}  // namespace tervik::net
