// Secret guard: the whole check (ten detectors) of one 25 MiB file, for
// ordinary text and for runs that nearly match one detector or another,
// each next to its anchor, the SHA-256 of the same bytes (which every
// received or scanned file costs anyway).
//
// Goal: every text under 1,000 ms; none grows faster than its size (the
// 2x column: the time for twice the bytes over the time for the bytes, about
// 2 when linear).
//
//     secrets_bench [mib] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/util/hash.hpp"
#include "core/workshop/secrets.hpp"

using namespace tervik;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double GOAL_MS = 1000;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string repeated(const std::string& unit, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out += unit;
  return out;
}

struct Text {
  const char* name;
  std::string unit;
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 25;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (mib == 0) mib = 25;
  if (rounds <= 0) rounds = 3;
  const std::size_t bytes = mib << 20;
  auto guard = workshop::make_secret_guard();
  const std::vector<Text> texts = {
      {"source code", "int main() { return run(argc, argv); } // a comment, password: none\n"},
      {"eyJ- run", "eyJ-"},
      {"eyJ after a part", "eyJaaaaaaaaaaaa.eyJ-"},
      {"ghp_ and letters", "-ghp_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa_"},
      {"sk- run", "-sk-"},
      {"password= run", "password="},
      {"password=' run", "password='x"},
      {"AKIA run", "AKIA-"},
      {"AIza run", "-AIza"},
      {"BEGIN run", "-----BEGIN "},
  };
  std::printf("secret check of %zu MiB, %d rounds (median ms)\n", mib, rounds);
  std::printf("%-18s %10s %10s %6s %s\n", "text", "check", "sha256", "2x", "");
  bool ok = true;
  for (const auto& t : texts) {
    std::string one = repeated(t.unit, bytes);
    std::string two = repeated(t.unit, 2 * bytes);
    std::vector<double> check, check2, anchor;
    std::string why;
    for (int r = 0; r < rounds; ++r) {
      auto start = Clock::now();
      why = guard->credential_refusal_reason("notes/big.txt", one).value_or("");
      check.push_back(ms_since(start));
      start = Clock::now();
      (void)guard->credential_refusal_reason("notes/big.txt", two);
      check2.push_back(ms_since(start));
      start = Clock::now();
      (void)sha256_hex(one);
      anchor.push_back(ms_since(start));
    }
    double c = median(check);
    double ratio = median(check2) / std::max(c, 0.001);
    bool met = c < GOAL_MS;
    ok = ok && met;
    std::printf("%-18s %10.1f %10.1f %6.2f %s%s\n", t.name, c, median(anchor), ratio, met ? "ok" : "OVER GOAL",
                why.empty() ? "" : ("  (" + why + ")").c_str());
  }
  return ok ? 0 : 1;
}
