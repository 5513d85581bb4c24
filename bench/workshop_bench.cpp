// Workshop scan: the daemon's scan of a folder of 10,000 files that did not
// change since the last scan (metadata only), and of 10,000 new small files
// (read, hash, secret check, sign, history copy, state file), each next to
// its anchor in the same run, round-robin:
//
//   unchanged scan  vs  find -type f -printf '%s %T@'  (the same metadata walk)
//   new-file scan   vs  find -type f -exec sha256sum   (reading and hashing alone)
//
// Then the sync: 1,000 new files (10 MiB) written into one daemon's
// workshop, until all of them are in a second daemon's workshop on loopback
// (gossip and scan every second), next to `rsync -a` of the same tree over
// ssh to a temporary sshd on 127.0.0.1 where rsync and sshd are installed.
//
// Then the scan through the daemon, as the user meets it: a real daemon
// with 100,000 files in its workshop, `tervik workshop sync` (the daemon
// scans, then answers with its view of every file) and `tervik workshop
// list` (the view alone), timed through the command line next to the same
// anchors, round-robin; the daemon's resident memory (VmRSS and its peak,
// VmHWM) after those syncs and views; then, restarted with the default scan
// interval, its CPU while idle (the periodic scans of unchanged files) and
// its memory after that.
//
// Goals: the unchanged scan of 10,000 files under 100 ms; the sync within
// 2 s of one gossip round plus rsync's time; with 100,000 files at most
// 120 MiB resident and at most 2% of a core while idle.
//
//     workshop_bench [files] [rounds] [sync-files] [daemon-files] [idle-seconds]
//     workshop_bench 1000 1 100 5000 5      # a quick run
// A count of 0 for sync-files or daemon-files leaves that part out.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "bench/temp_sshd.hpp"
#include "core/circle/circle_log.hpp"
#include "core/circle/circle_state.hpp"
#include "core/control/control_info.hpp"
#include "core/util/endpoint_addr.hpp"
#include "core/util/files.hpp"
#include "core/util/json.hpp"
#include "core/util/signing.hpp"
#include "core/workshop/scan.hpp"
#include "core/workshop/workshop.hpp"
#include "tests/e2e/harness.hpp"

using namespace tervik;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t DEFAULT_FILES = 10'000;
constexpr int DEFAULT_ROUNDS = 5;
constexpr std::size_t FILES_PER_FOLDER = 100;
constexpr double UNCHANGED_GOAL_MS = 100;
constexpr std::size_t DEFAULT_SYNC_FILES = 1'000;
constexpr std::size_t SYNC_FILE_BYTES = 10 * 1024;  // 1,000 of them: 10 MiB
constexpr int SYNC_ROUNDS = 3;
constexpr double GOSSIP_ROUND_MS = 1000;  // gossip_interval_secs of both daemons
constexpr double SYNC_SLACK_MS = 2000;
constexpr auto SYNC_LIMIT = std::chrono::seconds(120);
constexpr std::size_t DEFAULT_DAEMON_FILES = 100'000;
constexpr int DAEMON_ROUNDS = 3;
constexpr int DEFAULT_IDLE_SECONDS = 30;
constexpr double RSS_GOAL_MIB = 120;
constexpr double IDLE_CPU_GOAL = 0.02;  // share of one core
// A command line call through the daemon may take this long.
constexpr auto CLI_LIMIT = std::chrono::minutes(10);

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double run_shell_ms(const std::string& command) {
  auto start = Clock::now();
  int rc = std::system(command.c_str());
  double ms = ms_since(start);
  if (rc != 0) std::fprintf(stderr, "anchor failed (%d): %s\n", rc, command.c_str());
  return ms;
}

