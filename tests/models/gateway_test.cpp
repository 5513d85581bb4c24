// The models gateway: its request filters, route choice, model list and
// rewritten bodies, the route cache, and a gateway serving real fake model
// servers (one reached over TCP, one through a stream that is not TCP, as a
// tunnel is).
#include "core/models/gateway.hpp"

#include <atomic>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/models/servers.hpp"
#include "core/util/error.hpp"
#include "core/util/json.hpp"
#include "core/util/runtime.hpp"
#include "tests/e2e/model_fixture.hpp"

using tervik::config::KnownServer;

namespace tervik::models {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Tests the models gateway from its pure functions up to whole exchanges over loopback. Filters,
// route choice, model lists and body rewriting are called directly with hand-made values.
// GatewayTest then runs run_model_gateway on a port the system picks, with a TestConnector
// supplying the backends: a raw client request passes the gateway's checks, is matched to a route
// and reaches a fake model server, over plain TCP or through an OpaqueStream. Routes are cached
// against a clock that only the test moves, so after a change of backends a test has to call
// advance before the gateway looks again.
MachineId id_of(std::uint8_t b) {
  std::array<std::uint8_t, MachineId::SIZE> bytes{};
  bytes.fill(b);
  return MachineId(bytes);
}

// The alias is always machine/id, for instance mac/llama3. The id goes into the route twice, so it
// is copied, while the label can be moved.
ModelRoute local_route(std::string id, std::string machine, std::uint16_t port, std::string label) {
  return ModelRoute{id, machine + "/" + id, machine, BackendLocal{port, std::move(label)}};
}

// Every remote route gets the same machine id, whatever the name, so only the name and service
// tell two remote machines apart here.
ModelRoute remote_route(std::string id, std::string machine, std::string service) {
  return ModelRoute{id, machine + "/" + id, machine, BackendRemote{id_of(0x22), machine, std::move(service)}};
}

// The port is ignored and case does not count. Names under .localhost pass, but the match is on
// whole labels: xlocalhost and localhost.example.com are refused, as are a trailing dot and the
// IPv4-mapped form of 127.0.0.1.
TEST(GatewayFilter, HostHeaders) {
  for (const char* ok : {"LOCALHOST:7781", "127.0.0.1:7781", "[::1]:7781", "api.localhost", "localhost", "[::1",
                         "Studio.LocalHost:80", ""}) {
    EXPECT_TRUE(host_allowed(std::string_view(ok))) << ok;
  }
  EXPECT_TRUE(host_allowed(std::nullopt));
  for (const char* refused : {"localhost.example.com", "127.0.0.2", "0.0.0.0", "[::ffff:127.0.0.1]", "localhost.",
                              "evil.example:7781", "xlocalhost"}) {
    EXPECT_FALSE(host_allowed(std::string_view(refused))) << refused;
  }
  // A value that is not plain text counts as empty, which is let through.
  EXPECT_TRUE(host_allowed(std::string_view("evil\x01.example")));
}

// No Origin header at all is let through, but an empty one is refused, unlike an empty Host. What
// is accepted is http or https, a local host and an optional port with nothing more: a path or a
// user name makes it fail.
TEST(GatewayFilter, OnlyPagesOnLocalhostMayCallIt) {
  EXPECT_TRUE(origin_allowed(std::nullopt));
  for (const char* ok : {"http://localhost:3000", "https://app.localhost", "http://127.0.0.1:8080", "http://[::1]:5173",
                         "HTTP://LOCALHOST"}) {
    EXPECT_TRUE(origin_allowed(std::string_view(ok))) << ok;
  }
  for (const char* refused :
       {"null", "", "https://evil.example", "http://localhost.example.com", "http://127.0.0.2", "file://",
        "chrome-extension://abcdef", "http://localhost:3000/path", "http://user@localhost", "localhost", "http://"}) {
    EXPECT_FALSE(origin_allowed(std::string_view(refused))) << refused;
  }
}

// The returned pointer points into `routes`, so the vector must outlive it and stay unchanged. The
// tests compare addresses, which tells apart routes that share an id.
TEST(GatewayRoutes, ChoiceByAliasThenLocalThenFirst) {
  std::vector<ModelRoute> routes = {remote_route("llama3", "studio", "ollama"),
                                    local_route("llama3", "mac", 11434, "Ollama"),
                                    remote_route("qwen", "studio", "lmstudio"), remote_route("qwen", "mini", "mlx"),
                                    // An id that looks like an alias loses to the alias.
                                    local_route("studio/qwen", "mac", 1234, "LM Studio")};
  // The local route wins although a remote one with the same id stands before it.
  EXPECT_EQ(choose_route(routes, "llama3"), &routes[1]);
  EXPECT_EQ(choose_route(routes, "studio/llama3"), &routes[0]);
  // No local machine serves qwen, so the first in list order is taken; the later one on mini is
  // reachable only by its alias.
  EXPECT_EQ(choose_route(routes, "qwen"), &routes[2]);
  EXPECT_EQ(choose_route(routes, "mini/qwen"), &routes[3]);
  // routes[2] matches by alias and routes[4] by id. The alias is tried first, so it wins even
  // against a local route.
  EXPECT_EQ(choose_route(routes, "studio/qwen"), &routes[2]);
  EXPECT_EQ(choose_route(routes, "Llama3"), nullptr);
  EXPECT_EQ(choose_route(routes, "gpt-4"), nullptr);
}

TEST(GatewayRoutes, ModelListNamesEachIdAndAliasOnce) {
  // LM Studio and Ollama both serve llama3 on this machine (mac); studio
  // shares qwen and llama3.
  std::vector<ModelRoute> routes = {
      local_route("llama3", "mac", 1234, "LM Studio"), local_route("llama3", "mac", 11434, "Ollama"),
      remote_route("qwen", "studio", "lmstudio"), remote_route("llama3", "studio", "lmstudio")};
  // Four routes give five entries. The two local llama3 routes share an id and an alias and fall
  // together, and studio's llama3 adds only its alias, because the plain id already belongs to
  // mac. Entries are sorted by id, not by backend.
  EXPECT_EQ(gateway_model_list(routes),
            R"({"data":[{"id":"llama3","object":"model","owned_by":"mac"},)"
            R"({"id":"mac/llama3","object":"model","owned_by":"mac"},)"
            R"({"id":"qwen","object":"model","owned_by":"studio"},)"
            R"({"id":"studio/llama3","object":"model","owned_by":"studio"},)"
            R"({"id":"studio/qwen","object":"model","owned_by":"studio"}],"object":"list"})");
  EXPECT_EQ(gateway_model_list({}), R"({"data":[],"object":"list"})");
}

TEST(GatewayRoutes, AliasRewriteSortsMembersAndDropsWhitespace) {
  auto body = json::from_json<json::Value>(
      R"({ "stream": true, "model": "studio/llama3", "messages": [{"role": "user", "content": "hi"}],
           "temperature": 0.5, "max_tokens": 16, "n": -1 })");
  // The body is parsed and written again, so nested objects are sorted too: content comes before
  // role. The values, such as 0.5 and -1, keep their form.
  EXPECT_EQ(rewrite_model(body, "llama3"),
            R"({"max_tokens":16,"messages":[{"content":"hi","role":"user"}],"model":"llama3","n":-1,)"
            R"("stream":true,"temperature":0.5})");
}

