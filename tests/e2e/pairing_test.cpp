// Pairing real daemons through a real mailbox server on loopback: the whole
// road with `tervik pair` and `tervik add`, a third machine, and the ways a
// pairing fails (wrong code, declined, cancelled, expired, the mailbox gone).
#include <sys/resource.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/circle/circle_log.hpp"
#include "core/circle/circle_state.hpp"
#include "core/control/status_view.hpp"
#include "core/daemon/doctor_report.hpp"
#include "core/pairing/views.hpp"
#include "core/util/json.hpp"
#include "core/util/platform_name.hpp"
#include "tests/e2e/pairing_fixture.hpp"
#include "tests/pairing/raw_client.hpp"

using tervik::control::StatusView;

using tervik::daemon::DoctorCheck;
using tervik::daemon::DoctorReport;

using tervik::pairing::PairingAwaitingConfirmation;
using tervik::pairing::PairingCancelled;
using tervik::pairing::PairingConnecting;
using tervik::pairing::PairingDone;
using tervik::pairing::PairingFailed;
using tervik::pairing::PairingShowingCode;
using tervik::pairing::PairingView;
using tervik::pairing::RequestPairingState;

namespace tervik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::eventually;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::optional<circle::CircleState> stored_circle(e2e::TestDaemon& d) {
  auto log = circle::load_circle_file(d.home.data() / circle::CIRCLE_FILE);
  if (!log) return std::nullopt;
  return circle::validate_circle_log(log->entries);
}

std::vector<std::string> member_names(e2e::TestDaemon& d) {
  std::vector<std::string> names;
  if (auto c = stored_circle(d)) {
    for (const auto& [id, name] : c->members) names.push_back(name);
  }
  return names;
}

std::string circle_file(e2e::TestDaemon& d) { return e2e::slurp(d.home.data() / circle::CIRCLE_FILE); }

PairingView job_view(e2e::TestDaemon& d, const std::string& id) {
  auto r = d.call("GET", "/v1/circle/pair/" + id);
  EXPECT_EQ(r.status, 200) << r.body;
  return json::from_json<PairingView>(r.body);
}

// Polls job `id` until `done` says so (20 s at most); the last view.
template <class Done>
PairingView wait_for_job(e2e::TestDaemon& d, const std::string& id, Done done) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  PairingView v = job_view(d, id);
  while (!done(v) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    v = job_view(d, id);
  }
  return v;
}

// How the joining side reports a mailbox that went away: its end of the
// connection closed, or reset.
::testing::Matcher<std::string> gone_mailbox() {
  return ::testing::AnyOf(HasSubstr("error: pairing failed: the other machine disconnected\n"),
                          HasSubstr("error: pairing failed: rendezvous connection failed: "));
}

// Machines pointed at one mailbox and started. Their gossip rounds are an
// hour apart, so what gossip learns within a test comes from the round that
// a pairing itself starts.
struct Machines {
  explicit Machines(std::vector<std::string> names, std::vector<std::string> rendezvous_options = {})
      : rendezvous(std::move(rendezvous_options)) {
    for (auto& n : names) {
      machines.push_back(std::make_unique<e2e::TestDaemon>(n));
      rendezvous.use_in(machines.back()->home);
      fs::create_directories(machines.back()->home.data());
      std::ofstream(machines.back()->home.data() / "config.json") << R"({"gossip_interval_secs":3600})";
    }
  }
  void start() {
    for (auto& m : machines) ASSERT_NO_FATAL_FAILURE(m->start());
  }
  e2e::TestDaemon& operator[](std::size_t i) { return *machines.at(i); }

  e2e::Rendezvous rendezvous;
  std::vector<std::unique_ptr<e2e::TestDaemon>> machines;
};

