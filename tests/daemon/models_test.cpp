// Model servers and screen sharing in a started daemon: discovery with the
// configured servers and the shared flag, the remote backends from the peer
// table, the probe of the Screen Sharing port and the share state.
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/daemon/daemon.hpp"
#include "core/daemon/desktop_routes.hpp"
#include "core/daemon/models_routes.hpp"
#include "core/daemon/peers.hpp"
#include "core/platform/tools.hpp"
#include "core/tunnels/forward.hpp"
#include "core/services/registry.hpp"
#include "core/util/files.hpp"
#include "core/util/runtime.hpp"
#include "tests/e2e/circle_fixture.hpp"
#include "tests/e2e/model_fixture.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/daemon_home.hpp"
#include "tests/support/run.hpp"

using tervik::net::PeerStatus;

using tervik::config::EnvLookup;

using tervik::models::Backend;
using tervik::models::BackendLocal;
using tervik::models::BackendRemote;
using tervik::models::DetectedServer;

using tervik::services::DesktopOpened;
using tervik::services::DesktopShareView;
using tervik::services::ForwardSpec;
using tervik::services::ServiceInfo;
using tervik::services::Visibility;
using tervik::services::VisibilityCircle;
using tervik::services::VisibilityMachines;

namespace tervik::daemon {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

class ModelsDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_);
    // env_ is a reference to the environment inside home_, so this assignment replaces the whole
    // map there, before start() asks home_ for its lookup.
    env_ = {{"TERVIK_HOME", data_.string()}, {"TERVIK_CONTROL_PORT", "0"}, {"TERVIK_NAME", "Mac"}};
  }
  // Lets go of the daemon before any fixture member is destroyed, while the runtime and the home
  // directory still exist.
  void TearDown() override { d_.reset(); }

  std::shared_ptr<Daemon> start() {
    EnvLookup lookup = home_.lookup();
    d_ = on_runtime(start_daemon(data_, lookup));
    return d_;
  }

  template <class T>
  T on_runtime(boost::asio::awaitable<T> op) {
    return tervik::testing::run_to_end(rt_, std::move(op));
  }

  // The failure text of `op`, or "(no error)".
  template <class T>
  std::string failure_of(boost::asio::awaitable<T> op) {
    return tervik::testing::error_text([&] { on_runtime(std::move(op)); }, "(no error)");
  }

  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next call.
  void write(const std::string& name, const std::string& text) { std::ofstream(data_ / name) << text; }

  // Builds one services.json entry, which also parses as a ServiceInfo. Name and protocol are
  // pasted in without escaping, so they must hold no quotes or backslashes.
  static std::string service_json(const std::string& name, std::uint16_t port, const std::string& protocol) {
    return R"({"name":")" + name + R"(","host":"127.0.0.1","port":)" + std::to_string(port) +
           R"(,"visibility":{"type":"circle"},"provider":"manual","protocol":")" + protocol +
           R"(","description":null})";
  }

  Runtime rt_{2, 4};
  // root_, data_ and env_ are initialised from home_, so home_ must be declared before them.
  tervik::testing::DaemonHome home_{"tervik-models", "mac"};
  fs::path root_ = home_.root(), data_ = home_.data();
  std::map<std::string, std::string>& env_ = home_.env;
  std::shared_ptr<Daemon> d_;
};