// `files` small files of 100 to 1,100 bytes in folders of FILES_PER_FOLDER.
void make_tree(const fs::path& root, std::size_t files, unsigned seed) {
  std::string body;
  for (std::size_t i = 0; i < files; ++i) {
    fs::path folder = root / ("tools" + std::to_string(i / FILES_PER_FOLDER));
    if (i % FILES_PER_FOLDER == 0) fs::create_directories(folder);
    std::size_t size = 100 + (i * 7919 + seed) % 1000;
    body.assign(size, 'a' + static_cast<char>((i + seed) % 26));
    body += "\n# " + std::to_string(i) + "\n";
    std::ofstream(folder / ("script" + std::to_string(i) + ".sh"), std::ios::binary) << body;
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// `files` files of SYNC_FILE_BYTES each under `root`.
void make_sync_tree(const fs::path& root, std::size_t files, int round) {
  for (std::size_t i = 0; i < files; ++i) {
    fs::path folder = root / ("part" + std::to_string(i / FILES_PER_FOLDER));
    if (i % FILES_PER_FOLDER == 0) fs::create_directories(folder);
    std::string body(SYNC_FILE_BYTES, static_cast<char>('a' + (i + static_cast<std::size_t>(round)) % 26));
    body += std::to_string(round) + ":" + std::to_string(i);
    std::ofstream(folder / ("f" + std::to_string(i) + ".txt"), std::ios::binary) << body;
  }
}

std::size_t count_files(const fs::path& root) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().filename().string().front() != '.') ++n;
  }
  return n;
}

// Two daemons that form one circle and know each other's loopback address.
struct Pair {
  e2e::Home a, b;
  std::optional<e2e::Process> da, db;

