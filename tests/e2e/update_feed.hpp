// A loopback update feed for end-to-end tests and benchmarks: the files of a
// folder served by tests/e2e/feed_server.py, release manifests signed with
// the test feed's key by tervik-sign-feed, and archives of a stand-in
// executable.
//
//     e2e::FeedServer feed(home, home.root() / "feed");
//     auto archive = e2e::pack_binary(feed.dir(), "tervik-0.3.4.tar.gz", TERVIK_TEST_NEXT_BINARY, "0.3.4");
//     feed.publish("stable.json", e2e::manifest("0.3.4", feed.url("/tervik-0.3.4.tar.gz"), archive));
//     home.env["TERVIK_UPDATE_URL"] = feed.url("/stable.json");
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "core/util/files.hpp"
#include "core/util/hash.hpp"
#include "e2e/harness.hpp"

namespace e2e {

// The secret key of the test feed, which only test executables trust.
inline fs::path test_key_file() { return fs::path(TERVIK_SOURCE_DIR) / "tests/e2e/update-test.key"; }

// A file's size and SHA-256.
struct FileFacts {
  std::uint64_t size = 0;
  std::string sha256;
};

inline FileFacts facts(const fs::path& p) {
  std::string bytes = slurp(p);
  return {bytes.size(), tervik::sha256_hex(bytes)};
}

class FeedServer {
 public:
  // Serves `dir`; over HTTPS when a certificate and its key are given.
  FeedServer(Home& home, fs::path dir, const fs::path& cert = {}, const fs::path& key = {}) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    fs::path port_file = dir_.string() + ".port";
    std::vector<std::string> args{std::string(TERVIK_SOURCE_DIR) + "/tests/e2e/feed_server.py", dir_.string(),
                                  port_file.string()};
    if (!cert.empty()) {
      args.push_back(cert.string());
      args.push_back(key.string());
    }
    process_.emplace(home.spawn(args, "/usr/bin/python3"));
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(port_file) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    port_ = static_cast<std::uint16_t>(std::stoi(slurp(port_file)));
  }
  ~FeedServer() { stop(); }

  // Ends the server; its port then refuses connections.
  void stop() {
    if (!process_) return;
    process_->signal(SIGKILL);
    process_->wait(5s);
    process_.reset();
  }

  const fs::path& dir() const { return dir_; }
  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  // Signs `manifest_json` with the test key into the feed file `name`;
  // throws with the tool's output when it refuses.
  void publish(const std::string& name, const std::string& manifest_json) {
    fs::path manifest = dir_.string() + "." + name + ".manifest";
    std::ofstream(manifest) << manifest_json;
    std::string cmd = fmt::format("'{}' sign '{}' '{}' '{}' 2>&1", TERVIK_SIGN_FEED, test_key_file().string(),
                                  manifest.string(), (dir_ / name).string());
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("tervik-sign-feed refused " + manifest_json);
  }

 private:
  fs::path dir_;
  std::uint16_t port_ = 0;
  std::optional<Process> process_;
};

// Packs `binary` as tervik-<version>/bin/tervik into the gzip-compressed tar
// archive `dir`/`name` (with `padding` extra bytes of random data beside
// it); the archive's size and digest.
inline FileFacts pack_binary(const fs::path& dir, const std::string& name, const fs::path& binary,
                             const std::string& version, std::size_t padding = 0) {
  fs::path src = dir.string() + "." + name + ".src";
  fs::path bin = src / ("tervik-" + version) / "bin";
  fs::create_directories(bin);
  fs::copy_file(binary, bin / "tervik", fs::copy_options::overwrite_existing);
  fs::permissions(bin / "tervik", fs::perms(0755));
  if (padding > 0) {
    std::string cmd =
        fmt::format("head -c {} /dev/urandom > '{}'", padding, (src / ("tervik-" + version) / "padding").string());
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("no padding");
  }
  std::string cmd = fmt::format("tar -czf '{}' -C '{}' .", (dir / name).string(), src.string());
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("tar failed");
  fs::remove_all(src);
  return facts(dir / name);
}

// A release manifest for `version` with one macos-cli artifact.
inline std::string manifest(const std::string& version, const std::string& url, const FileFacts& artifact,
                            const std::string& notes = "Faster.") {
  return fmt::format(
      R"({{"product":"tervik","channel":"stable","version":"{}","released_at":1700000000,"notes":"{}",)"
      R"("notes_url":null,"minimum_macos":"13.0","artifacts":{{"macos-cli":{{"url":"{}","sha256":"{}","size":{}}}}}}})",
      version, notes, url, artifact.sha256, artifact.size);
}

// The version word of `binary --version` ("tervik 0.3.4" gives "0.3.4").
inline std::string binary_version(const fs::path& binary) {
  std::string cmd = "'" + binary.string() + "' --version";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  char buf[256] = {};
  std::string out;
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  auto space = out.rfind(' ');
  out = space == std::string::npos ? out : out.substr(space + 1);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace e2e
