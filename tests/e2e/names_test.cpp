// Machine names and ids as real daemons keep them: renames that the circle
// refuses change nothing anywhere, a member's rename waits for its
// controller, names are bounded, and a circle.json written with upper-case
// ids still loads while a member that is no key does not.
#include <array>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/circle/circle_log.hpp"
#include "core/circle/circle_state.hpp"
#include "core/control/status_view.hpp"
#include "core/util/json.hpp"
#include "core/util/json_value.hpp"
#include "tests/e2e/circle_fixture.hpp"
#include "tests/e2e/peer_fixture.hpp"

using tervik::control::StatusView;

namespace tervik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::eventually;
using ::testing::HasSubstr;

// The name machine `id` has in the circle.json of `d`.
std::string circle_name(e2e::TestDaemon& d, const MachineId& id) {
  auto log = circle::load_circle_file(d.home.data() / circle::CIRCLE_FILE);
  if (!log) return "(no circle)";
  auto state = circle::validate_circle_log(log->entries);
  auto it = state.members.find(id);
  return it == state.members.end() ? "(not a member)" : it->second;
}

// The live machine_name of `d`.
std::string configured_name(e2e::TestDaemon& d) {
  auto r = d.home.run({"config", "show"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto config = json::from_json<json::Value>(r.out);
  const json::Value* name = config.find("machine_name");
  return name && name->as_string() ? *name->as_string() : "(none)";
}

// How many members the status of `d` lists under `name`.
std::size_t members_called(e2e::TestDaemon& d, const std::string& name) {
  auto r = d.home.run({"--json", "status"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto v = json::from_json<StatusView>(r.out);
  std::size_t n = 0;
  if (v.circle) {
    for (const auto& m : v.circle->members) n += m.name == name;
  }
  return n;
}

TEST(NamesE2E, ARenameTheCircleRefusesChangesNothingOnEitherSide) {
  e2e::TestNetwork net({"alpha", "beta"}, R"("gossip_interval_secs":1)");
  ASSERT_NO_FATAL_FAILURE(net.start_all());
  e2e::TestDaemon& alpha = net[0];  // the controller
  e2e::TestDaemon& beta = net[1];
  const std::string alpha_file = e2e::slurp(alpha.home.data() / circle::CIRCLE_FILE);

  struct Case {
    e2e::TestDaemon* on;
    std::string name;
    std::string taken_by;
  };
  const std::vector<Case> cases = {
      {&alpha, "beta", "beta"},   // the controller takes a member's name
      {&alpha, "BETA", "beta"},   // in another case
      {&beta, "alpha", "alpha"},  // a member takes the controller's name
      {&beta, " Alpha ", "alpha"},
  };
  for (const auto& c : cases) {
    std::string before = configured_name(*c.on);
    std::string config_file = e2e::slurp(c.on->home.data() / "config.json");
    auto r = c.on->home.run({"config", "set", "name", c.name});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, "error: another machine in the circle is already called '" + c.taken_by + "'\n") << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(configured_name(*c.on), before) << c.name;
    EXPECT_EQ(e2e::slurp(c.on->home.data() / "config.json"), config_file) << c.name;
    EXPECT_EQ(members_called(alpha, "beta"), 1u) << c.name;
    EXPECT_EQ(members_called(beta, "alpha"), 1u) << c.name;
  }
  EXPECT_EQ(e2e::slurp(alpha.home.data() / circle::CIRCLE_FILE), alpha_file);  // nothing appended
}

TEST(NamesE2E, AMembersRenameWaitsForItsControllerAndLandsOnceItIsBack) {
  e2e::TestNetwork net({"alpha", "beta"}, R"("gossip_interval_secs":1)");
  ASSERT_NO_FATAL_FAILURE(net.start_all());
  e2e::TestDaemon& alpha = net[0];
  e2e::TestDaemon& beta = net[1];
  const MachineId beta_id = net.circle.ids[1];
  ASSERT_TRUE(eventually([&] { return beta.sees_online("alpha"); }, 30s));

  // With the controller there, the new name is in the circle when the
  // command returns.
  auto r = beta.home.run({"config", "set", "name", "Bravo"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "saved\n");
  EXPECT_EQ(circle_name(alpha, beta_id), "Bravo");
  ASSERT_TRUE(eventually([&] { return circle_name(beta, beta_id) == "Bravo"; }, 30s));  // gossip brings it back

  // With the controller down, the user hears that the circle keeps the old
  // name; nothing claims it was renamed.
  ASSERT_EQ(alpha.stop(), 0);
  r = beta.home.run({"config", "set", "name", "Charlie"}, 30s);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::StartsWith("saved\nthe circle still calls this machine 'Bravo' until its controller "
                                           "alpha accepts the new name; it is asked again whenever it is reached ("));
  EXPECT_EQ(configured_name(beta), "Charlie");
  EXPECT_EQ(circle_name(alpha, beta_id), "Bravo");

  // Once the controller is back, gossip asks again and the circle follows,
  // on both machines.
  ASSERT_NO_FATAL_FAILURE(alpha.start());
  EXPECT_TRUE(eventually([&] { return circle_name(alpha, beta_id) == "Charlie"; }, 45s)) << circle_name(alpha, beta_id);
  EXPECT_TRUE(eventually([&] { return circle_name(beta, beta_id) == "Charlie"; }, 45s)) << circle_name(beta, beta_id);
}

TEST(NamesE2E, NamesAreBoundedAndHoldNoControlCharacters) {
  e2e::TestNetwork net({"alpha", "beta"}, R"("gossip_interval_secs":3600)");
  ASSERT_NO_FATAL_FAILURE(net.start_all());
  e2e::TestDaemon& alpha = net[0];
  const std::string longest(circle::MAX_MACHINE_NAME_CHARS, 'x');
  struct Case {
    std::string name_json;  // the name as a JSON string
    int status;
    std::string error;  // the reply's error, when refused
  };
  const std::vector<Case> cases = {
      {json::to_json_compact(json::Value(longest + "x")), 400, "machine name is too long (at most 64 characters)"},
      {json::to_json_compact(json::Value(std::string(1'900'000, 'n'))), 400,
       "machine name is too long (at most 64 characters)"},
      {R"("al\u0000pha")", 400, "machine name cannot contain control characters"},
      {R"("two\nlines")", 400, "machine name cannot contain control characters"},
      {R"("tab\there")", 400, "machine name cannot contain control characters"},
      {R"("c1\u0085next")", 400, "machine name cannot contain control characters"},
      {R"("del\u007f")", 400, "machine name cannot contain control characters"},
      {json::to_json_compact(json::Value(std::string(63, 'y') + "é")), 200, ""},  // 64 characters, 65 bytes
      {json::to_json_compact(json::Value(longest)), 200, ""},
  };
  for (const auto& c : cases) {
    std::string before = configured_name(alpha);
    auto r = alpha.call("PATCH", "/v1/config", R"({"machine_name":)" + c.name_json + "}");
    EXPECT_EQ(r.status, c.status) << c.name_json.substr(0, 80) << ": " << r.body.substr(0, 200);
    if (c.status != 200) {
      EXPECT_EQ(r.body, R"({"error":")" + c.error + R"("})") << c.name_json.substr(0, 80);
      EXPECT_EQ(configured_name(alpha), before);
    }
    // The controller's rename of a member is held to the same rule.
    auto renamed = alpha.call("PATCH", "/v1/circle/members/beta", R"({"name":)" + c.name_json + "}");
    if (c.status != 200) {
      EXPECT_EQ(renamed.status, 400) << c.name_json.substr(0, 80);
      EXPECT_EQ(renamed.body, R"({"error":")" + c.error + R"("})");
    }
    alpha.call("PATCH", "/v1/circle/members/" + net.circle.ids[1].to_hex(), R"({"name":"beta"})");
  }
}

// `text` with every machine id (the values of "signer", "controller" and
// "id") in upper case; hashes stay as they are.
std::string upper_case_ids(const std::string& text) {
  static const std::regex ID(R"re("(signer|controller|id)"(\s*):(\s*)"([0-9a-f]{64})")re");
  std::string out;
  std::size_t last = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), ID); it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    std::string id = m[4].str();
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out += text.substr(last, static_cast<std::size_t>(m.position(4)) - last) + id;
    last = static_cast<std::size_t>(m.position(4) + m.length(4));
  }
  return out + text.substr(last);
}

