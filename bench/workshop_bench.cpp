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
// Goals: the unchanged scan of 10,000 files under 100 ms; the sync within
// 2 s of one gossip round plus rsync's time.
//
//     workshop_bench [files] [rounds] [sync-files]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
    std::map<MachineId, EndpointAddr> book_a{{id_b, {id_b, {SocketAddr::parse("127.0.0.1:" + std::to_string(port_b))}}}};
    std::map<MachineId, EndpointAddr> book_b{{id_a, {id_a, {SocketAddr::parse("127.0.0.1:" + std::to_string(port_a))}}}};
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
  bool ready() { return a.wait_for_file("control.json", std::chrono::seconds(20)) && b.wait_for_file("control.json", std::chrono::seconds(20)); }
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
    if (!done) std::printf("round %d: not all files arrived within %lld s\n", r, static_cast<long long>(SYNC_LIMIT.count()));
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

}  // namespace

int main(int argc, char** argv) {
  std::size_t files = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : DEFAULT_FILES;
  int rounds = argc > 2 ? std::atoi(argv[2]) : DEFAULT_ROUNDS;
  std::size_t sync_files = argc > 3 ? static_cast<std::size_t>(std::atol(argv[3])) : DEFAULT_SYNC_FILES;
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
  return 0;
}
