// Gossip cost: the CPU time an idle daemon spends in a circle of three on
// loopback, next to an idle daemon in no circle over the same minutes.
// Goal: the circle member uses under 1% of one core.
//
//     build/bench/gossip_bench [seconds] [path/to/tervik]   (default: 60, build/cli/tervik)
//
// Every daemon runs with its default settings (a gossip round every 5 s);
// the members know each other's loopback addresses from peers.json, as
// pairing leaves them.
#define TERVIK_BINARY ""  // the harness's default; the binary is passed explicitly

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/circle/circle_log.hpp"
#include "core/circle/circle_state.hpp"
#include "core/control/control_info.hpp"
#include "core/control/status_view.hpp"
#include "core/util/endpoint_addr.hpp"
#include "core/util/json.hpp"
#include "core/util/signing.hpp"
#include "tests/e2e/harness.hpp"

using tervik::control::StatusView;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tervik;

// User and system CPU time of a process so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::string stat = e2e::slurp(fs::path("/proc") / std::to_string(pid) / "stat");
  // The second field of the stat line is the program name in parentheses, and that name may itself
  // hold spaces or ')'. Searching from the end finds the parenthesis that really closes it.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // Skips ") ", so the first word read is field 3, the process state. The loop counts from 3 to
  // keep the field numbers of proc(5): 14 is user time, 15 system time.
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  // Both counters are in clock ticks, so a result is no finer than one tick. At 100 ticks a
  // second, 7 user and 5 system ticks give 0.12 s.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// `daemon` is declared after `home`, so it is destroyed first and the home outlives the process
// that runs in it. `token` stays empty until start() has read control.json.
struct Machine {
  std::string name;
  std::unique_ptr<e2e::Home> home;
  std::uint16_t port = 0;
  MachineId id;
  std::optional<e2e::Process> daemon;
  std::string token;
};

Machine make_machine(const std::string& name) {
  Machine m;
  m.name = name;
  m.home = std::make_unique<e2e::Home>();
  m.home->env["TERVIK_NAME"] = name;
  m.home->env["TERVIK_RENDEZVOUS"] = "http://127.0.0.1:9/";
  // The UDP port is picked here and not left to the daemon, because join() writes it into the
  // other members' peers.json before any daemon runs.
  m.port = e2e::free_port(SOCK_DGRAM);
  m.home->env["TERVIK_PEER_BIND"] = "127.0.0.1:" + std::to_string(m.port);
  fs::create_directories(m.home->data());
  SecretKey key = SecretKey::generate();
  // The temporary stream closes at the end of this statement, so the key is fully written before
  // its permissions are narrowed and before join() reads the first machine's key back.
  std::ofstream(m.home->data() / "machine.key") << format_machine_key(key);
  fs::permissions(m.home->data() / "machine.key", fs::perms::owner_read | fs::perms::owner_write);
  m.id = MachineId(key.public_key());
  return m;
}

