// The stored circle of a started daemon: loading circle.json, the snapshots
// that read it, renaming, saving and the circle routes' work.
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/daemon/status_routes.hpp"
#include "core/daemon/circle_routes.hpp"
#include "core/daemon/config_routes.hpp"
#include "core/daemon/daemon.hpp"
#include "core/daemon/daemon_circle.hpp"
#include "core/daemon/daemon_gates.hpp"
#include "core/net/node.hpp"
#include "core/platform/tools.hpp"
#include "core/util/files.hpp"
#include "core/util/runtime.hpp"
#include "tests/e2e/circle_fixture.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/daemon_home.hpp"
#include "tests/support/run.hpp"

using tervik::config::CONFIG_FILE;
using tervik::config::EnvLookup;

using tervik::control::StatusView;

namespace tervik::daemon {
namespace {

using tervik::testing::error_text;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using circle::CircleLog;

// A data directory for this daemon ("studio") and two more machines'
// directories ("laptop", "mini") that only lend their keys.
class CircleDaemon : public ::testing::Test {
 protected:
  // Prepares the settings but does not start the daemon, so that a test can first put a circle
  // file into the data directory. `env_` refers to `home_.env`, so the values are in place before
  // start() asks `home_` for its lookup. Control port 0 lets the system choose a free port.
  void SetUp() override {
    env_ = {{"TERVIK_HOME", data_.string()},
            {"TERVIK_CONTROL_PORT", "0"},
            {"TERVIK_NAME", "studio"},
            {"TERVIK_PEER_BIND", "127.0.0.1"}};
  }
  // Drops the fixture's reference while the runtime is still alive. A test's own `d` is already
  // gone by then, since its locals end with the test body.
  void TearDown() override { d_.reset(); }

  // This machine controls a circle with laptop and mini.
  e2e::TestCircle controller_circle() {
    // The first machine listed becomes the controller, and `ids` follows the same order: ids[0] is
    // studio, ids[1] laptop and ids[2] mini.
    return e2e::make_circle_in({{"studio", data_}, {"laptop", root_ / "laptop"}, {"mini", root_ / "mini"}});
  }
  // Laptop controls a circle that this machine is a member of.
  e2e::TestCircle member_circle() { return e2e::make_circle_in({{"laptop", root_ / "laptop"}, {"studio", data_}}); }

  // Blocks until start_daemon has finished. get() rethrows what the coroutine threw, which is how
  // a refused start reaches error_text. The fixture keeps one reference and the caller gets
  // another, so a test that wants the daemon gone must release both.
  std::shared_ptr<Daemon> start() {
    EnvLookup lookup = home_.lookup();
    d_ = asio::co_spawn(rt_.executor(), start_daemon(data_, lookup), asio::use_future).get();
    return d_;
  }

  // Lets the test thread run one of the daemon's coroutines to its end on the fixture's runtime,
  // with its result or its error coming back as from a plain call.
  template <class T>
  T on_runtime(boost::asio::awaitable<T> op) {
    return tervik::testing::run_to_end(rt_, std::move(op));
  }

  std::string circle_file() const { return read_file(data_ / circle::CIRCLE_FILE); }
  // The circle as the file would hold it, made from the log in memory, so that comparing it with
  // circle_file() shows whether the last change was saved. The log is dereferenced unchecked: call
  // this only while the daemon has a circle.
  std::string memory_text() const {
    std::shared_lock lock(d_->circle_mutex);
    return circle::circle_file_text(*d_->circle_log);
  }

  // Members are destroyed in reverse order, so the runtime, declared first, outlives the daemon.
  // `home_` must stand before the paths and the reference that are initialized from it.
  Runtime rt_{2, 4};
  tervik::testing::DaemonHome home_{"tervik-circle", "studio"};
  fs::path root_ = home_.root(), data_ = home_.data();
  std::map<std::string, std::string>& env_ = home_.env;
  std::shared_ptr<Daemon> d_;
};

TEST_F(CircleDaemon, StoredCircleIsWhatEveryReaderSees) {
  auto c = controller_circle();
  auto d = start();
  const MachineId laptop = c.ids[1], mini = c.ids[2];
  ASSERT_EQ(d->id(), c.controller());

  auto state = circle_snapshot(*d);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->name, "studio's circle");
  EXPECT_EQ(state->members.size(), 3u);
  EXPECT_TRUE(is_circle_member(*d, laptop));
  EXPECT_FALSE(is_circle_member(*d, MachineId(SecretKey::generate().public_key())));
  // Names match without regard to case, and the next line shows that the first eight hex digits of
  // an id are enough as well.
  EXPECT_EQ(resolve_machine(*d, "Laptop"), laptop);
  EXPECT_EQ(resolve_machine(*d, mini.to_hex().substr(0, 8)), mini);
  EXPECT_EQ(resolve_machine(*d, "self"), d->id());
  EXPECT_EQ(machine_display_name(*d, mini), "mini");
  EXPECT_TRUE(accepts_approvals_from(*d, d->id()));  // the controller is always accepted
  EXPECT_FALSE(accepts_approvals_from(*d, laptop));

