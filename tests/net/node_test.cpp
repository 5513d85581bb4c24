// The peer node's client side on loopback: one cached connection per peer,
// the retry that never repeats a request that may have acted, dials that do
// not hold up other peers, and the closes of a disconnect and a cut-off.
#include "core/net/node.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "core/net/frame.hpp"
#include "core/util/runtime.hpp"
#include "core/util/sleep.hpp"
#include "core/util/timeout.hpp"
#include "tests/support/require.hpp"
#include "tests/support/run.hpp"

namespace tervik::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `body` on a runtime of its own; the nodes a test leaves open are
// closed by the runtime's end.
template <typename F>
void run(F body, std::chrono::seconds limit = 60s) {
  Runtime rt(4, 2);
  testing::run_to_end(rt, std::move(body), limit);
}

// Polls at least 5 ms apart, at most 2000 times, so it gives up after roughly 10 s. It returns
// nothing either way: a caller must check the condition again afterwards to tell success from
// running out of time.
template <typename F>
boost::asio::awaitable<void> wait_until(const F& done) {
  for (int i = 0; i < 2000 && !done(); ++i) co_await sleep_for(5ms);
}

// A fresh key gives each node an id of its own, so one test can hold several. `dial` is the limit
// the timing checks in the tests below are measured against.
boost::asio::awaitable<std::shared_ptr<PeerNode>> loopback_node(std::chrono::milliseconds dial = 2s) {
  PeerBindOptions o;
  o.ip = "127.0.0.1";
  // Port 0 has the system pick a free port, so nodes in one process do not collide; peers learn
  // the real one through addr().
  o.port = 0;
  o.dial_timeout = dial;
  SecretKey key = SecretKey::generate();
  RelayChoice none;
  auto node = co_await PeerNode::bind(key, none, o);
  co_return node;
}

// Tells `from` where `to` is.
boost::asio::awaitable<void> introduce(PeerNode& from, const PeerNode& to) { co_await from.set_peer_addr(to.addr()); }

// What a test server does with each request: a reply, or nothing to close
// the connection instead.
using Handler = std::function<std::optional<Response>(const Request&)>;

// The counters are atomic because the test body reads them while the detached serving coroutines
// count.
struct Server {
  std::atomic<int> connections{0};
  std::atomic<int> requests{0};
  std::vector<transport::Connection> held;  // touched by the accept task only
};

// Serves every connection `node` accepts with `handler`.
void serve(asio::any_io_executor ex, std::shared_ptr<PeerNode> node, std::shared_ptr<Server> server, Handler handler) {
  auto loop = [node, server, handler]() -> boost::asio::awaitable<void> {
    for (;;) {
      auto incoming = co_await node->accept();
      if (!incoming) co_return;
      auto conn = std::make_shared<transport::Connection>(co_await incoming->accept());
      // Counted once the accept has completed, so a connection that never gets that far does not
      // show in the count.
      ++server->connections;
      // Registers the accepted connection with the node under the caller's id. The stream loop
      // captures the handle, so it lives as long as that loop does. The cut-off test expects
      // cut_off_peer to close a connection accepted here.
      auto track = std::make_shared<PeerNode::Tracked>(node->track_incoming(MachineId(conn->remote_key()), *conn));
      auto ex = co_await asio::this_coro::executor;
      // Streams of one connection are served one after another: the next is taken after the
      // current reply is acknowledged. A test that needs an exchange held open beside other
      // requests cannot use this server.
      auto streams = [conn, track, server, handler]() -> boost::asio::awaitable<void> {
        for (;;) {
          transport::BiStream s;
          try {
            s = co_await conn->accept_bi();
          } catch (...) {
            // The connection has ended, which is the normal way out of this loop.
            co_return;
          }
          Request request = co_await read_request_frame(s.recv);
          // Counted before the handler runs, so a request that is read and then dropped without a
          // reply counts too. The retry test depends on this.
          ++server->requests;
          auto reply = handler(request);
          if (!reply) {
            // The request has been read by now, so the asker cannot tell whether it took effect.
            // This closes the whole connection, not just the stream.
            conn->close(1, "no reply");
            co_return;
          }
          co_await write_response_frame(s.send, *reply);
          co_await s.send.finish();
          co_await s.send.acknowledged();
        }
      };
      asio::co_spawn(ex, streams, asio::detached);
    }
  };
  // The lambda itself is handed over, not the result of calling it: co_spawn then keeps the
  // closure, and with it the captured pointers, alive until the coroutine ends.
  asio::co_spawn(ex, loop, asio::detached);
}