TEST(PairingE2E, PairAndAddBringAMachineInThenAThird) {
  Machines m({"alpha", "beta", "gamma"});
  ASSERT_NO_FATAL_FAILURE(m.start());
  auto& alpha = m[0];
  auto& beta = m[1];
  auto& gamma = m[2];

  e2e::PairCommand pair(alpha.home);
  std::string code = pair.code();
  ASSERT_FALSE(code.empty()) << pair.process->out() << pair.process->err();
  EXPECT_THAT(pair.process->out(), HasSubstr("On your controller, run:   tervik add " + code + "\n"));
  EXPECT_THAT(pair.process->out(), HasSubstr("expires in 10 minutes. Waiting..."));

  // Typed as separate words with a capital, as a user might.
  std::vector<std::string> args{"add"};
  std::istringstream words(std::regex_replace(code, std::regex("-"), " "));
  for (std::string w; words >> w;) args.push_back(w);
  args[2][0] = static_cast<char>(std::toupper(static_cast<unsigned char>(args[2][0])));
  args.push_back("-y");
  auto add = beta.home.run(args);
  EXPECT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(add.out, "added alpha to 'beta's circle'\n");
  ASSERT_EQ(pair.finish(), 0) << pair.process->err();
  EXPECT_THAT(pair.process->out(), HasSubstr("joined 'beta's circle' (controller: beta)\n"));

  // Both machines hold the same log: beta's genesis and alpha as a member.
  EXPECT_EQ(circle_file(alpha), circle_file(beta));
  EXPECT_THAT(member_names(beta), ::testing::UnorderedElementsAre("alpha", "beta"));
  auto status = alpha.home.run({"--json", "status"});
  ASSERT_EQ(status.status, 0) << status.err;
  auto view = json::from_json<StatusView>(status.out);
  ASSERT_TRUE(view.circle);
  EXPECT_EQ(view.circle->name, "beta's circle");
  EXPECT_EQ(view.circle->members.size(), 2u);
  // The round that the pairing starts on each side finds the other online,
  // and each keeps the other's address.
  EXPECT_TRUE(eventually([&] { return alpha.sees_online("beta") && beta.sees_online("alpha"); }));
  EXPECT_THAT(e2e::slurp(alpha.home.data() / "peers.json"), HasSubstr(view.circle->controller.to_hex()));
  EXPECT_THAT(e2e::slurp(beta.home.data() / "peers.json"), HasSubstr(view.me.id.to_hex()));

  // alpha is now a member, not the controller: it can no longer pair or add.
  auto again = alpha.home.run({"pair"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "error: this machine is already in a circle with other machines; leave it first\n");
  auto not_controller = alpha.home.run({"add", "1234-lava-kiwi", "-y"});
  EXPECT_EQ(not_controller.err, "error: only the circle's controller can add machines\n");

  // A third machine joins the same circle through the controller.
  e2e::PairCommand third(gamma.home, {"--json"});
  std::string code3 = third.code();
  ASSERT_FALSE(code3.empty()) << third.process->err();
  auto first_line = third.process->out();
  auto shown = json::from_json<PairingView>(first_line.substr(0, first_line.find('\n')));
  EXPECT_EQ(shown.role, "host");
  auto add3 = beta.home.run({"--json", "add", code3, "--yes"});
  EXPECT_EQ(add3.status, 0) << add3.err;
  auto done = json::from_json<PairingView>(add3.out);
  EXPECT_EQ(done.state, (RequestPairingState{PairingDone{"beta's circle", "gamma"}}));
  ASSERT_EQ(third.finish(), 0) << third.process->err();
  EXPECT_EQ(circle_file(gamma), circle_file(beta));
  EXPECT_THAT(member_names(gamma), ::testing::UnorderedElementsAre("alpha", "beta", "gamma"));
  EXPECT_TRUE(eventually([&] { return gamma.sees_online("beta") && beta.sees_online("gamma"); }));
  // alpha learns of gamma from the controller's longer log at its next round.
  EXPECT_EQ(alpha.call("POST", "/v1/network/changed").status, 200);
  EXPECT_TRUE(eventually([&] { return circle_file(alpha) == circle_file(beta); })) << circle_file(alpha);
}

// Two machines accepted on the controller at about the same time: the one
// whose acknowledgement comes last must still hold the log that the
// controller keeps, or gossip can never bring it up to date again.
TEST(PairingE2E, ConfirmationsAtOnceGiveEveryNewMemberTheControllersLog) {
  Machines m({"alpha", "beta", "gamma"});
  for (auto& machine : m.machines) {
    std::ofstream(machine->home.data() / "config.json") << R"({"gossip_interval_secs":1})";
  }
  ASSERT_NO_FATAL_FAILURE(m.start());
  auto& alpha = m[0];
  auto& beta = m[1];
  auto& gamma = m[2];

  // Both pairings wait for the user's answer on alpha.
  e2e::PairCommand pair_beta(beta.home), pair_gamma(gamma.home);
  std::string code_beta = pair_beta.code(), code_gamma = pair_gamma.code();
  ASSERT_FALSE(code_beta.empty() || code_gamma.empty());
  auto park = [&](const std::string& code) {
    auto r = alpha.call("POST", "/v1/circle/pair/guest", R"({"code":")" + code + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    auto job = json::from_json<PairingView>(r.body);
    auto v = wait_for_job(alpha, job.id,
                          [](const PairingView& v) { return !std::holds_alternative<PairingConnecting>(v.state); });
    EXPECT_TRUE(std::holds_alternative<PairingAwaitingConfirmation>(v.state)) << json::debug_text(v);
    return job.id;
  };
  std::string job_beta = park(code_beta), job_gamma = park(code_gamma);
  ASSERT_FALSE(::testing::Test::HasFailure());

  // beta is slow to acknowledge its welcome; gamma's pairing runs meanwhile.
  beta.daemon->signal(SIGSTOP);
  auto confirm = [&](const std::string& job) {
    return alpha.call("POST", "/v1/circle/pair/" + job + "/confirm", R"({"accept":true})");
  };
  auto beta_confirmed = std::async(std::launch::async, confirm, job_beta);
  // alpha has made its circle for beta's pairing.
  ASSERT_TRUE(eventually([&] { return fs::exists(alpha.home.data() / circle::CIRCLE_FILE); }));
  auto gamma_confirmed = std::async(std::launch::async, confirm, job_gamma);
  gamma_confirmed.wait_for(3s);
  beta.daemon->signal(SIGCONT);

  for (auto* reply : {&beta_confirmed, &gamma_confirmed}) {
    auto r = reply->get();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(std::holds_alternative<PairingDone>(json::from_json<PairingView>(r.body).state)) << r.body;
  }
  EXPECT_EQ(pair_beta.finish(), 0) << pair_beta.process->err();
  EXPECT_EQ(pair_gamma.finish(), 0) << pair_gamma.process->err();
  EXPECT_THAT(member_names(alpha), ::testing::UnorderedElementsAre("alpha", "beta", "gamma"));
  // Gossip brings both new members to the controller's log.
  EXPECT_TRUE(eventually([&] { return circle_file(beta) == circle_file(alpha); })) << circle_file(beta);
  EXPECT_TRUE(eventually([&] { return circle_file(gamma) == circle_file(alpha); })) << circle_file(gamma);
}

TEST(PairingE2E, WrongCodeFailsBothSidesAndBurnsTheCode) {
  Machines m({"alpha", "beta"});
  ASSERT_NO_FATAL_FAILURE(m.start());
  e2e::PairCommand pair(m[0].home);
  std::string code = pair.code();
  ASSERT_FALSE(code.empty());
  std::string wrong = code.substr(0, code.rfind('-')) + "-wrongword";

  auto add = m[1].home.run({"add", wrong, "-y"});
  EXPECT_EQ(add.status, 1);
  EXPECT_EQ(add.err, "error: pairing failed: could not decrypt: the pairing code does not match\n");
  EXPECT_EQ(pair.finish(), 1);
  EXPECT_THAT(pair.process->err(), HasSubstr("error: pairing failed: the other machine left (peer left)\n"));

  // The code had its one try.
  auto retry = m[1].home.run({"add", code, "-y"});
  EXPECT_EQ(retry.err, "error: pairing failed: this pairing code has expired or was already used\n");
  EXPECT_FALSE(stored_circle(m[0]));
  EXPECT_FALSE(stored_circle(m[1]));
}

TEST(PairingE2E, DeclinedAtThePrompt) {
  Machines m({"alpha", "beta"});
  ASSERT_NO_FATAL_FAILURE(m.start());
  e2e::PairCommand pair(m[0].home);
  std::string code = pair.code();
  ASSERT_FALSE(code.empty());
  // Standard input is empty: the prompt reads an empty line, which declines.
  auto add = m[1].home.run({"add", code});
  EXPECT_EQ(add.status, 1);
  // The joining machine's own platform word, as its status shows it.
  EXPECT_THAT(add.out, StartsWith(std::string("Add \"alpha\" (") + PLATFORM_NAME + ", "));
  EXPECT_THAT(add.out, HasSubstr(") to your circle? [y/N] "));
  EXPECT_EQ(add.err, "error: not added\n");
  EXPECT_EQ(pair.finish(), 1);
  EXPECT_THAT(pair.process->err(), HasSubstr("error: pairing failed: the controller declined: declined by the user\n"));
  EXPECT_FALSE(stored_circle(m[0]));
  EXPECT_FALSE(stored_circle(m[1]));
}

TEST(PairingE2E, CancelledWhileTheCodeIsShown) {
  Machines m({"alpha", "beta"});
  ASSERT_NO_FATAL_FAILURE(m.start());
  e2e::PairCommand pair(m[0].home, {"--json"});
  std::string code = pair.code();
  ASSERT_FALSE(code.empty());
  std::string out = pair.process->out();
  auto shown = json::from_json<PairingView>(out.substr(0, out.find('\n')));
  auto r = m[0].call("DELETE", "/v1/circle/pair/" + shown.id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(pair.finish(), 1);
  EXPECT_EQ(pair.process->err(), "error: pairing cancelled\n");
  // The mailbox went with the job: the code is spent (or, when the controller
  // comes before the mailbox has seen the job's connection go, it is told
  // that the other side left).
  auto add = m[1].home.run({"add", code, "-y"});
  EXPECT_THAT(add.err, ::testing::AnyOf("error: pairing failed: this pairing code has expired or was already used\n",
                                        "error: pairing failed: the other machine left (peer left)\n"));
  EXPECT_EQ(job_view(m[0], shown.id).state, RequestPairingState{PairingCancelled{}});
}

TEST(PairingE2E, ExpiredCode) {
  Machines m({"alpha", "beta"}, {"--code-lifetime", "2"});
  ASSERT_NO_FATAL_FAILURE(m.start());
  e2e::PairCommand pair(m[0].home);
  std::string code = pair.code();
  ASSERT_FALSE(code.empty());
  EXPECT_EQ(pair.finish(), 1);
  EXPECT_THAT(pair.process->err(), HasSubstr("error: pairing failed: the other machine left (pairing code expired)\n"));
  auto add = m[1].home.run({"add", code, "-y"});
  EXPECT_EQ(add.err, "error: pairing failed: this pairing code has expired or was already used\n");
}

TEST(PairingE2E, MailboxStoppedWhileTheCodeIsShown) {
  Machines m({"alpha", "beta"});
  ASSERT_NO_FATAL_FAILURE(m.start());
  e2e::PairCommand pair(m[0].home);
  std::string code = pair.code();
  ASSERT_FALSE(code.empty());
  m.rendezvous.kill();
  EXPECT_EQ(pair.finish(), 1);
  EXPECT_THAT(pair.process->err(), gone_mailbox());
  auto add = m[1].home.run({"add", code, "-y"});
  EXPECT_THAT(add.err, StartsWith("error: pairing failed: rendezvous error: Connection refused"));
  EXPECT_FALSE(stored_circle(m[0]));
  EXPECT_FALSE(stored_circle(m[1]));
  // Without a mailbox a new code cannot be had.
  auto again = m[0].home.run({"pair"});
  EXPECT_THAT(again.err, StartsWith("error: rendezvous error: Connection refused"));
}

TEST(PairingE2E, MailboxStoppedWhileTheControllerConfirms) {
  Machines m({"alpha", "beta"});
  ASSERT_NO_FATAL_FAILURE(m.start());
  e2e::PairCommand pair(m[0].home);
  std::string code = pair.code();
  ASSERT_FALSE(code.empty());
  auto r = m[1].call("POST", "/v1/circle/pair/guest", R"({"code":")" + code + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto job = json::from_json<PairingView>(r.body);
  auto parked = wait_for_job(m[1], job.id,
                             [](const PairingView& v) { return !std::holds_alternative<PairingConnecting>(v.state); });
  ASSERT_TRUE(std::holds_alternative<PairingAwaitingConfirmation>(parked.state)) << json::debug_text(parked);
  m.rendezvous.kill();
  EXPECT_EQ(pair.finish(), 1);
  EXPECT_THAT(pair.process->err(), gone_mailbox());

  auto confirm = m[1].call("POST", "/v1/circle/pair/" + job.id + "/confirm", R"({"accept":true})");
  ASSERT_EQ(confirm.status, 200) << confirm.body;
  auto after = json::from_json<PairingView>(confirm.body);
  ASSERT_TRUE(std::holds_alternative<PairingFailed>(after.state)) << confirm.body;
  // The welcome may still leave through the dead connection; what comes back
  // cannot.
  EXPECT_THAT(std::get<PairingFailed>(after.state).error,
              ::testing::AnyOf("the other machine disconnected", StartsWith("sending to rendezvous: "),
                               StartsWith("rendezvous connection failed: ")));
  // The joining machine kept nothing; the controller's circle (made for this
  // pairing) does not list it.
  EXPECT_FALSE(stored_circle(m[0]));
  EXPECT_THAT(member_names(m[1]), ::testing::ElementsAre("beta"));
}

TEST(PairingE2E, JobRoutes) {
  Machines m({"alpha"});
  m[0].home.env["TERVIK_LOG"] = "trace";
  ASSERT_NO_FATAL_FAILURE(m.start());
  auto& a = m[0];
  auto err = [](const e2e::HttpReply& r) { return r.body; };
  EXPECT_EQ(err(a.call("GET", "/v1/circle/pair/0123456789ab")), R"({"error":"no pairing 0123456789ab"})");
  EXPECT_EQ(err(a.call("DELETE", "/v1/circle/pair/nope")), R"({"error":"no pairing nope"})");
  EXPECT_EQ(err(a.call("POST", "/v1/circle/pair/nope/confirm", R"({"accept":true})")),
            R"({"error":"no pairing nope"})");

  // A malformed code: the job is made, then fails.
  auto bad = a.call("POST", "/v1/circle/pair/guest", R"({"code":"4821"})");
  ASSERT_EQ(bad.status, 200) << bad.body;
  auto job = json::from_json<PairingView>(bad.body);
  EXPECT_EQ(bad.body, R"({"id":")" + job.id + R"(","role":"guest","state":"connecting"})");
  auto failed =
      wait_for_job(a, job.id, [](const PairingView& v) { return std::holds_alternative<PairingFailed>(v.state); });
  EXPECT_EQ(failed.state, (RequestPairingState{PairingFailed{"a pairing code looks like 4821-amber-tiger"}}));
  EXPECT_EQ(err(a.call("POST", "/v1/circle/pair/" + job.id + "/confirm", R"({"accept":true})")),
            R"({"error":"nothing to confirm"})");

  // A host job never has anything to confirm; a cancelled one neither.
  auto host = a.call("POST", "/v1/circle/pair/host", "{}");
  ASSERT_EQ(host.status, 200) << host.body;
  auto hjob = json::from_json<PairingView>(host.body);
  ASSERT_TRUE(std::holds_alternative<PairingShowingCode>(hjob.state));
  auto expires = std::get<PairingShowingCode>(hjob.state).expires_at;
  auto now = static_cast<std::uint64_t>(std::time(nullptr));
  EXPECT_GE(expires, now + 590);
  EXPECT_LE(expires, now + 610);
  EXPECT_EQ(err(a.call("POST", "/v1/circle/pair/" + hjob.id + "/confirm", R"({"accept":true})")),
            R"({"error":"nothing to confirm on this side"})");
  EXPECT_EQ(a.call("DELETE", "/v1/circle/pair/" + job.id).body, R"({"ok":true})");
  EXPECT_EQ(job_view(a, job.id).state, RequestPairingState{PairingCancelled{}});
  EXPECT_EQ(err(a.call("POST", "/v1/circle/pair/" + job.id + "/confirm", R"({"accept":false})")),
            R"({"error":"nothing to confirm on this side"})");
  // The code stays out of the daemon's log, at every level.
  std::string code = std::get<PairingShowingCode>(hjob.state).code;
  std::string log = a.daemon->out();
  EXPECT_THAT(log, HasSubstr("DEBUG"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr(code.substr(code.find('-')))));
}

TEST(PairingE2E, DoctorReachesTheMailbox) {
  Machines m({"alpha"});
  ASSERT_NO_FATAL_FAILURE(m.start());
  auto checks = [&] {
    auto r = m[0].call("GET", "/v1/doctor");
    EXPECT_EQ(r.status, 200) << r.body;
    for (const auto& c : json::from_json<DoctorReport>(r.body).checks) {
      if (c.name == "Rendezvous") return c;
    }
    return DoctorCheck{};
  };
  DoctorCheck up = checks();
  EXPECT_EQ(up.status, "ok");
  EXPECT_EQ(up.detail, m.rendezvous.url + " reachable");
  m.rendezvous.kill();
  DoctorCheck down = checks();
  EXPECT_EQ(down.status, "warn");
  EXPECT_EQ(down.detail, m.rendezvous.url + " not reachable — pairing will fail, existing circles still work");
}

// A machine that types the code it shows itself would pair with itself.
TEST(PairingE2E, OwnCodeIsRefused) {
  Machines m({"solo"});
  ASSERT_NO_FATAL_FAILURE(m.start());
  e2e::PairCommand pair(m[0].home);
  std::string code = pair.code();
  ASSERT_FALSE(code.empty()) << pair.process->err();
  auto add = m[0].home.run({"add", code, "-y"});
  EXPECT_EQ(add.status, 1);
  EXPECT_EQ(add.err, "error: this is this machine's own pairing code\n");
  EXPECT_FALSE(stored_circle(m[0]));
  // The code was not spent: it is still being shown.
  EXPECT_TRUE(e2e::process_alive(pair.process->pid()));
}

// A rendezvous URL with a path that is no mailbox, or with a query, is
// named as the fault; `config set` refuses what is no http(s) URL at all.
TEST(PairingE2E, WrongRendezvousUrlIsNamed) {
  Machines m({"alpha"});
  m[0].home.env["TERVIK_RENDEZVOUS"] = m.rendezvous.url + "/pairing";
  ASSERT_NO_FATAL_FAILURE(m.start());
  auto pair = m[0].home.run({"pair"});
  EXPECT_EQ(pair.status, 1);
  EXPECT_EQ(pair.err, "error: rendezvous error: the rendezvous URL " + m.rendezvous.url +
                          "/pairing looks wrong (the server has no mailbox under it)\n");
  auto set = m[0].home.run({"config", "set", "rendezvous-url", "rv.example.com"});
  EXPECT_EQ(set.status, 1);
  EXPECT_THAT(set.err, StartsWith("error: rendezvous-url must be an http:// or https:// URL"));
}

std::size_t rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  }
  return 0;
}