TEST(GatewayRoutes, LabelsAndHeaderValues) {
  EXPECT_EQ(backend_label(BackendLocal{1234, "LM Studio"}), "LM Studio on this machine (:1234)");
  EXPECT_EQ(backend_label(BackendRemote{id_of(1), "studio", "lmstudio"}), "lmstudio on studio");
  EXPECT_EQ(backend_header_value("lmstudio on studio"), "lmstudio on studio");
  EXPECT_EQ(backend_header_value("tab\there"), "tab\there");
  // A line break inside a header value would end the header early. One control character turns the
  // whole value into "?", instead of being cut out of it; a tab and bytes from 0x80 up are let
  // through.
  EXPECT_EQ(backend_header_value("line\nbreak"), "?");
  EXPECT_EQ(backend_header_value("del\x7f"), "?");
  EXPECT_EQ(backend_header_value("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(gateway_error_body("no \"x\""), R"({"error":{"message":"no \"x\"","type":"tervik_gateway_error"}})");
}

TEST(GatewayRoutes, ListingsAndProbesReadDataDifferently) {
  struct Case {
    const char* body;
    std::vector<std::string> listed;                 // what a backend listing gives
    std::optional<std::vector<std::string>> probed;  // what the probe makes of it
  };
  // In an array, entries without a string id are skipped and duplicates kept, for both readers.
  // They part where "data" is not an array: the listing sees no models, while the probe gives
  // nothing at all. An empty array is still a valid probe answer.
  const std::vector<Case> cases = {
      {R"({"data":[{"id":"a"},{"id":5},"b",{"name":"c"},{"id":"a"},{"id":"d"}]})",
       {"a", "a", "d"},
       std::vector<std::string>{"a", "a", "d"}},
      {R"({"data":[]})", {}, std::vector<std::string>{}},
      {R"({"object":"list"})", {}, std::nullopt},
      {R"({"data":{"id":"a"}})", {}, std::nullopt},
      {R"([{"id":"a"}])", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(listing_model_ids(json::from_json<json::Value>(c.body)), c.listed) << c.body;
    EXPECT_EQ(probed_models(c.body), c.probed) << c.body;
  }
  // The probe takes raw text and does its own parsing, so text that is no JSON must end as nothing
  // and not as an exception.
  EXPECT_EQ(probed_models("not json"), std::nullopt);
  EXPECT_EQ(requested_model(json::from_json<json::Value>(R"({"model":"x"})")), "x");
  EXPECT_EQ(requested_model(json::from_json<json::Value>(R"({"model":5})")), std::nullopt);
  EXPECT_EQ(requested_model(json::from_json<json::Value>(R"(["model"])")), std::nullopt);
}

// A configured server does not replace a built-in one with the same name: both ollama entries
// stay, the built-in one ahead, which makes three and two five.
TEST(ModelServers, BuiltInServersComeFirst) {
  auto known = known_model_servers({{"ollama", "Ollama 2", 11435}, {"vllm", "vLLM", 8000}});
  ASSERT_EQ(known.size(), 5u);
  EXPECT_EQ(known[0], (KnownServer{"lmstudio", "LM Studio", 1234}));
  EXPECT_EQ(known[1], (KnownServer{"ollama", "Ollama", 11434}));
  EXPECT_EQ(known[2], (KnownServer{"mlx", "MLX (mlx_lm.server)", 8080}));
  EXPECT_EQ(known[3], (KnownServer{"ollama", "Ollama 2", 11435}));
  EXPECT_EQ(known[4], (KnownServer{"vllm", "vLLM", 8000}));
}

// ---- a gateway over fake model servers ----

// A TCP connection that does not say it is one: the HTTP code then reads and
// writes it through the ByteStream interface, as it does a tunnel.
class OpaqueStream final : public ByteStream {
 public:
  // Takes over the connection; it closes when this wrapper goes.
  explicit OpaqueStream(ByteStreamPtr inner) : inner_(std::move(inner)) {}
  // Not a coroutine itself: it hands on the inner stream's awaitable, so the buffer and this
  // object must live until that has finished.
  boost::asio::awaitable<std::size_t> read(std::span<std::uint8_t> b) override { return inner_->read(b); }
  boost::asio::awaitable<std::size_t> write(std::span<const std::uint8_t> d) override { return inner_->write(d); }

 private:
  ByteStreamPtr inner_;
};

// Backends given by the test; a remote backend's service names the port of
// the local server that stands in for it ("svc-<port>"), or "refused" for a
// machine that turns the tunnel down.
class TestConnector final : public BackendConnector {
 public:
  // Becomes the machine part of local aliases, so it has to match the "mac" in the expected
  // routes.
  std::string local_slug() const override { return "mac"; }
  boost::asio::awaitable<std::vector<Backend>> list_backends() override {
    // Counted before the delay and the lock, so a call still in progress is included. The cache
    // tests measure rebuilds by this number.
    ++list_calls;
    // The 200 ms keep a rebuild open long enough for other callers to arrive while it runs.
    if (slow_listing) {
      asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    // Taken only after the wait: a mutex must be released by the thread that locked it, and a
    // coroutine may resume on another one. The list is copied out while the lock is still held.
    std::lock_guard lock(mutex);
    co_return backends;
  }
  boost::asio::awaitable<ByteStreamPtr> connect_backend(const Backend& backend) override {
    if (auto* local = std::get_if<BackendLocal>(&backend)) co_return co_await connect_local(local->port);
    const auto& remote = std::get<BackendRemote>(backend);
    // Thrown inside the coroutine, so it reaches whoever awaits the connection, as a refused
    // tunnel would.
    if (remote.service == "refused") throw Error("no service 'refused' available to you");
    // Drops the four characters of "svc-", so "svc-8080" gives port 8080. Other service names do
    // not fit here, except "refused", which is handled above.
    auto port = static_cast<std::uint16_t>(std::stoi(remote.service.substr(4)));
    auto inner = co_await connect_local(port);
    co_return std::make_unique<OpaqueStream>(std::move(inner));
  }
  // Locked because the test thread replaces the list while gateway coroutines may be copying it.
  // Routes gathered earlier stay cached, so the change shows only after the cache runs out.
  void set(std::vector<Backend> b) {
    std::lock_guard lock(mutex);
    backends = std::move(b);
  }

  std::mutex mutex;
  std::vector<Backend> backends;
  std::atomic<int> list_calls{0};
  std::atomic<bool> slow_listing{false};
};

// Waits on a timer of another I/O context (as a tunnel's operation runs on
// the transport's) until it is cancelled; counts how it ended.
boost::asio::awaitable<void> wait_elsewhere(asio::any_io_executor elsewhere, std::atomic<int>& aborted) {
  // The expiry is the largest time point there is, so the wait can end only by being cancelled.
  asio::steady_timer forever(elsewhere, std::chrono::steady_clock::time_point::max());
  // as_tuple returns the error code instead of throwing it, which lets the next line count the
  // cancellation. `aborted` is held by reference and must outlive the coroutine.
  auto [ec] = co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) ++aborted;
}

// Covers the hard case of shutdown: the coroutines belong to the gateway's threads, but the
// operation they wait for belongs to another context, so the cancellation has to cross over.
TEST(GatewayConnections, CancelAllEndsConnectionsWaitingElsewhereAndRefusesNewOnes) {
  Runtime rt{1, 1};
  auto threads = std::make_unique<GatewayThreads>();
  GatewayConnections connections;
  std::atomic<int> aborted{0};
  for (int i = 0; i < 4; ++i) connections.spawn(threads->next(), wait_elsewhere(rt.executor(), aborted));
  // A connection counts from the moment it is spawned, whether or not its coroutine has begun to
  // run.
  EXPECT_EQ(connections.size(), 4u);

  connections.cancel_all();
  // cancel_all does not wait for the connections to end, so the size is polled, with 20 seconds as
  // a bound against hanging.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (connections.size() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(connections.size(), 0u);
  // A size of 0 would also fit coroutines that were merely dropped; the count shows that each one
  // saw its wait cancelled.
  EXPECT_EQ(aborted.load(), 4);

  std::atomic<bool> started{false};
  // The flag is a parameter and not a capture: a coroutine made from a lambda reaches captures
  // through the closure, while parameters are kept in its own frame.
  auto late = [](std::atomic<bool>& flag) -> boost::asio::awaitable<void> {
    flag = true;
    co_return;
  };
  // After cancel_all the object stays closed: the new coroutine is neither counted nor started.
  connections.spawn(threads->next(), late(started));
  EXPECT_EQ(connections.size(), 0u);
  // The flag is read only once the gateway's threads object is gone, when a late start can no
  // longer slip in after the check.
  threads.reset();
  EXPECT_FALSE(started.load());
  rt.shutdown();
}

// Runs one gateway per test. The test thread talks to it through sockets, or through `routes()`
// for the gathered list, while the gateway works on the runtime's threads; what both sides touch
// is atomic or locked.
class GatewayTest : public ::testing::Test {
 protected:
  // The order matters: the state needs the connector, and the port is known only after binding,
  // since 0 lets the system choose a free one.
  void SetUp() override {
    connector = std::make_shared<TestConnector>();
    // The clock captures the fixture, so the state may not ask for the time once the fixture is
    // gone.
    state = std::make_shared<ModelGatewayState>(connector, [this] { return now(); });
    listener.emplace(bind_model_gateway(rt.executor(), 0));
    port = listener->local_endpoint().port();
    asio::co_spawn(rt.executor(), run_model_gateway(*listener, state), asio::detached);
  }
  // An acceptor may not be used from two threads at once, so it is closed on its own executor. The
  // wait is needed because the posted lambda refers to the local promise; the runtime is shut down
  // only after that.
  void TearDown() override {
    std::promise<void> closed;
    asio::post(listener->get_executor(), [&] {
      listener->close();
      closed.set_value();
    });
    closed.get_future().wait();
    rt.shutdown();
  }

  // Stands still unless advance is called, so the cache's age in a test does not depend on how
  // long the test takes.
  std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::time_point{} + clock_offset.load(); }
  // A load followed by a store, not one atomic step. That is enough because only the test thread
  // moves the clock; the atomic is for the gateway threads that read it.
  void advance(std::chrono::seconds s) { clock_offset = clock_offset.load() + s; }

  // Routes as the gateway sees them now.
  std::vector<ModelRoute> routes() {
    // Blocks the test thread until the list is there and rethrows what the coroutine threw.
    return asio::co_spawn(rt.executor(), gather_model_routes(*state), asio::use_future).get();
  }

  // `extra` must consist of whole header lines, each with its \r\n. Connection: close makes the
  // gateway end the connection, and that end is where read_to_end stops.
  e2e::HttpReply get(const std::string& target, const std::string& extra = "") {
    e2e::HttpConnection c(port);
    c.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:7781\r\n" + extra + "Connection: close\r\n\r\n");
    return split(c.read_to_end());
  }
  e2e::HttpReply post(const std::string& target, const std::string& body, const std::string& extra = "") {
    e2e::HttpConnection c(port);
    c.send(e2e::post_json(target, body, extra + "Connection: close\r\n"));
    return split(c.read_to_end());
  }
  // The head is kept without its blank line and the body starts four bytes after the head's end.
  // Text without a blank line gives a default reply, so a broken answer shows up as a wrong
  // status.
  static e2e::HttpReply split(const std::string& raw) {
    e2e::HttpReply r;
    auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    r.headers = raw.substr(0, end);
    r.status = e2e::status_of(r.headers);
    r.body = raw.substr(end + 4);
    return r;
  }

  Runtime rt{2, 2};
  std::shared_ptr<TestConnector> connector;
  std::shared_ptr<ModelGatewayState> state;
  std::optional<asio::ip::tcp::acceptor> listener;
  std::uint16_t port = 0;
  // Begins an hour after the clock's zero point, so a time point left at its default is already
  // far older than the ten-second cache.
  std::atomic<std::chrono::steady_clock::duration> clock_offset{std::chrono::hours(1)};
};

