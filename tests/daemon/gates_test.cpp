// Peer request gates: remote agents, workshop approvals (by machine id only),
// service visibility, the error replies, and the approvers' resolution when
// the setting is saved.
#include "core/daemon/gates.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/util/json.hpp"

using tervik::net::ResponseError;

using tervik::services::ServiceInfo;
using tervik::services::VisibilityCircle;
using tervik::services::VisibilityMachines;

namespace tervik::daemon {
namespace {

// Calls the peer gates as plain functions, with settings, callbacks and member lists built by
// hand, so no daemon or network is involved. A refusal is an Error that gate_outcome captures in
// an optional: empty means go ahead, filled is what the gated calls throw before they reach the
// session. Approvals have two halves that must agree: resolve_remote_approvers turns names into
// ids at saving, and accepts_approvals_from later compares ids alone. Ids here take their first
// byte separately, so two of them can share a prefix and still differ, as (0xab, 0xcd) and (0xab,
// 0xce) do.
MachineId id_of(std::uint8_t first, std::uint8_t rest) {
  std::array<std::uint8_t, MachineId::SIZE> bytes{};
  bytes.fill(rest);
  bytes[0] = first;
  return MachineId(bytes);
}

// The cast to unsigned char is needed because toupper is undefined for negative char values.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Another kind of reply gives a fixed marker, so a comparison with the wanted message fails
// readably and no null pointer is read.
std::string error_text(const net::Response& r) {
  const auto* e = std::get_if<ResponseError>(&r);
  return e ? e->message : "<not an error>";
}

TEST(RemoteAgentsGate, AgentsDisabledWinsOverRemoteSetting) {
  struct Case {
    bool agents_enabled;
    bool allow_remote;
    const char* want;  // "" when accepted
  };
  // The first two rows differ only in allow_remote and want the same text, which fixes the order
  // of the checks: agents_enabled is looked at first.
  const Case cases[] = {
      {false, true, "Studio does not run agent sessions"},
      {false, false, "Studio does not run agent sessions"},
      {true, false,
       "Studio does not accept agent sessions from other machines (enable it in Tervik "
       "settings)"},
      {true, true, ""},
  };
  for (const Case& c : cases) {
    GateSettings s{"Studio", c.agents_enabled, c.allow_remote, {}};
    auto gate = gate_outcome([&] { ensure_accepts_remote_agents(s); });
    if (*c.want) {
      ASSERT_TRUE(gate);
      EXPECT_EQ(gate->text(), c.want);
      // Every agent request kind answers with the gate's message.
      EXPECT_EQ(error_text(error_response(*gate)), c.want);
      // Both callbacks below raise this one counter, so a final 0 shows that a closed gate throws
      // before input or subscription reaches the session.
      int writes = 0;
      EXPECT_THROW(gated_input(gate, "abcd1234", "x", [&](auto, auto) { ++writes; }), Error);
      EXPECT_THROW(
          gated_subscribe(gate, "abcd1234", 80, 24, std::nullopt, [&](auto, auto, auto, auto) { return ++writes; }),
          Error);
      EXPECT_EQ(writes, 0);
    } else {
      EXPECT_FALSE(gate);
    }
  }
}

TEST(RemoteAgentsGate, OpenGatePassesToTheSessionAndItsFailure) {
  std::optional<Error> open;
  std::string got;
  gated_input(open, "abcd1234", "ls\r",
              [&](std::string_view id, std::string_view data) { got = std::string(id) + ":" + std::string(data); });
  EXPECT_EQ(got, "abcd1234:ls\r");
  // The callback folds its arguments into one number, 100 * 30 + 512 = 3512, so a lost size or
  // last argument shows in the result. The callback's return value is also what gated_subscribe
  // returns.
  EXPECT_EQ(gated_subscribe(open, "abcd1234", 100, 30, 512,
                            [](std::string_view, std::uint16_t c, std::uint16_t r, std::optional<std::uint64_t> t) {
                              return c * r + *t;
                            }),
            3512u);
  // With the gate open, an error from the session comes out with its text as thrown; the gate adds
  // no context of its own.
  try {
    gated_input(open, "nope", "x", [](auto, auto) { fail("no session 'nope'"); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "no session 'nope'");
  }
}

// Approvals: the controller always; others only by their full id.
struct ApproverFixture : ::testing::Test {
  MachineId controller = id_of(0x01, 0x10);
  MachineId studio = id_of(0xab, 0xcd);
  MachineId other = id_of(0xab, 0xce);  // shares the first byte's prefix with studio
  GateSettings settings{"Laptop", true, false, {}};
  // Reads settings anew at each call, so a test can change the approver list and ask again.
  bool accepts(const MachineId& peer) { return accepts_approvals_from(settings, controller, peer); }
};

TEST_F(ApproverFixture, ControllerIsAcceptedWithEmptyList) {
  EXPECT_TRUE(accepts(controller));
  EXPECT_FALSE(accepts(studio));
  // The controller's exemption hangs on the second argument: with no controller known, the same id
  // is an ordinary peer and the empty list refuses it.
  EXPECT_FALSE(accepts_approvals_from(settings, std::nullopt, controller));
}

TEST_F(ApproverFixture, OnlyTheFullIdInAnyCaseNamesAnApprover) {
  std::string hex = studio.to_hex();
  struct Case {
    std::string entry;
    bool accepted;
  };
  // Blanks around an entry and letter case are forgiven, but the length must be exact: an id cut
  // to 63 digits and an id with one digit more both fail. The id of the other machine shares the
  // first byte with studio, so a match on a prefix would show up here.
  const Case cases[] = {
      {hex, true},
      {upper(hex), true},
      {"  " + hex + "\t", true},
      // A name, a slug or an id prefix is no grant: any member may take any name.
      {"Studio", false},
      {"studio", false},
      {"studio-mac", false},
      {studio.short_id(), false},
      {hex.substr(0, 6), false},
      {hex.substr(0, 63), false},
      {hex + "0", false},
      {other.to_hex(), false},
      {"", false},
  };
  for (const Case& c : cases) {
    // Replaces the whole list, so an entry accepted in an earlier row cannot grant this one.
    settings.remote_approvers = {c.entry};
    EXPECT_EQ(accepts(studio), c.accepted) << "entry '" << c.entry << "'";
  }
}

// Entries that can never match are named at start, with the id of the
// machine they name when there is one.
TEST_F(ApproverFixture, EntriesThatCanNeverMatchAreWarnedAbout) {
  MachineCandidate self{controller.to_hex(), "Laptop"};
  std::vector<MachineCandidate> members = {{studio.to_hex(), "Gamma"}, {other.to_hex(), "Delta"}};
  std::string hex = studio.to_hex();
  struct Case {
    std::string entry;
    std::string warning;  // a part of it; "" for none
  };
  // Blank entries are ignored without a warning. A name in any case or an eight-digit prefix does
  // identify a machine, yet still draws a warning, because approval compares full ids. The prefix
  // is unambiguous here: studio starts abcdcdcd and the other machine abcecece.
  const Case cases[] = {
      {hex, ""},
      {"  " + upper(hex) + " ", ""},
      {"", ""},
      {"   ", ""},
      {" Gamma ",
       "\" Gamma \" is not a machine id, so it never matches (approvals are granted by machine id); it names " + hex +
           ": write that id instead, or set the list with `tervik config set remote-approvers`"},
      {"gamma", "it names " + hex},
      {hex.substr(0, 8), "it names " + hex},
      {"Omega",
       "\"Omega\" is not a machine id, so it never matches (approvals are granted by machine id); it names no "
       "machine of the circle"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> entries = {c.entry};
    auto warnings = unmatchable_approver_warnings(entries, self, members);
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << "entry '" << c.entry << "'";
    } else {
      ASSERT_EQ(warnings.size(), 1u) << "entry '" << c.entry << "'";
      EXPECT_THAT(warnings[0], ::testing::HasSubstr(c.warning));
      EXPECT_THAT(warnings[0], ::testing::StartsWith("remote_approvers: "));
    }
  }
  // Gamma and Omega give one warning each and the full id between them gives none, hence two.
  std::vector<std::string> several = {"Gamma", hex, "Omega"};
  EXPECT_EQ(unmatchable_approver_warnings(several, self, members).size(), 2u);
}

TEST_F(ApproverFixture, ApproveFromPeerRefusesOrApprovesAndLogs) {
  std::vector<std::string> approved, logged;
  auto approve = [&](std::string_view p) { approved.emplace_back(p); };
  auto log = [&](const std::string& l) { logged.push_back(l); };
  try {
    approve_from_peer(settings, controller, studio, "Studio", "tools/x.sh", approve, log);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "Laptop does not accept workshop approvals from Studio");
  }
  // A refusal must come before both callbacks: nothing approved and nothing logged.
  EXPECT_TRUE(approved.empty());
  EXPECT_TRUE(logged.empty());

  settings.remote_approvers = {studio.to_hex()};
  approve_from_peer(settings, controller, studio, "Studio", "tools/x.sh", approve, log);
  EXPECT_EQ(approved, std::vector<std::string>{"tools/x.sh"});
  // The log line carries the display name passed in by the caller, although the grant itself went
  // by id.
  EXPECT_EQ(logged, std::vector<std::string>{"workshop: tools/x.sh approved remotely by Studio"});

  // The workshop's own failure passes unchanged and logs nothing.
  logged.clear();
  try {
    // The controller is let through although the list holds just the studio's id, so the error
    // seen here comes from the approve callback. The empty log then shows that logging happens
    // after a successful approval, not before it.
    approve_from_peer(
        settings, controller, controller, "Boss", "gone.sh",
        [](std::string_view) { fail("no pending approval for gone.sh"); }, log);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "no pending approval for gone.sh");
  }
  EXPECT_TRUE(logged.empty());
}

TEST(ResolveRemoteApprovers, NamesBecomeIdsAtSaveTime) {
  MachineId self = id_of(0x01, 0x01);
  MachineId studio = id_of(0x5a, 0x02);
  MachineId mini = id_of(0x5b, 0x03);
  MachineCandidate me{self.to_hex(), "Laptop"};
  std::vector<MachineCandidate> members{
      {self.to_hex(), "Laptop"}, {studio.to_hex(), "Studio Mac"}, {mini.to_hex(), "Mini"}};
  // Five entries give four ids: the blank one is dropped, "mini" finds "Mini", and the upper-case
  // id comes back in the form of to_hex. The studio is named three times, by name, id and prefix,
  // and stays in the result three times, since duplicates are kept and order follows the input.
  std::vector<std::string> entries{" Studio Mac ", "", "mini", upper(studio.to_hex()), studio.to_hex().substr(0, 8)};
  EXPECT_EQ(resolve_remote_approvers(entries, me, members),
            (std::vector<std::string>{studio.to_hex(), mini.to_hex(), studio.to_hex(), studio.to_hex()}));

  struct Bad {
    std::vector<std::string> entries;
    const char* error;
  };
  // In the first row "mini" resolves and "Nobody" does not; one bad entry fails the whole list, so
  // a partly resolved list is never returned.
  const Bad bad[] = {
      {{"mini", "Nobody"}, "remote_approvers: no machine 'Nobody' in the circle"},
      // Both ids begin with 5; a one-character prefix is too short, a name shared by two is ambiguous.
      {{"5"}, "remote_approvers: no machine '5' in the circle"},
  };
  for (const Bad& b : bad) {
    try {
      resolve_remote_approvers(b.entries, me, members);
      // ADD_FAILURE does not leave the test, so the remaining rows still run.
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), b.error);
    }
  }
  // The two names differ only in case, and matching ignores case, so "twin" fits both and is
  // refused instead of going to the first one.
  std::vector<MachineCandidate> twins{{studio.to_hex(), "Twin"}, {mini.to_hex(), "twin"}};
  try {
    resolve_remote_approvers(std::vector<std::string>{"twin"}, me, twins);
    ADD_FAILURE() << "accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "remote_approvers: 'twin' matches several machines; use its id");
  }
}

