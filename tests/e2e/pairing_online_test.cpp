// Right after a pairing, each machine shows the other online at once, not
// at its next gossip round, though the built-in relay cannot be reached.
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/control/status_view.hpp"
#include "core/util/json.hpp"
#include "tests/e2e/pairing_fixture.hpp"

namespace tervik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool sees_online(e2e::TestDaemon& d, const std::string& name) {
  auto r = d.home.run({"--json", "status"});
  if (r.status != 0) return false;
  auto v = json::from_json<StatusView>(r.out);
  if (!v.circle) return false;
  for (const auto& m : v.circle->members) {
    if (m.name == name) return m.online;
  }
  return false;
}

TEST(PairingOnlineE2E, BothSidesShowTheOtherOnlineAsSoonAsThePairingEnds) {
  e2e::Rendezvous rendezvous;
  e2e::TestDaemon alpha("alpha"), beta("beta");
  for (auto* d : {&alpha, &beta}) {
    rendezvous.use_in(d->home);
    fs::create_directories(d->home.data());
    // Rounds an hour apart: only the pairing itself can make them meet.
    std::ofstream(d->home.data() / "config.json") << R"({"gossip_interval_secs":3600})";
  }
  ASSERT_NO_FATAL_FAILURE(alpha.start());
  ASSERT_NO_FATAL_FAILURE(beta.start());
  // Both loops past their wait for the endpoint, and asleep.
  std::this_thread::sleep_for(6s);

  e2e::PairCommand pair(alpha.home);
  std::string code = pair.code();
  ASSERT_FALSE(code.empty()) << pair.process->err();
  auto add = beta.home.run({"add", code, "-y"});
  ASSERT_EQ(add.status, 0) << add.err;
  ASSERT_EQ(pair.finish(), 0) << pair.process->err();

  EXPECT_TRUE(e2e::eventually([&] { return sees_online(alpha, "beta") && sees_online(beta, "alpha"); }, 3s))
      << "alpha sees beta: " << sees_online(alpha, "beta") << ", beta sees alpha: " << sees_online(beta, "alpha");
}

}  // namespace
}  // namespace tervik