// Gives the text of a caught failure. `e` must not be null, which is why callers test `failed &&`
// first. An exception other than Error passes through to the caller and is not turned into text.
std::string failure_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const Error& err) {
    return err.text();
  }
}

TEST(PeerNode, ExchangesShareOneConnectionAndErrorRepliesBecomeFailures) {
  run([]() -> boost::asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a = co_await loopback_node();
    auto b = co_await loopback_node();
    co_await introduce(*a, *b);
    auto server = std::make_shared<Server>();
    // Log requests get an error reply and the others get ok, so one server shows how both kinds of
    // reply reach the asker.
    serve(ex, b, server, [](const Request& r) -> std::optional<Response> {
      if (std::holds_alternative<RequestLog>(r)) return Response{ResponseError{"no circle"}};
      return Response{ResponseOk{}};
    });

    Request status{RequestStatus{}};
    Response first = co_await a->peer_request(b->id(), status);
    REQUIRE(std::holds_alternative<ResponseOk>(first));
    co_await a->peer_request(b->id(), status);
    // Two requests over one connection: the second found the first one's connection and did not
    // dial again.
    REQUIRE(server->connections == 1);
    REQUIRE(server->requests == 2);

    Request log{RequestLog{}};
    std::exception_ptr failed;
    try {
      co_await a->peer_request(b->id(), log);
    } catch (...) {
      failed = std::current_exception();
    }
    REQUIRE(failed && failure_of(failed) == "no circle");
    // The same error reply that peer_request throws comes back here as a plain value: whoever
    // opens an exchange has to look at `response` itself.
    PeerExchange x = co_await a->open_peer_exchange(b->id(), log);
    REQUIRE(x.response == Response{ResponseError{"no circle"}});

    // The connection's path counts as a direct one.
    auto paths = a->paths(b->id());
    REQUIRE(paths && paths->size() == 1 && paths->front().active);
    // A machine this node never connected to has no paths at all, as opposed to an empty list.
    REQUIRE(!a->paths(MachineId(SecretKey::generate().public_key())));
  });
}

TEST(PeerNode, RetriesOnlyRequestsThatCannotActTwice) {
  run([]() -> boost::asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a = co_await loopback_node();
    auto b = co_await loopback_node();
    co_await introduce(*a, *b);
    auto server = std::make_shared<Server>();
    // Reads every request, then drops the connection without a reply.
    serve(ex, b, server, [](const Request&) -> std::optional<Response> { return std::nullopt; });

    // A status request is asked again on a new connection.
    Request status{RequestStatus{}};
    std::exception_ptr failed;
    try {
      co_await a->peer_request(b->id(), status);
    } catch (...) {
      failed = std::current_exception();
    }
    REQUIRE(failed);
    // The first attempt is read and dropped (1), the repeat on a second connection likewise (2),
    // and then the failure goes to the caller. A third attempt would make this 3.
    REQUIRE(server->requests == 2);
    REQUIRE(server->connections == 2);
    // rfind with position 0 is a test for a prefix; what follows it is left open.
    REQUIRE(failure_of(failed).rfind("reading frame length: ", 0) == 0);

    // Input that may have been typed is never typed twice.
    Request input{RequestAgentInput{"1a2b3c4d", "rm -rf build\r"}};
    // Cleared so that the status request's failure cannot pass for this one's.
    failed = nullptr;
    try {
      co_await a->peer_request(b->id(), input);
    } catch (...) {
      failed = std::current_exception();
    }
    REQUIRE(failed);
    // Two status attempts plus one delivery of the input make 3. A repeated input would make it 4.
    REQUIRE(server->requests == 3);
  });
}

