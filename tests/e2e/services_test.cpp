// Services of real daemons through the command line: exposing, forwarding,
// the host-name proxy (WebSocket upgrades included), forwards across
// restarts, and discovering what listens.
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/services/views.hpp"
#include "core/util/json.hpp"
#include "tests/e2e/service_fixture.hpp"
#include "tests/e2e/ws_client.hpp"

using tervik::services::ForwardView;
using tervik::services::ServiceInfo;
using tervik::services::ServicesView;

namespace tervik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// Asks through the command line, as a user would, and parses the JSON printed on standard output.
// A non-zero exit is only recorded as a failure, with the error text; parsing goes on with
// whatever was printed.
ServicesView services_of(e2e::TestDaemon& d) {
  auto r = d.home.run({"--json", "services"});
  EXPECT_EQ(r.status, 0) << r.err;
  return json::from_json<ServicesView>(r.out);
}

// Sets up a forward to `target`, written <service>.<machine>, and returns the daemon's description
// of it. Without `port` no `-p` is passed, so callers must read the port to connect to from
// `local_port` in the result.
ForwardView forward(e2e::TestDaemon& d, const std::string& target, std::optional<std::uint16_t> port = {}) {
  std::vector<std::string> args = {"--json", "forward", target};
  if (port) args.insert(args.end(), {"-p", std::to_string(*port)});
  auto r = d.home.run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return json::from_json<ForwardView>(r.out);
}

std::string round_trip(std::uint16_t port, const std::string& data) {
  return services::testing::round_trip(port, data);
}

TEST(ServicesE2E, ExposeForwardAndTakeBackOnOneMachine) {
  e2e::TestDaemon studio("studio");
  e2e::enable_proxy(studio.home);
  // A fatal assertion inside start() only returns from start(); this wrapper makes it end the test
  // as well, instead of running commands against a daemon that is not up.
  ASSERT_NO_FATAL_FAILURE(studio.start());
  services::testing::EchoService echo;

  auto exposed = studio.home.run({"expose", "web", std::to_string(echo.port()), "--protocol", "http"});
  EXPECT_EQ(exposed.status, 0) << exposed.err;
  EXPECT_EQ(exposed.out, fmt::format("exposed 'web' (127.0.0.1:{}) to the whole circle\n", echo.port()));

  // "self" stands for the machine the command runs on, which `is_self` confirms below. The url is
  // a bare address and port, with no scheme, even though the service was exposed as http.
  ForwardView f = forward(studio, "web.self");
  EXPECT_EQ(f.service, "web");
  EXPECT_TRUE(f.machine.is_self);
  EXPECT_EQ(f.url, fmt::format("127.0.0.1:{}", f.local_port));
  EXPECT_EQ(round_trip(f.local_port, "through the forward"), "through the forward");

  ServicesView v = services_of(studio);
  ASSERT_EQ(v.local.size(), 1u);
  EXPECT_EQ(v.local[0].protocol, "http");
  ASSERT_EQ(v.forwards.size(), 1u);
  EXPECT_EQ(v.forwards[0].local_port, f.local_port);
  EXPECT_EQ(v.proxy_port, e2e::proxy_port(studio.home));
  EXPECT_TRUE(v.remote.empty());

  auto stopped = studio.home.run({"unforward", std::to_string(f.local_port)});
  EXPECT_EQ(stopped.out, fmt::format("stopped forwarding port {}\n", f.local_port));
  // Checked at once, without polling: the listening socket has to be closed by the time
  // `unforward` returns.
  EXPECT_EQ(e2e::connect_to(f.local_port), -1);
  auto unexposed = studio.home.run({"unexpose", "web"});
  EXPECT_EQ(unexposed.out, "'web' is no longer exposed\n");
  v = services_of(studio);
  EXPECT_TRUE(v.local.empty());
  EXPECT_TRUE(v.forwards.empty());
  // Taking back the last entry leaves an empty JSON array in the file; the file itself stays.
  EXPECT_EQ(e2e::slurp(studio.home.data() / "forwards.json"), "[]");
  EXPECT_EQ(e2e::slurp(studio.home.data() / "services.json"), "[]");
}