TEST_F(ModelsDaemon, DiscoveryFindsConfiguredServersAndWhichAreShared) {
  e2e::FakeModelServer one({"--models", "a,b"});
  e2e::FakeModelServer two({"--models", ""});
  // This server answers, but its listing has an object under "data" where a list belongs, so
  // discovery must leave it out. The server with no models, by contrast, is still reported, with
  // an empty list.
  e2e::FakeModelServer odd({"--listing-body", R"({"data":{"id":"x"}})"});
  // Nothing listens on this port, so the configured "dead" server must not be found.
  std::uint16_t dead = e2e::free_port();
  write("config.json", R"({"model_servers":[)"
                       R"({"id":"one","name":"One","port":)" +
                           std::to_string(one.port) + "}," + R"({"id":"two","name":"Two","port":)" +
                           std::to_string(two.port) + "}," + R"({"id":"odd","name":"Odd","port":)" +
                           std::to_string(odd.port) + "}," + R"({"id":"dead","name":"Dead","port":)" +
                           std::to_string(dead) + "}," + R"({"id":"again","name":"One again","port":)" +
                           std::to_string(one.port) + "}]}");
  // "one" is shared on its port; "two" only by name, on another port.
  write("services.json", "[" + service_json("one", one.port, "openai") + "," +
                             service_json("two", static_cast<std::uint16_t>(two.port + 1), "openai") + "]");
  auto d = start();

  std::vector<DetectedServer> found;
  for (auto& s : on_runtime(discover_model_servers(*d))) {
    // Other model servers may be running on the machine that runs the tests, so the comparison is
    // limited to the ports used here.
    if (s.port == one.port || s.port == two.port || s.port == odd.port || s.port == dead) found.push_back(s);
  }
  // The shared flag needs both the id and the port to match a service. "one" matches on both;
  // "two" has a service of its name, but one port higher; "again" sits on the shared port under
  // another id. So just the first is marked.
  EXPECT_EQ(found, (std::vector<DetectedServer>{{"one", "One", one.port, {"a", "b"}, true},
                                                {"two", "Two", two.port, {}, false},
                                                {"again", "One again", one.port, {"a", "b"}, false}}));

  // The gateway's own view of the daemon: this machine's slug, and the
  // local backends in discovery order.
  auto connector = daemon_backend_connector(d);
  EXPECT_EQ(connector->local_slug(), "mac");
  auto backends = on_runtime(connector->list_backends());
  std::vector<Backend> mine;
  for (auto& b : backends) {
    // std::get throws on a remote backend; none is expected, since this daemon has no circle and
    // no recorded peers.
    if (std::get<BackendLocal>(b).port == one.port || std::get<BackendLocal>(b).port == two.port) mine.push_back(b);
  }
  // Two configured entries on one port stay two backends; they are not merged.
  EXPECT_EQ(mine, (std::vector<Backend>{BackendLocal{one.port, "One"}, BackendLocal{two.port, "Two"},
                                        BackendLocal{one.port, "One again"}}));
}

TEST_F(ModelsDaemon, RemoteBackendsComeFromOnlineMembersOpenAIServices) {
  auto circle = e2e::make_circle_in(
      {{"Mac", data_}, {"Studio Max", root_ / "studio"}, {"mini", root_ / "mini"}, {"air", root_ / "air"}});
  // The ids come in the order of the names given above, with this machine at index 0.
  const MachineId studio = circle.ids[1], mini = circle.ids[2], air = circle.ids[3];
  const MachineId stranger(SecretKey::generate().public_key());
  auto d = start();

  auto status = [](const std::string& name, std::vector<ServiceInfo> services) {
    PeerStatus s;
    s.name = name;
    s.services = std::move(services);
    return s;
  };
  // The port is arbitrary: a remote backend is named by machine, slug and service, and has no
  // port.
  auto service = [](const std::string& name, const std::string& protocol) {
    return json::from_json<ServiceInfo>(service_json(name, 1234, protocol));
  };
  auto now = std::chrono::steady_clock::now();
  record_poll_success(
      d->peers, studio, "Studio Max",
      status("Studio Max", {service("lmstudio", "openai"), service("web", "tcp"), service("ollama", "openai")}), now);
  // mini never answered; air is online as far as requests go but its status
  // never came; a stranger answers but is not in the circle.
  for (int i = 0; i < 3; ++i) record_poll_failure(d->peers, mini, "mini", "timed out");
  mark_peer_seen(d->peers, air);
  record_poll_success(d->peers, stranger, "stranger", status("stranger", {service("x", "openai")}), now);

  auto backends = remote_model_backends(*d);
  // Of the studio's three services "web" drops out for its tcp protocol. The slug "studio-max" is
  // derived from the name "Studio Max".
  EXPECT_EQ(backends, (std::vector<Backend>{BackendRemote{studio, "studio-max", "lmstudio"},
                                            BackendRemote{studio, "studio-max", "ollama"}}));
}

