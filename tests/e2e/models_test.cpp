// Model servers and the models gateway of real daemons: discovery of a fake
// model server, the gateway's listing and forwarding (streamed event by
// event), the command line, the doctor, and the official OpenAI client
// library for JavaScript pointed at the gateway.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/daemon/doctor_report.hpp"
#include "core/models/gateway.hpp"
#include "core/models/views.hpp"
#include "core/util/json.hpp"
#include "core/util/json_value.hpp"
#include "tests/e2e/circle_fixture.hpp"
#include "tests/e2e/peer_fixture.hpp"
#include "tests/e2e/model_fixture.hpp"
#include "tests/support/temp_dir.hpp"

using tervik::daemon::DoctorReport;

using tervik::models::BackendLocal;
using tervik::models::BackendRemote;
using tervik::models::DetectedServer;
using tervik::models::ModelRoute;
using tervik::models::ModelsView;

namespace tervik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Gives the daemon a gateway port, a one-second gossip interval and the
// fake server (when there is one) as a configured model server.
void configure_models(e2e::TestDaemon& d, const e2e::FakeModelServer* server, const std::string& id = "",
                      const std::string& name = "") {
  // The port is kept in the environment of the home, where the daemon finds it and gateway_port()
  // reads it back. Call this before the daemon starts.
  d.home.env["TERVIK_MODELS_PORT"] = std::to_string(e2e::free_port());
  fs::create_directories(d.home.data());
  std::string servers;
  if (server) {
    // The id and name go into the JSON unescaped, so they must hold no quotes or backslashes. With
    // id "fake", name "Fake" and port 5000 this gives {"id":"fake","name":"Fake","port":5000}.
    servers = R"({"id":")" + id + R"(","name":")" + name + R"(","port":)" + std::to_string(server->port) + "}";
  }
  // Replaces the whole file. Without a server the list is empty, "model_servers":[], and the
  // gossip interval is still set. The temporary stream closes at the end of the statement, so the
  // file is complete before the daemon starts.
  std::ofstream(d.home.data() / "config.json") << R"({"gossip_interval_secs":1,"model_servers":[)" << servers << "]}";
}
// Lets a test pass its server by reference, in which case the id and name must be given. A call
// with nullptr picks the pointer version.
void configure_models(e2e::TestDaemon& d, const e2e::FakeModelServer& server, const std::string& id,
                      const std::string& name) {
  configure_models(d, &server, id, name);
}

std::uint16_t gateway_port(e2e::TestDaemon& d) {
  // Gives the port chosen by configure_models(). A home that was not configured has 0 here, which
  // means no gateway.
  return static_cast<std::uint16_t>(std::stoi(d.home.env.at("TERVIK_MODELS_PORT")));
}

// GET /v1/models on the gateway until it answers with `model` listed.
std::string wait_for_model(std::uint16_t port, const std::string& model, std::chrono::seconds limit = 40s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Keeps the latest body for the failure message, so a listing that came but lacked the model can
  // be told from no answer at all.
  std::string last;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      auto r = e2e::http(port, "GET", "/v1/models");
      last = r.body;
      // The quotes on both sides make this match a whole id: waiting for "llama3" is not satisfied
      // by "mac-mini/llama3". An exception from a gateway that is not up yet counts as one more
      // failed try.
      if (r.status == 200 && r.body.find("\"id\":\"" + model + "\"") != std::string::npos) return r.body;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(200ms);
  }
  // Records the failure without ending the test, because a fatal assertion cannot be used in a
  // function that returns a value. The caller gets the last body, which may be empty.
  ADD_FAILURE() << "the gateway did not list " << model << "; last: " << last;
  return last;
}