TEST(ServicesE2E, RefusalsReachTheUser) {
  e2e::TestDaemon studio("studio");
  ASSERT_NO_FATAL_FAILURE(studio.start());
  // Holds its port for the whole test, so that the `-p` case below is certain to find the address
  // in use.
  e2e::Listener taken;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Standard error must match in full, final newline included. The number 98 is Linux's code for
  // an address in use, so that expected text is tied to the platform.
  const Case cases[] = {
      {{"forward", "web"}, "error: use <service>.<machine>, e.g. web.studio\n"},
      {{"forward", "web.nobody"}, "error: no machine 'nobody' in the circle\n"},
      {{"forward", "web.self", "-p", std::to_string(taken.port())},
       fmt::format("error: binding 127.0.0.1:{}: Address already in use (os error 98)\n", taken.port())},
      {{"expose", "Web", "80"}, "error: service name 'Web' must be labels of a-z, 0-9 and '-' separated by dots\n"},
      {{"expose", "web", "80", "--to", "nobody"}, "error: no machine 'nobody' in the circle\n"},
  };
  for (const auto& c : cases) {
    auto r = studio.home.run(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err);
  }
  // A port that does not parse is a bad request. A well-formed port or name that matches nothing
  // is not an error: the reply just says that nothing was removed.
  EXPECT_EQ(studio.call("DELETE", "/v1/forwards/not-a-port").status, 400);
  EXPECT_EQ(studio.call("DELETE", "/v1/forwards/4000").body, R"({"removed":false})");
  EXPECT_EQ(studio.call("DELETE", "/v1/services/none").body, R"({"removed":false})");
  // The refused `expose` commands must not leave a half-registered service behind.
  EXPECT_TRUE(services_of(studio).local.empty());
}

TEST(ServicesE2E, ProxyAnswersByHostNameAndPassesWebSockets) {
  e2e::TestDaemon studio("studio");
  e2e::enable_proxy(studio.home);
  ASSERT_NO_FATAL_FAILURE(studio.start());
  std::uint16_t proxy = e2e::proxy_port(studio.home);
  // The body repeats the requested path, so one comparison shows both that the right service
  // answered and that the proxy passed the path on unchanged. The length is computed from the body
  // and the connection closes after each reply.
  e2e::HttpStandIn web([](const std::string& path) -> std::optional<std::string> {
    std::string body = "you asked for " + path;
    return fmt::format("HTTP/1.1 200 OK\r\ncontent-length: {}\r\nconnection: close\r\n\r\n{}", body.size(), body);
  });
  e2e::WsEchoService ws;
  ASSERT_EQ(studio.home.run({"expose", "web", std::to_string(web.port)}).status, 0);
  ASSERT_EQ(studio.home.run({"expose", "chat", std::to_string(ws.port())}).status, 0);

  // Connects to the proxy by address and gives the name only in the Host header, so the test needs
  // no name resolution. The time limit keeps an unanswered request from hanging the test.
  auto curl = [&](const std::string& host, const std::string& path) {
    std::string cmd = fmt::format("curl -s --max-time 20 -H 'Host: {}' http://127.0.0.1:{}{}", host, proxy, path);
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
  };
  // The Host header may carry the port, as it does when a browser opens an address with a port in
  // it; the proxy has to look past it to find service and machine.
  EXPECT_EQ(curl(fmt::format("web.studio.localhost:{}", proxy), "/index.html"), "you asked for /index.html");
  // Host names ignore case, "self" works here as it does for forwards, and ".tervik" is accepted
  // as an ending besides ".localhost": all three in one request that must still reach 'web' on
  // studio.
  EXPECT_EQ(curl("Web.Self.Tervik", "/x"), "you asked for /x");
  // An unknown machine and an unknown service on a known machine get different messages, so that
  // the user can tell which half of the name is wrong.
  EXPECT_EQ(curl("web.nobody.localhost", "/"), "no machine named 'nobody' in the circle\n");
  EXPECT_EQ(curl("api.studio.localhost", "/"), "api.studio: no local service 'api'\n");

  e2e::WsClient client(proxy, "/socket", "", "", "chat.studio.localhost");
  ASSERT_EQ(client.status(), 101) << client.reply();
  // The accept value is computed from the key the client sent, so a match shows that the key
  // crossed the proxy intact and the answer to it came back.
  EXPECT_THAT(client.reply(),
              HasSubstr("sec-websocket-accept: " + e2e::WsEchoService::accept_key("dGhlIHNhbXBsZSBub25jZQ==")));
  // The two sizes use different frame headers: 5 bytes fit the short length field, while 70000 is
  // above 65535 and needs the 64-bit one. The long message also cannot pass in a single small
  // read.
  for (std::string message : {std::string("hello"), std::string(70000, 'w')}) {
    client.send_text(message);
    auto frame = client.read(10s);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, e2e::WsClient::Text);
    // Compared inside EXPECT_TRUE so that a mismatch prints the size received and not two payloads
    // of 70000 characters.
    EXPECT_TRUE(frame->payload == message) << frame->payload.size();
  }
  // The closing handshake has to pass through too: the client's close frame must be answered with
  // a close frame, not just a dropped connection.
  client.send_close();
  auto closing = client.read(10s);
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->opcode, e2e::WsClient::Close);
}

