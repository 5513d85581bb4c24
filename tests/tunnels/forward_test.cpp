// Forwards: listeners on local ports that splice every connection with a
// tunnel, forwards.json, stopping, and the restore at start with its retry of
// busy ports.
#include "core/tunnels/forward.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/util/files.hpp"
#include "tests/tunnels/support.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/temp_dir.hpp"

using tervik::tunnels::FORWARD_RETRY_INTERVAL;
using tervik::tunnels::FORWARDS_FILE;
using tervik::tunnels::ForwardTable;
using tervik::tunnels::restore_forwards;

namespace tervik::services {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace testing;

// Drives a ForwardTable over real loopback sockets and checks it from three sides: the list it
// reports, the exact text of its file, and what a client of a forwarded port gets back. Each table
// call is a coroutine that the fixture runs to its end from the test's thread, so the next line
// already sees its effect. The registry answers as SELF and holds a single service, "web", backed
// by the echo service. Forwards to OTHER or to unregistered names still bind a port, but their
// connections get no tunnel.
const MachineId SELF = MachineId::parse(std::string(64, '1'));
const MachineId OTHER = MachineId::parse(std::string(64, '2'));

class ForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = std::make_shared<ServiceRegistry>(dir_ / SERVICES_FILE, std::vector<ServiceInfo>{}, SELF);
    expose("web", echo_.port());
    table_ = std::make_unique<ForwardTable>(registry_, dir_ / FORWARDS_FILE);
  }
  // Drops the table while the runtime and the echo service are still alive.
  void TearDown() override { table_.reset(); }

  void expose(const std::string& name, std::uint16_t port) {
    ExposeRequest r;
    r.name = name;
    r.port = port;
    registry_->register_service(r, [](std::string_view) { return SELF; });
  }

  // The lambda's captures live in the closure, not in the coroutine, so `op` is a named local that
  // lasts until run_to_end returns. An Error from the table is thrown again here, which
  // start_error relies on.
  ForwardSpec start(const MachineId& machine, const std::string& service, std::optional<std::uint16_t> port) {
    auto op = [&]() -> boost::asio::awaitable<ForwardSpec> {
      co_return co_await table_->start_forward(machine, service, port);
    };
    return run_to_end(rt_, op());
  }
  // True when a forward held the port, false when there was none to stop.
  bool stop(std::uint16_t port) {
    auto op = [&]() -> boost::asio::awaitable<bool> { co_return co_await table_->stop_forward(port); };
    return run_to_end(rt_, op());
  }
  void restore() {
    auto op = [&]() -> boost::asio::awaitable<void> { co_await restore_forwards(*table_); };
    run_to_end(rt_, op());
  }
  // The fallback text keeps a start that succeeded apart from an Error with empty text.
  std::string start_error(std::optional<std::uint16_t> port) {
    return tervik::testing::error_text([&] { start(SELF, "web", port); }, "(no error)");
  }
  std::string file() const { return read_file(dir_ / FORWARDS_FILE); }
  // One array element as the table saves it, without separators: callers add "[\n", ",\n" and
  // "\n]". Files are compared as text, so indentation and member order count.
  static std::string spec_json(const MachineId& m, const std::string& service, std::uint16_t port) {
    return fmt::format("  {{\n    \"machine\": \"{}\",\n    \"service\": \"{}\",\n    \"local_port\": {}\n  }}",
                       m.to_hex(), service, port);
  }

  // Members go in reverse order, so the runtime outlives all that runs on it. `tmp_` must stay
  // above `dir_`, which is initialised from it.
  Runtime rt_{4, 2};
  EchoService echo_;
  tervik::testing::TempDir tmp_{"tervik-forward"};
  fs::path dir_ = tmp_.path();
  std::shared_ptr<ServiceRegistry> registry_;
  std::unique_ptr<ForwardTable> table_;
};

TEST_F(ForwardTest, AForwardWithoutAPortTakesAFreeOneAndIsSaved) {
  ForwardSpec f = start(SELF, "web", std::nullopt);
  EXPECT_NE(f.local_port, 0);
  EXPECT_EQ(f.machine, SELF);
  // The file holds the port really bound, not the absent one asked for, so a restore can take the
  // same port again.
  EXPECT_EQ(file(), "[\n" + spec_json(SELF, "web", f.local_port) + "\n]");
  EXPECT_EQ(round_trip(f.local_port, "hello"), "hello");
  EXPECT_EQ(table_->list_forwards(), std::vector<ForwardSpec>{f});
}

