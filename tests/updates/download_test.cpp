/*
 * Tests the naming of a download, the choice of its artifact, and the way DownloadSink turns
 * incoming pieces into a finished file. Bytes pass through write into a partial file beside the
 * target, and finish gives it the final name once size and SHA-256 match. Refusals are compared as
 * text through error_text.
 */
#include "core/updates/download.hpp"

#include <gtest/gtest.h>

#include "core/util/error.hpp"
#include "core/util/files.hpp"
#include "core/util/hash.hpp"
#include "updates/support.hpp"
#include "tests/support/error_text.hpp"

namespace tervik::updates {
namespace {

using tervik::testing::error_text;
namespace fs = std::filesystem;
using updates_test::release;
using updates_test::TempDir;

TEST(DownloadFileNameTest, Rules) {
  // The name is what follows the last slash, without characters such as %, ?, = and +. An empty
  // name or one that starts with a dot, like ..%2F..%2Fetc, becomes update.bin.
  const std::pair<const char*, const char*> cases[] = {
      {"https://x.example/releases/tervik-0.3.4.tar.gz", "tervik-0.3.4.tar.gz"},
      {"https://x.example/releases/tervik-0.3.4.tar.gz?sig=a+b", "tervik-0.3.4.tar.gzsigab"},
      {"https://x.example/releases/", "update.bin"},
      {"https://x.example/.hidden", "update.bin"},
      {"https://x.example/..%2F..%2Fetc", "update.bin"},
      {"https://x.example/a/b%20c_d.zip", "b20c_d.zip"},
      {"no-slash", "no-slash"},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(download_file_name(url), name) << url;
}

TEST(ArtifactTest, PickedByInstallKind) {
  EXPECT_EQ(artifact_key(InstallKind{InstallKind::Kind::app, "/A.app", {}}), "macos-app");
  EXPECT_EQ(artifact_key(InstallKind{InstallKind::Kind::binary, "/t", {}}), "macos-cli");
  EXPECT_EQ(artifact_key(InstallKind{InstallKind::Kind::homebrew, "/t", {}}), std::nullopt);
  EXPECT_EQ(artifact_key(InstallKind{}), std::nullopt);
  ReleaseManifest r = release("0.3.4");
  r.artifacts["macos-cli"] = Artifact{"https://x/a", std::string(64, 'a'), 1};
  r.artifacts["linux"] = Artifact{"https://x/b", std::string(64, 'a'), 1};
  EXPECT_EQ(find_artifact(r, "macos-cli").url, "https://x/a");
  EXPECT_EQ(error_text([&] { find_artifact(r, "macos-app"); }), "release 0.3.4 has no macos-app download");
}

class SinkTest : public ::testing::Test {
 protected:
  // chunk must be above zero, or the loop would not advance. substr shortens the last piece when
  // needed: 10 bytes in pieces of 3 end with a single byte.
  std::vector<std::uint64_t> feed(std::uint64_t size, const std::string& body, std::size_t chunk) {
    std::vector<std::uint64_t> published;
    DownloadSink sink(file_, size, [&](std::uint64_t r) { published.push_back(r); });
    for (std::size_t at = 0; at < body.size(); at += chunk) sink.write(std::string_view(body).substr(at, chunk));
    sink.finish(sha256_hex(body));
    return published;
  }

  TempDir dir_;
  fs::path file_ = dir_ / "tervik.tar.gz";
  fs::path partial_ = dir_ / "tervik.tar.gz.partial";
};

TEST_F(SinkTest, ProgressEveryQuarterMebibyte) {
  const std::string mib(1024 * 1024, 'x');
  // A state is published once at least 262144 bytes have arrived since the last one. That is every
  // fourth piece of 64 KiB; with 400 KiB pieces the closing 229376 bytes fall short, and finish
  // adds no state.
  EXPECT_EQ(feed(mib.size(), mib, 64 * 1024), (std::vector<std::uint64_t>{262144, 524288, 786432, 1048576}));
  EXPECT_EQ(read_file(file_), mib);
  EXPECT_FALSE(fs::exists(partial_));
  // Fewer, larger pieces publish fewer states.
  EXPECT_EQ(feed(mib.size(), mib, 400 * 1024), (std::vector<std::uint64_t>{409600, 819200}));
  EXPECT_EQ(feed(10, "0123456789", 3), std::vector<std::uint64_t>{});
}

TEST_F(SinkTest, SizeAndDigestAreChecked) {
  const std::string body = "0123456789";
  {
    // The limit is checked before a piece is written: 5 + 5 exceeds 9, so the second write throws
    // and received stays at 5.
    DownloadSink sink(file_, 9, nullptr);
    sink.write(body.substr(0, 5));
    EXPECT_EQ(error_text([&] { sink.write(body.substr(5)); }), "the download is larger than the release says");
    EXPECT_EQ(sink.received(), 5u);
  }
  EXPECT_EQ(read_file(partial_), "01234");  // the piece too many was not written
  {
    DownloadSink sink(file_, 11, nullptr);
    sink.write(body);
    EXPECT_EQ(error_text([&] { sink.finish(sha256_hex(body)); }), "the download is incomplete (10 of 11 bytes)");
  }
  {
    DownloadSink sink(file_, 10, nullptr);
    sink.write(body);
    EXPECT_EQ(error_text([&] { sink.finish(std::string(64, '0')); }),
              "the download does not match the signed release (sha256 " + sha256_hex(body) + ")");
  }
  EXPECT_FALSE(fs::exists(file_));  // only a checked download gets its name
  // Finding the body alone shows that a new sink starts the partial file over; appending would
  // have kept the earlier 01234 in front.
  EXPECT_EQ(read_file(partial_), body);
  {
    DownloadSink sink(file_, 10, nullptr);
    sink.write(body);
    std::string upper = sha256_hex(body);
    // Digests match regardless of letter case. The cast to unsigned char is needed because toupper
    // is undefined for negative char values.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    sink.finish(upper);
  }
  EXPECT_EQ(read_file(file_), body);
}

}  // namespace
}  // namespace tervik::updates
