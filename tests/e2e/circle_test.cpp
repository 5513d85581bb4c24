// Circles of real daemons, made without pairing: status, remove, leave and
// renames through the command line and the control API, and the start-up
// check of circle.json.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/circle/circle_log.hpp"
#include "core/control/status_view.hpp"
#include "core/daemon/doctor_report.hpp"
#include "core/util/json.hpp"
#include "tests/e2e/circle_fixture.hpp"

using tervik::control::StatusView;

using tervik::daemon::DoctorReport;

namespace tervik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The exit status is checked with EXPECT because gtest's ASSERT macros return without a value and
// so don't compile in a function that returns one. After a failed command the output is still
// parsed.
StatusView status_of(e2e::TestDaemon& d) {
  auto r = d.home.run({"--json", "status"});
  EXPECT_EQ(r.status, 0) << r.err;
  return json::from_json<StatusView>(r.out);
}

// Keeps the order of the status. A machine outside a circle gives an empty list, so a test that
// needs to tell that case apart looks at `v.circle` itself.
std::vector<std::string> member_names(const StatusView& v) {
  std::vector<std::string> names;
  if (v.circle) {
    for (const auto& m : v.circle->members) names.push_back(m.name);
  }
  return names;
}

// Counts what is on disk, not what the daemon reports; no stored log counts as 0. A fixture circle
// of n machines starts with n entries: the genesis and n - 1 add_member entries.
std::size_t stored_entries(e2e::TestDaemon& d) {
  auto log = circle::load_circle_file(d.home.data() / circle::CIRCLE_FILE);
  return log ? log->entries.size() : 0;
}

TEST(CircleE2E, StatusListsEveryMemberOnEveryMachine) {
  e2e::TestDaemon studio("studio"), laptop("laptop"), mini("mini");
  auto circle = e2e::make_circle({&studio.home, &laptop.home, &mini.home});
  // The circle has to be made first, since each daemon takes its key and circle.json from its data
  // directory. An ASSERT inside start() only leaves start(); the macro around it is what ends the
  // test.
  for (auto* d : {&studio, &laptop, &mini}) ASSERT_NO_FATAL_FAILURE(d->start());

  for (auto* d : {&studio, &laptop, &mini}) {
    StatusView v = status_of(*d);
    ASSERT_TRUE(v.circle) << d->home.env["TERVIK_NAME"];
    EXPECT_EQ(v.circle->name, "studio's circle");
    EXPECT_EQ(v.circle->controller, circle.controller());
    // `d` is a pointer into the list above, so comparing addresses picks out the one daemon that
    // controls the circle.
    EXPECT_EQ(v.circle->is_controller, d == &studio);
    EXPECT_THAT(member_names(v), ::testing::UnorderedElementsAre("studio", "laptop", "mini"));
    for (const auto& m : v.circle->members) {
      EXPECT_EQ(m.is_self, m.id == v.me.id);
      EXPECT_EQ(m.is_controller, m.id == circle.controller());
      // Holds for these lower-case one-word names; don't rely on it for a name such as "Old Mac".
      EXPECT_EQ(m.slug, m.name);
    }
  }

  auto human = laptop.home.run({"status"});
  EXPECT_EQ(human.status, 0) << human.err;
  EXPECT_THAT(human.out, HasSubstr("Circle 'studio's circle' — this machine is the member\n"));
  EXPECT_THAT(human.out, HasSubstr("studio ★"));
  EXPECT_THAT(human.out, HasSubstr("  mini "));
  EXPECT_THAT(human.out, Not(HasSubstr("Not in a circle")));

  // The doctor counts the machines and checks each of the others.
  auto doctor = studio.call("GET", "/v1/doctor");
  ASSERT_EQ(doctor.status, 200) << doctor.body;
  auto report = json::from_json<DoctorReport>(doctor.body);
  std::vector<std::string> names;
  // The details of "Circle" are compared only if that check turns up; the superset match after the
  // loop is what fails when it is missing.
  for (const auto& c : report.checks) {
    names.push_back(c.name);
    if (c.name == "Circle") {
      EXPECT_EQ(c.status, "ok");
      EXPECT_EQ(c.detail, "'studio's circle' with 3 machine(s)");
    }
  }
  EXPECT_THAT(names, ::testing::IsSupersetOf({"Circle", "Peer laptop", "Peer mini"}));
  // The report was asked of studio, which does not list itself as a peer.
  EXPECT_THAT(names, Not(::testing::Contains("Peer studio")));
}