TEST(ServicesE2E, ForwardsComeBackAfterARestartEvenWhenAPortIsBusy) {
  e2e::TestDaemon studio("studio");
  ASSERT_NO_FATAL_FAILURE(studio.start());
  services::testing::EchoService echo;
  ASSERT_EQ(studio.home.run({"expose", "web", std::to_string(echo.port())}).status, 0);
  // The ports are fixed by the test because it has to know them after the restart, and has to
  // occupy the second one itself while the daemon is down.
  std::uint16_t first = e2e::free_port(), second = e2e::free_port();
  // "web.studio" and "web.self" name the same service on the same machine; on different local
  // ports they are two separate forwards.
  forward(studio, "web.studio", first);
  forward(studio, "web.self", second);
  // Kept for the comparison after the restart: a forward that cannot be restored must neither be
  // dropped from the file nor change it.
  std::string saved = e2e::slurp(studio.home.data() / "forwards.json");
  ASSERT_EQ(studio.stop(), 0);

  // The port can be taken only between stop and start: earlier the daemon still holds it, later
  // the daemon would have bound it again.
  int busy = services::testing::listen_on(second);
  ASSERT_GE(busy, 0);
  ASSERT_NO_FATAL_FAILURE(studio.start());
  EXPECT_EQ(round_trip(first, "back again"), "back again");
  // The forward that could not bind still counts. It is waiting, not lost.
  EXPECT_EQ(services_of(studio).forwards.size(), 2u);
  EXPECT_EQ(e2e::slurp(studio.home.data() / "forwards.json"), saved);
  // The messages may be in the log file or on the process's output, so both are searched.
  std::string log = e2e::slurp(studio.home.data() / "daemon.log") + studio.daemon->out();
  EXPECT_THAT(log, HasSubstr(fmt::format("could not restore forward web:{}: binding 127.0.0.1:{}", second, second)));
  EXPECT_THAT(log, HasSubstr(fmt::format("forward web:{} is kept; its port is tried again every 5 s", second)));

  // Once the port is free the forward takes it, and says so.
  ::close(busy);
  // With a new attempt every 5 s, the limit of 30 s leaves room for several.
  EXPECT_TRUE(services::testing::eventually([&] { return round_trip(second, "late") == "late"; }, 30s));
  EXPECT_TRUE(services::testing::eventually(
      [&] {
        // The line that it is forwarding again comes after the one that it is kept.
        auto kept_then_back = [&](const std::string& text) {
          // The second search starts where the first one matched, so an earlier "forwarding" line
          // for the same port does not count. It stops at "web.", which leaves the machine's name
          // open.
          std::size_t kept = text.find(fmt::format("forward web:{} is kept", second));
          return kept != std::string::npos &&
                 text.find(fmt::format("forwarding 127.0.0.1:{} -> web.", second), kept) != std::string::npos;
        };
        // Here each source is searched on its own: the order of two lines means something only
        // within one text, not across two joined ones.
        return kept_then_back(e2e::slurp(studio.home.data() / "daemon.log")) || kept_then_back(studio.daemon->out());
      },
      30s));
}