std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Hostile clients against tervik-rendezvous, each from a loopback address
// of its own, while two machines pair from 127.0.0.1: many connections held
// open, a side that does not read while the other sends without pause, a
// sweep opening every nameplate as host, and one trying every nameplate as
// guest. The server's memory and descriptors stay bounded, the honest
// pairing succeeds, and a code can still be allocated afterwards.
TEST(PairingE2E, HonestPairingWhileHostileClientsAttackTheMailbox) {
  using pairing::testing::RawMailboxClient;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);  // the test itself holds 1200 connections
  Machines m({"alpha", "beta", "gamma"});
  ASSERT_NO_FATAL_FAILURE(m.start());
  const pid_t server = m.rendezvous.pid();
  const std::uint16_t port = m.rendezvous.port();
  e2e::PairCommand pair(m[0].home);
  std::string code = pair.code();
  ASSERT_FALSE(code.empty()) << pair.process->err();
  const int own = std::stoi(code.substr(0, 4));
  auto path = [](int nameplate, const char* side) {
    return "/v1/mailbox/" + std::to_string(nameplate) + "?side=" + side;
  };

  std::atomic<bool> stop{false};
  std::atomic<std::size_t> most_rss{0}, most_fds{0};
  std::thread sampler([&] {
    while (!stop) {
      most_rss = std::max<std::size_t>(most_rss, rss_kib(server));
      most_fds = std::max<std::size_t>(most_fds, open_descriptors(server));
      std::this_thread::sleep_for(20ms);
    }
  });

  // 1200 connections from six addresses, held open.
  std::vector<std::unique_ptr<RawMailboxClient>> held;
  std::thread flood([&] {
    for (int a = 2; a < 8; ++a) {
      std::string source = "127.0.0." + std::to_string(a);
      for (int i = 0; i < 200; ++i) {
        int nameplate = 1000 + a * 1000 + i;
        if (nameplate == own) continue;
        held.push_back(std::make_unique<RawMailboxClient>(port, path(nameplate, "host"), source.c_str()));
      }
    }
  });
  // A host that sends 60 MB to a guest that reads nothing.
  std::atomic<int> sent{0};
  std::thread flooder([&] {
    int nameplate = own == 1111 ? 1112 : 1111;
    RawMailboxClient host(port, path(nameplate, "host"), "127.0.0.10");
    RawMailboxClient guest(port, path(nameplate, "guest"), "127.0.0.11", 4096);
    std::string body(200 * 1024, 'a');
    for (int i = 0; i < 300 && host.send_text(body); ++i) ++sent;
  });
  // Every nameplate opened as host, and every one tried as guest.
  std::atomic<int> hosts_admitted{0}, guesses_answered{0};
  std::thread host_sweep([&] {
    for (int n = 1000; n <= 9999; ++n) {
      if (n == own) continue;
      if (RawMailboxClient(port, path(n, "host"), "127.0.0.12").status() == 101) ++hosts_admitted;
    }
  });
  std::thread guest_sweep([&] {
    for (int n = 1000; n <= 9999; ++n) {
      if (n == own) continue;
      int status = RawMailboxClient(port, path(n, "guest"), "127.0.0.13").status();
      if (status != 429 && status != 0) ++guesses_answered;
    }
  });

  std::this_thread::sleep_for(500ms);
  auto add = m[1].home.run({"add", code, "-y"});
  EXPECT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(pair.finish(), 0) << pair.process->err();
  EXPECT_EQ(circle_file(m[0]), circle_file(m[1]));

  flood.join();
  flooder.join();
  host_sweep.join();
  guest_sweep.join();
  // After the sweeps another machine still gets a code.
  e2e::PairCommand third(m[2].home);
  EXPECT_FALSE(third.code().empty()) << third.process->err();
  stop = true;
  sampler.join();

  EXPECT_LE(hosts_admitted, 30);
  EXPECT_LE(guesses_answered, 10);
  EXPECT_LT(most_fds, 400u);
#if !defined(__SANITIZE_ADDRESS__)
  // (AddressSanitizer's shadow memory and quarantine make any bound on
  // resident memory meaningless.)
  EXPECT_LT(most_rss, 48u * 1024) << "KiB";
#endif
  std::cerr << "rendezvous under attack: at most " << most_rss << " KiB and " << most_fds << " descriptors, " << sent
            << " messages of 200 KiB sent to a side that did not read\n";
}

}  // namespace
}  // namespace tervik