TEST(CircleE2E, MembersLeaveAndTheControllerRemovesThem) {
  e2e::TestDaemon studio("studio"), laptop("laptop"), mini("mini");
  e2e::make_circle({&studio.home, &laptop.home, &mini.home});
  for (auto* d : {&studio, &laptop, &mini}) ASSERT_NO_FATAL_FAILURE(d->start());

  // Refusals first: nothing changes.
  auto r = laptop.home.run({"remove", "studio"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: only the circle controller can change membership\n");
  r = studio.home.run({"remove", "self"});
  EXPECT_EQ(r.err, "error: use `leave` to leave the circle\n");
  r = studio.home.run({"remove", "nobody"});
  EXPECT_EQ(r.err, "error: no machine 'nobody' in the circle\n");
  r = studio.home.run({"leave"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: the controller cannot leave while other machines are members; remove them first\n");
  // Still the genesis and two add_member entries: none of the refused commands wrote to the log.
  EXPECT_EQ(stored_entries(studio), 3u);

  // A member leaves on its own; nobody else is told.
  r = mini.home.run({"leave"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "left the circle\n");
  // Leaving deletes the stored log, and the running daemon drops the circle too, as the next
  // status shows without a restart.
  EXPECT_FALSE(fs::exists(mini.home.data() / circle::CIRCLE_FILE));
  EXPECT_FALSE(status_of(mini).circle);
  EXPECT_THAT(mini.home.run({"status"}).out, HasSubstr("Not in a circle yet."));
  EXPECT_EQ(mini.home.run({"leave"}).err, "error: not in a circle\n");
  EXPECT_EQ(member_names(status_of(studio)).size(), 3u);

  // The controller removes both; a name with a space reaches it whole.
  ASSERT_EQ(studio.call("PATCH", "/v1/circle/members/laptop", R"({"name":"Old Mac"})").status, 200);
  // The lower-case spelling finds the member now named "Old Mac", and the reply repeats what was
  // typed rather than the stored name.
  r = studio.home.run({"remove", "old mac"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "removed old mac from the circle\n");
  // The member is already gone, so this second removal fails whatever the spelling.
  EXPECT_EQ(studio.home.run({"remove", "Old Mac"}).err, "error: no machine 'Old Mac' in the circle\n");
  // mini left by itself, but studio's log still has it as a member, so there is something to
  // remove.
  EXPECT_EQ(studio.home.run({"remove", "mini"}).status, 0);
  // Removing adds entries instead of deleting them: 3 at the start, 1 rename and 2 removals make
  // 6, while the member list shrinks to one.
  EXPECT_EQ(stored_entries(studio), 6u);
  EXPECT_THAT(member_names(status_of(studio)), ::testing::ElementsAre("studio"));

  // Alone now, the controller may leave too; a restart finds no circle.
  EXPECT_EQ(studio.home.run({"leave"}).status, 0);
  // stop() returns an optional, and an empty one does not equal 0, so this also fails if no daemon
  // was running.
  ASSERT_EQ(studio.stop(), 0);
  ASSERT_NO_FATAL_FAILURE(studio.start());
  EXPECT_FALSE(status_of(studio).circle);
}

TEST(CircleE2E, RenamesThroughTheControllerOnly) {
  e2e::TestDaemon studio("studio"), laptop("laptop");
  auto circle = e2e::make_circle({&studio.home, &laptop.home});
  ASSERT_NO_FATAL_FAILURE(studio.start());
  ASSERT_NO_FATAL_FAILURE(laptop.start());

  auto r = studio.call("PATCH", "/v1/circle/members/laptop", R"({"name":"Air"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_THAT(member_names(status_of(studio)), ::testing::UnorderedElementsAre("studio", "Air"));

  // Names clash regardless of case: "Studio" is refused because of "studio".
  r = studio.call("PATCH", "/v1/circle/members/air", R"({"name":"Studio"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"another machine in the circle is already called 'studio'"})");
  // The body is valid JSON but has no `name`, which gives 422; a well-formed request that breaks a
  // circle rule, like the one before, gives 400.
  r = studio.call("PATCH", "/v1/circle/members/air", R"({"nom":"x"})");
  EXPECT_EQ(r.status, 422) << r.body;
  r = studio.call("PATCH", "/v1/circle/members/nobody", R"({"name":"x"})");
  EXPECT_EQ(r.body, R"({"error":"no machine 'nobody' in the circle"})");
  // A plain member may not even rename itself in the circle.
  r = laptop.call("PATCH", "/v1/circle/members/self", R"({"name":"x"})");
  EXPECT_EQ(r.body, R"({"error":"only the circle controller can change membership"})");
  // Two founding entries and the rename to "Air"; the refused requests added nothing.
  EXPECT_EQ(stored_entries(studio), 3u);

  // The controller's own new name goes into the log with the setting.
  auto set = studio.home.run({"config", "set", "machine-name", "Big Studio"});
  EXPECT_EQ(set.status, 0) << set.err;
  StatusView v = status_of(studio);
  EXPECT_THAT(member_names(v), ::testing::UnorderedElementsAre("Big Studio", "Air"));
  // One more than before, for the controller's own rename.
  EXPECT_EQ(stored_entries(studio), 4u);
  // A member's new name is for the controller to enter; its own settings
  // change at once.
  set = laptop.home.run({"config", "set", "machine-name", "Laptop 2"});
  EXPECT_EQ(set.status, 0) << set.err;
  // Looks at the machine's own name in `me`, not at its entry in the member list.
  EXPECT_EQ(status_of(laptop).me.name, "Laptop 2");

  // A restart reads the renamed log back and still trusts it (this machine
  // shows its configured name, here TERVIK_NAME's, the log keeps its own).
  ASSERT_EQ(studio.stop(), 0);
  // start() deletes the old control.json before it spawns the daemon, so its wait can't be
  // satisfied by the file of the previous run.
  ASSERT_NO_FATAL_FAILURE(studio.start());
  EXPECT_THAT(member_names(status_of(studio)), ::testing::UnorderedElementsAre("studio", "Air"));
  // Reads the file directly, because the status shows the configured name in place of the stored
  // one for this machine.
  auto stored =
      circle::validate_circle_log(circle::load_circle_file(studio.home.data() / circle::CIRCLE_FILE)->entries);
  EXPECT_EQ(stored.members.at(circle.controller()), "Big Studio");
  EXPECT_EQ(studio.call("POST", "/v1/network/changed").body, R"({"ok":true})");
}

TEST(CircleE2E, TamperedCircleFileStopsTheStart) {
  e2e::TestDaemon studio("studio"), laptop("laptop");
  e2e::make_circle({&studio.home, &laptop.home});
  fs::path path = laptop.home.data() / circle::CIRCLE_FILE;
  std::string text = e2e::slurp(path);
  auto at = text.find("\"laptop\"");
  ASSERT_NE(at, std::string::npos);
  // Replaces 8 characters, the six letters of the name and both quotes. The text stays well-formed
  // JSON, so it is the signature check and not the parser that has to reject it.
  text.replace(at, 8, "\"mallory\"");
  tervik::write_atomic(path, text);

  // Uses run() rather than start(), which would wait for a control.json that is not expected here.
  auto r = laptop.home.run({"daemon"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("error: stored circle log is invalid: invalid signature\n"));
  // This home never had a running daemon, so the file can't be a leftover: the start ended before
  // writing it.
  EXPECT_FALSE(fs::exists(laptop.home.data() / "control.json"));
}

}  // namespace
}  // namespace tervik
