// Self-update throughput: download, verify and install of a 50 MiB release
// artifact from a loopback feed by a real daemon (the tervik-test executable,
// which trusts the test feed's key), next to `curl -o` and `sha256sum` of the
// same file from the same server, in interleaved rounds. Prints the median
// of each and their ratio (goal: within 1.5x).
//
// One round of the daemon: a fresh daemon of the current version; timed
// from POST /v1/update/install (which checks the feed first) until GET
// /v1/update shows the installed state. The daemon then restarts into the
// new version, which is stopped, and the old executable is put back.
//
//     update_bench [rounds] [artifact-MiB]
//     BENCH_LOG=debug update_bench 1    # also prints each daemon's log
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/updates/views.hpp"
#include "core/util/json.hpp"
#include "e2e/harness.hpp"
#include "e2e/update_feed.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int DEFAULT_ROUNDS = 5;
constexpr std::size_t DEFAULT_ARTIFACT_MIB = 50;
constexpr auto POLL_INTERVAL = 2ms;  // how often the installed state is looked for
constexpr auto ROUND_LIMIT = 120s;   // a round that takes longer fails the bench
constexpr double GOAL_RATIO = 1.5;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string field(const std::string& text, const std::string& key) {
  auto at = text.find("\"" + key + "\": ");
  if (at == std::string::npos) return "";
  at += key.size() + 4;
  if (text[at] == '"') return text.substr(at + 1, text.find('"', at + 1) - at - 1);
  return text.substr(at, text.find_first_of(",\n}", at) - at);
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "update_bench: %s\n", why.c_str());
  std::exit(1);
}

class DaemonRound {
 public:
  DaemonRound(e2e::Home& home, const fs::path& exe) : home_(home), exe_(exe) {}

  // One timed install; milliseconds.
  double run() {
    fs::copy_file(TERVIK_TEST_BINARY, exe_, fs::copy_options::overwrite_existing);
    auto daemon = home_.spawn({"daemon"});
    auto info = home_.wait_for_file("control.json", 20s);
    if (!info) die("the daemon did not start: " + daemon.err());
    const std::string token = field(*info, "token");
    const std::string pid = field(*info, "pid");

    auto start = Clock::now();
    auto reply = e2e::http(home_.control_port, "POST", "/v1/update/install", token, "{}");
    if (reply.status != 200) die("install refused: " + reply.body);
    while (true) {
      auto view = tervik::json::from_json<tervik::updates::UpdateView>(
          e2e::http(home_.control_port, "GET", "/v1/update", token).body);
      if (std::holds_alternative<tervik::updates::UpdateInstalled>(view.state)) break;
      if (auto* failed = std::get_if<tervik::updates::UpdateFailed>(&view.state))
        die("install failed: " + failed->error);
      if (Clock::now() - start > ROUND_LIMIT) die("install took too long");
      std::this_thread::sleep_for(POLL_INTERVAL);
    }
    double ms = ms_since(start);

    // The daemon restarts into the new version; stop that one.
    auto deadline = Clock::now() + ROUND_LIMIT;
    while (Clock::now() < deadline) {
      daemon.wait(0ms);
      std::string now = e2e::slurp(home_.data() / "control.json");
      if (!now.empty() && field(now, "pid") != pid) break;
      std::this_thread::sleep_for(20ms);
    }
    if (home_.run({"stop"}, 30s).status != 0) die("the restarted daemon did not stop");
    if (std::getenv("BENCH_LOG")) std::fputs(daemon.out().c_str(), stderr);
    return ms;
  }

 private:
  e2e::Home& home_;
  fs::path exe_;
};

double curl_round(const std::string& url, const fs::path& out) {
  std::string cmd =
      "curl -s -f -o '" + out.string() + "' '" + url + "' && sha256sum '" + out.string() + "' > /dev/null";
  auto start = Clock::now();
  if (std::system(cmd.c_str()) != 0) die("curl or sha256sum failed");
  double ms = ms_since(start);
  fs::remove(out);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : DEFAULT_ROUNDS;
  const std::size_t mib = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : DEFAULT_ARTIFACT_MIB;

  e2e::Home home;
  fs::path exe = home.root() / "bin" / "tervik";
  fs::create_directories(exe.parent_path());
  fs::copy_file(TERVIK_TEST_BINARY, exe);
  home.program = exe.string();
  e2e::FeedServer feed(home, home.root() / "feed");
  const std::string next = e2e::binary_version(TERVIK_TEST_NEXT_BINARY);

  // The stand-in release plus random padding up to the artifact's size.
  const std::size_t binary_packed = e2e::pack_binary(feed.dir(), "probe.tar.gz", TERVIK_TEST_NEXT_BINARY, next).size;
  const std::size_t target = mib << 20;
  const std::size_t padding = target > binary_packed ? target - binary_packed : 0;
  auto artifact = e2e::pack_binary(feed.dir(), "tervik-next.tar.gz", TERVIK_TEST_NEXT_BINARY, next, padding);
  feed.publish("stable.json", e2e::manifest(next, feed.url("/tervik-next.tar.gz"), artifact));
  home.env["TERVIK_UPDATE_URL"] = feed.url("/stable.json");
  home.env["TERVIK_LOG"] = std::getenv("BENCH_LOG") ? std::getenv("BENCH_LOG") : "warn";

  std::printf("update_bench: artifact %.1f MiB, %d interleaved rounds\n",
              static_cast<double>(artifact.size) / (1 << 20), rounds);
  DaemonRound daemon(home, exe);
  std::vector<double> ours, anchor;
  const fs::path curl_out = home.root() / "curl-download";
  for (int i = 0; i < rounds; ++i) {
    ours.push_back(daemon.run());
    anchor.push_back(curl_round(feed.url("/tervik-next.tar.gz"), curl_out));
    std::printf("  round %d: tervik %.1f ms, curl + sha256sum %.1f ms\n", i + 1, ours.back(), anchor.back());
  }
  const double ratio = median(ours) / median(anchor);
  std::printf("tervik download + verify + install: %.1f ms (median)\n", median(ours));
  std::printf("curl -o + sha256sum:                %.1f ms (median)\n", median(anchor));
  std::printf("ratio: %.2fx (goal: within %.1fx) %s\n", ratio, GOAL_RATIO, ratio <= GOAL_RATIO ? "ok" : "MISSED");
  return 0;
}
