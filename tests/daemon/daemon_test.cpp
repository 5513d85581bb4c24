/*
 * Starts daemons on a test home directory and checks both what they hold in memory and what they
 * leave on disk: the machine key, config.json, the directory lock and control.json. Settings reach
 * a daemon through the environment map, which a test has to fill before it calls start(), and
 * through config.json; overrides from the environment stay apart from the file's values. Later
 * tests run the daemon's loop or its control router to check restart, shutdown and the refusal of
 * changes while stopping. The last ones cover the notification primitive and the relay address
 * shown in the status.
 */
#include "core/daemon/daemon.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "control/test_server.hpp"
#include "core/agents/session.hpp"
#include "core/control/control_info.hpp"
#include "core/daemon/routes.hpp"
#include "core/daemon/status_routes.hpp"
#include "core/daemon/config_routes.hpp"
#include "core/daemon/restart.hpp"
#include "core/daemon/run.hpp"
#include "core/net/node.hpp"
#include "core/platform/tools.hpp"
#include "core/util/error.hpp"
#include "core/util/files.hpp"
#include "core/util/runtime.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/daemon_home.hpp"
#include "tests/support/run.hpp"

using tervik::config::Config;
using tervik::config::CONFIG_FILE;
using tervik::config::EnvLookup;
using tervik::config::load_config_file;
using tervik::config::MachineView;
using tervik::config::view_config;

using tervik::agents::Choice;

namespace tervik::daemon {
namespace {

using tervik::testing::error_text;
namespace fs = std::filesystem;
namespace asio = boost::asio;

constexpr const char* KEY_HEX = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

// The shared setup for tests that start daemons themselves. SetUp only fills the environment, so a
// test can still prepare files or overrides before the first start().
class DataDir : public ::testing::Test {
 protected:
  void SetUp() override {
    env_["TERVIK_HOME"] = data_.string();
    env_["TERVIK_CONTROL_PORT"] = "0";
    env_[PEER_BIND_ENV] = "127.0.0.1";
  }
  void TearDown() override {}

  EnvLookup env() { return home_.lookup(); }

  // Blocks the test thread until the operation ends on rt_. A failure inside it comes out here as
  // an exception, which is what lets error_text wrap start().
  template <class T>
  T on_runtime(boost::asio::awaitable<T> op) {
    return tervik::testing::run_to_end(rt_, std::move(op));
  }

  std::shared_ptr<Daemon> start() { return on_runtime(start_daemon(data_, env())); }