TEST_F(ForwardTest, OneForwardCarriesManyConcurrentConnections) {
  ForwardSpec f = start(SELF, "web", std::nullopt);
  constexpr int CONNECTIONS = 50;
  // Sized before the threads start, so each one writes its own element and needs no lock.
  std::vector<std::string> replies(CONNECTIONS);
  std::vector<std::thread> clients;
  for (int i = 0; i < CONNECTIONS; ++i) {
    // Seeds 100 to 149 give every connection different bytes, so data crossing between connections
    // would show.
    clients.emplace_back([&, i] { replies[i] = round_trip(f.local_port, random_bytes(256 * 1024, 100 + i)); });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < CONNECTIONS; ++i) {
    // A plain == keeps a failure from printing 256 KiB; the size tells a cut reply from a mixed-up
    // one.
    EXPECT_TRUE(replies[i] == random_bytes(256 * 1024, 100 + i)) << "connection " << i << ": " << replies[i].size();
  }
  EXPECT_EQ(echo_.accepted(), CONNECTIONS);
}

TEST_F(ForwardTest, ATakenPortFailsAndLeavesTheFirstForwardAlone) {
  ForwardSpec first = start(SELF, "web", std::nullopt);
  // 98 is EADDRINUSE on Linux, and the text is compared whole.
  EXPECT_EQ(start_error(first.local_port),
            fmt::format("binding 127.0.0.1:{}: Address already in use (os error 98)", first.local_port));
  EXPECT_EQ(table_->list_forwards().size(), 1u);
  EXPECT_EQ(round_trip(first.local_port, "still"), "still");
}

TEST_F(ForwardTest, StopFreesThePortAtOnceAndSparesOpenConnections) {
  ForwardSpec f = start(SELF, "web", std::nullopt);
  int open = connect_to(f.local_port);
  ASSERT_GE(open, 0);
  send_all(open, "first half ");
  // A successful connect may only mean that the kernel queued the connection. Waiting for the echo
  // service to accept proves the tunnel is open before the listener goes.
  ASSERT_TRUE(eventually([&] { return echo_.accepted() == 1; }));

  EXPECT_TRUE(stop(f.local_port));
  // No waiting here: the port must be free by the time stop returns.
  int taken = listen_on(f.local_port);
  EXPECT_GE(taken, 0) << "the port is still bound";
  ::close(taken);
  EXPECT_EQ(file(), "[]");

  // The connection that was open goes on through its tunnel.
  limit_reads(open);
  // The echo returns both halves as one stream, so the same tunnel carried bytes from before and
  // after the stop.
  send_all(open, "second half");
  ::shutdown(open, SHUT_WR);
  EXPECT_EQ(read_to_end(open), "first half second half");
  ::close(open);

  EXPECT_FALSE(stop(f.local_port));
  EXPECT_EQ(file(), "[]");
}

TEST_F(ForwardTest, StoppingAMachinesForwardsLeavesTheOthers) {
  ForwardSpec a = start(SELF, "web", std::nullopt);
  // The one to keep is started between the two that go, and its port and file entry must not
  // change.
  ForwardSpec b = start(OTHER, "db", std::nullopt);
  ForwardSpec c = start(SELF, "api", std::nullopt);
  auto op = [&]() -> boost::asio::awaitable<void> { co_await table_->stop_forwards_to_machine(SELF); };
  run_to_end(rt_, op());
  EXPECT_EQ(table_->list_forwards(), std::vector<ForwardSpec>{b});
  EXPECT_EQ(file(), "[\n" + spec_json(OTHER, "db", b.local_port) + "\n]");
  EXPECT_EQ(connect_to(a.local_port), -1);
  EXPECT_EQ(connect_to(c.local_port), -1);
}

TEST_F(ForwardTest, AConnectionWhoseTunnelFailsIsClosed) {
  // Starting does not look the service up. The failure comes with the first connection, which is
  // closed without a byte.
  ForwardSpec f = start(SELF, "missing", std::nullopt);
  EXPECT_EQ(round_trip(f.local_port, "anyone?"), "");
  // "web" exists on SELF, so a zero count below shows that a forward to OTHER does not fall back
  // to the local service.
  ForwardSpec remote = start(OTHER, "web", std::nullopt);
  EXPECT_EQ(round_trip(remote.local_port, "anyone?"), "");
  EXPECT_EQ(echo_.accepted(), 0);
}