TEST(ResolveRemoteApprovers, ResolvedListGrantsAndSurvivesARename) {
  MachineId self = id_of(0x01, 0x01);
  MachineId studio = id_of(0x5a, 0x02);
  MachineId mallory = id_of(0x77, 0x04);
  MachineCandidate me{self.to_hex(), "Laptop"};
  std::vector<MachineCandidate> members{{studio.to_hex(), "Studio"}, {mallory.to_hex(), "Mallory"}};
  // The resolved list goes straight into the settings that the gate reads. The gate is given no
  // member list, so what a machine calls itself later cannot change who is granted.
  GateSettings s{"Laptop", true, false, resolve_remote_approvers(std::vector<std::string>{"Studio"}, me, members)};
  EXPECT_TRUE(accepts_approvals_from(s, self, studio));
  // Mallory renames itself "Studio": the saved grant still names the studio's id alone.
  EXPECT_FALSE(accepts_approvals_from(s, self, mallory));
}

TEST(ServiceGate, VisibilityDecides) {
  MachineId caller = id_of(0x42, 0x42);
  MachineId someone = id_of(0x43, 0x43);
  ServiceInfo web{"web", "127.0.0.1", 3000, VisibilityCircle{}, "manual", "tcp", std::nullopt};
  ServiceInfo db = web;
  db.name = "db";
  db.visibility = VisibilityMachines{{someone}};
  EXPECT_EQ(service_visible_to(web, caller), web);
  EXPECT_FALSE(service_visible_to(db, caller));
  EXPECT_EQ(service_visible_to(db, someone), db);
  // An unknown service gives the same empty result as a hidden one, so the caller cannot tell from
  // it whether the service exists.
  EXPECT_FALSE(service_visible_to(std::nullopt, caller));
  db.visibility = VisibilityMachines{{someone, caller}};
  EXPECT_EQ(service_visible_to(db, caller), db);
}