// Writes the service name that TestConnector takes apart again to find the port.
std::string svc(const e2e::FakeModelServer& s) { return "svc-" + std::to_string(s.port); }

TEST_F(GatewayTest, ListsTheModelsOfEveryBackendThatAnswers) {
  e2e::FakeModelServer lmstudio({"--models", "llama3,phi"});
  e2e::FakeModelServer studio({"--models", "llama3,qwen"});
  e2e::FakeModelServer locked({"--models", "secret", "--listing-status", "401"});
  e2e::FakeModelServer no_data({"--listing-body", R"({"object":"list"})"});
  // Nobody listens on this port, so the backend that uses it refuses the connection.
  std::uint16_t dead = e2e::free_port();
  // Five backends, two of them usable: the refused connection, the 401 and the answer without
  // "data" each drop out without spoiling the list.
  connector->set({BackendLocal{lmstudio.port, "LM Studio"}, BackendLocal{dead, "Ollama"},
                  BackendLocal{locked.port, "Locked"}, BackendLocal{no_data.port, "Odd"},
                  BackendRemote{id_of(0x22), "studio", svc(studio)}});

  auto r = get("/v1/models");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(e2e::header_value(r.headers, "content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"data":[{"id":"llama3","object":"model","owned_by":"mac"},)"
                    R"({"id":"mac/llama3","object":"model","owned_by":"mac"},)"
                    R"({"id":"mac/phi","object":"model","owned_by":"mac"},)"
                    R"({"id":"phi","object":"model","owned_by":"mac"},)"
                    R"({"id":"qwen","object":"model","owned_by":"studio"},)"
                    R"({"id":"studio/llama3","object":"model","owned_by":"studio"},)"
                    R"({"id":"studio/qwen","object":"model","owned_by":"studio"}],"object":"list"})");

  auto list = routes();
  // Two models from each working backend. Routes follow the order of the backends, so studio's
  // llama3 is at index 2, after llama3 and phi; only the HTTP list is sorted.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0], local_route("llama3", "mac", lmstudio.port, "LM Studio"));
  EXPECT_EQ(list[2],
            (ModelRoute{"llama3", "studio/llama3", "studio", BackendRemote{id_of(0x22), "studio", svc(studio)}}));

  // HEAD answers the same head without the body.
  e2e::HttpConnection c(port);
  c.send("HEAD /v1/models HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::string head = c.read_head();
  EXPECT_EQ(e2e::status_of(head), 200);
  // HEAD gives the length that the body of a GET would have.
  EXPECT_EQ(e2e::header_value(head, "content-length"), std::to_string(r.body.size()));
  // The same connection goes on with the next request, so no body stood between.
  c.send("GET /v1/models?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(e2e::status_of(c.read_head()), 200);
  c.read_until(R"("object":"list"})");
}

TEST_F(GatewayTest, BackendsThatStallAreLeftOutAfterTheListingLimit) {
  e2e::FakeModelServer server({"--models", "m"});
  e2e::HttpStandIn stalled([](const std::string&) { return std::nullopt; });  // accepts, never answers
  // The stalled server is offered twice, once over TCP and once through the stream, so the limit
  // is shown to hold on both paths.
  connector->set({BackendLocal{stalled.port, "Stalled"},
                  BackendRemote{id_of(0x22), "studio", "svc-" + std::to_string(stalled.port)},
                  BackendLocal{server.port, "Fake"}});
  auto start = std::chrono::steady_clock::now();
  auto list = routes();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "m");
  // Both stalled listings ran at once, each within its limit.
  EXPECT_GE(took, BACKEND_LISTING_TIMEOUT - 100ms);
  // One after the other, the two stalled listings would need at least twice the limit.
  EXPECT_LT(took, 2 * BACKEND_LISTING_TIMEOUT);
}

// The clock moves by hand: at 9 s the cached list still holds, at 9 + 1 = 10 s it is rebuilt, so
// the age of exactly ten seconds already counts as expired.
TEST_F(GatewayTest, RoutesCacheForTenSecondsAlsoWhenEmpty) {
  e2e::FakeModelServer server({"--models", "m"});
  EXPECT_TRUE(routes().empty());
  connector->set({BackendLocal{server.port, "Fake"}});
  EXPECT_TRUE(routes().empty());  // the empty list is cached like any other
  EXPECT_EQ(connector->list_calls, 1);
  advance(9s);
  EXPECT_TRUE(routes().empty());
  EXPECT_EQ(connector->list_calls, 1);
  advance(1s);
  EXPECT_EQ(routes().size(), 1u);
  EXPECT_EQ(connector->list_calls, 2);
  EXPECT_EQ(server.listings(), 1);
  // The HTTP list uses the same cache, so the model server is not asked a second time.
  EXPECT_EQ(get("/v1/models").status, 200);
  EXPECT_EQ(server.listings(), 1);

  // Callers that arrive during a rebuild wait for it and share its result.
  advance(10s);
  connector->slow_listing = true;
  std::vector<std::future<std::vector<ModelRoute>>> waiting;
  for (int i = 0; i < 4; ++i) {
    // Each caller gets a strand of its own, so the four are not serialized with one another and
    // can meet inside the rebuild.
    waiting.push_back(asio::co_spawn(asio::make_strand(rt.executor()), gather_model_routes(*state), asio::use_future));
  }
  for (auto& f : waiting) EXPECT_EQ(f.get().size(), 1u);
  // Four callers raise the count from 2 to 3: one rebuild served them all.
  EXPECT_EQ(connector->list_calls, 3);
}

TEST_F(GatewayTest, ForwardsByIdOrAliasWithTheBackendHeader) {
  e2e::FakeModelServer here({"--models", "llama3", "--name", "here"});
  e2e::FakeModelServer studio({"--models", "llama3,qwen", "--name", "studio"});
  connector->set({BackendLocal{here.port, "LM Studio"}, BackendRemote{id_of(0x22), "studio", svc(studio)}});

  auto local = post("/v1/chat/completions", R"({"model":"llama3","messages":[]})");
  EXPECT_EQ(local.status, 200) << local.body;
  EXPECT_THAT(local.body, HasSubstr("hello from here"));
  EXPECT_EQ(e2e::header_value(local.headers, "x-tervik-backend"),
            "LM Studio on this machine (:" + std::to_string(here.port) + ")");

  // Asked for by alias, studio receives the plain id: its answer names "llama3" without the
  // machine part, which the server would not know.
  auto remote = post("/v1/completions", R"({"model":"studio/llama3","prompt":"x"})");
  EXPECT_EQ(remote.status, 200) << remote.body;
  EXPECT_THAT(remote.body, HasSubstr("hello from studio"));
  EXPECT_THAT(remote.body, HasSubstr(R"("model": "llama3")"));
  EXPECT_EQ(e2e::header_value(remote.headers, "x-tervik-backend"), svc(studio) + " on studio");

  // Only studio serves qwen: the plain id goes there, unchanged.
  auto only_remote = post("/v1/echo", R"({ "model" : "qwen" })");
  // The blanks around the colon survive. A rewritten body would have lost them, so this shows that
  // a plain id passes the bytes through untouched.
  EXPECT_THAT(only_remote.body, HasSubstr(R"("body": "{ \"model\" : \"qwen\" }")"));
}

TEST_F(GatewayTest, ForwardedRequestCarriesTheClientsHeadersAndABodyOfItsOwnLength) {
  e2e::FakeModelServer studio({"--models", "llama3"});
  connector->set({BackendRemote{id_of(0x22), "studio", svc(studio)}});

  // A chunked body, forwarded with a length of its own; by alias, so rewritten.
  std::string json = R"({"z":1,"model":"studio/llama3","a":[1.5,true,null]})";
  // One chunk with its size in hex, then the empty last chunk. The JSON has 51 bytes, so the size
  // line reads 33; after the rewrite 44 bytes are left, seven fewer for "studio/".
  std::string chunked =
      "POST /v1/echo?x=1&y=2 HTTP/1.1\r\nHost: localhost:7781\r\nContent-Type: application/json\r\n"
      "Authorization: Bearer sk-local\r\nX-Custom: one\r\nX-Custom: two\r\n"
      "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" +
      fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", json.size(), json);
  e2e::HttpConnection c(port);
  c.send(chunked);
  std::string head = c.read_head();
  ASSERT_EQ(e2e::status_of(head), 200) << head;
  // The client asked for keep-alive, so the body is read by its length and not up to the end of
  // the connection.
  auto echo = json::from_json<json::Value>(c.read_bytes(std::stoul(*e2e::header_value(head, "content-length"))));

  EXPECT_EQ(*echo.find("method")->as_string(), "POST");
  EXPECT_EQ(*echo.find("path")->as_string(), "/v1/echo?x=1&y=2");
  std::string sent = R"({"a":[1.5,true,null],"model":"llama3","z":1})";
  EXPECT_EQ(*echo.find("body")->as_string(), sent);
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& h : *echo.find("headers")->as_array()) {
    // The echo lists headers as pairs in an array, which keeps their order and repeats; an object
    // would merge the two X-Custom lines.
    headers.emplace_back(*(*h.as_array())[0].as_string(), *(*h.as_array())[1].as_string());
  }
  // Host and Content-Length are the gateway's own, placed last. Connection and Transfer-Encoding
  // describe the client's connection and are not passed on, while Authorization and both X-Custom
  // values are.
  EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{
                         {"Content-Type", "application/json"},
                         {"Authorization", "Bearer sk-local"},
                         {"X-Custom", "one"},
                         {"X-Custom", "two"},
                         {"Host", "127.0.0.1"},
                         {"Content-Length", std::to_string(sent.size())},
                     }));
}

TEST_F(GatewayTest, StreamsReachTheClientEventByEvent) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool remote;
  };
  // The backend can end a stream in two ways, by a last chunk or by closing, and each is tried on
  // both kinds of connection, since the gateway reads them through different code.
  const std::vector<Case> cases = {
      {"chunked, over TCP", {}, false},
      {"chunked, through a stream", {}, true},
      {"ended by close, over TCP", {"--close-stream"}, false},
      {"ended by close, through a stream", {"--close-stream"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--models", "m", "--chunks", "3"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    e2e::FakeModelServer server(args);
    if (c.remote) {
      connector->set({BackendRemote{id_of(0x22), "studio", svc(server)}});
    } else {
      connector->set({BackendLocal{server.port, "Fake"}});
    }
    // The routes of the previous round are still cached and name a server that is gone; ten
    // seconds make the gateway ask the new backend.
    advance(10s);

    e2e::HttpConnection conn(port);
    conn.send(e2e::post_json("/v1/chat/completions", R"({"model":"m","stream":true})"));
    std::string head = conn.read_head();
    EXPECT_EQ(e2e::status_of(head), 200);
    EXPECT_EQ(e2e::header_value(head, "content-type"), "text/event-stream");
    EXPECT_TRUE(e2e::header_value(head, "x-tervik-backend"));
    // Each event arrives while the server still holds back the next one.
    EXPECT_THAT(conn.read_until("tok0"), HasSubstr("data: {"));
    // The server waits for this before it sends the next event, so a gateway that collected the
    // whole answer first would never have delivered tok0.
    server.release(1);
    conn.read_until("tok1");
    server.release(2);
    conn.read_until("tok2");
    conn.read_until("data: [DONE]\n\n");
    // When the backend marks the end by closing, the client's connection is closed as well.
    if (!c.args.empty()) {
      EXPECT_TRUE(conn.closed_within(10s));
    }
  }
}

TEST_F(GatewayTest, AClientThatGoesAwayEndsTheBackendExchange) {
  for (bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "through a stream" : "over TCP");
    // Six events, none of them released: after tok0 the server waits, so the exchange cannot come
    // to an end by itself.
    e2e::FakeModelServer server({"--models", "m", "--chunks", "6"});
    if (remote) {
      connector->set({BackendRemote{id_of(0x22), "studio", svc(server)}});
    } else {
      connector->set({BackendLocal{server.port, "Fake"}});
    }
    advance(10s);
    {
      e2e::HttpConnection conn(port);
      conn.send(e2e::post_json("/v1/chat/completions", R"({"model":"m","stream":true})"));
      // Reading tok0 makes sure that the backend exchange is running before the block's end closes
      // the client's connection.
      conn.read_until("tok0");
    }
    // The gateway notices while it waits for the next event, which never
    // comes, and closes its side.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (server.aborted() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(server.aborted(), 1);
  }
}

