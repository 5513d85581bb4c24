// An in-process daemon on loopback and fake peers that talk to it over the
// real peer transport.
//
//     PeerDaemon t;                                      // a temporary data directory
//     auto c = e2e::make_circle_in({{"studio", t.data}, {"laptop", t.root / "laptop"}});
//     auto d = t.start({{"TERVIK_NAME", "studio"}});     // the daemon, its accept loop running
//     auto laptop = t.peer(t.root / "laptop");           // a node with laptop's key, knowing d
//     Response r = t.ask(*laptop, d->id(), Request{RequestStatus{}});
//     t.serve(laptop, [](const Request&) -> std::optional<Response> { ... });   // answers d
#pragma once

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/daemon/daemon.hpp"
#include "core/daemon/peer_server.hpp"
#include "core/net/frame.hpp"
#include "core/net/node.hpp"
#include "core/platform/tools.hpp"
#include "core/util/runtime.hpp"
#include "tests/e2e/circle_fixture.hpp"
#include "tests/support/daemon_home.hpp"

namespace tervik::daemon {

class PeerDaemon {
 public:
  ~PeerDaemon() {
    if (daemon) run([d = daemon]() -> boost::asio::awaitable<void> { co_await d->node->close(); });
    for (auto& n : peers_) run([n]() -> boost::asio::awaitable<void> { co_await n->close(); });
    daemon.reset();
    peers_.clear();
  }

  // Runs `op` on the runtime and waits for it.
  template <class F>
  auto run(F op) -> decltype(boost::asio::co_spawn(std::declval<boost::asio::any_io_executor>(), std::move(op),
                                                   boost::asio::use_future)
                                 .get()) {
    return boost::asio::co_spawn(rt.executor(), std::move(op), boost::asio::use_future).get();
  }

  // Starts the daemon of `data` on loopback with `env` and its accept loop.
  std::shared_ptr<Daemon> start(std::map<std::string, std::string> env) {
    env["TERVIK_HOME"] = data.string();
    env["TERVIK_CONTROL_PORT"] = "0";
    env["TERVIK_PEER_BIND"] = "127.0.0.1:0";
    config::EnvLookup lookup = [env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    daemon = run([&]() { return start_daemon(data, lookup); });
    boost::asio::co_spawn(rt.executor(), accept_peer_connections(daemon), boost::asio::detached);
    return daemon;
  }

  // A peer node with the machine key of `dir` (made there when missing), on
  // loopback, that knows where the daemon is and tells the daemon where it
  // is.
  std::shared_ptr<net::PeerNode> peer(const std::filesystem::path& dir) {
    SecretKey key = e2e::test_machine_key(dir);
    auto node = run([&]() -> boost::asio::awaitable<std::shared_ptr<net::PeerNode>> {
      net::PeerBindOptions o;
      o.ip = "127.0.0.1";
      o.port = 0;
      net::RelayChoice none;
      auto n = co_await net::PeerNode::bind(key, none, o);
      if (daemon) {
        co_await n->set_peer_addr(daemon->node->addr());
        co_await daemon->node->set_peer_addr(n->addr());
      }
      co_return n;
    });
    peers_.push_back(node);
    return node;
  }

  // One exchange of `from` with `to`; the reply as it came.
  net::Response ask(net::PeerNode& from, const MachineId& to, const net::Request& request) {
    return run([&]() -> boost::asio::awaitable<net::Response> {
      net::PeerExchange x = co_await from.open_peer_exchange(to, request);
      co_return std::move(x.response);
    });
  }

  // What a fake peer answers: a reply, or nothing to close the connection.
  using Handler = std::function<std::optional<net::Response>(const net::Request&)>;

  // Serves every connection that `node` accepts with `handler`.
  void serve(std::shared_ptr<net::PeerNode> node, Handler handler) {
    auto loop = [node, handler]() -> boost::asio::awaitable<void> {
      for (;;) {
        auto incoming = co_await node->accept();
        if (!incoming) co_return;
        auto conn = std::make_shared<transport::Connection>();
        try {
          *conn = co_await incoming->accept();
        } catch (...) {
          continue;
        }
        auto ex = co_await boost::asio::this_coro::executor;
        auto streams = [conn, handler]() -> boost::asio::awaitable<void> {
          for (;;) {
            transport::BiStream s;
            try {
              s = co_await conn->accept_bi();
              net::Request request = co_await net::read_request_frame(s.recv);
              auto reply = handler(request);
              if (!reply) {
                conn->close(1, "no reply");
                co_return;
              }
              co_await net::write_response_frame(s.send, *reply);
              co_await s.send.finish();
              co_await s.send.acknowledged();
            } catch (...) {
              co_return;
            }
          }
        };
        boost::asio::co_spawn(ex, streams, boost::asio::detached);
      }
    };
    boost::asio::co_spawn(rt.executor(), loop, boost::asio::detached);
  }

  Runtime rt{4, 4};

 private:
  tervik::testing::DaemonHome home_{"tervik-peer", "studio"};

 public:
  std::filesystem::path root = home_.root(), data = home_.data();
  std::shared_ptr<Daemon> daemon;

 private:
  std::vector<std::shared_ptr<net::PeerNode>> peers_;
};

}  // namespace tervik::daemon