TEST(ServiceGate, LocalAddressPassesLookupFailuresUnchanged) {
  ServiceInfo web{"web", "127.0.0.1", 3000, VisibilityCircle{}, "manual", "tcp", std::nullopt};
  auto addr_of = [](const ServiceInfo& s) { return SocketAddr::parse(s.host + ":" + std::to_string(s.port)); };
  EXPECT_EQ(local_service_address([&] { return web; }, addr_of).to_string(), "127.0.0.1:3000");
  try {
    local_service_address([]() -> ServiceInfo { fail("no service 'x' available to you"); }, addr_of);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "no service 'x' available to you");
  }
  // Here the lookup succeeds and the address step fails; that failure must come out as well.
  EXPECT_THROW(local_service_address([&] { return web; }, [](const ServiceInfo&) -> SocketAddr { fail("bad host"); }),
               Error);
}

TEST(ErrorResponses, OuterMessageOnlyExceptTheTextForm) {
  // The context becomes the outer message, "stopping session", and the root cause stays beneath
  // it. error_response sends the outer message alone, while error_response_text sends the string
  // it is given, here the full chain from text().
  Error stop = Error("no such process").context("stopping session");
  EXPECT_EQ(json::to_json_compact(error_response(stop)), R"({"kind":"error","message":"stopping session"})");
  EXPECT_EQ(error_text(error_response_text(stop.text())), "stopping session: no such process");
  EXPECT_EQ(json::to_json_compact(not_controller_response()),
            R"({"kind":"error","message":"this machine is not the circle's controller"})");
  EXPECT_EQ(error_text(error_response(Error(fmt::format(NO_SERVICE_AVAILABLE, "web")))),
            "no service 'web' available to you");
}

}  // namespace
}  // namespace tervik::daemon
