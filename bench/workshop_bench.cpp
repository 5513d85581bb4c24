// Workshop scan: the daemon's scan of a folder of 10,000 files that did not
// change since the last scan (metadata only), and of 10,000 new small files
// (read, hash, secret check, sign, history copy, state file), each next to
// its anchor in the same run, round-robin:
//
//   unchanged scan  vs  find -type f -printf '%s %T@'  (the same metadata walk)
//   new-file scan   vs  find -type f -exec sha256sum   (reading and hashing alone)
//
// Goal: the unchanged scan of 10,000 files under 100 ms.
//
//     workshop_bench [files] [rounds]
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

#include "core/util/signing.hpp"
#include "core/workshop/scan.hpp"
#include "core/workshop/workshop.hpp"

using namespace tervik;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t DEFAULT_FILES = 10'000;
constexpr int DEFAULT_ROUNDS = 5;
constexpr std::size_t FILES_PER_FOLDER = 100;
constexpr double UNCHANGED_GOAL_MS = 100;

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

}  // namespace

int main(int argc, char** argv) {
  std::size_t files = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : DEFAULT_FILES;
  int rounds = argc > 2 ? std::atoi(argv[2]) : DEFAULT_ROUNDS;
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
  return 0;
}