TEST(ServicesE2E, DiscoverListsAListeningPort) {
  e2e::TestDaemon studio("studio");
  ASSERT_NO_FATAL_FAILURE(studio.start());

  // Two sockets of this same process: one should be proposed, and the other left out because it is
  // exposed already.
  e2e::Listener listening, exposed;
  ASSERT_EQ(studio.home.run({"expose", "mine", std::to_string(exposed.port())}).status, 0);
  // Listening ports are proposed only when asked for.
  auto r = studio.home.run({"--json", "discover", "--ports"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto candidates = json::from_json<std::vector<ServiceInfo>>(r.out);
  // Points into `candidates`, or is null when no entry has the port, so the vector must stay
  // unchanged while a result is in use.
  auto find = [&](std::uint16_t port) -> const ServiceInfo* {
    for (const auto& c : candidates) {
      if (c.port == port) return &c;
    }
    return nullptr;
  };
  const ServiceInfo* found = find(listening.port());
  // Fatal, because the pointer is dereferenced next; the full output is printed to show what was
  // listed instead.
  ASSERT_TRUE(found) << r.out;
  EXPECT_EQ(found->provider, "port");
  EXPECT_EQ(found->host, "127.0.0.1");
  // The listener lives in the test process, so the program and pid reported are those of the test
  // executable itself.
  EXPECT_EQ(found->description, fmt::format("e2e_tests (pid {})", ::getpid()));
  EXPECT_FALSE(find(exposed.port()));            // exposed already
  EXPECT_FALSE(find(studio.home.control_port));  // the daemon's own

  // The name carries the port only while another process of the same
  // program listens too, and other test programs come and go meanwhile.
  auto human = studio.home.run({"discover", "--ports"});
  // Service names allow no underscore, so e2e_tests is proposed as e2e-tests. For port 40123 the
  // pattern accepts both "tervik expose e2e-tests 40123 --protocol tcp" and "tervik expose
  // e2e-tests-40123 40123 --protocol tcp".
  EXPECT_THAT(human.out,
              ContainsRegex(fmt::format("tervik expose e2e-tests(-{0})? {0} --protocol tcp", listening.port())));
}

TEST(ServicesE2E, DiscoverKeepsToContainersAndModelServersUnlessAskedForPorts) {
  e2e::TestDaemon studio("studio"), other("other");
  ASSERT_NO_FATAL_FAILURE(studio.start());
  ASSERT_NO_FATAL_FAILURE(other.start());  // another tervik daemon of this user
  e2e::Listener plain;

  // A listener whose program name is longer than the kernel's 15-character
  // process name.
  fs::path program = studio.home.root() / "a-listener-with-a-long-name";
  // A copy of the interpreter under the long name gives a real process whose executable has that
  // name, without building a program for it.
  fs::copy_file("/usr/bin/python3", program);
  fs::path port_file = studio.home.root() / "long-port";
  // Binds port 0 so that the kernel picks a free port, and writes the number only after listen(),
  // so a port in the file means that the socket is already listening. The sleep ends the process
  // by itself if the test stops early.
  auto listener = studio.home.spawn({"-c",
                                     "import socket,sys,time\ns=socket.socket()\ns.bind(('127.0.0.1',0))\ns.listen()\n"
                                     "open(sys.argv[1],'w').write(str(s.getsockname()[1]))\ntime.sleep(120)\n",
                                     port_file.string()},
                                    program.string());
  // Waits for content and not just for the file, which exists for a moment before the number is in
  // it.
  ASSERT_TRUE(services::testing::eventually([&] { return !e2e::slurp(port_file).empty(); }, 10s));
  const auto long_port = static_cast<std::uint16_t>(std::stoi(e2e::slurp(port_file)));

  // Keyed by port for direct lookups; if two candidates share a port, the later one replaces the
  // earlier.
  auto ports_of = [&](const std::vector<std::string>& args) {
    auto r = studio.home.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::uint16_t, ServiceInfo> by_port;
    for (const auto& c : json::from_json<std::vector<ServiceInfo>>(r.out)) by_port[c.port] = c;
    return by_port;
  };
  auto plain_listing = ports_of({"--json", "discover"});
  EXPECT_FALSE(plain_listing.contains(plain.port()));
  EXPECT_FALSE(plain_listing.contains(long_port));
  // Other providers may well find something on the machine that runs the test, so the list need
  // not be empty; it just may hold nothing found by scanning ports.
  for (const auto& [port, c] : plain_listing) EXPECT_NE(c.provider, "port") << c.name;

  auto with_ports = ports_of({"--json", "discover", "--ports"});
  EXPECT_TRUE(with_ports.contains(plain.port()));
  ASSERT_TRUE(with_ports.contains(long_port));
  // The name has 27 characters. Taken from the kernel's process name it would be cut to
  // "a-listener-with", so the full text shows that it comes from somewhere else.
  EXPECT_EQ(with_ports[long_port].name, "a-listener-with-a-long-name");
  EXPECT_EQ(with_ports[long_port].description, fmt::format("a-listener-with-a-long-name (pid {})", listener.pid()));
  // Tervik's own listeners, of this daemon and of any other, are no proposals.
  EXPECT_FALSE(with_ports.contains(studio.home.control_port));
  EXPECT_FALSE(with_ports.contains(other.home.control_port));
  // Descriptions of found ports begin with the program's name, so the prefix also catches tervik
  // listeners on ports other than the two control ports checked above.
  for (const auto& [port, c] : with_ports) {
    EXPECT_FALSE(c.description && c.description->starts_with("tervik")) << c.name << " " << *c.description;
  }
  // The listener would otherwise sleep on for up to two minutes; waiting for it after the kill
  // reaps the process.
  listener.signal(SIGKILL);
  listener.wait();
}

TEST(ServicesE2E, AForwardWaitingForItsPortIsListedAsWaiting) {
  e2e::TestDaemon studio("studio");
  ASSERT_NO_FATAL_FAILURE(studio.start());
  services::testing::EchoService echo;
  ASSERT_EQ(studio.home.run({"expose", "web", std::to_string(echo.port())}).status, 0);
  std::uint16_t port = e2e::free_port();
  forward(studio, "web.self", port);
  ASSERT_EQ(studio.stop(), 0);

  int busy = services::testing::listen_on(port);  // another program takes the port meanwhile
  ASSERT_GE(busy, 0);
  ASSERT_NO_FATAL_FAILURE(studio.start());
  // Read without polling: the waiting forward has to be listed as soon as the daemon is up, not
  // only after a first retry.
  ServicesView v = services_of(studio);
  ASSERT_EQ(v.forwards.size(), 1u);
  EXPECT_EQ(v.forwards[0].local_port, port);
  EXPECT_EQ(v.forwards[0].url, "");  // nothing to reach yet
  // The dots are escaped to match literally, and " +" allows for column padding. The forward was
  // made as web.self, but the listing shows the machine's real name.
  EXPECT_THAT(studio.home.run({"services"}).out,
              ContainsRegex(fmt::format("127\\.0\\.0\\.1:{} +→ web\\.studio  \\(waiting: another program holds "
                                        "the port\\)\n",
                                        port)));

  ::close(busy);
  EXPECT_TRUE(services::testing::eventually([&] { return round_trip(port, "late") == "late"; }, 30s));
  // The url is filled in once the port is bound, so an empty one is how JSON readers recognise a
  // waiting forward.
  EXPECT_EQ(services_of(studio).forwards.at(0).url, fmt::format("127.0.0.1:{}", port));
  EXPECT_THAT(studio.home.run({"services"}).out, Not(HasSubstr("waiting")));
}

// Three machines of one circle on loopback: owner exposes, user forwards,
// third is not among those allowed.
class ServicesAcrossMachines : public ::testing::Test {
 protected:
  // Only the user machine gets a proxy, switched on before any daemon starts; the proxy test sends
  // its requests there.
  void SetUp() override {
    e2e::enable_proxy(net_[1].home);
    ASSERT_NO_FATAL_FAILURE(net_.start_all());
  }
  e2e::TestDaemon& owner() { return net_[0]; }
  e2e::TestDaemon& user() { return net_[1]; }
  e2e::TestDaemon& third() { return net_[2]; }

  // The accessors above rely on the order of these names. Gossip runs every second so that tests
  // waiting for one machine to learn about another do not take long.
  e2e::TestNetwork net_{{"owner", "user", "third"}, R"("gossip_interval_secs":1)"};
};

TEST_F(ServicesAcrossMachines, ForwardCarriesLargeStreamsWithHalfCloseEachWay) {
  // 100 MiB each way, 104857600 bytes, so the data has to stream through the forward and cannot
  // just sit in socket buffers.
  constexpr std::uint64_t SIZE = 100ull << 20;
  // Each service is given the pattern it expects to receive and replies with the next number: it
  // takes 10 and sends 11, or takes 20 and sends 21. The last argument makes the second service
  // send before it reads.
  e2e::PatternService client_first(10, SIZE, SIZE), service_first(20, SIZE, SIZE, true);
  ASSERT_EQ(owner().home.run({"expose", "bulk", std::to_string(client_first.port()), "--to", "user"}).status, 0);
  ASSERT_EQ(owner().home.run({"expose", "early", std::to_string(service_first.port()), "--to", "user"}).status, 0);
  ForwardView bulk = forward(user(), "bulk.owner"), early = forward(user(), "early.owner");
  EXPECT_EQ(bulk.machine.name, "owner");

  // The client finishes first; the service answers after the end arrived.
  int fd = e2e::connect_to(bulk.local_port);
  // A stalled stream then fails the test after a while instead of blocking it forever.
  e2e::limit_reads(fd, 120s);
  // Everything is sent, and the sending side closed, before a byte is read. The end of the stream
  // must reach the service while the opposite direction stays open for the reply.
  e2e::send_pattern(fd, 10, SIZE);
  ::shutdown(fd, SHUT_WR);
  EXPECT_TRUE(e2e::expect_pattern(fd, 11, SIZE));
  ::close(fd);
  EXPECT_EQ(client_first.ok(), 1);

  // The service finishes first; the client sends only after reading it all.
  fd = e2e::connect_to(early.local_port);
  e2e::limit_reads(fd, 120s);
  EXPECT_TRUE(e2e::expect_pattern(fd, 21, SIZE));
  e2e::send_pattern(fd, 20, SIZE);
  ::shutdown(fd, SHUT_WR);
  // Nothing may follow the pattern: the service's end of stream has to arrive even though it
  // finished long before the client did.
  EXPECT_EQ(services::testing::read_to_end(fd), "");
  ::close(fd);
  // Polled, unlike the first service: no reply follows the client's data here, so the client
  // cannot tell when the service has finished checking it.
  EXPECT_TRUE(services::testing::eventually([&] { return service_first.ok() == 1; }));
}

TEST_F(ServicesAcrossMachines, OneForwardCarriesManyConnectionsAndOnlyListedMachinesGetThrough) {
  services::testing::EchoService echo;
  ASSERT_EQ(owner().home.run({"expose", "web", std::to_string(echo.port()), "--to", "user"}).status, 0);
  ForwardView f = forward(user(), "web.owner");

  constexpr int CONNECTIONS = 50;
  // Sized in advance so that each thread writes an element of its own and the vector never
  // reallocates under them.
  std::vector<std::string> replies(CONNECTIONS);
  std::vector<std::thread> clients;
  for (int i = 0; i < CONNECTIONS; ++i) {
    clients.emplace_back(
        [&, i] { replies[i] = round_trip(f.local_port, services::testing::random_bytes(1 << 20, 500 + i)); });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < CONNECTIONS; ++i) {
    // Each connection sends 1 MiB from its own seed, 500 to 549, so data crossing over between
    // connections shows up as a mismatch.
    EXPECT_TRUE(replies[i] == services::testing::random_bytes(1 << 20, 500 + i)) << i << ": " << replies[i].size();
  }
  EXPECT_EQ(echo.accepted(), CONNECTIONS);

  // The machine not listed can set up a forward, but the owner refuses every
  // connection through it, and its status never shows the service.
  ForwardView refused = forward(third(), "web.owner");
  EXPECT_EQ(round_trip(refused.local_port, "let me in"), "");
  // The count has not moved since the 50 clients, so the refused connection never reached the
  // service.
  EXPECT_EQ(echo.accepted(), CONNECTIONS);
  EXPECT_TRUE(services::testing::eventually([&] {
    return third().daemon->out().find("tunnel to web failed: no service 'web' available to you") != std::string::npos;
  }));
  // The marker is added after the owner's services to tell "owner known, offering nothing", which
  // gives just "(owner)", from "owner not heard of yet", which gives an empty list.
  auto offered_to = [&](e2e::TestDaemon& d) {
    std::vector<std::string> names;
    for (const auto& r : services_of(d).remote) {
      if (r.machine.name != "owner") continue;
      for (const auto& s : r.services) names.push_back(s.name);
      names.push_back("(owner)");
    }
    return names;
  };
  EXPECT_TRUE(services::testing::eventually([&] {
    return offered_to(user()) == std::vector<std::string>{"web", "(owner)"};
  }));
  EXPECT_TRUE(
      services::testing::eventually([&] { return offered_to(third()) == std::vector<std::string>{"(owner)"}; }));

  auto stopped = user().home.run({"unforward", std::to_string(f.local_port)});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(e2e::connect_to(f.local_port), -1);
}

TEST_F(ServicesAcrossMachines, TheProxyReachesOtherMachinesByHostName) {
  e2e::HttpStandIn web([](const std::string& path) -> std::optional<std::string> {
    std::string body = "owner serves " + path;
    return fmt::format("HTTP/1.1 200 OK\r\ncontent-length: {}\r\nconnection: close\r\n\r\n{}", body.size(), body);
  });
  e2e::WsEchoService ws;
  ASSERT_EQ(owner().home.run({"expose", "web", std::to_string(web.port)}).status, 0);
  ASSERT_EQ(owner().home.run({"expose", "chat", std::to_string(ws.port()), "--to", "third"}).status, 0);
  // The proxy on user, not on owner: the request has to cross the peer network to reach the
  // service.
  std::uint16_t proxy = e2e::proxy_port(user().home);

  std::string cmd =
      fmt::format("curl -s --max-time 20 -H 'Host: web.owner.localhost:{}' http://127.0.0.1:{}/a/b", proxy, proxy);
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  EXPECT_EQ(out, "owner serves /a/b");

  // The WebSocket service is for third only: the proxy on user shows the
  // owner's refusal.
  e2e::WsClient refused(proxy, "/socket", "", "", "chat.owner.localhost");
  // The refusal comes as an ordinary HTTP reply in place of the upgrade, so a client sees the
  // reason and not a silent disconnect.
  EXPECT_EQ(refused.status(), 502);
  EXPECT_EQ(refused.reply_body(), "chat.owner: no service 'chat' available to you\n");

  // Exposing the same name again without `--to` replaces the earlier restriction. The next
  // connection is let in at once, with no wait for news to spread.
  ASSERT_EQ(owner().home.run({"expose", "chat", std::to_string(ws.port())}).status, 0);
  e2e::WsClient client(proxy, "/socket", "", "", "chat.owner.localhost");
  ASSERT_EQ(client.status(), 101) << client.reply();
  for (std::string message : {std::string("over the peer network"), std::string(200000, 'p')}) {
    client.send_binary(message);
    auto frame = client.read(20s);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, e2e::WsClient::Binary);
    EXPECT_TRUE(frame->payload == message) << frame->payload.size();
  }
}

TEST_F(ServicesAcrossMachines, ForwardsAreRestoredAfterARestartAndStopWhenTheMachineLeaves) {
  services::testing::EchoService echo;
  ASSERT_EQ(owner().home.run({"expose", "web", std::to_string(echo.port())}).status, 0);
  // No port is asked for, yet the same number must work after the restart: the port chosen has to
  // be saved with the forward.
  ForwardView f = forward(user(), "web.owner");
  EXPECT_EQ(round_trip(f.local_port, "before"), "before");

  ASSERT_EQ(user().stop(), 0);
  ASSERT_NO_FATAL_FAILURE(user().start());
  // Polled because the local port may accept connections before the restarted daemon can reach the
  // owner again.
  EXPECT_TRUE(services::testing::eventually([&] { return round_trip(f.local_port, "after") == "after"; }));

  // Leaving the circle stops every forward to its members.
  auto left = user().home.run({"leave"});
  ASSERT_EQ(left.status, 0) << left.err;
  EXPECT_EQ(e2e::connect_to(f.local_port), -1);
  EXPECT_TRUE(services_of(user()).forwards.empty());
  // The saved list must be emptied as well, or the next start would bring back forwards to a
  // circle this machine has left.
  EXPECT_EQ(e2e::slurp(user().home.data() / "forwards.json"), "[]");
}

}  // namespace
}  // namespace tervik