TEST_F(ModelsDaemon, ScreenSharingIsOnWhenItsPortAcceptsAndSharedByName) {
  // A "screen" service registered by hand on another port counts as shared.
  write("services.json", "[" + service_json("screen", 5901, "vnc") + "]");
  auto d = start();
  std::uint16_t closed = e2e::free_port();
  e2e::HttpStandIn listening([](const std::string&) { return std::optional<std::string>(""); });

  EXPECT_FALSE(on_runtime(probe_screen_sharing(closed)));
  EXPECT_TRUE(on_runtime(probe_screen_sharing(listening.port)));
  // The first flag follows the probed port and the second the registered service. They are
  // independent: the service names port 5901, which is neither of the probed ports, and it stays
  // shared when the probe fails.
  EXPECT_EQ(on_runtime(desktop_share_state(*d, listening.port)), (DesktopShareView{true, true}));
  EXPECT_EQ(on_runtime(desktop_share_state(*d, closed)), (DesktopShareView{false, true}));
}

TEST_F(ModelsDaemon, SharingAModelServerRegistersItsService) {
  e2e::FakeModelServer server({"--models", "a,b"});
  e2e::FakeModelServer bad_name({"--models", "x"});
  write("config.json", R"({"model_servers":[{"id":"fake","name":"Fake","port":)" + std::to_string(server.port) +
                           R"(},{"id":"Bad_Name","name":"Bad","port":)" + std::to_string(bad_name.port) + "}]}");
  auto d = start();

  // The request holds just an id and a machine list. The port, the label and the model count in
  // "Fake (2 models)" come from discovery, and an empty machine list means the whole circle.
  ServiceInfo shared = on_runtime(share_model_server(d, ShareModelRequest{"fake", {}}));
  EXPECT_EQ(shared,
            (ServiceInfo{"fake", "127.0.0.1", server.port, VisibilityCircle{}, "manual", "openai", "Fake (2 models)"}));
  EXPECT_EQ(d->services->find_local_service("fake"), shared);
  // The share must reach the file as well as the daemon's memory.
  EXPECT_NE(read_file(data_ / "services.json").find("\"fake\""), std::string::npos);
  bool marked = false;
  // Discovery marks the server because the new service has its id as name and its port.
  for (const auto& s : on_runtime(discover_model_servers(*d))) {
    if (s.id == "fake") marked = s.shared;
  }
  EXPECT_TRUE(marked);

  // Servers are looked up by id, and case counts: "Fake" is the display name, while the id is
  // "fake".
  EXPECT_EQ(failure_of(share_model_server(d, ShareModelRequest{"Fake", {}})),
            "model server 'Fake' is not running on this machine");
  EXPECT_EQ(failure_of(share_model_server(d, ShareModelRequest{"LM Studio", {}})),
            "model server 'LM Studio' is not running on this machine");
  // This server is running and is found by its id, so the refusal comes from the rules for service
  // names.
  EXPECT_THAT(failure_of(share_model_server(d, ShareModelRequest{"Bad_Name", {}})),
              ::testing::HasSubstr("service name 'Bad_Name'"));
  // An unknown machine must be an error. Dropping it would leave an empty list, which stands for
  // the whole circle, and so widen the share.
  EXPECT_EQ(failure_of(share_model_server(d, ShareModelRequest{"fake", {"nobody"}})),
            "no machine 'nobody' in the circle");
}

TEST_F(ModelsDaemon, SharingTheScreenNeedsScreenSharingOn) {
  auto circle = e2e::make_circle_in({{"Mac", data_}, {"laptop", root_ / "laptop"}});
  auto d = start();
  e2e::HttpStandIn screen([](const std::string&) { return std::nullopt; });
  std::uint16_t off = e2e::free_port();

  EXPECT_EQ(failure_of(share_desktop(d, DesktopShareBody{}, off)), SCREEN_SHARING_OFF);
  // The port is checked before anything is registered, so a refused share leaves no service
  // behind.
  EXPECT_FALSE(d->services->find_local_service(SCREEN_SERVICE));

  EXPECT_EQ(on_runtime(share_desktop(d, DesktopShareBody{}, screen.port)), (DesktopShareView{true, true}));
  auto first = d->services->find_local_service(SCREEN_SERVICE);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (ServiceInfo{"screen", "127.0.0.1", screen.port, VisibilityCircle{}, "manual", "vnc",
                                 "macOS Screen Sharing"}));
  // Sharing again replaces the service, with the new visibility.
  on_runtime(share_desktop(d, DesktopShareBody{{"laptop"}}, screen.port));
  auto services = d->services->list_local_services();
  // Sharing twice under the same name must leave one service, not two.
  ASSERT_EQ(services.size(), 1u);
  // The name "laptop" is stored as the machine's id.
  EXPECT_EQ(services[0].visibility, (Visibility{VisibilityMachines{{circle.ids[1]}}}));
}