// One request whose stream the peer resets fails alone: the connection it
// shared with a long-lived exchange stays, and so does that exchange.
TEST(PeerNode, ARequestWhoseStreamFailsLeavesTheConnectionToTheOthers) {
  run([]() -> boost::asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a = co_await loopback_node();
    auto b = co_await loopback_node();
    co_await introduce(*a, *b);
    // This test brings its own accept loop, since serve() can only drop a whole connection and
    // takes its streams in turn. Here a single stream must fail while another stays open.
    auto connections = std::make_shared<std::atomic<int>>(0);
    // Resets the stream of every log request; answers the rest, then waits
    // for the asker to finish the stream, so an exchange stays open.
    auto accept = [b, connections]() -> boost::asio::awaitable<void> {
      for (;;) {
        auto incoming = co_await b->accept();
        if (!incoming) co_return;
        auto conn = std::make_shared<transport::Connection>(co_await incoming->accept());
        ++*connections;
        auto streams = [conn]() -> boost::asio::awaitable<void> {
          for (;;) {
            // Shared so that the coroutine started for this stream keeps it alive while the loop
            // goes on to the next.
            auto s = std::make_shared<transport::BiStream>();
            try {
              *s = co_await conn->accept_bi();
            } catch (...) {
              co_return;
            }
            // Each stream runs in its own coroutine. The held exchange sits in the read loop below
            // until its asker finishes; served in line, it would keep the log request from ever
            // being accepted.
            auto one = [s]() -> boost::asio::awaitable<void> {
              try {
                Request request = co_await read_request_frame(s->recv);
                if (std::holds_alternative<RequestLog>(request)) {
                  s->send.reset(7);
                  co_return;
                }
                co_await write_response_frame(s->send, Response{ResponseOk{}});
                std::array<std::uint8_t, 16> rest{};
                // A read of 0 bytes means the asker has finished its side. Until then this stream
                // stays open, which is what keeps `held` alive during the failing request.
                while (co_await s->recv.read_some(rest) > 0) {
                }
                co_await s->send.finish();
              } catch (...) {
              }
            };
            asio::co_spawn(co_await asio::this_coro::executor, one, asio::detached);
          }
        };
        asio::co_spawn(co_await asio::this_coro::executor, streams, asio::detached);
      }
    };
    asio::co_spawn(ex, accept, asio::detached);

    // Answered, but its sending side is not finished yet, so the exchange is still open when the
    // log request fails.
    PeerExchange held = co_await a->open_peer_exchange(b->id(), Request{RequestStatus{}});
    REQUIRE(held.response == Response{ResponseOk{}});
    std::exception_ptr failed;
    try {
      co_await a->peer_request(b->id(), Request{RequestLog{}});
    } catch (...) {
      failed = std::current_exception();
    }
    REQUIRE(failed);
    // Still 1: the reset neither closed the shared connection nor led to a new one.
    REQUIRE(*connections == 1);
    // The held exchange's stream still runs both ways on the same connection.
    co_await held.send.finish();
    std::array<std::uint8_t, 16> buffer{};
    // The end of the stream arrives after the server has read our finish and sent its own, so this
    // one read proves both directions.
    REQUIRE(co_await held.recv.read_some(buffer) == 0);
    Response again = co_await a->peer_request(b->id(), Request{RequestStatus{}});
    REQUIRE(std::holds_alternative<ResponseOk>(again));
    REQUIRE(*connections == 1);
  });
}

