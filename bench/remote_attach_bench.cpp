// Remote attach benchmark: keystroke-to-echo latency through the real attach
// client attached to a session of another machine (two daemons of one
// circle on loopback, the bytes crossing the peer network between them),
// next to the same client attached to a session of its own machine and to a
// bare pseudo-terminal, in one run, interleaved keystroke by keystroke.
//
// Each path runs the same echoing program ("stty raw -echo; exec cat"):
//   - "bare pty": on a pseudo-terminal of the bench itself;
//   - "ssh": through `ssh -tt` to a temporary sshd on loopback (temp_sshd.hpp),
//     the classic way to reach a terminal of another machine;
//   - "ssh tmux attach": `ssh -tt 127.0.0.1 tmux attach` to a tmux session
//     that runs the echo, the classic way to reach a lasting session of
//     another machine, and so the anchor of the remote attach; both ssh
//     paths are left out where sshd is missing, this one also without tmux;
//   - "local attach": in a session of the studio daemon, `tervik agent
//     attach <id>` on the studio;
//   - "remote attach": in a session of the laptop daemon, `tervik agent
//     attach laptop/<id>` on the studio: terminal, studio daemon, QUIC,
//     laptop daemon, its session, and back.
// The goals: the remote path adds under 0.5 ms at p50 over the local one,
// and takes at most 0.8 times the p50 of ssh with tmux attach.
//
//     build/bench/remote_attach_bench [keystrokes]     # default 1000
//
// The tervik binary is the one this build made.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bench/attach_harness.hpp"
#include "bench/temp_sshd.hpp"
#include "core/control/status_view.hpp"
#include "core/util/json.hpp"
#include "tests/e2e/peer_fixture.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int DEFAULT_KEYSTROKES = 1000;
// Goal for what the peer network adds at p50.
constexpr double REMOTE_GOAL_US = 500;
// Goal for remote attach / ssh tmux attach at p50.
constexpr double SSH_TMUX_GOAL = 0.8;

// Starts the echo on `machine` (none: the studio itself) through the
// studio's control API; the session's id, or empty.
std::string start_echo(e2e::TestDaemon& studio, const std::string& machine) {
  std::string body = R"({"adapter":"codex","cols":80,"rows":24)" +
                     (machine.empty() ? std::string() : R"(,"machine":")" + machine + "\"") + "}";
  auto reply = studio.call("POST", "/v1/agents", body);
  std::smatch m;
  if (!std::regex_search(reply.body, m, std::regex(R"re("session":\{"id":"([0-9a-f]{8})")re"))) {
    std::fprintf(stderr, "start on %s failed: %s\n", machine.empty() ? "studio" : machine.c_str(), reply.body.c_str());
    return "";
  }
  return m[1];
}

// `ssh -tt` through `sshd` running `command` on a terminal of the login.
std::vector<std::string> ssh_terminal(const bench::TempSshd& sshd, const std::string& command) {
  std::vector<std::string> args = sshd.ssh_args();
  for (const char* a : {"-tt", "127.0.0.1"}) args.push_back(a);
  args.push_back(command);
  return args;
}