  StatusView status = control::status_view(*d);
  ASSERT_TRUE(status.circle);
  EXPECT_TRUE(status.circle->is_controller);
  EXPECT_EQ(status.circle->controller, d->id());
  ASSERT_EQ(status.circle->members.size(), 3u);
  // No other machine runs in this test, so at most this one may show as online.
  for (const auto& m : status.circle->members) EXPECT_FALSE(m.online && !m.is_self);

  // A stored log that stops validating reads as no circle at all.
  {
    std::unique_lock lock(d->circle_mutex);
    // Only the log in memory is changed, not the file, and the readers below notice at once: they
    // do not go on using a result from before the change.
    d->circle_log->entries[1].sig = "00";
  }
  EXPECT_FALSE(circle_snapshot(*d));
  EXPECT_FALSE(is_circle_member(*d, laptop));
  EXPECT_EQ(error_text([&] { resolve_machine(*d, "laptop"); }), "no machine 'laptop' in the circle");
  // Without a valid circle there is no name to show, so the short form of the id takes its place.
  EXPECT_EQ(machine_display_name(*d, laptop), laptop.short_id());
}

// Puts one kind of bad content after another at the same path. Each must make start() throw
// instead of running on as if there were no circle; only a file that is absent means that.
TEST_F(CircleDaemon, StartStopsOnAnUnusableCircleFile) {
  auto c = controller_circle();
  fs::path path = data_ / circle::CIRCLE_FILE;
  std::string good = read_file(path);

  std::string tampered = good;
  // The replacement has the same length, 8 characters with its quotes, and leaves the JSON well
  // formed, so the signature check is what fails.
  tampered.replace(tampered.find("\"laptop\""), 8, "\"laptoq\"");
  write_atomic(path, tampered);
  EXPECT_EQ(error_text([&] { start(); }), "stored circle log is invalid: invalid signature");

  // A log without entries parses well but is still refused at the start.
  write_atomic(path, circle::circle_file_text(CircleLog{}));
  EXPECT_EQ(error_text([&] { start(); }), "stored circle log is invalid: empty circle log");

  // Half of the text is broken JSON. The words after the path come from the parser, so rfind at
  // position 0 compares only the beginning of the message.
  write_atomic(path, good.substr(0, good.size() / 2));
  EXPECT_EQ(error_text([&] { start(); }).rfind("parsing " + path.string() + ": ", 0), 0u);

  fs::remove(path);
  // A directory at this path exists but cannot be read as a file, which gives a reading error and
  // not the case of no circle.
  fs::create_directories(path);
  EXPECT_EQ(error_text([&] { start(); }).rfind("reading " + path.string() + ": ", 0), 0u);

  fs::remove(path);
  auto d = start();
  EXPECT_FALSE(circle_snapshot(*d));  // no file: no circle
}

TEST_F(CircleDaemon, RenameOnTheControllerIsAppendedAndSaved) {
  auto c = controller_circle();
  auto d = start();
  rename_member(*d, "laptop", "Air");
  rename_member(*d, "self", "");  // taken as given, empty included
  auto state = circle_snapshot(*d);
  EXPECT_EQ(state->members.at(c.ids[1]), "Air");
  EXPECT_EQ(state->members.at(d->id()), "");
  EXPECT_EQ(circle_file(), memory_text());
  // The fixture's circle starts with 3 entries, and the two renames make 5.
  EXPECT_EQ(circle::load_circle_file(data_ / circle::CIRCLE_FILE)->entries.size(), 5u);

  std::string before = circle_file();
  // "Mini" collides with "mini" because the comparison ignores case, and the message quotes the
  // name as the circle has it. A refused rename must leave the file as it was, byte for byte.
  EXPECT_EQ(error_text([&] { rename_member(*d, "Air", "Mini"); }),
            "another machine in the circle is already called 'mini'");
  EXPECT_EQ(error_text([&] { rename_member(*d, "Air", "mini"); }),
            "another machine in the circle is already called 'mini'");
  EXPECT_EQ(error_text([&] { rename_member(*d, "nobody", "x"); }), "no machine 'nobody' in the circle");
  EXPECT_EQ(circle_file(), before);
  EXPECT_NO_THROW(rename_member(*d, "Air", "AIR"));  // its own name in another case
}

TEST_F(CircleDaemon, RenameElsewhereIsRefused) {
  auto d = start();
  EXPECT_EQ(error_text([&] { rename_member(*d, "self", "x"); }), "no circle");
  // Both references have to go before the next start, or the first daemon would still be alive on
  // the same data directory.
  d_.reset();
  d.reset();

  // Here laptop is the controller, so ids[0] is laptop and ids[1] this machine.
  auto c = member_circle();
  d = start();
  std::string before = circle_file();
  EXPECT_EQ(error_text([&] { rename_member(*d, "self", "x"); }), "only the circle controller can change membership");
  EXPECT_EQ(error_text([&] { rename_member(*d, "laptop", "x"); }), "only the circle controller can change membership");
  EXPECT_EQ(circle_file(), before);
}

// Checks that appending and saving keep their order under contention. If an older log could be
// written after a newer one, the file would differ from memory or lack entries.
TEST_F(CircleDaemon, ConcurrentChangesLeaveTheNewestLogOnDisk) {
  auto c = controller_circle();
  auto d = start();
  const std::string laptop = c.ids[1].to_hex();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Even threads name laptop by its id, since its display name changes all the time. The new
      // names never collide: thread 3 uses n300 to n309, thread 4 n400 to n409.
      for (int i = 0; i < 10; ++i) rename_member(*d, t % 2 ? "self" : laptop, "n" + std::to_string(t * 100 + i));
    });
  }
  for (auto& th : threads) th.join();
  // 3 entries at the start and 8 threads with 10 renames each make 83.
  EXPECT_EQ(circle::load_circle_file(data_ / circle::CIRCLE_FILE)->entries.size(), 83u);
  EXPECT_EQ(circle_file(), memory_text());
  EXPECT_NO_THROW(circle::validate_circle_log(d->circle_log->entries));
}