// A UDP socket on loopback that takes datagrams and never answers.
struct SilentPeer {
  // The socket is bound, so the kernel accepts datagrams for the port and does not report it
  // unreachable. A dial to it therefore runs into its time limit and does not fail early.
  SilentPeer() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The address was bound with port 0, so the port the kernel chose has to be read back.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // Closing frees the port, so the object must outlive the dials aimed at it.
  ~SilentPeer() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

TEST(PeerNode, AnUnreachablePeerHoldsUpNobodyElse) {
  run([]() -> boost::asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a = co_await loopback_node(3s);
    auto b = co_await loopback_node();
    co_await introduce(*a, *b);
    auto server = std::make_shared<Server>();
    serve(ex, b, server, [](const Request&) -> std::optional<Response> { return Response{ResponseOk{}}; });

    SilentPeer silent;
    MachineId gone(SecretKey::generate().public_key());
    EndpointAddr where{gone, {SocketAddr::parse("127.0.0.1:" + std::to_string(silent.port))}};
    co_await a->set_peer_addr(where);

    // Serves as both result and completion flag: empty while the request to `gone` is still under
    // way.
    auto unreachable = std::make_shared<std::optional<std::string>>();
    auto ask_gone = [a, gone, unreachable]() -> boost::asio::awaitable<void> {
      Request status{RequestStatus{}};
      try {
        co_await a->peer_request(gone, status);
        *unreachable = "(answered)";
      } catch (const Error& e) {
        *unreachable = e.text();
      }
    };
    asio::co_spawn(ex, ask_gone, asio::detached);
    // Gives the dial to `gone` time to be in progress before the other peer is asked.
    co_await sleep_for(100ms);

    auto started = std::chrono::steady_clock::now();
    Request status{RequestStatus{}};
    co_await a->peer_request(b->id(), status);
    // The dial to `gone` may take 3 s and began about 100 ms ago. A request queued behind it would
    // need nearly 2.9 s, so staying under 2 s shows that it did not wait.
    REQUIRE(std::chrono::steady_clock::now() - started < 2s);
    // Still pending, so the two requests really did overlap.
    REQUIRE(!unreachable->has_value());

    // Both dials of the status request ran into their limit.
    auto answered = [unreachable] { return unreachable->has_value(); };
    co_await wait_until(answered);
    std::string s = gone.short_id();
    REQUIRE(**unreachable == "timed out connecting to " + s + ": timed out connecting to " + s);

    // A peer the book has no address for.
    MachineId unknown(SecretKey::generate().public_key());
    std::exception_ptr failed;
    try {
      co_await a->connect_peer(unknown);
    } catch (...) {
      failed = std::current_exception();
    }
    // Without an address the failure comes from a different cause than a timeout, so just the
    // prefix naming the machine is checked.
    REQUIRE(failed && failure_of(failed).rfind("connecting to " + unknown.short_id() + ": ", 0) == 0);
  });
}

TEST(PeerNode, EveryCallerTakesTheOutcomeOfTheDialInProgress) {
  run([]() -> boost::asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto dial = 1500ms;
    auto a = co_await loopback_node(dial);
    SilentPeer silent;
    MachineId gone(SecretKey::generate().public_key());
    EndpointAddr where{gone, {SocketAddr::parse("127.0.0.1:" + std::to_string(silent.port))}};
    co_await a->set_peer_addr(where);

    // Gossip's poll starts the dial and gives up on it early; the dial goes
    // on for those who came meanwhile.
    auto started = std::chrono::steady_clock::now();
    auto poll = [a, gone]() -> boost::asio::awaitable<void> {
      auto op = a->connect_peer(gone, PeerCall::probe);
      // An empty result means the 200 ms ran out. That ends the poll's wait, while the dial has
      // 1500 ms to run.
      auto c = co_await with_timeout(op, 200ms);
      REQUIRE(!c);
    };
    asio::co_spawn(ex, poll, asio::detached);
    // The callers below arrive about 100 ms in: after the poll has started the dial and before it
    // gives up at 200 ms.
    co_await sleep_for(100ms);

    struct Outcome {
      std::string failure;
      std::chrono::steady_clock::duration after{};
    };
    // Sized up front and never resized, so each coroutine can write its own slot by index while
    // the others write theirs.
    auto outcomes = std::make_shared<std::vector<std::optional<Outcome>>>(3);
    for (std::size_t i = 0; i < outcomes->size(); ++i) {
      auto ask = [a, gone, outcomes, i, started]() -> boost::asio::awaitable<void> {
        // Stays in place if the connect unexpectedly succeeds, so the comparison below fails with
        // a readable value.
        std::string failure = "(connected)";
        try {
          co_await a->connect_peer(gone);
        } catch (const Error& e) {
          failure = e.text();
        }
        (*outcomes)[i] = Outcome{failure, std::chrono::steady_clock::now() - started};
      };
      asio::co_spawn(ex, ask, asio::detached);
    }
    auto all = [outcomes] {
      for (const auto& o : *outcomes) {
        if (!o) return false;
      }
      return true;
    };
    co_await wait_until(all);
    for (const auto& o : *outcomes) {
      // wait_until may have given up with slots still empty, so each is checked before it is read.
      // Times count from the poll's start: the bound is 1500 + 700 = 2200 ms, while a second dial
      // begun after the first would end near 3000 ms.
      REQUIRE(o);
      REQUIRE(o->failure == "timed out connecting to " + gone.short_id());
      // The one dial's limit, not one dial after another.
      REQUIRE(o->after < dial + 700ms);
    }

    // A request after that dial's end dials anew, on its own.
    auto again = std::chrono::steady_clock::now();
    std::exception_ptr failed;
    try {
      co_await a->connect_peer(gone);
    } catch (...) {
      failed = std::current_exception();
    }
    REQUIRE(failed && failure_of(failed) == "timed out connecting to " + gone.short_id());
    // At least 1400 ms of the 1500 ms limit: the failure was not remembered from the earlier dial,
    // which would have come back at once.
    REQUIRE(std::chrono::steady_clock::now() - again >= dial - 100ms);
  });
}