  Runtime rt_{2, 2};
  tervik::testing::DaemonHome home_{"tervik-daemon"};
  // root_, data_ and env_ are all taken from home_, so they must stay declared after it. env_ is a
  // reference: a change to it changes the map in home_ itself.
  fs::path root_ = home_.root(), data_ = home_.data();
  std::map<std::string, std::string>& env_ = home_.env;
};

TEST_F(DataDir, MachineKeyForms) {
  fs::create_directories(data_);
  fs::path key = data_ / MACHINE_KEY_FILE;
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // Blanks around the key and capital digits are accepted. Cutting one digit leaves 63, an odd
  // number; cutting two leaves 62, which decode to 31 bytes and fail the length check. The 'g' is
  // the 64th character, so its position counted from zero is 63.
  const Case cases[] = {
      {std::string(KEY_HEX) + "\n", ""},
      {"  " + std::string(KEY_HEX).substr(0, 10) + "ABCDEF" + std::string(KEY_HEX).substr(16) + " ", ""},
      {std::string(KEY_HEX).substr(0, 63), "machine key is not hex: Odd number of digits"},
      {std::string(KEY_HEX).substr(0, 62), "machine key must be 32 bytes"},
      {std::string(KEY_HEX).substr(0, 63) + "g", "machine key is not hex: Invalid character 'g' at position 63"},
      {std::string("\xff\xfe"), "reading " + key.string() + ": stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the key is loaded.
    std::ofstream(key, std::ios::trunc) << c.text;
    if (c.error.empty()) {
      EXPECT_NO_THROW(load_or_create_machine_key(data_)) << c.text;
    } else {
      EXPECT_EQ(error_text([&] { load_or_create_machine_key(data_); }), c.error) << c.text;
    }
  }

  // A missing key is created, owner-only, and read back the same.
  fs::remove(key);
  SecretKey made = load_or_create_machine_key(data_);
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = read_file(key);
  // Exactly the 64 hex digits, with no newline after them.
  EXPECT_EQ(text.size(), 64u);
  // The second load has to read the saved file; generating another key would give a different
  // public key.
  EXPECT_EQ(load_or_create_machine_key(data_).public_key(), made.public_key());
}

TEST(Relays, Choice) {
  using K = net::RelayChoice::Kind;
  // The disable flag is looked at first, so even text that is no URL gives no error. Otherwise the
  // text is trimmed: blank counts as unset and selects the built-in relays, PN selects a set, and
  // the rest is kept as a URL.
  EXPECT_EQ(net::choose_relays(true, std::string("::not a url")).kind, K::none);
  EXPECT_EQ(net::choose_relays(false, std::nullopt).kind, K::builtin);
  EXPECT_EQ(net::choose_relays(false, std::string(" \t ")).kind, K::builtin);
  EXPECT_EQ(net::choose_relays(false, std::string(" PN ")).kind, K::transport_set);
  auto url = net::choose_relays(false, std::string(" https://relay.example "));
  EXPECT_EQ(url.kind, K::url);
  EXPECT_EQ(url.url, "https://relay.example");

  SecretKey key = SecretKey::generate();
  Runtime rt(1, 1);
  // choose_relays does not check the URL it returns; a bad one shows up only when a node is bound
  // with it. Port 0 lets the system pick a free port, so repeated binds do not collide.
  auto bind = [&](net::RelayChoice relays) {
    net::PeerBindOptions loopback;
    loopback.ip = "127.0.0.1";
    loopback.port = 0;
    asio::co_spawn(rt.executor(), net::PeerNode::bind(key, relays, loopback), asio::use_future).get();
  };
  EXPECT_EQ(error_text([&] { bind(net::choose_relays(false, std::string("relay"))); }),
            "invalid relay_url relay: relative URL without a base");
  EXPECT_EQ(error_text([&] { bind(net::choose_relays(false, std::string("https://"))); }),
            "invalid relay_url https://: empty host");
  // The same text that failed above passes here, because with relays disabled it is never parsed.
  EXPECT_NO_THROW(bind(net::choose_relays(true, std::string("relay"))));
}

TEST_F(DataDir, StartWritesDefaultsOnceAndKeepsOverridesOutOfTheFile) {
  env_["TERVIK_NAME"] = "override";
  auto d = start();
  EXPECT_EQ(config_snapshot(*d).machine_name, "override");
  auto file = load_config_file(data_ / CONFIG_FILE);
  ASSERT_TRUE(file);
  // The override applies to the running daemon only. The file gets the machine's default name, so
  // removing the variable later brings that name back.
  EXPECT_EQ(file->machine_name, "unit");
  EXPECT_EQ(file->workshop_dir, data_ / "Workshop");
  EXPECT_TRUE(fs::is_directory(data_ / "Workshop"));
  // 48 hex digits, that is 24 bytes.
  EXPECT_EQ(d->control_token.size(), 48u);
  EXPECT_EQ(d->control_token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The word "self" is trimmed but must be in lower case, while a machine name matches in any case
  // and a six-digit start of the id is enough. "Self" is therefore looked up as a name and fails.
  EXPECT_EQ(resolve_machine(*d, " self "), d->id());
  EXPECT_EQ(resolve_machine(*d, "OVERRIDE"), d->id());
  EXPECT_EQ(resolve_machine(*d, d->id().to_hex().substr(0, 6)), d->id());
  EXPECT_EQ(error_text([&] { resolve_machine(*d, "Self"); }), "no machine 'Self' in the circle");
  MachineView me = machine_view(*d, d->id());
  EXPECT_TRUE(me.is_self);
  EXPECT_EQ(me.platform, PLATFORM_NAME);
  MachineId other = MachineId::parse(std::string(64, 'a'));
  // A machine outside the circle has no name to show, so the first ten digits of its id stand in.
  EXPECT_EQ(machine_display_name(*d, other), "aaaaaaaaaa");
  EXPECT_FALSE(is_circle_member(*d, other));
}

TEST_F(DataDir, SecondDaemonOnTheDirectoryIsRefusedBeforeItWritesAnything) {
  auto first = start();
  std::string config = read_file(data_ / CONFIG_FILE);
  // Removing the key while the first daemon runs makes the order visible: a second start that
  // reached the key step before the lock would create the file again.
  fs::remove(data_ / MACHINE_KEY_FILE);
  std::string text;
  try {
    start();
  } catch (const Error& e) {
    text = e.text();
  }
  EXPECT_EQ(text, "another Tervik daemon is already running with the data directory " + data_.string());
  EXPECT_FALSE(fs::exists(data_ / MACHINE_KEY_FILE));
  EXPECT_EQ(read_file(data_ / CONFIG_FILE), config);
  // This is the last reference to the first daemon, so the reset destroys it and frees the
  // directory.
  first.reset();
  EXPECT_NO_THROW(start());  // the lock went with the first daemon
}

TEST_F(DataDir, StartFailuresName) {
  fs::create_directories(data_);
  // An array that is never closed, so parsing fails. The message must name the file, not just the
  // JSON error.
  std::ofstream(data_ / "peers.json") << "[";
  EXPECT_TRUE(error_text([&] { start(); }).starts_with("parsing " + (data_ / "peers.json").string() + ": "));
  fs::remove(data_ / "peers.json");
  env_["TERVIK_MODELS_PORT"] = "-1";
  EXPECT_EQ(error_text([&] { start(); }), "invalid digit found in string");
  env_.erase("TERVIK_MODELS_PORT");
  // The workshop is placed below config.json. That is a plain file, so no directory can be created
  // inside it.
  env_["TERVIK_WORKSHOP"] = (data_ / CONFIG_FILE / "w").string();
  EXPECT_TRUE(error_text([&] { start(); }).starts_with("creating workshop " + env_["TERVIK_WORKSHOP"] + ": "));
}

TEST_F(DataDir, PatchIsCheckedWholeBeforeAnythingChanges) {
  auto d = start();
  fs::path path = data_ / CONFIG_FILE;
  std::string before = read_file(path);

  // Two valid fields come with one invalid channel. Both the name and auto_update must keep their
  // old values, which shows that checking ends before applying begins.
  ConfigPatch bad;
  bad.machine_name = "renamed";
  bad.auto_update = false;
  bad.update_channel = "nightly build";
  EXPECT_EQ(error_text([&] { patch_config(*d, bad); }), "invalid update channel 'nightly build'");
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(config_snapshot(*d).machine_name, "unit");
  EXPECT_TRUE(config_snapshot(*d).auto_update);

  ConfigPatch blank;
  blank.machine_name = " \t ";
  EXPECT_EQ(error_text([&] { patch_config(*d, blank); }), "machine name cannot be empty");

  // A config.json that cannot be written leaves the live settings alone too.
  fs::remove(path);
  {
    std::unique_lock lock(d->config_mutex);
    // With config.json gone, the patch is built on the live settings, so this path reaches the
    // writer and fails there because it is not valid UTF-8. Had the file stayed, its own good
    // workshop path would have been written instead.
    d->config.workshop_dir = std::string("/tmp/\xff");
  }
  ConfigPatch good;
  good.machine_name = "  Studio ";
  // The channel is trimmed and put in lower case; the name is only trimmed and keeps its capital.
  good.update_channel = " Beta ";
  EXPECT_EQ(error_text([&] { patch_config(*d, good); }), "path contains invalid UTF-8 characters");
  EXPECT_EQ(config_snapshot(*d).machine_name, "unit");
  {
    std::unique_lock lock(d->config_mutex);
    d->config.workshop_dir = "/tmp/w";
  }
  // The same patch goes through once the path is repaired, so the failed attempt left nothing
  // behind. The returned text is the JSON view of the new settings.
  std::string view = patch_config(*d, good);
  EXPECT_NE(view.find(R"("machine_name":"Studio")"), std::string::npos);
  EXPECT_NE(view.find(R"("update_channel":"beta")"), std::string::npos);
  EXPECT_EQ(config_snapshot(*d).machine_name, "Studio");
  EXPECT_EQ(load_config_file(path)->update_channel, "beta");
}

TEST_F(DataDir, PatchKeepsTheFilesOwnValuesAndRewritesItWhole) {
  env_["TERVIK_NAME"] = "override";
  auto d = start();
  fs::path path = data_ / CONFIG_FILE;
  // Edited by hand while the daemon runs: a port, an unknown key, no other keys.
  std::ofstream(path, std::ios::trunc) << R"({"control_port": 7000, "theme": "dark"})";

  // One patch is applied to two bases: the values in the file and the live settings. Only
  // auto_update may change in both; where the two differed before, they still differ afterwards.
  ConfigPatch auto_update;
  auto_update.auto_update = false;
  patch_config(*d, auto_update);
  // The hand-edited file names no machine, so loading it fills in the default, "unit".
  Config file = *load_config_file(path);
  EXPECT_EQ(file.machine_name, "unit");  // the file's own name, not the override
  EXPECT_EQ(file.control_port, 7000);    // the hand edit stays in the file...
  EXPECT_FALSE(file.auto_update);
  Config live = config_snapshot(*d);
  EXPECT_EQ(live.machine_name, "override");
  EXPECT_EQ(live.control_port, 0);  // ...and out of the live settings
  EXPECT_FALSE(live.auto_update);
  std::string text = read_file(path);
  EXPECT_EQ(text.find("theme"), std::string::npos);
  EXPECT_NE(text.find("\"update_url\": null"), std::string::npos);  // every key, written whole

  // Without a file the live settings, overrides included, are written.
  fs::remove(path);
  // Even an empty patch writes the file. As there are no file values to start from, the override
  // becomes the saved name and would outlast the variable.
  std::string view = patch_config(*d, ConfigPatch{});
  EXPECT_EQ(load_config_file(path)->machine_name, "override");
  EXPECT_EQ(view, view_config(config_snapshot(*d)));
}

TEST_F(DataDir, StartRemovesTheUpdatesFolderAndStartsWithoutRelaysWhenDisabled) {
  fs::create_directories(data_ / "updates" / "0.4.0");
  std::ofstream(data_ / "updates" / "0.4.0" / "tervik") << "x";
  // Written before the start so that the daemon reads it. The relay address is no valid URL, but
  // with relays disabled it does not stop the start, and the updates folder goes although updates
  // are off.
  std::ofstream(data_ / CONFIG_FILE) << R"({"updates_enabled": false, "disable_relay": true, "relay_url": "::"})";
  auto d = start();
  EXPECT_FALSE(fs::exists(data_ / "updates"));
  EXPECT_EQ(control::status_relay_url(d->node->addr()), std::nullopt);
}

TEST_F(DataDir, RestartRequestEndsTheRunWithTheFlag) {
  auto d = start();
  // Stands for a marker left by an earlier restart; the run has to clear it.
  std::ofstream(data_ / RESTART_MARKER_FILE) << "1";
  // The run goes on in the runtime while this thread polls the directory, at most 500 times 10 ms,
  // about 5 seconds.
  auto run = asio::co_spawn(rt_.executor(), run_daemon(d), asio::use_future);
  // The run has written control.json and removed the marker once it serves.
  for (int i = 0; i < 500 && !fs::exists(data_ / "control.json"); ++i) ::usleep(10'000);
  ASSERT_TRUE(fs::exists(data_ / "control.json"));
  EXPECT_FALSE(fs::exists(data_ / RESTART_MARKER_FILE));
  restart_after_delay(d, std::chrono::milliseconds(10));
  // Checked before get(), which would block for good if the run never ended.
  ASSERT_EQ(run.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(run.get().restart_requested);
  EXPECT_FALSE(fs::exists(data_ / "control.json"));
}

TEST_F(DataDir, StopLeavesAnotherDaemonsControlInfo) {
  auto d = start();
  auto run = asio::co_spawn(rt_.executor(), run_daemon(d), asio::use_future);
  for (int i = 0; i < 500 && !fs::exists(data_ / "control.json"); ++i) ::usleep(10'000);
  // Replaces the file while the run is up, as a newer daemon would. On stopping, the run must see
  // that the token is not its own and leave the file, whereas in the test above it removes it.
  control::write_control_info(data_, 1234, "another-token");
  // A notification reaches only those already subscribed, as NotifyTest shows, so it is sent after
  // control.json has proved that the run is up.
  d->shutdown.notify_waiters();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(run.get().restart_requested);
  auto info = control::read_control_info(data_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->token, "another-token");
}

TEST_F(DataDir, AStoppingDaemonRefusesChangesButStillAnswersAndStops) {
  auto d = start();
  // Only the router is served here and run_daemon is never called, so the stopping flag can come
  // from nothing but the shutdown request itself.
  control::testing::TestServer server(control::build_control_router(d));
  using control::testing::bearer;
  using control::testing::exchange;
  using control::testing::raw_request;
  const std::string json = "content-type: application/json\r\n";
  const std::string start_body = R"({"adapter":"codex"})";

  // The shutdown request counts at once, before the run loop wakes.
  auto stop = exchange(server.port(), raw_request("POST", "/v1/shutdown", bearer() + json, "{}"));
  EXPECT_EQ(stop.status, 200u);
  EXPECT_TRUE(d->stopping.load());

  struct Case {
    std::string method, target, body;
    unsigned status;
  };
  // Requests that change something get 503, while reads and a repeated shutdown get 200. No
  // session 0badf00d exists, yet stopping it also gives 503: the refusal comes before the lookup.
  const Case cases[] = {
      {"POST", "/v1/agents", start_body, 503u},
      {"PATCH", "/v1/config", R"({"machine_name":"late"})", 503u},
      {"POST", "/v1/agents/me/0badf00d/stop", "{}", 503u},
      {"GET", "/v1/status", "", 200u},
      {"GET", "/v1/agents", "", 200u},
      {"POST", "/v1/shutdown", "{}", 200u},  // asking again is fine
  };
  for (const auto& c : cases) {
    auto reply = exchange(server.port(), raw_request(c.method, c.target, bearer() + json, c.body));
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << ": " << reply.body;
    if (c.status == 503u) {
      EXPECT_EQ(reply.body, control::STOPPING_REFUSAL) << c.target;
    }
  }
  // The status codes alone would not prove it: the refused requests must also have started no
  // session and changed no name.
  EXPECT_EQ(d->sessions->list_sessions().size(), 0u);
  EXPECT_NE(config_snapshot(*d).machine_name, "late");
}

TEST(NotifyTest, WakesThoseRegisteredBefore) {
  Runtime rt(1, 1);
  Notify n;
  // Registration happens in subscribe(), not in wait(). A notification sent between the two is
  // therefore kept, and a later wait() ends at once.
  auto early = n.subscribe();
  n.notify_waiters();
  auto late = n.subscribe();
  EXPECT_TRUE(early.notified());
  EXPECT_FALSE(late.notified());
  auto done = asio::co_spawn(rt.executor(), early.wait(), asio::use_future);
  EXPECT_EQ(done.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  auto pending = asio::co_spawn(rt.executor(), late.wait(), asio::use_future);
  // Still waiting after 50 ms: the first notification came before this subscription and is not
  // replayed. The second one then ends the same wait.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  n.notify_waiters();
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(2)), std::future_status::ready);
}

}  // namespace
}  // namespace tervik::daemon

namespace tervik::daemon {
namespace {

TEST(StatusRelay, FirstRelayWithoutTrailingSlashOrDot) {
  EndpointAddr addr;
  EXPECT_EQ(control::status_relay_url(addr), std::nullopt);
  // A direct address is not a relay, so the result stays empty.
  addr.addrs.insert(SocketAddr::parse("192.168.1.2:7842"));
  EXPECT_EQ(control::status_relay_url(addr), std::nullopt);
  addr.addrs.insert(RelayUrl{"https://relay.example./"});
  // The slash goes first and then the dot that ends the host name: "relay.example./" becomes
  // "relay.example".
  EXPECT_EQ(control::status_relay_url(addr), "https://relay.example");
}

}  // namespace
}  // namespace tervik::daemon