TEST_F(CircleDaemon, SaveWritesTheLogOrRemovesTheFile) {
  auto d = start();
  fs::path path = data_ / circle::CIRCLE_FILE;
  EXPECT_NO_THROW(save_circle(*d));  // no log, no file
  EXPECT_FALSE(fs::exists(path));
  {
    std::unique_lock lock(d->circle_mutex);
    // An empty log is not the same as no log: it is written out as a file with an empty list,
    // while the reset further down makes save_circle remove the file.
    d->circle_log = CircleLog{};
  }
  save_circle(*d);
  EXPECT_EQ(read_file(path), "{\n  \"entries\": []\n}");
  {
    std::unique_lock lock(d->circle_mutex);
    d->circle_log.reset();
  }
  save_circle(*d);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(CircleDaemon, RemovingAMember) {
  auto c = controller_circle();
  auto d = start();
  // Both peers get a record first, so that the checks below can tell that removing laptop drops
  // its record and leaves mini's alone.
  mark_peer_seen(d->peers, c.ids[1]);
  mark_peer_seen(d->peers, c.ids[2]);

  // This machine is recognized by keyword, by name and by id, and each way is pointed to leaving
  // instead.
  for (const std::string& self : std::vector<std::string>{"self", "studio", d->id().to_hex()}) {
    EXPECT_EQ(error_text([&] { on_runtime(remove_member(d, self)); }), "use `leave` to leave the circle");
  }
  EXPECT_EQ(error_text([&] { on_runtime(remove_member(d, "nobody")); }), "no machine 'nobody' in the circle");
  EXPECT_EQ(circle::load_circle_file(data_ / circle::CIRCLE_FILE)->entries.size(), 3u);

  on_runtime(remove_member(d, "laptop"));
  EXPECT_FALSE(is_circle_member(*d, c.ids[1]));
  EXPECT_FALSE(d->peers.find(c.ids[1]));
  EXPECT_TRUE(d->peers.find(c.ids[2]));
  EXPECT_EQ(circle_file(), memory_text());
  // Once removed, the name no longer resolves, so a repeated removal is an error and not a silent
  // success.
  EXPECT_EQ(error_text([&] { on_runtime(remove_member(d, "laptop")); }), "no machine 'laptop' in the circle");
}

TEST_F(CircleDaemon, RemovingOnAMemberIsRefused) {
  auto c = member_circle();
  auto d = start();
  std::string before = circle_file();
  EXPECT_EQ(error_text([&] { on_runtime(remove_member(d, "laptop")); }),
            "only the circle controller can change membership");
  EXPECT_EQ(circle_file(), before);
  EXPECT_TRUE(is_circle_member(*d, c.ids[0]));
}

// Leaving is refused while laptop and mini are members and works after both are removed. It then
// deletes the file, so a second attempt finds no circle.
TEST_F(CircleDaemon, ControllerLeavesOnlyWhenAlone) {
  auto c = controller_circle();
  auto d = start();
  EXPECT_EQ(error_text([&] { on_runtime(leave_circle(d)); }),
            "the controller cannot leave while other machines are members; remove them first");
  EXPECT_TRUE(circle_snapshot(*d));
  on_runtime(remove_member(d, "laptop"));
  on_runtime(remove_member(d, "mini"));
  on_runtime(leave_circle(d));
  EXPECT_FALSE(circle_snapshot(*d));
  EXPECT_FALSE(fs::exists(data_ / circle::CIRCLE_FILE));
  EXPECT_EQ(error_text([&] { on_runtime(leave_circle(d)); }), "not in a circle");
}

// No daemon runs for laptop, the controller, so a member can leave without reaching it. The peer
// records go along with the file.
TEST_F(CircleDaemon, MemberLeavesAndForgetsEveryPeer) {
  auto c = member_circle();
  auto d = start();
  mark_peer_seen(d->peers, c.ids[0]);
  on_runtime(leave_circle(d));
  EXPECT_FALSE(fs::exists(data_ / circle::CIRCLE_FILE));
  EXPECT_TRUE(d->peers.records().empty());
  EXPECT_FALSE(circle_snapshot(*d));
  // "self" resolves without a circle too.
  EXPECT_EQ(resolve_machine(*d, "self"), d->id());
}

TEST_F(CircleDaemon, NetworkChangeWakesGossip) {
  auto d = start();
  // The subscription must exist before the change, or the wake could be missed. The second half
  // takes a new one because the first has already been notified.
  auto waiter = d->gossip_wake.subscribe();
  on_runtime(network_changed(d));
  EXPECT_TRUE(waiter.notified());
  on_runtime(d->node->close());
  auto later = d->gossip_wake.subscribe();
  on_runtime(network_changed(d));  // a closed endpoint changes nothing of this
  EXPECT_TRUE(later.notified());
}

TEST_F(CircleDaemon, RenamingThisMachineInItsSettingsRenamesItInTheCircle) {
  auto c = controller_circle();
  auto d = start();
  ConfigPatch p;
  // Surrounding spaces are trimmed before the name is stored and passed on to the circle.
  p.machine_name = "  Big Studio ";
  patch_config(*d, p);
  EXPECT_EQ(circle_snapshot(*d)->members.at(d->id()), "Big Studio");
  p.machine_name = "Big Studio";  // the same name again is still appended
  patch_config(*d, p);
  // 3 entries at the start and one for each of the two patches, the unchanged name included, make
  // 5.
  EXPECT_EQ(circle::load_circle_file(data_ / circle::CIRCLE_FILE)->entries.size(), 5u);

  p.machine_name = "Laptop";
  EXPECT_EQ(error_text([&] { patch_config(*d, p); }), "another machine in the circle is already called 'laptop'");
  // Refused before anything was saved: the settings keep the old name.
  EXPECT_EQ(config_snapshot(*d).machine_name, "Big Studio");
  EXPECT_EQ(circle_snapshot(*d)->members.at(d->id()), "Big Studio");
}

TEST_F(CircleDaemon, AMemberRefusesANameTheCircleHasAndWaitsForTheControllerWithANewOne) {
  auto c = member_circle();
  auto d = start();
  std::string config_before = read_file(data_ / CONFIG_FILE);
  ConfigPatch p;
  // The second spelling shows that trimming and ignoring case both come before the comparison.
  // Neither attempt may touch the settings file or leave a rename waiting.
  for (std::string taken : {"laptop", " LAPTOP "}) {
    p.machine_name = taken;
    EXPECT_EQ(error_text([&] { patch_config(*d, p); }), "another machine in the circle is already called 'laptop'");
    EXPECT_EQ(read_file(data_ / CONFIG_FILE), config_before);
    EXPECT_FALSE(pending_rename(*d));
  }
  p.machine_name = " Renamed ";
  patch_config(*d, p);
  EXPECT_EQ(pending_rename(*d), "Renamed");  // for the controller to accept
  // Going back to the name the circle already has withdraws the waiting request.
  p.machine_name = "studio";                 // its name in the circle already: nothing to ask
  patch_config(*d, p);
  EXPECT_FALSE(pending_rename(*d));
}

TEST_F(CircleDaemon, RenamingAMemberInItsSettingsLeavesTheCircleToTheController) {
  auto c = member_circle();
  auto d = start();
  std::string before = circle_file();
  ConfigPatch p;
  p.machine_name = "Renamed";
  EXPECT_NE(patch_config(*d, p).find(R"("machine_name":"Renamed")"), std::string::npos);
  EXPECT_EQ(config_snapshot(*d).machine_name, "Renamed");
  // The two names may differ on a member: its settings change at once, while the circle keeps
  // "studio", since only the controller can append a rename.
  EXPECT_EQ(circle_snapshot(*d)->members.at(d->id()), "studio");
  EXPECT_EQ(circle_file(), before);
}

}  // namespace
}  // namespace tervik::daemon