TEST_F(ForwardTest, RestoreKeepsABusyForwardAndBindsItOnceThePortIsFree) {
  std::uint16_t p1, p2, p3;
  {
    // Holding all the listeners at once makes the ports distinct; leaving the block frees them for
    // the table.
    Listener a, b, c;
    std::array<std::uint16_t, 3> ports{a.port(), b.port(), c.port()};
    std::sort(ports.begin(), ports.end());  // the table's order, and so the file's
    p1 = ports[0], p2 = ports[1], p3 = ports[2];
  }
  // The middle port is the busy one, so restore has to carry on past a failure to reach p3.
  int busy = listen_on(p2);
  ASSERT_GE(busy, 0);
  std::string saved = "[\n" + spec_json(SELF, "web", p1) + ",\n" + spec_json(OTHER, "db", p2) + ",\n" +
                      spec_json(SELF, "web", p3) + "\n]";
  write_atomic(dir_ / FORWARDS_FILE, saved);

  restore();
  auto list = table_->list_forwards();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1], (ForwardSpec{OTHER, "db", p2}));
  EXPECT_EQ(file(), saved);  // the busy one is not dropped
  EXPECT_EQ(round_trip(p1, "one"), "one");
  EXPECT_EQ(round_trip(p3, "three"), "three");

  // Once the port is free the forward takes it (after its retry pause).
  ::close(busy);
  std::this_thread::sleep_for(FORWARD_RETRY_INTERVAL / 5);
  EXPECT_TRUE(eventually(
      [&] {
        // A probe that can listen shows the forward has not bound yet. It closes at once, as it
        // would otherwise keep the port busy itself; several intervals leave room for a retry that
        // meets a probe.
        int probe = listen_on(p2);
        if (probe >= 0) ::close(probe);
        return probe < 0;
      },
      3 * FORWARD_RETRY_INTERVAL));
}

TEST_F(ForwardTest, ABusyForwardAfterTheLastRestoredOneStaysInTheFile) {
  std::uint16_t low, high;
  {
    Listener a, b;
    low = std::min(a.port(), b.port());
    high = std::max(a.port(), b.port());
  }
  // The busy port sorts last here, so no later successful bind follows its failure, and its entry
  // must still be in the file.
  int busy = listen_on(high);
  ASSERT_GE(busy, 0);
  std::string saved = "[\n" + spec_json(SELF, "web", low) + ",\n" + spec_json(OTHER, "db", high) + "\n]";
  write_atomic(dir_ / FORWARDS_FILE, saved);
  restore();
  EXPECT_EQ(file(), saved);
  ::close(busy);
}

TEST_F(ForwardTest, ABusyRestoredForwardIsReplacedOrStoppedLikeAnyOther) {
  std::uint16_t port;
  {
    Listener a;
    port = a.port();
  }
  int busy = listen_on(port);
  write_atomic(dir_ / FORWARDS_FILE, "[\n" + spec_json(OTHER, "db", port) + "\n]");
  restore();
  ::close(busy);
  // A waiting forward gives way to a new one on its port, unlike a bound one, whose port is
  // refused. The list then holds only the new forward.
  ForwardSpec f = start(SELF, "web", port);
  EXPECT_EQ(table_->list_forwards(), std::vector<ForwardSpec>{f});
  EXPECT_EQ(round_trip(port, "mine"), "mine");
  EXPECT_TRUE(stop(port));
  EXPECT_TRUE(table_->list_forwards().empty());
}

TEST_F(ForwardTest, AMalformedOrMissingFileRestoresNothingAndStaysAsItIs) {
  restore();
  EXPECT_TRUE(table_->list_forwards().empty());
  EXPECT_FALSE(fs::exists(dir_ / FORWARDS_FILE));
  // In turn: unfinished JSON, an object instead of an array, a machine id that is not hex, and an
  // entry with no machine.
  for (std::string bad :
       {"[", "{}", R"([{"machine":"zz","service":"web","local_port":1}])", R"([{"service":"web","local_port":1}])"}) {
    write_atomic(dir_ / FORWARDS_FILE, bad);
    restore();
    EXPECT_TRUE(table_->list_forwards().empty()) << bad;
    // The bad text is not overwritten with an empty list.
    EXPECT_EQ(file(), bad);
  }
}

}  // namespace
}  // namespace tervik::services