TEST(ModelsE2E, GatewayServesThisMachinesModelServers) {
  e2e::FakeModelServer server({"--models", "llama3,qwen", "--name", "here", "--chunks", "3"});
  e2e::TestDaemon mac("Mac Mini");
  configure_models(mac, server, "fake", "Fake Server");
  ASSERT_NO_FATAL_FAILURE(mac.start());
  std::uint16_t port = gateway_port(mac);

  // Each model is listed twice, by its plain id and by an alias with the machine in front, and the
  // entries are sorted by id. The name "Mac Mini" becomes "mac-mini" in both the alias and the
  // owner.
  EXPECT_EQ(wait_for_model(port, "llama3"),
            R"({"data":[{"id":"llama3","object":"model","owned_by":"mac-mini"},)"
            R"({"id":"mac-mini/llama3","object":"model","owned_by":"mac-mini"},)"
            R"({"id":"mac-mini/qwen","object":"model","owned_by":"mac-mini"},)"
            R"({"id":"qwen","object":"model","owned_by":"mac-mini"}],"object":"list"})");

  auto listed = mac.home.run({"--json", "models"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  auto view = json::from_json<ModelsView>(listed.out);
  EXPECT_EQ(view.gateway_url, "http://127.0.0.1:" + std::to_string(port) + "/v1");
  bool found = false;
  for (const auto& s : view.servers) {
    // Other model servers may be running on the host, so only the configured one is compared, and
    // its absence is caught by the flag after the loop.
    if (s.id != "fake") continue;
    found = true;
    EXPECT_EQ(s, (DetectedServer{"fake", "Fake Server", server.port, {"llama3", "qwen"}, false}));
  }
  EXPECT_TRUE(found) << listed.out;
  // Fatal, because the first element is read next. The view has one route per model, holding both
  // plain id and alias, where the gateway's listing has two entries.
  ASSERT_GE(view.models.size(), 2u);
  EXPECT_EQ(view.models[0],
            (ModelRoute{"llama3", "mac-mini/llama3", "mac-mini", BackendLocal{server.port, "Fake Server"}}));
  auto human = mac.home.run({"models"});
  EXPECT_THAT(human.out, HasSubstr("not shared — tervik models share fake"));
  EXPECT_THAT(human.out, HasSubstr("mac-mini/qwen"));

  // A streamed chat arrives event by event, named by its backend.
  e2e::HttpConnection chat(port);
  // Asks by alias, while the event checked below names the plain "llama3": the gateway translates
  // the id before it forwards the request.
  chat.send(e2e::post_json("/v1/chat/completions",
                           R"({"model":"mac-mini/llama3","stream":true,"messages":[{"role":"user","content":"hi"}]})"));
  std::string head = chat.read_head();
  EXPECT_EQ(e2e::status_of(head), 200) << head;
  EXPECT_EQ(e2e::header_value(head, "x-tervik-backend"),
            "Fake Server on this machine (:" + std::to_string(server.port) + ")");
  // Only the first event can arrive here, because the server holds the next one until release(1).
  // A gateway that collected the reply before passing it on would time out at this point.
  EXPECT_THAT(chat.read_until("tok0"), HasSubstr(R"("model": "llama3")"));
  server.release(1);
  chat.read_until("tok1");
  // With three chunks the events are tok0, tok1 and tok2. The first needs no release, so 1 and 2
  // let the rest of the stream out.
  server.release(2);
  chat.read_until("data: [DONE]");

  // An id that no machine serves is answered by the gateway itself, with an error body in the
  // shape that OpenAI clients expect.
  auto unknown = e2e::http(port, "POST", "/v1/chat/completions", "", R"({"model":"gpt-5"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":{"message":"no machine in the circle serves model 'gpt-5'",)"
                          R"("type":"tervik_gateway_error"}})");

  auto doctor = mac.call("GET", "/v1/doctor");
  ASSERT_EQ(doctor.status, 200);
  auto report = json::from_json<DoctorReport>(doctor.body);
  // The loop compares only what it finds, so these flags are needed to notice a check that is
  // missing from the report.
  bool models_checked = false, screen_checked = false;
  for (const auto& c : report.checks) {
    if (c.name == "Model servers") {
      models_checked = true;
      EXPECT_THAT(c.detail, HasSubstr("Fake Server :" + std::to_string(server.port) + " (2 models)"));
    }
    if (c.name == "Screen Sharing") screen_checked = true;
  }
  EXPECT_TRUE(models_checked && screen_checked) << doctor.body;
}

TEST(ModelsE2E, SharingAndUnsharingThroughTheCommandLine) {
  e2e::FakeModelServer server({"--models", "llama3,qwen"});
  e2e::TestDaemon mac("mac");
  configure_models(mac, server, "fake", "Fake Server");
  ASSERT_NO_FATAL_FAILURE(mac.start());

  auto candidates = mac.home.run({"--json", "discover"});
  ASSERT_EQ(candidates.status, 0) << candidates.err;
  EXPECT_THAT(candidates.out, HasSubstr(R"("name": "fake")"));
  // The plain output spells out the very command that the test runs next.
  EXPECT_THAT(mac.home.run({"discover"}).out, HasSubstr("tervik models share fake"));

  auto shared = mac.home.run({"models", "share", "fake"});
  EXPECT_EQ(shared.status, 0) << shared.err;
  // The server is chosen by its id, while the message also gives its display name, model count and
  // port.
  EXPECT_EQ(shared.out,
            "sharing Fake Server (2 models) (port " + std::to_string(server.port) + ") with the circle as 'fake'\n");
  auto view = json::from_json<ModelsView>(mac.home.run({"--json", "models"}).out);
  for (const auto& s : view.servers) {
    if (s.id == "fake") {
      EXPECT_TRUE(s.shared);
    }
  }
  auto services = mac.call("GET", "/v1/services");
  EXPECT_THAT(services.body, HasSubstr(R"("name":"fake")"));
  // The raw string needs its own delimiter x, because the text contains a closing parenthesis
  // followed by a quote, which would end a plain one early.
  EXPECT_THAT(services.body, HasSubstr(R"x("protocol":"openai","description":"Fake Server (2 models)")x"));
  // Shared servers are no longer proposed.
  EXPECT_THAT(mac.home.run({"--json", "discover"}).out, ::testing::Not(HasSubstr(R"("name": "fake")")));

  // Sharing goes by id only: the display name "Fake Server" is treated as a server that is not
  // there.
  auto missing = mac.home.run({"models", "share", "Fake Server"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "error: model server 'Fake Server' is not running on this machine\n");

  auto unshared = mac.home.run({"models", "unshare", "fake"});
  EXPECT_EQ(unshared.status, 0) << unshared.err;
  EXPECT_EQ(unshared.out, "stopped sharing fake\n");
  // Removing it a second time is no error. The reply only says that there was nothing left to
  // remove.
  EXPECT_EQ(mac.call("DELETE", "/v1/models/share/fake").body, R"({"removed":false})");
}

TEST(ModelsE2E, GatewayOffWithPortZero) {
  e2e::TestDaemon mac("mac");
  ASSERT_NO_FATAL_FAILURE(mac.start());  // the test homes set TERVIK_MODELS_PORT=0
  auto r = mac.call("GET", "/v1/models");
  ASSERT_EQ(r.status, 200) << r.body;
  auto view = json::from_json<ModelsView>(r.body);
  // The view is still served when the gateway is off: it has no URL and no models, and the command
  // line turns that into a plain message.
  EXPECT_EQ(view.gateway_url, std::nullopt);
  EXPECT_TRUE(view.models.empty());
  auto human = mac.home.run({"models"});
  EXPECT_THAT(human.out, HasSubstr("Model gateway disabled (models_port = 0)"));
}

TEST(ModelsE2E, ATakenGatewayPortLeavesTheDaemonRunningWithoutIt) {
  // Holds the port for the whole test, so it must be created before the daemon tries to listen
  // there. What it answers plays no part in the checks.
  e2e::HttpStandIn taken([](const std::string&) { return std::optional<std::string>("HTTP/1.1 418 Teapot\r\n\r\n"); });
  e2e::TestDaemon mac("mac");
  mac.home.env["TERVIK_MODELS_PORT"] = std::to_string(taken.port);
  ASSERT_NO_FATAL_FAILURE(mac.start());
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // The daemon counts as started before it reports the gateway, so its output is polled for up to
  // 20 seconds.
  while (mac.daemon->out().find("model gateway stopped") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  // 98 is the number Linux gives to "address already in use", so this exact text is tied to that
  // platform.
  EXPECT_THAT(mac.daemon->out(), HasSubstr("model gateway stopped: Address already in use (os error 98)"));
  auto r = mac.call("GET", "/v1/models");
  EXPECT_EQ(r.status, 200) << r.body;
  // Losing the gateway must not spoil the exit status either.
  EXPECT_EQ(mac.stop(), 0);
}

// Runs `node client.js <base_url> <model>` in `dir`; its JSON output.
json::Value run_openai_client(const fs::path& dir, std::uint16_t port, const std::string& model) {
  // Output and errors go to separate files, so a warning from node cannot break the JSON parsed
  // below. The timeout turns a stream that never ends into a failure after 60 seconds.
  std::string cmd = "cd '" + dir.string() + "' && timeout 60 node client.js http://127.0.0.1:" + std::to_string(port) +
                    "/v1 " + model + " > out.json 2> err.txt";
  // Any nonzero status counts, the one from the timeout included. The test goes on with a null
  // value, and the client's error output is in the message.
  if (std::system(cmd.c_str()) != 0) {
    ADD_FAILURE() << "the openai client failed: " << e2e::slurp(dir / "err.txt");
    return json::Value();
  }
  return json::from_json<json::Value>(e2e::slurp(dir / "out.json"));
}

// Installs the `openai` package from the npm registry into `dir`; false when
// npm or the registry is not at hand.
bool install_openai_package(const fs::path& dir, std::string& why) {
  // Looks for both programs first, so that a machine without them gets a short reason and not an
  // npm log.
  if (std::system("command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1") != 0) {
    why = "node and npm are not installed";
    return false;
  }
  std::string cmd = "cd '" + dir.string() +
                    "' && timeout 180 npm install --no-audit --no-fund --loglevel=error openai > npm.log 2>&1";
  // Being offline ends up here too, after at most 180 seconds. The log becomes part of the reason,
  // which the test prints when it skips.
  if (std::system(cmd.c_str()) != 0) {
    why = "npm could not install the openai package: " + e2e::slurp(dir / "npm.log");
    return false;
  }
  return true;
}

// The official OpenAI client for JavaScript, run by node against `base_url`:
// a listing and a streamed chat with `model`. Prints {"ids":[...],"text":"..."}.
constexpr const char* OPENAI_CLIENT_SCRIPT = R"(
const mod = require('openai');
const OpenAI = mod.default || mod.OpenAI || mod;
(async () => {
  const client = new OpenAI({ baseURL: process.argv[2], apiKey: 'not-needed', maxRetries: 0 });
  const ids = [];
  for await (const m of client.models.list()) ids.push(m.id);
  const stream = await client.chat.completions.create({
    model: process.argv[3], stream: true, messages: [{ role: 'user', content: 'hi' }] });
  let text = '';
  for await (const chunk of stream) text += (chunk.choices[0] && chunk.choices[0].delta.content) || '';
  console.log(JSON.stringify({ ids, text }));
})().catch((e) => { console.error(e); process.exit(1); });
)";

// A missing "ids" gives an empty list. When it is there, it must be an array of strings, as the
// script prints it.
std::vector<std::string> ids_of(const json::Value& out) {
  std::vector<std::string> ids;
  if (const json::Value* list = out.find("ids")) {
    for (const auto& id : *list->as_array()) ids.push_back(*id.as_string());
  }
  return ids;
}

// Missing or not a string both give an empty text, which then fails the caller's comparison
// instead of crashing the test.
std::string text_of(const json::Value& out) {
  const json::Value* text = out.find("text");
  return text && text->is_string() ? *text->as_string() : "";
}

// Two members of one circle: studio runs a model server and shares it, the
// laptop reaches it through its own gateway.
struct SharedModelCircle {
  explicit SharedModelCircle(std::vector<std::string> server_args)
      : server(std::move(server_args)), net({"studio", "laptop"}) {}

  // Kept apart from the constructor because fatal assertions work only in functions that return
  // void. Call it through ASSERT_NO_FATAL_FAILURE, or the test carries on with a half-built
  // circle.
  void start() {
    // configure_models writes each machine's config.json anew: only studio
    // knows the server (both run on this host).
    configure_models(studio(), server, "fake", "Fake");
    configure_models(laptop(), nullptr);
    ASSERT_NO_FATAL_FAILURE(net.start_all());
    // Sharing goes through the running daemon, so it comes after start_all(). Until then the
    // laptop has no route to the server.
    auto shared = studio().home.run({"models", "share", "fake"});
    ASSERT_EQ(shared.status, 0) << shared.err;
  }
  e2e::TestDaemon& studio() { return net[0]; }
  e2e::TestDaemon& laptop() { return net[1]; }

  // Declared before the network, so it is built first and destroyed last: the daemons are gone
  // before the server they forward to.
  e2e::FakeModelServer server;
  e2e::TestNetwork net;
};

TEST(ModelsE2E, AMembersSharedServerIsReachedThroughTheOthersGateway) {
  SharedModelCircle c({"--models", "llama3,qwen", "--name", "studio", "--chunks", "3"});
  ASSERT_NO_FATAL_FAILURE(c.start());
  std::uint16_t port = gateway_port(c.laptop());

  // Both machines run on one host, yet every entry is owned by studio: the laptop reaches the
  // models through the circle and does not claim them as its own.
  EXPECT_EQ(wait_for_model(port, "studio/llama3"),
            R"({"data":[{"id":"llama3","object":"model","owned_by":"studio"},)"
            R"({"id":"qwen","object":"model","owned_by":"studio"},)"
            R"({"id":"studio/llama3","object":"model","owned_by":"studio"},)"
            R"({"id":"studio/qwen","object":"model","owned_by":"studio"}],"object":"list"})");
  auto view = json::from_json<ModelsView>(c.laptop().home.run({"--json", "models"}).out);
  ASSERT_EQ(view.models.size(), 2u);
  // The same kind of route as for a local server, but its backend names the machine and the shared
  // service instead of a port. ids[0] is studio, the first name given to the network.
  EXPECT_EQ(view.models[0],
            (ModelRoute{"llama3", "studio/llama3", "studio", BackendRemote{c.net.circle.ids[0], "studio", "fake"}}));

  // A streamed chat through the tunnel, event by event, by its plain id.
  e2e::HttpConnection chat(port);
  chat.send(e2e::post_json("/v1/chat/completions", R"({"model":"llama3","stream":true,"messages":[]})"));
  std::string head = chat.read_head();
  EXPECT_EQ(e2e::status_of(head), 200) << head;
  // The header names the service id and the machine, where a local backend shows the display name
  // and port.
  EXPECT_EQ(e2e::header_value(head, "x-tervik-backend"), "fake on studio");
  chat.read_until("tok0");
  c.server.release(1);
  chat.read_until("tok1");
  c.server.release(2);
  chat.read_until("data: [DONE]");

  // By alias, the server gets the plain id.
  auto echo = e2e::http(port, "POST", "/v1/echo", "", R"({"model":"studio/qwen","x":1})");
  EXPECT_EQ(echo.status, 200) << echo.body;
  // The server echoes the body inside a JSON string, hence the escaped quotes. Only the model
  // changed, from "studio/qwen" to "qwen", and the unknown field x went through untouched.
  EXPECT_THAT(echo.body, HasSubstr(R"("body": "{\"model\":\"qwen\",\"x\":1}")"));

  // An alias is bound to its machine. Studio does serve llama3, but asking for it on the laptop is
  // refused, not redirected.
  auto unknown = e2e::http(port, "POST", "/v1/chat/completions", "", R"({"model":"laptop/llama3"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":{"message":"no machine in the circle serves model 'laptop/llama3'",)"
                          R"("type":"tervik_gateway_error"}})");

  // A daemon that stops while a stream through a tunnel is under way (and
  // a client idles between requests) ends both connections and stops
  // cleanly.
  e2e::HttpConnection idle(port);
  idle.send("GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Reading to the end of the listing leaves this connection open with no request under way.
  idle.read_until("\"object\":\"list\"}");
  e2e::HttpConnection pending(port);
  pending.send(e2e::post_json("/v1/chat/completions", R"({"model":"studio/llama3","stream":true})"));
  // Waits for the first event, so the stream has demonstrably begun before the daemon is told to
  // stop.
  pending.read_until("tok0");
  auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(c.laptop().stop(), 0);
  // Measures the whole stop, so neither the open stream nor the idle client may hold the daemon up
  // to the gateway's limit.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, models::GATEWAY_STOP_LIMIT);
  // Reads away whatever was still on its way and then requires a real end of the connection:
  // running out of time gives false.
  EXPECT_TRUE(pending.closed_within(10s));
  EXPECT_TRUE(idle.closed_within(10s));
}

TEST(ModelsE2E, OfficialOpenAIClientWorksAgainstTheGateway) {
  tervik::testing::TempDir tmp("tervik-openai-npm");
  fs::path dir = tmp.path();
  std::string why;
  // Skips instead of failing, since a missing npm or registry says nothing about the gateway.
  if (!install_openai_package(dir, why)) GTEST_SKIP() << why;
  std::ofstream(dir / "client.js") << OPENAI_CLIENT_SCRIPT;

  SharedModelCircle c({"--models", "llama3", "--name", "studio", "--chunks", "4"});
  // The client is a separate process that runs to its end before the test continues, so no event
  // could be released in between. This opens events 1 to 3, and the first one needs no release.
  c.server.release_all(4);
  ASSERT_NO_FATAL_FAILURE(c.start());

  // On the machine that runs the server, and on the other one.
  std::uint16_t here = gateway_port(c.studio()), there = gateway_port(c.laptop());
  // Only the waiting matters here, as the listing is compared through the client below. Without it
  // the client could ask before the model is known.
  wait_for_model(here, "llama3");
  auto local = run_openai_client(dir, here, "studio/llama3");
  EXPECT_EQ(ids_of(local), (std::vector<std::string>{"llama3", "studio/llama3"}));
  // All four tokens in order, each with its trailing blank, so a lost, repeated or reordered event
  // would show.
  EXPECT_EQ(text_of(local), "tok0 tok1 tok2 tok3 ");

  wait_for_model(there, "studio/llama3");
  // The other way round from the local run: the plain id is used on the machine without a server,
  // so the gateway has to find studio by itself.
  auto remote = run_openai_client(dir, there, "llama3");
  EXPECT_EQ(ids_of(remote), (std::vector<std::string>{"llama3", "studio/llama3"}));
  EXPECT_EQ(text_of(remote), "tok0 tok1 tok2 tok3 ");
}

}  // namespace
}  // namespace tervik
