// Right after a pairing, each machine shows the other online at once, not
// at its next gossip round, though the built-in relay cannot be reached.
#include <fstream>
#include <optional>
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

TEST(PairingOnlineE2E, BothSidesShowTheOtherOnlineAsSoonAsThePairingEnds) {
  e2e::Rendezvous rendezvous;
  e2e::TestDaemon alpha("alpha"), beta("beta");
  for (auto* d : {&alpha, &beta}) {
    rendezvous.use_in(d->home);
    fs::create_directories(d->home.data());
    // Rounds an hour apart: only the pairing itself can make them meet.
    std::ofstream(d->home.data() / "config.json") << R"({"gossip_interval_secs":3600})";
  }
  // The controller has run for a while; the joining machine's daemon has
  // just started, as `tervik pair` starts it, so its gossip still waits for
  // its endpoint to come online (the relay cannot be reached).
  ASSERT_NO_FATAL_FAILURE(beta.start());
  std::this_thread::sleep_for(6s);
  ASSERT_NO_FATAL_FAILURE(alpha.start());

  e2e::PairCommand pair(alpha.home);
  std::string code = pair.code();
  ASSERT_FALSE(code.empty()) << pair.process->err();
  auto add = beta.home.run({"add", code, "-y"});
  ASSERT_EQ(add.status, 0) << add.err;
  ASSERT_EQ(pair.finish(), 0) << pair.process->err();
  auto paired = std::chrono::steady_clock::now();

  std::optional<std::chrono::steady_clock::duration> alpha_saw, beta_saw;
  e2e::eventually(
      [&] {
        auto now = std::chrono::steady_clock::now() - paired;
        if (!alpha_saw && alpha.sees_online("beta")) alpha_saw = now;
        if (!beta_saw && beta.sees_online("alpha")) beta_saw = now;
        return alpha_saw && beta_saw;
      },
      20s);
  auto ms = [](const auto& d) {
    return d ? std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*d).count()) + " ms" : "never";
  };
  const auto at_once = 2s;
  EXPECT_TRUE(alpha_saw && *alpha_saw < at_once) << "alpha saw beta online after " << ms(alpha_saw);
  EXPECT_TRUE(beta_saw && *beta_saw < at_once) << "beta saw alpha online after " << ms(beta_saw);
}

}  // namespace
}  // namespace tervik
