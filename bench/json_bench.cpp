// Speed of the JSON writer and reader on a list of 10,000 file records,
// next to Boost.JSON parsing the same bytes into its tree, in the same run.
// Prints MB/s (best of several rounds) for each.
#include <boost/json/src.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/util/json.hpp"

namespace bench {

struct FileEntry {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::string sha256;
  tervik::json::u128 mtime_ns = 0;
  std::uint32_t mode = 0;
  bool exec = false;
  std::optional<std::string> author;
  std::optional<std::string> sig;
  std::uint64_t version = 0;
};
// The JSON code can only learn the field names from this description, so a new field must be added
// here as well. The empty parentheses mean no base classes.
BOOST_DESCRIBE_STRUCT(FileEntry, (), (path, size, sha256, mtime_ns, mode, exec, author, sig, version))

}  // namespace bench

namespace {

constexpr std::size_t RECORDS = 10000;
constexpr int ROUNDS = 15;

std::vector<bench::FileEntry> make_entries() {
  // The fixed seed repeats the same records on each run, which keeps results comparable. Adding or
  // removing a draw changes all the random values after it.
  std::mt19937_64 rng(42);
  const char* hex = "0123456789abcdef";
  std::vector<bench::FileEntry> out;
  out.reserve(RECORDS);
  for (std::size_t i = 0; i < RECORDS; ++i) {
    bench::FileEntry e;
    e.path = "workshop/tools/module_" + std::to_string(i % 97) + "/file_" + std::to_string(i) + ".sh";
    e.size = rng() % 10'000'000;
    for (int k = 0; k < 64; ++k) e.sha256 += hex[rng() % 16];
    // The cast comes first so that the multiplication is done in 128 bits. 1,700,000,005 s and 7
    // ns become 1700000005000000007.
    e.mtime_ns = static_cast<tervik::json::u128>(1'700'000'000ULL + rng() % 10'000'000) * 1'000'000'000ULL +
                 rng() % 1'000'000'000ULL;
    // Octal file modes: every third record gets the execute bits, turning 0100644 into 0100755, in
    // step with `exec`.
    e.mode = 0100644 | ((i % 3 == 0) ? 0111 : 0);
    e.exec = i % 3 == 0;
    // Half of the records have an author and a quarter also a signature, so both present and
    // absent optionals are measured.
    if (i % 2 == 0) e.author = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";
    if (i % 4 == 0) {
      // The optional must hold a string before characters can be appended through `*e.sig`.
      e.sig = std::string();
      for (int k = 0; k < 128; ++k) *e.sig += hex[rng() % 16];
    }
    e.version = i % 7;
    out.push_back(std::move(e));
  }
  return out;
}

// The highest rate is that of the fastest round, the one least disturbed by other work. 5,000,000
// bytes in 0.01 s count as 500 MB/s.
template <class F>
double best_mb_per_s(std::size_t bytes, F&& step) {
  double best = 0;
  for (int r = 0; r < ROUNDS; ++r) {
    auto start = std::chrono::steady_clock::now();
    step();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::max(best, static_cast<double>(bytes) / took.count() / 1e6);
  }
  return best;
}

}  // namespace

int main() {
  auto entries = make_entries();
  std::string text = tervik::json::to_json_compact(entries);
  std::size_t indented_size = tervik::json::to_json_indented(entries).size();
  // Collects every step's result size and feeds the exit status, so the compiler can't drop the
  // measured work as unused.
  std::size_t sink = 0;

  auto write = [&] { sink += tervik::json::to_json_compact(entries).size(); };
  auto write_indented = [&] { sink += tervik::json::to_json_indented(entries).size(); };
  auto read = [&] { sink += tervik::json::from_json<std::vector<bench::FileEntry>>(text).size(); };
  auto boost_parse = [&] { sink += boost::json::parse(text).as_array().size(); };
  // Parsed once outside the timing, so that `boost_serialize` measures writing alone.
  boost::json::value tree = boost::json::parse(text);
  auto boost_serialize = [&] { sink += boost::json::serialize(tree).size(); };

  // One untimed pass of everything first, so that every step meets the
  // allocator in the same warmed-up state.
  write();
  write_indented();
  read();
  boost_parse();
  boost_serialize();

  double write_mb = best_mb_per_s(text.size(), write);
  // The indented text is longer than the compact one, so its rate needs its own byte count.
  double write_indented_mb = best_mb_per_s(indented_size, write_indented);
  double read_mb = best_mb_per_s(text.size(), read);
  double boost_parse_mb = best_mb_per_s(text.size(), boost_parse);
  double boost_serialize_mb = best_mb_per_s(text.size(), boost_serialize);

  std::printf("records: %zu, compact size: %zu bytes\n", entries.size(), text.size());
  std::printf("tervik writer (compact)      %8.1f MB/s\n", write_mb);
  std::printf("tervik writer (indented)     %8.1f MB/s\n", write_indented_mb);
  std::printf("tervik reader (records)      %8.1f MB/s\n", read_mb);
  std::printf("Boost.JSON parse (tree)      %8.1f MB/s\n", boost_parse_mb);
  std::printf("Boost.JSON serialize (tree)  %8.1f MB/s\n", boost_serialize_mb);
  // Above 1 the record reader is faster: 600 against 400 MB/s prints 1.50.
  std::printf("reader / Boost.JSON parse    %8.2f\n", read_mb / boost_parse_mb);
  return sink == 0;
}