TEST_F(GatewayTest, AnswersItsOwnErrorsInTheGatewayErrorBody) {
  // Optional, so that the test can stop the server partway through while the gateway goes on.
  std::optional<e2e::FakeModelServer> server;
  server.emplace(std::vector<std::string>{"--models", "llama3,fail-500"});
  connector->set({BackendLocal{server->port, "Fake"}, BackendRemote{id_of(0x33), "mini", "refused"}});
  const std::string NEEDS_MODEL = R"({"error":{"message":"request body needs a \"model\" field; see GET /v1/models",)"
                                  R"("type":"tervik_gateway_error"}})";
  // No body, a JSON array, a model that is not a string and broken JSON all end in the same 400;
  // the message does not tell them apart.
  for (const char* body : {"", "[1]", R"({"model":5})", "{"}) {
    auto r = post("/v1/chat/completions", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, NEEDS_MODEL) << body;
  }
  // Only /v1/models itself is the list. A path below it is treated as a request to forward, and a
  // GET without a body names no model.
  EXPECT_EQ(get("/v1/models/llama3").status, 400);

  auto unknown = post("/v1/chat/completions", R"({"model":"Llama3"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body,
            R"({"error":{"message":"no machine in the circle serves model 'Llama3'","type":"tervik_gateway_error"}})");

  // The backend's own failure passes through with its status and the header.
  auto broken = post("/v1/chat/completions", R"({"model":"fail-500"})");
  EXPECT_EQ(broken.status, 500);
  EXPECT_THAT(broken.body, HasSubstr("the model broke"));
  EXPECT_TRUE(e2e::header_value(broken.headers, "x-tervik-backend"));

  // No route for a machine that refuses its tunnel; a listed model whose
  // server has gone gives the connection's error.
  EXPECT_EQ(post("/v1/chat/completions", R"({"model":"mini/x"})").status, 404);
  // Two models from the one server; the refused backend adds none. This also fills the cache just
  // before the server goes.
  ASSERT_EQ(routes().size(), 2u);
  // The test's clock stands still, so the cached routes keep naming the stopped server and the
  // request gets as far as connecting: 502, not 404.
  server.reset();
  auto gone = post("/v1/chat/completions", R"({"model":"llama3"})");
  EXPECT_EQ(gone.status, 502);
  EXPECT_THAT(gone.body, HasSubstr("Connection refused"));
  // The header names the backend that answered, and here none did.
  EXPECT_EQ(e2e::header_value(gone.headers, "x-tervik-backend"), std::nullopt);

  auto wrong_method = post("/v1/models", "{}");
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(e2e::header_value(wrong_method.headers, "allow"), "GET,HEAD");
}