// Makes the machines one circle (the first controls it) that know each
// other's addresses.
void join(std::vector<Machine>& members) {
  // The first machine's key signs the genesis and each added member, so `members` must not be
  // empty. The loop below starts at 1 because the genesis already covers machine 0.
  SecretKey controller = parse_machine_key(e2e::slurp(members[0].home->data() / "machine.key"));
  circle::CircleLog log{{circle::make_genesis(controller, members[0].name, 1'700'000'000)}};
  for (std::size_t i = 1; i < members.size(); ++i) {
    circle::append_circle_op(log, controller, circle::AddMember{members[i].id, members[i].name});
  }
  for (auto& m : members) {
    circle::write_circle_file(m.home->data() / circle::CIRCLE_FILE, log);
    std::map<MachineId, EndpointAddr> book;
    for (auto& other : members) {
      // A machine gets no entry for itself; in a circle of three each book holds two addresses.
      if (other.id == m.id) continue;
      book[other.id] = EndpointAddr{other.id, {SocketAddr::parse("127.0.0.1:" + std::to_string(other.port))}};
    }
    std::ofstream(m.home->data() / "peers.json") << json::to_json_indented(book);
  }
}

bool start(Machine& m, const std::string& binary) {
  m.daemon.emplace(m.home->spawn({"daemon"}, binary));
  // Port and token come from this file, so all_online() can only be called after start() has
  // returned true.
  auto info = m.home->wait_for_file("control.json", 20s);
  if (!info) return false;
  auto ci = json::from_json<control::ControlInfo>(*info);
  m.token = ci.token;
  m.home->control_port = ci.port;
  return true;
}

// Whether `m` sees every other member online.
bool all_online(Machine& m) {
  auto reply = e2e::http(m.home->control_port, "GET", "/v1/status", m.token);
  // A failed request counts as "not online yet", which lets the polling loop in main() simply try
  // again.
  if (reply.status != 200) return false;
  auto status = json::from_json<StatusView>(reply.body);
  if (!status.circle) return false;
  for (const auto& member : status.circle->members) {
    if (!member.online) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  std::string binary = argc > 2 ? argv[2] : (fs::path(argv[0]).parent_path() / ".." / "cli" / "tervik").string();
  if (seconds <= 0 || !fs::exists(binary)) {
    std::fprintf(stderr, "usage: %s [seconds] [path/to/tervik]\n", argv[0]);
    return 2;
  }

  std::vector<Machine> circle;
  for (const char* name : {"studio", "laptop", "mini"}) circle.push_back(make_machine(name));
  join(circle);
  // Gets a home, key and port like the others but is never passed to join(), so it has no circle
  // file and serves as the baseline.
  Machine alone = make_machine("alone");

  for (auto& m : circle) {
    if (!start(m, binary)) {
      std::fprintf(stderr, "%s did not start\n", m.name.c_str());
      return 1;
    }
  }
  if (!start(alone, binary)) {
    std::fprintf(stderr, "the anchor did not start\n");
    return 1;
  }
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // Only the first member is polled, since it is the one measured later.
  while (!all_online(circle[0])) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "the members did not come online\n");
      return 1;
    }
    std::this_thread::sleep_for(200ms);
  }
  std::this_thread::sleep_for(5s);  // past the start-up work

  // Both measured over the same interval.
  pid_t member = circle[0].daemon->pid(), anchor = alone.daemon->pid();
  // The counters run from process start, so these readings are subtracted below to leave out the
  // start-up cost.
  double member_start = cpu_seconds(member), anchor_start = cpu_seconds(anchor);
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // The elapsed time is measured, as a sleep may last longer than asked.
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double member_cpu = cpu_seconds(member) - member_start;
  double anchor_cpu = cpu_seconds(anchor) - anchor_start;
  // Asked after the last CPU reading, so that answering this request isn't charged to the member.
  bool still_online = all_online(circle[0]);

  // All four are signalled before any is waited for, so their shutdowns overlap.
  for (auto* m : {&circle[0], &circle[1], &circle[2], &alone}) m->daemon->signal(SIGINT);
  for (auto* m : {&circle[0], &circle[1], &circle[2], &alone}) m->daemon->wait(10s);

  // For example, 0.3 s of CPU over 60 s is 0.5% of one core.
  double member_pct = 100.0 * member_cpu / wall;
  double anchor_pct = 100.0 * anchor_cpu / wall;
  std::printf("idle daemon in a circle of 3: %.3f s CPU over %.0f s = %.3f%% of one core (goal: under 1%%)\n",
              member_cpu, wall, member_pct);
  std::printf("idle daemon in no circle:     %.3f s CPU over %.0f s = %.3f%% of one core\n", anchor_cpu, wall,
              anchor_pct);
  if (anchor_cpu > 0) {
    std::printf("ratio: %.2f\n", member_cpu / anchor_cpu);
  } else {
    std::printf("ratio: n/a (the anchor used less than one clock tick)\n");
  }
  std::printf("members online at the end: %s\n", still_online ? "yes" : "no");
  // The exit status reflects only whether the members stayed online; a missed CPU goal shows in
  // the printed figures alone.
  return still_online ? 0 : 1;
}