TEST(PeerNode, AMachineKnownToBeOfflineFailsAtOnceButProbesStillDialIt) {
  run([]() -> boost::asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a = co_await loopback_node(1s);
    auto b = co_await loopback_node();
    co_await introduce(*a, *b);
    auto server = std::make_shared<Server>();
    serve(ex, b, server, [](const Request&) -> std::optional<Response> { return Response{ResponseOk{}}; });
    SilentPeer silent;
    MachineId gone(SecretKey::generate().public_key());
    EndpointAddr where{gone, {SocketAddr::parse("127.0.0.1:" + std::to_string(silent.port))}};
    co_await a->set_peer_addr(where);

    // Shared with the check, so the test can declare another machine offline later on.
    auto offline = std::make_shared<std::set<MachineId>>(std::set<MachineId>{gone});
    auto checked = std::make_shared<std::atomic<int>>(0);
    // Returning a text refuses the request with that text; returning nullopt lets it go on to
    // dial. The counter shows whether the check was consulted at all.
    a->set_offline_check([offline, checked](const MachineId& id) -> std::optional<std::string> {
      ++*checked;
      if (!offline->contains(id)) return std::nullopt;
      return "beta is offline (last seen 2 min ago)";
    });

    // A request fails at once with the check's text, and only that.
    Request status{RequestStatus{}};
    auto started = std::chrono::steady_clock::now();
    std::exception_ptr failed;
    try {
      co_await a->peer_request(gone, status);
    } catch (...) {
      failed = std::current_exception();
    }
    const std::string told = "beta is offline (last seen 2 min ago)";
    // Compared whole, so a "connecting to" prefix added on the way would fail here.
    REQUIRE(failed && failure_of(failed) == told);
    // Well below the 1 s dial limit, so no dial was waited for.
    REQUIRE(std::chrono::steady_clock::now() - started < 300ms);

    // Gossip's poll dials it all the same.
    started = std::chrono::steady_clock::now();
    failed = nullptr;
    try {
      co_await a->peer_request(gone, status, PeerCall::probe);
    } catch (...) {
      failed = std::current_exception();
    }
    // Only the start is compared, because a status request that dials twice carries the second
    // dial's text after the first.
    REQUIRE(failed && failure_of(failed).find("timed out connecting to " + gone.short_id()) == 0);
    // Close to the full 1 s limit: the probe really dialled although the check calls the machine
    // offline.
    REQUIRE(std::chrono::steady_clock::now() - started >= 900ms);

    // A machine the check lets through is reached; once connected, the
    // connection serves requests without asking the check again.
    co_await a->peer_request(b->id(), status);
    int asked = *checked;
    // From here on the check would refuse `b`. The next request succeeds only because it uses the
    // open connection.
    offline->insert(b->id());
    co_await a->peer_request(b->id(), status);
    REQUIRE(*checked == asked);
    REQUIRE(server->requests == 2);
  });
}