TEST_F(GatewayTest, RefusesForeignHostsAndPagesOfOtherOrigins) {
  e2e::FakeModelServer server({"--models", "llama3"});
  connector->set({BackendLocal{server.port, "Fake"}});
  // Sends the host and origin it is given with a text/plain body, a type a web page may post to
  // another origin without asking first, so the refusal cannot be left to the browser.
  auto foreign = [&](const std::string& headers) {
    e2e::HttpConnection c(port);
    c.send("POST /v1/chat/completions HTTP/1.1\r\n" + headers +
           "Content-Type: text/plain\r\nContent-Length: 17\r\n\r\n{\"model\":\"llama3\"}");
    return split(c.read_to_end());
  };
  auto host = foreign("Host: attacker.example:7781\r\n");
  EXPECT_EQ(host.status, 403);
  EXPECT_EQ(host.body, gateway_error_body(HOST_REFUSAL));
  auto page = foreign("Host: 127.0.0.1:7781\r\nOrigin: https://attacker.example\r\n");
  EXPECT_EQ(page.status, 403);
  EXPECT_EQ(page.body, gateway_error_body(ORIGIN_REFUSAL));
  EXPECT_EQ(get("/v1/models", "Origin: null\r\n").status, 403);
  EXPECT_EQ(server.listings(), 0);  // nothing reached the model server

  // The same request from a page on localhost goes through, so it was the foreign origin that was
  // refused and not the mere presence of the header.
  auto local_page = post("/v1/chat/completions", R"({"model":"llama3"})", "Origin: http://localhost:3000\r\n");
  EXPECT_EQ(local_page.status, 200) << local_page.body;
}