  Pair() {
    std::uint16_t port_a = e2e::free_port(SOCK_DGRAM), port_b = e2e::free_port(SOCK_DGRAM);
    a.env["TERVIK_NAME"] = "studio";
    b.env["TERVIK_NAME"] = "laptop";
    setup(a, port_a);
    setup(b, port_b);
    SecretKey key_a = SecretKey::generate(), key_b = SecretKey::generate();
    write_atomic(a.data() / "machine.key", format_machine_key(key_a), SECRET_FILE_MODE);
    write_atomic(b.data() / "machine.key", format_machine_key(key_b), SECRET_FILE_MODE);
    circle::CircleLog log{{circle::make_genesis(key_a, "studio", 1'700'000'000)}};
    MachineId id_a(key_a.public_key()), id_b(key_b.public_key());
    circle::append_circle_op(log, key_a, circle::AddMember{id_b, "laptop"});
    circle::write_circle_file(a.data() / circle::CIRCLE_FILE, log);
    circle::write_circle_file(b.data() / circle::CIRCLE_FILE, log);
    std::map<MachineId, EndpointAddr> book_a{
        {id_b, {id_b, {SocketAddr::parse("127.0.0.1:" + std::to_string(port_b))}}}};
    std::map<MachineId, EndpointAddr> book_b{
        {id_a, {id_a, {SocketAddr::parse("127.0.0.1:" + std::to_string(port_a))}}}};
    write_atomic(a.data() / "peers.json", json::to_json_indented(book_a));
    write_atomic(b.data() / "peers.json", json::to_json_indented(book_b));
    da.emplace(a.spawn({"daemon"}));
    db.emplace(b.spawn({"daemon"}));
  }
  ~Pair() {
    for (auto* p : {&da, &db}) {
      if (*p) {
        (*p)->signal(SIGINT);
        (*p)->wait(std::chrono::seconds(20));
      }
    }
  }
  static void setup(e2e::Home& h, std::uint16_t port) {
    h.env["TERVIK_PEER_BIND"] = "127.0.0.1:" + std::to_string(port);
    h.env["TERVIK_RENDEZVOUS"] = "http://127.0.0.1:9/";
    fs::create_directories(h.data());
    std::ofstream(h.data() / "config.json") << R"({"gossip_interval_secs":1,"workshop_scan_secs":1})";
  }
  bool ready() {
    return a.wait_for_file("control.json", std::chrono::seconds(20)) &&
           b.wait_for_file("control.json", std::chrono::seconds(20));
  }
  fs::path dir_a() const { return a.home() / "Tervik" / "Workshop"; }
  fs::path dir_b() const { return b.home() / "Tervik" / "Workshop"; }
};

void sync_bench(std::size_t files) {
  std::printf("\nworkshop sync, %zu files of %zu bytes to a second daemon on loopback (gossip and scan every 1 s)\n",
              files, SYNC_FILE_BYTES);
  Pair pair;
  if (!pair.ready()) {
    std::printf("the daemons did not start\n");
    return;
  }
  bench::TempSshd sshd(pair.a.root() / "ssh");
  bool rsync = sshd.running() && std::system("command -v rsync >/dev/null 2>&1") == 0;
  std::vector<double> synced, anchored;
  for (int r = 0; r < SYNC_ROUNDS; ++r) {
    fs::path staging = pair.a.root() / ("staging" + std::to_string(r));
    make_sync_tree(staging, files, r);
    ::sync();
    if (rsync) {
      fs::path target = pair.a.root() / ("rsync" + std::to_string(r));
      anchored.push_back(run_shell_ms("rsync -a -e \"" + sshd.ssh_command() + "\" '" + staging.string() +
                                      "/' 127.0.0.1:'" + target.string() + "/'"));
    }
    // The whole batch appears at once in the workshop.
    fs::path batch = "batch" + std::to_string(r);
    fs::create_directories(pair.dir_a());
    auto start = Clock::now();
    fs::rename(staging, pair.dir_a() / batch);
    bool done = false;
    while (Clock::now() - start < SYNC_LIMIT) {
      if (count_files(pair.dir_b() / batch) >= files) {
        done = true;
        break;
      }
      ::usleep(20'000);
    }
    double ms = ms_since(start);
    if (!done)
      std::printf("round %d: not all files arrived within %lld s\n", r, static_cast<long long>(SYNC_LIMIT.count()));
    synced.push_back(ms);
  }
  double s = median(synced);
  std::printf("%-28s %10.1f ms\n", "sync to the second daemon", s);
  if (rsync) {
    double a = median(anchored);
    std::printf("%-28s %10.1f ms   ratio %.2f\n", "rsync -a over ssh", a, s / a);
    double goal = GOSSIP_ROUND_MS + a + SYNC_SLACK_MS;
    std::printf("goal: within %.0f ms (one gossip round + rsync + 2 s): %s\n", goal, s <= goal ? "met" : "MISSED");
  } else {
    std::printf("rsync -a over ssh: not measured (no rsync or no sshd here)\n");
    double goal = GOSSIP_ROUND_MS + SYNC_SLACK_MS;
    std::printf("goal without rsync's time: within %.0f ms (one gossip round + 2 s): %s\n", goal,
                s <= goal ? "met" : "MISSED");
  }
}

// CPU seconds (user and system, every thread) that process `pid` has used.
double process_cpu_seconds(pid_t pid) {
  std::string stat = e2e::slurp(fs::path("/proc") / std::to_string(pid) / "stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) in >> skip;  // state to cmajflt
  double utime = 0, stime = 0;
  in >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A "VmRSS"-style line of /proc/<pid>/status in MiB; 0 when missing.
double status_mib(pid_t pid, const std::string& key) {
  std::istringstream in(e2e::slurp(fs::path("/proc") / std::to_string(pid) / "status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1) / 1024.0;  // kB
  }
  return 0;
}

// One daemon of its own with `files` in its workshop, timed through the
// command line (see the header).
void daemon_bench(std::size_t files, int idle_seconds) {
  std::printf(
      "\nthrough the daemon: a workshop of %zu files, `tervik workshop sync` and `list`, %d rounds (median ms)\n",
      files, DAEMON_ROUNDS);
  e2e::Home home;
  home.env["TERVIK_NAME"] = "studio";
  home.env["TERVIK_LOG"] = "warn";
  home.env["TERVIK_RENDEZVOUS"] = "http://127.0.0.1:9/";
  fs::create_directories(home.data());
  // Only the timed syncs scan while they are measured.
  std::ofstream(home.data() / "config.json") << R"({"workshop_scan_secs":3600})";
  fs::path staging = home.root() / "staging";
  make_tree(staging, files, 7);
  ::sync();
  std::optional<e2e::Process> daemon(home.spawn({"daemon"}));
  if (!home.wait_for_file("control.json", std::chrono::seconds(20))) {
    std::printf("the daemon did not start\n");
    return;
  }
  fs::path dir = home.home() / "Tervik" / "Workshop";
  fs::path tree = dir / "bench";
  // What the daemon holds with an empty workshop.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double empty_rss = status_mib(daemon->pid(), "VmRSS");
  auto cli_ms = [&](const std::vector<std::string>& args) {
    auto start = Clock::now();
    auto r = home.run(args, CLI_LIMIT);
    double ms = ms_since(start);
    if (r.status != 0)
      std::fprintf(stderr, "tervik %s failed (%d): %s\n", args.back().c_str(), r.status, r.err.c_str());
    return ms;
  };
  const std::vector<std::string> sync_args = {"--json", "workshop", "sync"};
  const std::vector<std::string> list_args = {"--json", "workshop", "list"};

  // The first scan finds every file new.
  double fresh_anchor = run_shell_ms("find '" + staging.string() + "' -type f -exec sha256sum {} + > /dev/null");
  fs::create_directories(dir);
  fs::rename(staging, tree);
  double fresh = cli_ms(sync_args);

  std::vector<double> sync_ms, list_ms, anchor_ms;
  for (int r = 0; r < DAEMON_ROUNDS; ++r) {
    for (int k = 0; k < 3; ++k) {
      switch ((k + r) % 3) {
        case 0:
          anchor_ms.push_back(run_shell_ms("find '" + tree.string() + "' -type f -printf '%s %T@\\n' > /dev/null"));
          break;
        case 1:
          sync_ms.push_back(cli_ms(sync_args));
          break;
        case 2:
          list_ms.push_back(cli_ms(list_args));
          break;
      }
    }
  }
  pid_t pid = daemon->pid();
  double rss = status_mib(pid, "VmRSS"), hwm = status_mib(pid, "VmHWM");
  double s = median(sync_ms), l = median(list_ms), a = median(anchor_ms);
  std::printf("%-34s %10s %10s %8s\n", "", "tervik", "anchor", "ratio");
  std::printf("%-34s %10.1f %10.1f %8.2f\n", "new files: workshop sync", fresh, fresh_anchor, fresh / fresh_anchor);
  std::printf("%-34s %10.1f %10.1f %8.2f\n", "unchanged: workshop sync", s, a, s / a);
  std::printf("%-34s %10.1f %10.1f %8.2f\n", "unchanged: workshop list (view)", l, a, l / a);
  std::printf("%-34s %10.1f\n", "sync - list (the scan, roughly)", s - l);
  std::printf(
      "daemon memory after the syncs and views: %.1f MiB resident (peak %.1f MiB; %.1f MiB with an empty "
      "workshop), %.0f bytes per file over the empty one   (goal: at most %.0f MiB: %s)\n",
      rss, hwm, empty_rss, (rss - empty_rss) * 1048576.0 / static_cast<double>(files), RSS_GOAL_MIB,
      rss <= RSS_GOAL_MIB ? "met" : "MISSED");

  // Idle: the default scan interval, nothing changing.
  daemon->signal(SIGINT);
  daemon->wait(std::chrono::seconds(30));
  daemon.reset();
  fs::remove(home.data() / "control.json");
  std::ofstream(home.data() / "config.json") << "{}";
  daemon.emplace(home.spawn({"daemon"}));
  if (!home.wait_for_file("control.json", std::chrono::seconds(60))) {
    std::printf("the daemon did not start again\n");
    return;
  }
  pid = daemon->pid();
  // The scan at start-up and the first periodic one are not idle.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  double cpu0 = process_cpu_seconds(pid);
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  double share = (process_cpu_seconds(pid) - cpu0) / (ms_since(start) / 1000);
  std::printf("idle, default scan interval, over %d s: %.1f%% of a core   (goal: at most %.0f%%: %s)\n", idle_seconds,
              share * 100, IDLE_CPU_GOAL * 100, share <= IDLE_CPU_GOAL ? "met" : "MISSED");
  std::printf("daemon memory while idle: %.1f MiB resident (peak %.1f MiB since the restart)\n",
              status_mib(pid, "VmRSS"), status_mib(pid, "VmHWM"));
  daemon->signal(SIGINT);
  daemon->wait(std::chrono::seconds(30));
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t files = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : DEFAULT_FILES;
  int rounds = argc > 2 ? std::atoi(argv[2]) : DEFAULT_ROUNDS;
  std::size_t sync_files = argc > 3 ? static_cast<std::size_t>(std::atol(argv[3])) : DEFAULT_SYNC_FILES;
  std::size_t daemon_files = argc > 4 ? static_cast<std::size_t>(std::atol(argv[4])) : DEFAULT_DAEMON_FILES;
  int idle_seconds = argc > 5 ? std::atoi(argv[5]) : DEFAULT_IDLE_SECONDS;
  if (idle_seconds <= 0) idle_seconds = DEFAULT_IDLE_SECONDS;
  if (files == 0) files = DEFAULT_FILES;
  if (rounds <= 0) rounds = DEFAULT_ROUNDS;

  char tmpl[] = "/tmp/tervik-workshop-bench-XXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  SecretKey key = SecretKey::generate();
  std::printf("workshop scan, %zu files, %d rounds (median ms)\n", files, rounds);

  std::vector<double> fresh, fresh_anchor, unchanged, unchanged_anchor;
  for (int r = 0; r < rounds; ++r) {
    fs::path data = root / ("data" + std::to_string(r));
    fs::path dir = root / ("ws" + std::to_string(r));
    fs::create_directories(data);
    make_tree(dir, files, static_cast<unsigned>(r));
    ::sync();  // the files are on disk before either side reads them

    fresh_anchor.push_back(run_shell_ms("find '" + dir.string() + "' -type f -exec sha256sum {} + > /dev/null"));
    auto ws = workshop::open_workshop(dir, data, key);
    auto start = Clock::now();
    std::size_t changes = workshop::scan_workshop(*ws);
    fresh.push_back(ms_since(start));
    if (changes != files) std::fprintf(stderr, "scan recorded %zu changes, expected %zu\n", changes, files);

    for (int i = 0; i < 3; ++i) {
      unchanged_anchor.push_back(run_shell_ms("find '" + dir.string() + "' -type f -printf '%s %T@\\n' > /dev/null"));
      start = Clock::now();
      changes = workshop::scan_workshop(*ws);
      unchanged.push_back(ms_since(start));
      if (changes != 0) std::fprintf(stderr, "unchanged scan recorded %zu changes\n", changes);
    }
    fs::remove_all(dir);
    fs::remove_all(data);
  }

  double u = median(unchanged), ua = median(unchanged_anchor), f = median(fresh), fa = median(fresh_anchor);
  std::printf("%-28s %10s %10s %8s\n", "", "tervik", "anchor", "ratio");
  std::printf("%-28s %10.1f %10.1f %8.2f\n", "unchanged scan", u, ua, u / ua);
  std::printf("%-28s %10.1f %10.1f %8.2f\n", "new small files scan", f, fa, f / fa);
  std::printf("goal: unchanged scan under %.0f ms: %s\n", UNCHANGED_GOAL_MS, u < UNCHANGED_GOAL_MS ? "met" : "MISSED");
  fs::remove_all(root);
  if (sync_files > 0) sync_bench(sync_files);
  if (daemon_files > 0) daemon_bench(daemon_files, idle_seconds);
  return 0;
}
