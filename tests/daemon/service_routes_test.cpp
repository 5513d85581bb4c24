// The daemon's services view and candidates: which machines' services show,
// and the container tool's candidates next to what is exposed.
#include "core/daemon/service_routes.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/circle/circle_log.hpp"
#include "core/platform/tools.hpp"
#include "core/services/registry.hpp"
#include "core/util/runtime.hpp"
#include "tests/support/daemon_home.hpp"

using tervik::net::PeerStatus;

using tervik::config::EnvLookup;

using tervik::models::DetectedServer;

using tervik::services::ExposeRequest;
using tervik::services::ServiceInfo;
using tervik::services::ServicesView;
using tervik::services::VisibilityCircle;

namespace tervik::daemon {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

class ServiceRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_["TERVIK_HOME"] = (root_ / "data").string();
    env_["TERVIK_PROXY_PORT"] = "7999";
    EnvLookup env = home_.lookup();
    daemon_ = asio::co_spawn(rt_.executor(), start_daemon(root_ / "data", env), asio::use_future).get();
  }
  void TearDown() override {
    daemon_.reset();
    docker_.reset();
  }

  fs::path script(const std::string& name, const std::string& body) {
    fs::path p = root_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }

  void expose(const std::string& name, std::uint16_t port) {
    ExposeRequest r;
    r.name = name;
    r.port = port;
    daemon_->services->register_service(r, [this](std::string_view) { return daemon_->id(); });
  }

  static ServiceInfo offered(const std::string& name) {
    return ServiceInfo{name, "127.0.0.1", 80, VisibilityCircle{}, "manual", "tcp", std::nullopt};
  }

  Runtime rt_{2, 2};
  tervik::testing::DaemonHome home_{"tervik-service-routes"};
  fs::path root_ = home_.root();
  std::map<std::string, std::string>& env_ = home_.env;
  std::optional<platform::ToolOverride> docker_;
  std::shared_ptr<Daemon> daemon_;
};

TEST_F(ServiceRoutesTest, ViewShowsMembersWithAStatusOnly) {
  SecretKey member_key = SecretKey::generate(), gone_key = SecretKey::generate(), quiet_key = SecretKey::generate();
  MachineId member(member_key.public_key()), gone(gone_key.public_key()), quiet(quiet_key.public_key());
  circle::CircleLog log{{circle::make_genesis(daemon_->machine_key, "unit", 1'700'000'000)}};
  circle::append_circle_op(log, daemon_->machine_key, circle::AddMember{member, "studio"});
  circle::append_circle_op(log, daemon_->machine_key, circle::AddMember{quiet, "quiet"});
  {
    std::unique_lock lock(daemon_->circle_mutex);
    daemon_->circle_log = log;
  }
  PeerStatus with_services;
  with_services.services = {offered("web"), offered("api")};
  auto now = std::chrono::steady_clock::now();
  record_poll_success(daemon_->peers, member, "studio", with_services, now);
  record_poll_success(daemon_->peers, gone, "gone", with_services, now);  // not a member
  record_poll_failure(daemon_->peers, quiet, "quiet", "timed out");       // no status yet

  expose("b", 2);
  expose("a", 1);
  ServicesView v = services_view(*daemon_);
  ASSERT_EQ(v.remote.size(), 1u);
  EXPECT_EQ(v.remote[0].machine.id, member);
  EXPECT_EQ(v.remote[0].machine.name, "studio");
  EXPECT_EQ(v.remote[0].services, with_services.services);
  ASSERT_EQ(v.local.size(), 2u);
  EXPECT_EQ(v.local[0].name, "a");
  EXPECT_TRUE(v.forwards.empty());
  EXPECT_EQ(v.proxy_port, 7999);

  // A member with a status but nothing visible is listed with no services.
  PeerStatus nothing_visible = with_services;
  nothing_visible.services.clear();
  record_poll_success(daemon_->peers, quiet, "quiet", nothing_visible, now);
  EXPECT_EQ(services_view(*daemon_).remote.size(), 2u);
}

TEST_F(ServiceRoutesTest, CandidatesLeaveOutWhatIsExposed) {
  docker_.emplace(platform::Tool::docker, script("docker",
                                                 "echo '{\"Names\":\"web\",\"Ports\":\"0.0.0.0:18080->80/tcp\"}'\n"
                                                 "echo '{\"Names\":\"db\",\"Ports\":\"0.0.0.0:15432->5432/tcp\"}'\n"));
  expose("db2", 15432);
  // Running model servers come after the containers; one on an exposed port goes.
  std::vector<DetectedServer> models = {{"lmstudio", "LM Studio", 11234, {"qwen"}, false},
                                        {"mlx", "MLX (mlx_lm.server)", 15432, {}, false}};
  auto list = service_candidates(*daemon_, models);
  ASSERT_GE(list.size(), 2u);
  EXPECT_EQ(list[0].name, "web");
  EXPECT_EQ(list[0].provider, "docker");
  EXPECT_EQ(list[1], (ServiceInfo{"lmstudio", "127.0.0.1", 11234, VisibilityCircle{}, "lmstudio", "openai",
                                  "LM Studio (1 models)"}));
  for (const auto& c : list) EXPECT_NE(c.port, 15432) << c.name;

  // Without a usable container tool the other candidates remain.
  docker_.emplace(platform::Tool::docker, root_ / "no-docker");
  for (const auto& c : service_candidates(*daemon_, {})) EXPECT_NE(c.provider, "docker");
}

}  // namespace
}  // namespace tervik::daemon