TEST_F(GatewayTest, ReadsBodiesUpToTheLimit) {
  // With no backends, a body that was read and parsed ends in 404. That tells "accepted, but
  // unknown model" from the refusal for its length.
  connector->set({});
  // Exactly the limit: read whole and parsed (no model serves it).
  std::string prefix = R"({"model":"none","pad":")";
  // The 2 leaves room for the closing quote and brace, so the whole body comes to exactly the
  // limit.
  std::string body = prefix + std::string(GATEWAY_BODY_LIMIT - prefix.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), GATEWAY_BODY_LIMIT);
  auto fits = post("/v1/chat/completions", body);
  EXPECT_EQ(fits.status, 404) << fits.body.substr(0, 200);

  // One byte more is refused from its head on; the client may still be
  // sending when the answer comes.
  body.insert(body.size() - 2, "x");
  e2e::HttpConnection c(port);
  // A plain thread joined on the way out: libc++ before 18 has no jthread.
  std::thread sender([&] { c.send(e2e::post_json("/v1/chat/completions", body)); });
  struct Join {
    std::thread& thread;
    // Destroying a thread that is still joinable ends the program, also when a read below throws.
    // Declared after the connection and the thread, this runs before either is destroyed, and the
    // thread still uses the connection.
    ~Join() { thread.join(); }
  } join{sender};
  std::string head = c.read_head();
  // The blank line is added back because split looks for it to find where the body starts.
  auto over = split(head + "\r\n\r\n" + c.read_bytes(std::stoul(*e2e::header_value(head, "content-length"))));
  EXPECT_EQ(over.status, 502);
  EXPECT_EQ(over.body, gateway_error_body("reading request: length limit exceeded"));
}