TEST(PeerNode, DisconnectSaysByeAndACutOffClosesEveryConnection) {
  run([]() -> boost::asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a = co_await loopback_node();
    auto b = co_await loopback_node();
    co_await introduce(*a, *b);
    // Each node needs the other's address, since the second half has requests going both ways.
    co_await introduce(*b, *a);
    auto server_a = std::make_shared<Server>();
    auto server_b = std::make_shared<Server>();
    Handler ok = [](const Request&) -> std::optional<Response> { return Response{ResponseOk{}}; };
    serve(ex, a, server_a, ok);
    serve(ex, b, server_b, ok);

    // A's connection to B, closed by A: B sees "bye".
    transport::Connection seen_by_a = co_await a->connect_peer(b->id());
    Request status{RequestStatus{}};
    co_await a->peer_request(b->id(), status);
    co_await a->disconnect_peer(b->id());
    // Read from A's own handle, which was taken before the disconnect and still tells how the
    // connection ended.
    auto reason = seen_by_a.close_reason();
    REQUIRE(reason && reason->code == BYE_CLOSE_CODE && reason->reason == BYE_CLOSE_REASON);
    co_await a->disconnect_peer(b->id());  // nothing cached: nothing happens

    // B cuts A off: both A's connection into B and B's own to A close.
    co_await a->peer_request(b->id(), status);
    co_await b->peer_request(a->id(), status);
    // Handles to both connections are taken before the cut-off, so their close reasons can be read
    // after it.
    transport::Connection a_to_b = co_await a->connect_peer(b->id());
    transport::Connection b_to_a = co_await b->connect_peer(a->id());
    b->cut_off_peer(a->id(), REFUSED_CLOSE_CODE, REMOVED_FROM_CIRCLE_REASON);
    auto closed = [&] { return a_to_b.close_reason().has_value(); };
    // B closes at its end, and the close has to travel to A before A's handle shows it.
    co_await wait_until(closed);
    auto seen = a_to_b.close_reason();
    REQUIRE(seen && seen->kind == transport::CloseReason::Kind::application);
    // Literals here, unlike the constants passed to cut_off_peer: a change to the code or text
    // that peers see on the wire fails this test.
    REQUIRE(seen->code == 403 && seen->reason == "removed from circle");
    REQUIRE(b_to_a.close_reason().has_value());
    REQUIRE(!b->paths(a->id()));
  });
}

TEST(PeerNode, KeepsItsOwnPortWhenItIsFree) {
  run([]() -> boost::asio::awaitable<void> {
    SecretKey key = SecretKey::generate();
    MachineId id(key.public_key());
    // Derived from the id alone, so the same key leads to the same port each time; the range
    // includes the base and excludes base plus span.
    std::uint16_t port = preferred_peer_port(id);
    REQUIRE(port >= PEER_PORT_BASE && port < PEER_PORT_BASE + PEER_PORT_SPAN);
    // The port is left unset here, unlike in loopback_node, so that bind picks the node's
    // preferred one.
    PeerBindOptions o;
    o.ip = "127.0.0.1";
    RelayChoice none;
    {
      auto node = co_await PeerNode::bind(key, none, o);
      REQUIRE(node->port() == port);
      // Closed before the block ends so that the port is free for the plain socket below to take.
      co_await node->close();
    }
    // Taken by someone else: any free port.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // May fail if some other process took the port meanwhile. The check that the node moved
    // elsewhere is made only when this socket holds the port.
    bool held = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    auto node = co_await PeerNode::bind(key, none, o);
    if (held) REQUIRE(node->port() != port);
    REQUIRE(node->port() != 0);
    ::close(fd);
    auto addr = node->addr();
    REQUIRE(addr.id == id && addr.addrs.size() == 1);
    // std::get throws if the entry is not a socket address, so this also checks its kind.
    REQUIRE(std::get<SocketAddr>(*addr.addrs.begin()).port == node->port());
  });
}

// The descriptors of sockets this process has open.
std::set<int> socket_fds() {
  // Linux lists each open descriptor as a link under /proc/self/fd, and a socket's link reads
  // "socket:[number]".
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // The error code form does not throw: a descriptor can be closed between being listed and
    // being read, and is then skipped.
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().rfind("socket:", 0) == 0) fds.insert(std::stoi(entry.path().filename().string()));
  }
  return fds;
}

TEST(PeerNode, ChildProcessesDoNotInheritTheEndpoint) {
  run([]() -> boost::asio::awaitable<void> {
    // Taken before the node exists, so sockets the runtime or the test program already had are
    // left out of the check.
    auto before = socket_fds();
    auto node = co_await loopback_node();
    int found = 0;
    for (int fd : socket_fds()) {
      if (before.contains(fd)) continue;
      ++found;
      // With this flag set the kernel closes the descriptor on exec, so a program started by this
      // process cannot keep the node's port in use.
      REQUIRE((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
    }
    // Without this the test would pass even if the loop had found no new socket to check.
    REQUIRE(found >= 1);
  });
}

}  // namespace
}  // namespace tervik::net