bool sees_online(e2e::TestDaemon& d, const tervik::MachineId& id) {
  auto r = d.call("GET", "/v1/status");
  if (r.status != 200) return false;
  auto v = tervik::json::from_json<tervik::control::StatusView>(r.body);
  if (!v.circle) return false;
  for (const auto& m : v.circle->members) {
    if (m.id == id) return m.online;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int keystrokes = argc > 1 ? std::atoi(argv[1]) : DEFAULT_KEYSTROKES;
  if (keystrokes <= 0) keystrokes = DEFAULT_KEYSTROKES;
  ::signal(SIGPIPE, SIG_IGN);

  e2e::TestNetwork net({"studio", "laptop"});
  for (std::size_t i = 0; i < net.size(); ++i) {
    auto& home = net[i].home;
    home.env["SHELL"] = "/bin/sh";
    home.env["TERVIK_LOG"] = "warn";
    fs::path echo = home.root() / "echo";
    std::ofstream(echo) << bench::ECHO_PROGRAM;
    fs::permissions(echo, fs::perms::owner_all);
    std::ofstream(home.data() / "config.json") << R"({"gossip_interval_secs":1,"allow_remote_agents":true,)"
                                               << R"("agent_programs":{"codex":")" << echo.string() << R"("}})";
  }
  net.start_all();
  auto& studio = net[0];
  if (studio.token.empty() || net[1].token.empty()) {
    std::fprintf(stderr, "the daemons did not start\n");
    return 1;
  }
  auto online_by = bench::Clock::now() + 30s;
  while (!sees_online(studio, net.circle.ids[1])) {
    if (bench::Clock::now() > online_by) {
      std::fprintf(stderr, "the studio does not see the laptop online\n");
      return 1;
    }
    std::this_thread::sleep_for(100ms);
  }

  std::string local_id = start_echo(studio, "");
  std::string remote_id = start_echo(studio, "laptop");
  if (local_id.empty() || remote_id.empty()) return 1;

  std::string tervik = TERVIK_BINARY;
  bench::Terminals terminals;
  terminals.push_back(
      std::make_unique<bench::Terminal>("bare pty", std::vector<std::string>{"sh", "-c", bench::BARE_ECHO}));
  terminals.push_back(std::make_unique<bench::Terminal>(
      "local attach", std::vector<std::string>{tervik, "agent", "attach", local_id}, studio.home.env));
  terminals.push_back(std::make_unique<bench::Terminal>(
      "remote attach", std::vector<std::string>{tervik, "agent", "attach", "laptop/" + remote_id}, studio.home.env));
  bench::TempSshd sshd(studio.home.root() / "sshd");
  // A tmux server of the bench's own (its socket, no configuration) with
  // the echo in a session, for ssh to attach to.
  std::string tmux_socket = (studio.home.root() / "tmux.sock").string();
  bool have_tmux = sshd.running() &&
                   std::system(("tmux -S '" + tmux_socket + "' -f /dev/null new-session -d -s bench -x 80 -y 24 '" +
                                std::string(bench::BARE_ECHO) + "' >/dev/null 2>&1")
                                   .c_str()) == 0;
  std::size_t ssh_index = 0, ssh_tmux_index = 0;
  if (sshd.running()) {
    ssh_index = terminals.size();
    terminals.push_back(std::make_unique<bench::Terminal>("ssh", ssh_terminal(sshd, bench::BARE_ECHO)));
    if (have_tmux) {
      ssh_tmux_index = terminals.size();
      terminals.push_back(std::make_unique<bench::Terminal>(
          "ssh tmux attach", ssh_terminal(sshd, "tmux -S '" + tmux_socket + "' attach -t bench")));
    } else {
      std::printf("(no tmux here: the ssh tmux attach path is left out)\n");
    }
  } else {
    std::printf("(no ssh or sshd here: the ssh paths are left out)\n");
  }
  bench::settle(terminals, 1500ms);

  auto us = bench::keystroke_rounds(terminals, keystrokes);
  if (!us) return 1;
  auto s = bench::print_latencies(terminals, *us, keystrokes);
  const auto& bare = s[0];
  const auto& local = s[1];
  const auto& remote = s[2];
  std::printf("  local attach over the bare pty:   p50 %+.1f  p99 %+.1f\n", local.p50 - bare.p50, local.p99 - bare.p99);
  std::printf("  remote attach over local attach:  p50 %+.1f  p99 %+.1f  (goal: under %+.0f at p50: %s)\n",
              remote.p50 - local.p50, remote.p99 - local.p99, REMOTE_GOAL_US,
              remote.p50 - local.p50 < REMOTE_GOAL_US ? "met" : "missed");
  std::printf("  ratios at p50: remote/local %.2fx, remote/bare %.2fx, local/bare %.2fx\n", remote.p50 / local.p50,
              remote.p50 / bare.p50, local.p50 / bare.p50);
  if (ssh_index) {
    const auto& ssh = s[ssh_index];
    std::printf("  remote attach over ssh:           p50 %+.1f  p99 %+.1f  (ratio at p50: remote/ssh %.2fx)\n",
                remote.p50 - ssh.p50, remote.p99 - ssh.p99, remote.p50 / ssh.p50);
  }
  if (ssh_tmux_index) {
    const auto& anchor = s[ssh_tmux_index];
    double ratio = remote.p50 / anchor.p50;
    std::printf("  remote attach / ssh tmux attach:  p50 %.2fx  p99 %.2fx  (goal: at most %.2fx at p50: %s)\n", ratio,
                remote.p99 / anchor.p99, SSH_TMUX_GOAL, ratio <= SSH_TMUX_GOAL ? "met" : "missed");
  }
  terminals.clear();
  if (have_tmux) std::system(("tmux -S '" + tmux_socket + "' kill-server >/dev/null 2>&1").c_str());
  return 0;
}
