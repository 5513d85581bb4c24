// Pairing benchmark: the wall time of one pairing as a user makes it, two
// daemons and the rendezvous mailbox on loopback: from starting `tervik pair`
// on the joining machine, through `tervik add <code> -y` on the controller,
// until both commands have ended and each daemon lists the other as online.
// Next to it, interleaved round by round on the same daemons' kind, its
// anchor: the same two commands' worth of process and control API cost,
// `tervik status` on each machine. Goal: a pairing under 2 s, the gossip
// interval aside.
//
//     build/bench/pair_bench [rounds]      # default 5; $TERVIK_BIN, $TERVIK_RENDEZVOUS_BIN
#define TERVIK_BINARY ""
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "core/control/control_info.hpp"
#include "core/control/status_view.hpp"
#include "core/util/json.hpp"
#include "tests/e2e/harness.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int DEFAULT_ROUNDS = 5;
// How long a round may wait for the code, the commands and the online flags.
constexpr auto STEP_LIMIT = 30s;

fs::path binary_beside(const char* argv0, const char* env, const char* relative) {
  if (const char* p = std::getenv(env)) return p;
  return fs::weakly_canonical(fs::path(argv0)).parent_path() / ".." / relative;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One machine: a home with its daemon, pointed at the mailbox.
struct Machine {
  Machine(const fs::path& tervik, const std::string& name, const std::string& rendezvous) : tervik_(tervik.string()) {
    home.env["TERVIK_NAME"] = name;
    home.env["TERVIK_RENDEZVOUS"] = rendezvous;
    home.env["TERVIK_LOG"] = "warn";
    daemon.emplace(home.spawn({"daemon"}, tervik_));
    if (!home.wait_for_file("control.json", 20s)) throw std::runtime_error("daemon did not start: " + daemon->err());
  }
  ~Machine() {
    daemon->signal(SIGINT);
    daemon->wait(10s);
  }
  e2e::Process spawn(const std::vector<std::string>& args) { return home.spawn(args, tervik_); }
  e2e::Result run(const std::vector<std::string>& args) {
    auto p = spawn(args);
    e2e::Result r;
    auto st = p.wait(STEP_LIMIT);
    r.status = st ? *st : -1;
    r.out = p.out();
    r.err = p.err();
    return r;
  }
  // Whether this daemon's status lists another member as online.
  bool sees_other_online() {
    auto r = run({"--json", "status"});
    if (r.status != 0) return false;
    auto v = tervik::json::from_json<tervik::control::StatusView>(r.out);
    if (!v.circle) return false;
    for (const auto& m : v.circle->members) {
      if (!m.is_self && m.online) return true;
    }
    return false;
  }

  e2e::Home home;
  std::string tervik_;
  std::optional<e2e::Process> daemon;
};

struct Round {
  double pairing_ms = 0;  // both commands ended
  double online_ms = -1;  // both see each other online; -1: not within the limit
  double anchor_ms = 0;
};

Round one_round(const fs::path& tervik, const std::string& rendezvous) {
  Machine joiner(tervik, "joiner", rendezvous), controller(tervik, "controller", rendezvous);
  Round r;
  // The anchor: one command on each machine.
  auto a0 = Clock::now();
  if (joiner.run({"status"}).status != 0 || controller.run({"status"}).status != 0) {
    throw std::runtime_error("status failed");
  }
  r.anchor_ms = ms_since(a0);

  auto start = Clock::now();
  auto pair = joiner.spawn({"pair"});
  static const std::regex shown("[0-9]{4}-[a-z]+-[a-z]+");
  std::smatch code;
  std::string out;
  while (!std::regex_search(out = pair.out(), code, shown)) {
    if (ms_since(start) > std::chrono::duration<double, std::milli>(STEP_LIMIT).count()) {
      throw std::runtime_error("no code: " + pair.err());
    }
    std::this_thread::sleep_for(5ms);
  }
  auto add = controller.run({"add", code.str(), "-y"});
  if (add.status != 0) throw std::runtime_error("add failed: " + add.err);
  auto st = pair.wait(STEP_LIMIT);
  if (!st || *st != 0) throw std::runtime_error("pair failed: " + pair.err());
  r.pairing_ms = ms_since(start);
  while (ms_since(start) < std::chrono::duration<double, std::milli>(STEP_LIMIT).count()) {
    if (joiner.sees_other_online() && controller.sees_other_online()) {
      r.online_ms = ms_since(start);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : DEFAULT_ROUNDS;
  if (rounds <= 0) rounds = DEFAULT_ROUNDS;
  fs::path tervik = binary_beside(argv[0], "TERVIK_BIN", "cli/tervik");
  fs::path rendezvous_bin = binary_beside(argv[0], "TERVIK_RENDEZVOUS_BIN", "rendezvous/tervik-rendezvous");

  e2e::Home mailbox_home;
  auto mailbox = mailbox_home.spawn({"127.0.0.1", "0"}, rendezvous_bin.string());
  std::string url;
  for (auto start = Clock::now(); url.empty() && Clock::now() - start < 20s; std::this_thread::sleep_for(10ms)) {
    std::string out = mailbox.out();
    auto at = out.find("listening on ");
    if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
      url = out.substr(at + 13, out.find('\n', at) - at - 13);
    }
  }
  if (url.empty()) {
    std::fprintf(stderr, "tervik-rendezvous did not start: %s\n", mailbox.err().c_str());
    return 1;
  }

  std::vector<double> pairing, online, anchor;
  int never_online = 0;
  try {
    for (int i = 0; i < rounds; ++i) {
      Round r = one_round(tervik, url);
      pairing.push_back(r.pairing_ms);
      anchor.push_back(r.anchor_ms);
      if (r.online_ms < 0)
        ++never_online;
      else
        online.push_back(r.online_ms);
      std::printf(
          "round %d: pairing %.0f ms, both online %s, anchor %.1f ms\n", i + 1, r.pairing_ms,
          r.online_ms < 0 ? "not within the limit" : (std::to_string(static_cast<int>(r.online_ms)) + " ms").c_str(),
          r.anchor_ms);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  double p = median(pairing), a = median(anchor);
  std::printf("pairing (pair to both commands done): median %.0f ms over %d rounds\n", p, rounds);
  if (!online.empty()) {
    std::printf("pairing to both members online: median %.0f ms (goal: under 2000 ms)\n", median(online));
  }
  if (never_online) std::printf("%d of %d rounds did not see both members online\n", never_online, rounds);
  std::printf("anchor (tervik status on each machine): median %.1f ms; ratio %.1f\n", a, a > 0 ? p / a : 0.0);
  return 0;
}