TEST(NamesE2E, UpperCaseIdsLoadAndAMemberThatIsNoKeyStopsTheStart) {
  e2e::TestDaemon studio("studio"), laptop("laptop");
  auto circle = e2e::make_circle({&studio.home, &laptop.home});
  fs::path file = studio.home.data() / circle::CIRCLE_FILE;
  std::string upper = upper_case_ids(e2e::slurp(file));
  ASSERT_NE(upper, e2e::slurp(file));
  std::ofstream(file) << upper;
  ASSERT_NO_FATAL_FAILURE(studio.start());
  auto r = studio.home.run({"--json", "status"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto v = json::from_json<StatusView>(r.out);
  ASSERT_TRUE(v.circle);
  EXPECT_EQ(v.circle->members.size(), 2u);
  EXPECT_EQ(v.circle->controller, circle.ids[0]);
  ASSERT_EQ(studio.stop(), 0);

  // A signed add_member of 32 bytes that are no Ed25519 public key.
  std::array<std::uint8_t, 32> ff{};
  ff.fill(0xff);
  auto& entries = circle.log.entries;
  entries.push_back(circle::sign_circle_entry(
      circle.controller_key, circle::Entry{entries.size(), circle::entry_hash(entries.back()), 1'700'000'100,
                                           circle::AddMember{MachineId(ff), "ghost"}}));
  circle.write_to(studio.home.data());
  fs::remove(studio.home.data() / "control.json");
  auto start = studio.home.run({"daemon"}, 20s);
  EXPECT_EQ(start.status, 1);
  EXPECT_THAT(start.err + start.out, HasSubstr("stored circle log is invalid: entry 2 adds ffffffffff, which is not "
                                               "an Ed25519 public key"));
}

}  // namespace
}  // namespace tervik