TEST_F(GatewayTest, KeepsTheClientConnectionAcrossRequests) {
  e2e::FakeModelServer server({"--models", "llama3"});
  connector->set({BackendLocal{server.port, "Fake"}});
  e2e::HttpConnection c(port);
  for (int i = 0; i < 3; ++i) {
    c.send(e2e::post_json("/v1/chat/completions", R"({"model":"llama3"})"));
    std::string head = c.read_head();
    EXPECT_EQ(e2e::status_of(head), 200);
    // The body must be read to its end, or its rest would be taken for the head of the next
    // answer.
    c.read_until("\"total_tokens\": 4}}");
  }
  // An error of the gateway's own does not need a new connection either: the 404 comes over the
  // one that served three requests.
  c.send(e2e::post_json("/v1/chat/completions", R"({"model":"nobody"})"));
  EXPECT_EQ(e2e::status_of(c.read_head()), 404);
}

}  // namespace
}  // namespace tervik::models

namespace tervik::models {
namespace {

TEST(GatewayLimitsTest, ACapWellUnderTheDescriptorLimit) {
  // A limit of 0 gives the floor, not a gateway that accepts nobody.
  EXPECT_EQ(gateway_connection_limit_for(0), GATEWAY_CONNECTION_FLOOR);
  EXPECT_EQ(gateway_connection_limit_for(256), 64u);  // macOS's default: the control server keeps 128
  // The share is not fixed: 256 descriptors give 64 places, a quarter, while 10240 give 1024, a
  // tenth.
  EXPECT_EQ(gateway_connection_limit_for(10240), 1024u);
  EXPECT_EQ(gateway_connection_limit_for(1u << 20), GATEWAY_CONNECTION_LIMIT);
}

// Idle local clients can neither take every descriptor nor hold their place
// for long: past the cap a client is answered 503 at once, and a connection
// that sends no head is closed after the head limit.
TEST_F(GatewayTest, IdleClientsAreCappedAndClosedSoon) {
  // A second gateway with its own acceptor but the same state, so the fixture's gateway and its
  // limits are not affected.
  auto limited = std::make_shared<asio::ip::tcp::acceptor>(bind_model_gateway(rt.executor(), 0));
  std::uint16_t limited_port = limited->local_endpoint().port();
  // The completion handler holds a copy of the shared pointer, which keeps the acceptor alive
  // until the coroutine that uses it has ended.
  asio::co_spawn(rt.executor(), run_model_gateway(*limited, state, {}, nullptr, GatewayLimits{500ms, 2}),
                 [limited](std::exception_ptr) {});
  e2e::HttpConnection a(limited_port), b(limited_port);
  // A connect can succeed before the gateway has accepted it, so it gets a moment. The wait must
  // stay well below the 500 ms head limit, or the two places would be free again.
  std::this_thread::sleep_for(100ms);  // both hold a place

  auto started = std::chrono::steady_clock::now();
  e2e::HttpConnection c(limited_port);
  c.send("GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  e2e::HttpReply refused = split(c.read_to_end(5s));
  EXPECT_EQ(refused.status, 503);
  // The busy answer has the same error body as the gateway's other refusals, so a client can read
  // it in the same way.
  EXPECT_EQ(refused.body, gateway_error_body(GATEWAY_BUSY));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  EXPECT_TRUE(a.closed_within(5s));
  EXPECT_TRUE(b.closed_within(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "idle connections were held past the head limit";

  // The places of the closed clients are given back: the next one is served. Without backends the
  // list is empty, but still a 200.
  e2e::HttpConnection d(limited_port);
  d.send("GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(split(d.read_to_end(5s)).status, 200);

  std::promise<void> closed;
  // Closed on the acceptor's own executor, and waited for because the lambda refers to the local
  // promise. This comes before the fixture's TearDown stops the runtime that would run it.
  asio::post(limited->get_executor(), [&] {
    limited->close();
    closed.set_value();
  });
  closed.get_future().wait();
}

}  // namespace
}  // namespace tervik::models