TEST_F(ModelsDaemon, OpeningAScreenForwardsItOnceAndStartsTheViewer) {
  auto circle = e2e::make_circle_in({{"Mac", data_}, {"Studio", root_ / "studio"}, {"laptop", root_ / "laptop"}});
  const MachineId studio = circle.ids[1], laptop = circle.ids[2];
  auto d = start();
  PeerStatus status;
  status.name = "Studio";
  status.services = {json::from_json<ServiceInfo>(service_json("screen", 5900, "vnc"))};
  record_poll_success(d->peers, studio, "Studio", status, std::chrono::steady_clock::now());
  // This peer is online but offers no services, which leads to the "does not share its screen"
  // error below.
  PeerStatus plain;
  plain.name = "laptop";
  record_poll_success(d->peers, laptop, "laptop", plain, std::chrono::steady_clock::now());

  // "self" is accepted as a name for the local machine, and is then refused here.
  EXPECT_EQ(failure_of(open_desktop(d, {"self"})), "that is this machine");
  EXPECT_EQ(failure_of(open_desktop(d, {"laptop"})), "laptop does not share its screen with this machine");
  EXPECT_EQ(failure_of(open_desktop(d, {"nowhere"})), "no machine 'nowhere' in the circle");

#if !defined(__APPLE__)
  // Without a viewer the forward is made and stays; the error says where it is.
  EXPECT_THAT(failure_of(open_desktop(d, {"studio"})),
              ::testing::MatchesRegex("opening Screen Sharing: there is no Screen Sharing application on this "
                                      "system; point a VNC viewer at vnc://127\\.0\\.0\\.1:[0-9]+"));
  // The forward outlives the failed open, and the opens below reuse it.
  ASSERT_EQ(d->forwards->list_forwards().size(), 1u);
#endif
  fs::path got = root_ / "viewer-args";
  std::ofstream(root_ / "open") << "#!/bin/sh\necho \"$1\" >> '" << got.string() << "'\n";
  fs::permissions(root_ / "open", fs::perms::owner_all);
  platform::ToolOverride viewer(platform::Tool::open, root_ / "open");
  DesktopOpened opened = on_runtime(open_desktop(d, {"Studio"}));
  // The name and the full id lead to the same machine, so the second open must find the first
  // one's forward and return its port.
  DesktopOpened again = on_runtime(open_desktop(d, {studio.to_hex()}));
  EXPECT_EQ(opened.machine.id, studio);
  EXPECT_EQ(opened.url, "vnc://127.0.0.1:" + std::to_string(opened.local_port));
  EXPECT_EQ(again.local_port, opened.local_port);
  auto forwards = d->forwards->list_forwards();
  ASSERT_EQ(forwards.size(), 1u);
  EXPECT_EQ(forwards[0], (ForwardSpec{studio, "screen", opened.local_port}));
  auto viewer_args = [&] { return read_file_if_exists(got).value_or(""); };
  for (int i = 0; i < 500 && viewer_args().size() < 2 * (opened.url.size() + 1); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(viewer_args(), opened.url + "\n" + opened.url + "\n");

  // With two forwards of the screen, the one on the lower port is used.
  std::uint16_t low = 0;
  // The system picks the free ports, so a lower one may not turn up in 50 tries. In that case low
  // stays 0 and the last check is skipped, not failed.
  for (int tries = 0; tries < 50 && low == 0; ++tries) {
    std::uint16_t p = e2e::free_port();
    if (p < opened.local_port) low = p;
  }
  if (low != 0) {
    // Adds a second forward of the same screen beside the first, so open_desktop has two to choose
    // from.
    on_runtime(d->forwards->start_forward(studio, "screen", low));
    EXPECT_EQ(on_runtime(open_desktop(d, {"studio"})).local_port, low);
  }
}

}  // namespace
}  // namespace tervik::daemon
