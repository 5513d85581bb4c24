// The release check and the download-and-install against a stand-in feed
// server on loopback, with an updater whose copy lives in a temporary folder.
#include "core/updates/check.hpp"

#include <unistd.h>

#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/updates/download.hpp"
#include "core/util/error.hpp"
#include "core/util/files.hpp"
#include "core/util/hash.hpp"
#include "core/util/json_files.hpp"
#include "core/util/runtime.hpp"
#include "e2e/harness.hpp"
#include "e2e/update_feed.hpp"
#include "updates/support.hpp"
#include "tests/support/error_text.hpp"

using tervik::config::Config;

namespace tervik::updates {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using updates_test::make_tar_gz;
using updates_test::release;
using updates_test::signed_feed;
using updates_test::TempDir;
using updates_test::test_key;
using updates_test::version_script;
using updates_test::write_file;
using updates_test::write_script;

// Builds a complete raw reply whose Content-Length follows from the body: http_reply("gone", 404,
// "Not Found") announces 4 bytes. Tests that need a wrong or absent length write the reply by
// hand.
std::string http_reply(const std::string& body, int status = 200, const std::string& reason = "OK") {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status, reason, body.size(),
                     body);
}

// A feed server whose replies the test sets per path.
class FeedServer {
 public:
  // The handler looks the path up on every request, so a test can change a reply between two
  // checks without starting a new server.
  FeedServer()
      : server_([this](const std::string& path) -> std::optional<std::string> {
          std::lock_guard lock(mutex_);
          // Noted before the lookup, so requests that end in a 404 are counted too.
          requested_.push_back(path);
          auto it = replies_.find(path);
          if (it == replies_.end()) return http_reply("", 404, "Not Found");
          return it->second;
        }) {}
  void set(const std::string& path, std::string reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
  }
  std::vector<std::string> requested() {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock; later requests don't change it.
    return requested_;
  }
  std::string url(const std::string& path) const { return server_.url(path); }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> replies_;
  std::vector<std::string> requested_;
  // Declared last on purpose of lifetime: its handler uses the mutex and both containers, so they
  // have to be built before it and destroyed after it.
  e2e::HttpStandIn server_;
};

class UpdateFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_ / "bin" / "tervik";
    // The file has to exist before make_updater takes its stamp. Its text is what later tests look
    // for to show that a failed install left the copy alone.
    write_file(exe_, "old copy");
    updater_ = make_updater(exe_, true);
    config_.update_url = feed_.url("/stable.json");
  }
  std::shared_ptr<Updater> make_updater(const fs::path& exe, bool enabled) {
    // Every updater made here works under the same data folder, so a second one sees what the
    // first left on disk, as a restarted program would, but starts with its own status.
    return std::make_shared<Updater>(detect_install_kind(exe, enabled), exe, dir_ / "data" / "updates", file_stamp(exe),
                                     enabled);
  }
  // Serves a signed feed for `manifest`.
  void serve(const ReleaseManifest& manifest) {
    feed_.set("/stable.json", http_reply(signed_feed(json::to_json_compact(manifest), key_)));
  }
  // A release 0.3.4 whose macos-cli artifact is `archive`, served at /tervik.tar.gz.
  ReleaseManifest release_with(const std::string& archive_bytes, std::uint64_t declared_size = 0,
                               std::string sha = "") {
    // A declared_size of 0 and an empty sha mean "take the true value from the archive", so a size
    // of 0 can't be declared through this helper.
    ReleaseManifest r = release("0.3.4");
    r.artifacts["macos-cli"] = Artifact{feed_.url("/tervik.tar.gz"), sha.empty() ? sha256_hex(archive_bytes) : sha,
                                        declared_size ? declared_size : archive_bytes.size()};
    // Also sets the reply for the archive's path, so a test that wants another answer there has to
    // set it after this call.
    feed_.set("/tervik.tar.gz", http_reply(archive_bytes));
    return r;
  }
  std::string good_archive() {
    fs::path src = dir_ / "src";
    // The text goes in without its first ten characters, while DownloadVerifyAndInstall compares
    // the installed file with the whole of version_script's text; write_script is relied on to
    // supply them.
    write_script(src / "tervik-0.3.4" / "tervik", version_script("tervik 0.3.4").substr(10));
    make_tar_gz(src, dir_ / "good.tar.gz");
    return read_file(dir_ / "good.tar.gz");
  }

  std::optional<ReleaseManifest> check(std::shared_ptr<Updater> u = nullptr) {
    // Waits for the coroutine and rethrows its error, so when a helper returns the updater's
    // status is settled and can be read straight away.
    return asio::co_spawn(rt_.executor(), check_for_update(u ? u : updater_, config_), asio::use_future).get();
  }
  std::string check_error(std::shared_ptr<Updater> u = nullptr) {
    return tervik::testing::error_text([&] { check(u); });
  }
  bool install(std::shared_ptr<Updater> u = nullptr) {
    return asio::co_spawn(rt_.executor(), download_and_install(u ? u : updater_), asio::use_future).get();
  }
  // The state as compact JSON, so that a comparison covers both the kind of state and the values
  // it carries.
  std::string state() { return json::to_json_compact(updater_->status().state); }

  Runtime rt_{2, 2};
  TempDir dir_;
  fs::path exe_;
  std::shared_ptr<Updater> updater_;
  Config config_;
  FeedServer feed_;
  SecretKey key_ = test_key();
};

TEST_F(UpdateFlowTest, ANewerReleaseIsAvailableAndAnOlderOneIsNot) {
  serve(release("0.3.4"));
  auto found = check();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->version, "0.3.4");
  EXPECT_EQ(state(), R"({"state":"available"})");
  // The offered manifest is kept in the status; that is where an install later takes its release
  // from.
  EXPECT_EQ(updater_->status().latest, found);
  auto checked = updater_->status().last_checked;
  ASSERT_TRUE(checked);
  EXPECT_NEAR(static_cast<double>(*checked), static_cast<double>(unix_time_secs()), 5);

  // A feed that saw 0.3.4 and now offers 0.3.3 is refused as a replay; an
  // updater that never saw 0.3.4 offered takes it as up to date.
  fs::remove(dir_ / "data" / FEED_STATE_FILE);
  updater_ = make_updater(exe_, true);
  // Puts the old offer back into the new updater's status, so that the empty latest below shows
  // the check cleared it rather than that it was never set.
  updater_->with_status([&](UpdateStatus& s) { s.latest = found; });
  serve(release("0.3.3"));  // the running version: not newer, and `latest` is cleared
  EXPECT_EQ(check(), std::nullopt);
  EXPECT_EQ(state(), R"({"state":"up_to_date"})");
  EXPECT_EQ(updater_->status().latest, std::nullopt);
}

TEST_F(UpdateFlowTest, FailedChecksAreRecorded) {
  const std::string url = feed_.url("/stable.json");
  // prepare sets the server's reply for the case, and message is the beginning of the expected
  // error.
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string message;
  };
  const Case cases[] = {
      {"missing", [&] { feed_.set("/stable.json", http_reply("gone", 404, "Not Found")); },
       "fetching " + url + ": HTTP status 404 Not Found"},
      {"server error", [&] { feed_.set("/stable.json", http_reply("", 500, "Internal Server Error")); },
       "fetching " + url + ": HTTP status 500 Internal Server Error"},
      {"another channel", [&] { serve(release("0.3.4", "beta")); },
       "the feed is for channel 'beta', expected 'stable'"},
      {"not a feed", [&] { feed_.set("/stable.json", http_reply("<html>")); },
       "reading " + url + ": expected value at line 1 column 1"},
      {"too large", [&] { feed_.set("/stable.json", http_reply(std::string(FEED_BODY_LIMIT + 1, ' '))); },
       "reading " + url + ": the update feed is larger than 1048576 bytes"},
      {"too large, no length",
       [&] {
         // Without a Content-Length the size is unknown in advance, so the limit has to be applied
         // to the bytes as they arrive; the case before this one announces its 1048577 bytes.
         feed_.set("/stable.json",
                   "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(FEED_BODY_LIMIT + 1, ' '));
       },
       "reading " + url + ": the update feed is larger than 1048576 bytes"},
      {"unknown key",
       [&] {
         feed_.set("/stable.json",
                   http_reply(signed_feed(json::to_json_compact(release("0.3.4")), SecretKey::generate())));
       },
       "the update feed is signed by an unknown key ("},
  };
  for (const auto& c : cases) {
    c.prepare();
    std::string error = check_error();
    // Only the beginning is compared, because the unknown key is generated anew on each run and
    // its text follows the bracket.
    EXPECT_TRUE(error.starts_with(c.message)) << c.name << ": " << error;
    // The status has to carry exactly the error the caller got, not a shortened or reworded one.
    EXPECT_EQ(state(), json::to_json_compact(UpdateState(UpdateFailed{error}))) << c.name;
    EXPECT_TRUE(updater_->status().last_checked) << c.name;
  }
}

TEST_F(UpdateFlowTest, AddressesOutsideTheRulesAndUnreachableFeeds) {
  // Plain http is refused for this host by the address rule alone, before anything is fetched. The
  // loopback address below passes the rule, which is how the other tests can use http at all.
  config_.update_url = "http://example.com/stable.json";
  EXPECT_EQ(check_error(), "http://example.com/stable.json: 'http' URLs are not allowed for updates");
  EXPECT_EQ(state(),
            R"({"state":"failed","error":"http://example.com/stable.json: 'http' URLs are not allowed for updates"})");

  // The port is free, so nothing listens there and the failure comes from the connection attempt,
  // not from the address rule.
  config_.update_url = "http://127.0.0.1:" + std::to_string(e2e::free_port()) + "/stable.json";
  EXPECT_EQ(check_error(), "fetching " + *config_.update_url + ": Connection refused");
}

TEST_F(UpdateFlowTest, DisabledAndInstalledUpdatersDoNotCheck) {
  serve(release("0.3.4"));
  auto disabled = make_updater(exe_, false);
  EXPECT_EQ(check_error(disabled), "updates are disabled on this device");
  // Being disabled isn't recorded as a failed check: the caller gets an error, but the time stays
  // unset and the state idle.
  EXPECT_EQ(disabled->status().last_checked, std::nullopt);
  EXPECT_EQ(json::to_json_compact(disabled->status().state), R"({"state":"idle"})");

  set_update_state(*updater_, UpdateInstalled{"0.3.4"});
  // Once an update is installed the check returns nothing, without an error, and keeps the
  // installed state; a newer look at the feed would overwrite it.
  EXPECT_EQ(check(), std::nullopt);
  EXPECT_EQ(state(), R"({"state":"installed","version":"0.3.4"})");
  EXPECT_EQ(updater_->status().last_checked, std::nullopt);
  // The feed offered a newer release all along, so an empty list proves that both updaters stopped
  // before sending a request.
  EXPECT_TRUE(feed_.requested().empty());
}

TEST_F(UpdateFlowTest, DownloadVerifyAndInstall) {
  std::string archive = good_archive();
  serve(release_with(archive));
  // The check has to come first: it stores the release as latest, and an install without it finds
  // nothing pending.
  ASSERT_TRUE(check());
  EXPECT_TRUE(install());
  EXPECT_EQ(state(), R"({"state":"installed","version":"0.3.4"})");
  EXPECT_EQ(updater_->status().installed, "0.3.4");
  // The file at the updater's own path now holds the script from the archive in place of "old
  // copy".
  EXPECT_EQ(read_file(exe_), version_script("tervik 0.3.4"));
  EXPECT_FALSE(fs::exists(dir_ / "data" / "updates" / "0.3.4"));
  EXPECT_TRUE(restart_pending(*updater_));
  // Nothing is pending any more: a second install ends at once.
  EXPECT_FALSE(install());
  EXPECT_EQ(state(), R"({"state":"installed","version":"0.3.4"})");
}

TEST_F(UpdateFlowTest, DownloadsThatDoNotMatchTheReleaseAreNotInstalled) {
  const std::string archive = good_archive();
  const std::string url = feed_.url("/tervik.tar.gz");
  struct Case {
    const char* name;
    std::uint64_t declared;
    std::string sha;
    std::string message;
  };
  // Each row breaks one thing: with a declared size of 0 the true size is used, so "wrong hash"
  // gets as far as the hash, while the empty sha in the others leaves the hash right and only the
  // size wrong.
  const Case cases[] = {
      {"wrong hash", 0, std::string(64, 'b'),
       "the download does not match the signed release (sha256 " + sha256_hex(archive) + ")"},
      {"one byte more", archive.size() - 1, "", "the download is larger than the release says"},
      {"one byte less", archive.size() + 1, "",
       fmt::format("the download is incomplete ({} of {} bytes)", archive.size(), archive.size() + 1)},
      {"too large", MAX_UPDATE_SIZE + 1, "", "the update is too large (536870913 bytes)"},
  };
  for (const auto& c : cases) {
    // The release is served and checked again in each round, since the install uses the manifest
    // of the last check. Offering 0.3.4 repeatedly is accepted because only an older version is
    // refused.
    serve(release_with(archive, c.declared, c.sha));
    ASSERT_TRUE(check()) << c.name;
    EXPECT_FALSE(install()) << c.name;
    EXPECT_EQ(state(), json::to_json_compact(UpdateState(UpdateFailed{c.message}))) << c.name;
    EXPECT_EQ(read_file(exe_), "old copy") << c.name;
    EXPECT_EQ(updater_->status().installed, std::nullopt);
  }
  // The declared size is refused before the download is asked for.
  auto asked = feed_.requested();
  // Four cases but three requests: the wrong hash, one byte more and one byte less need the
  // download, while 536870913 bytes is over the limit by its declaration.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "/tervik.tar.gz"), 3);
  // A failed attempt leaves nothing behind (on a full disk its bytes would
  // keep the daemon's state writes failing until the next start).
  EXPECT_FALSE(fs::exists(dir_ / "data" / "updates" / "0.3.4" / "tervik.tar.gz.partial"));

  serve(release_with(archive));
  // Has to follow serve(release_with(...)), which sets the working archive at the same path.
  feed_.set("/tervik.tar.gz", http_reply("", 404, "Not Found"));
  ASSERT_TRUE(check());
  EXPECT_FALSE(install());
  EXPECT_EQ(state(),
            json::to_json_compact(UpdateState(UpdateFailed{"downloading " + url + ": HTTP status 404 Not Found"})));
}

TEST_F(UpdateFlowTest, CopiesThatCannotInstallTheArtifactFail) {
  serve(release_with(good_archive()));
  // A path inside an .app bundle makes the updater look for the macos-app artifact, while the
  // release carries a download for macos-cli.
  fs::path app_exe = dir_ / "Tervik.app" / "Contents" / "MacOS" / "tervik";
  write_file(app_exe, "");
  auto app = make_updater(app_exe, true);
  // The check still succeeds, as it compares versions; the absent artifact comes out at the
  // install.
  ASSERT_TRUE(check(app));
  EXPECT_FALSE(install(app));
  EXPECT_EQ(json::to_json_compact(app->status().state),
            R"({"state":"failed","error":"release 0.3.4 has no macos-app download"})");

  auto disabled = make_updater(exe_, false);
  // A disabled updater can't get a release from a check, so the pending one is put in by hand. The
  // refusal then comes from its being disabled and not from having nothing to install.
  disabled->with_status([](UpdateStatus& s) { s.latest = release("0.3.4"); });
  EXPECT_FALSE(install(disabled));
  EXPECT_EQ(json::to_json_compact(disabled->status().state), R"({"state":"idle"})");
  EXPECT_FALSE(install());  // nothing checked yet: nothing pending
  EXPECT_EQ(state(), R"({"state":"idle"})");
}

TEST_F(UpdateFlowTest, RedirectsAreFollowedWithinTheRules) {
  serve(release("0.3.4"));
  config_.update_url = feed_.url("/old/stable.json");
  // The relative target is resolved against the address that was asked for: ../stable.json from
  // /old/stable.json gives /stable.json, where the signed feed is.
  feed_.set("/old/stable.json", "HTTP/1.1 302 Found\r\nLocation: ../stable.json\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(check());
  feed_.set("/old/stable.json",
            "HTTP/1.1 301 Moved\r\nLocation: http://example.com/stable.json\r\nContent-Length: 0\r\n\r\n");
  // The address rule applies to the redirect's target as well as to the configured address. The
  // error names first the address that was asked for, then the one refused.
  EXPECT_EQ(check_error(), "fetching " + *config_.update_url +
                               ": http://example.com/stable.json: 'http' URLs are not allowed for updates");
}

TEST_F(UpdateFlowTest, ARequestThatOutlivesItsLimitFails) {
  UpdateHttpClient client = new_update_http_client();
  // 0.3.3 is the running version, the one that offers are measured against in the other tests.
  EXPECT_EQ(client.user_agent, std::string("tervik/") + "0.3.3");
  // Only the limit on the whole request is shortened. The progress limit keeps its default, so the
  // time-out here is reported as "operation timed out" and not as "no data".
  client.total_limit = std::chrono::milliseconds(300);
  e2e::HttpStandIn silent([](const std::string&) { return std::nullopt; });
  try {
    fetch_feed(client, silent.url("/stable.json"));
    FAIL() << "no time-out";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "fetching " + silent.url("/stable.json") + ": operation timed out");
  }
}

// A feed replayed from before a newer one was seen would roll "latest"
// back or freeze it: the newest version each channel's feed offered is
// kept (across restarts too) and an older feed refused.
TEST_F(UpdateFlowTest, AnOlderFeedReplayedAfterANewerOneIsRefused) {
  serve(release("0.3.5"));
  // This check stores 0.3.5 as the newest version seen on the stable channel; the refusals below
  // depend on it.
  ASSERT_TRUE(check());
  serve(release("0.3.5"));
  ASSERT_TRUE(check()) << "the same feed again is no replay";

  serve(release("0.3.4"));
  const std::string refusal =
      "the update feed offers 0.3.4 though it offered 0.3.5 before; an older feed is refused (replayed or rolled back)";
  EXPECT_EQ(check_error(), refusal);
  EXPECT_EQ(state(), json::to_json_compact(UpdateState{UpdateFailed{refusal}}));
  // The new updater has an empty status of its own, so the refusal can come only from the state
  // file in the shared data folder.
  EXPECT_EQ(check_error(make_updater(exe_, true)), refusal) << "forgotten by a restart";

  serve(release("0.3.6"));
  ASSERT_TRUE(check());
  // The file maps each channel to its newest version. The refused 0.3.4 left no trace, and the
  // accepted 0.3.6 replaced 0.3.5.
  EXPECT_EQ(load_json_file<UpdateFeedState>(dir_ / "data" / FEED_STATE_FILE), (UpdateFeedState{{{"stable", "0.3.6"}}}));
}

// Servers that stop sending, or hang up midway: the transfer ends after the
// progress limit, not the whole request's, says how far it came and leaves
// no partial file behind.
TEST_F(UpdateFlowTest, StalledAndCutTransfersEndSoonAndLeaveNothing) {
  UpdateHttpClient client = new_update_http_client();
  // The default is checked before the next line shortens it for the test.
  EXPECT_EQ(client.progress_limit, UPDATE_PROGRESS_LIMIT);
  client.progress_limit = std::chrono::milliseconds(300);
  const std::string body(4000, 'x');
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n";
  // The reply promises 4000 bytes and carries 1000. With the second argument true the connection
  // then stays open, so the client runs into the progress limit; cut sends the same bytes but
  // closes, which the client notices at once.
  e2e::HttpStandIn stalling([&](const std::string&) { return head + body.substr(0, 1000); }, true);
  e2e::HttpStandIn silent([](const std::string&) { return std::nullopt; });
  e2e::HttpStandIn cut([&](const std::string&) { return head + body.substr(0, 1000); });

  auto started = std::chrono::steady_clock::now();
  for (auto* server : {&stalling, &silent}) {
    try {
      fetch_feed(client, server->url("/stable.json"));
      ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
      // Only the end is compared, as the words in front of the address may differ between a server
      // that never answered and one that stopped in the middle of the body.
      EXPECT_THAT(e.text(), ::testing::EndsWith(server->url("/stable.json") + ": no data for 0.3 s"));
    }
  }
  // Two waits of 0.3 seconds come to about 0.6, so 5 seconds leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  struct Case {
    e2e::HttpStandIn* server;
    std::string error;
  };
  // Both servers deliver 1000 of 4000 bytes; the second half of the message tells a silent
  // connection from a closed one.
  for (const Case& c : {Case{&stalling, "the download is incomplete (1000 of 4000 bytes): no data for 0.3 s"},
                        Case{&cut,
                             "the download is incomplete (1000 of 4000 bytes): the connection closed before "
                             "the whole body arrived"}}) {
    ReleaseManifest r = release("0.3.4");
    r.artifacts["macos-cli"] = Artifact{c.server->url("/tervik.tar.gz"), sha256_hex(body), body.size()};
    auto updater = make_updater(exe_, true);
    // The release goes straight into the status, without a signed feed. The body is no archive,
    // but the transfer fails before that could matter.
    updater->with_status([&](UpdateStatus& s) { s.latest = r; });
    std::uint64_t request = updater->ask_install();
    EXPECT_FALSE(
        asio::co_spawn(rt_.executor(), download_and_install(updater, client, request), asio::use_future).get());
    auto status = updater->status();
    EXPECT_EQ(json::to_json_compact(status.state), json::to_json_compact(UpdateState{UpdateFailed{c.error}}));
    // A new updater is made in each round, so its numbering starts again and both counters stand
    // at 1. The error is kept with the request as well as in the state.
    EXPECT_EQ(status.requests, (InstallRequestsView{1, 1, std::nullopt, c.error}));
    EXPECT_FALSE(fs::exists(dir_ / "data" / "updates" / "0.3.4")) << "the failed download's folder stays";
  }
}

// Install requests are numbered, and each one's outcome stays readable
// after the state has moved on.
TEST_F(UpdateFlowTest, EachInstallRequestGetsItsOutcome) {
  std::string archive = good_archive();
  serve(release_with(archive));
  ASSERT_TRUE(check());
  std::uint64_t first = updater_->ask_install();
  // Asking only hands out a number; nothing is downloaded until download_and_install is called
  // with it.
  std::uint64_t second = updater_->ask_install();
  EXPECT_EQ(second, first + 1);
  // The later request is answered first, which sets up the late answer to the first one below.
  EXPECT_TRUE(asio::co_spawn(rt_.executor(), download_and_install(updater_, second), asio::use_future).get());
  EXPECT_EQ(updater_->status().requests, (InstallRequestsView{2, 2, "0.3.4", std::nullopt}));
  // An older request answered late changes nothing; nothing is pending any
  // more, and a new one finds the release in place.
  EXPECT_FALSE(asio::co_spawn(rt_.executor(), download_and_install(updater_, first), asio::use_future).get());
  EXPECT_EQ(updater_->status().requests, (InstallRequestsView{2, 2, "0.3.4", std::nullopt}));
  std::uint64_t third = updater_->ask_install();
  EXPECT_FALSE(asio::co_spawn(rt_.executor(), download_and_install(updater_, third), asio::use_future).get());
  // The call returns false because it installed nothing itself, yet request 3 counts as answered
  // with 0.3.4, the release already in place.
  EXPECT_EQ(updater_->status().requests, (InstallRequestsView{3, 3, "0.3.4", std::nullopt}));

  auto fresh = make_updater(exe_, true);
  std::uint64_t none = fresh->ask_install();
  EXPECT_FALSE(asio::co_spawn(rt_.executor(), download_and_install(fresh, none), asio::use_future).get());
  // With no check made there is no release to install. The request is still answered, with a
  // message in place of a version, so whoever asked isn't left waiting.
  EXPECT_EQ(fresh->status().requests, (InstallRequestsView{1, 1, std::nullopt, "Tervik is up to date"}));
}

}  // namespace
}  // namespace tervik::updates

namespace tervik::updates {
namespace {

// A self-signed certificate for `name` (its own authority) in `dir`.
void make_certificate(const fs::path& dir, const std::string& name) {
  // The name goes into both the subject and subjectAltName, because host name checks go by the
  // latter when it is present. -nodes leaves the key unencrypted, so the server can load it
  // without a passphrase.
  std::string cmd = fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN={0} "
      "-addext subjectAltName=DNS:{0} -keyout '{1}/key.pem' -out '{1}/cert.pem' 2>/dev/null",
      name, dir.string());
  // ASSERT_EQ returns from the function on failure, so it can be used only where the return type
  // is void.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// The update client over HTTPS: certificates are checked against the trust
// store (here pointed at a test authority through SSL_CERT_FILE) and the
// host name.
class TlsFeedTest : public ::testing::Test {
 protected:
  // The variable belongs to the whole process; left set, it would make a later test trust this
  // test's certificate.
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  std::string fetch(const std::string& cert_name, bool trusted) {
    fs::path certs = home_.root() / ("certs-" + cert_name);
    fs::create_directories(certs);
    make_certificate(certs, cert_name);
    // Set before the client is created below, so that the trust store it uses is the test's own
    // certificate. When trusted is false the certificate is the same kind but unknown to the
    // client.
    if (trusted) ::setenv("SSL_CERT_FILE", (certs / "cert.pem").c_str(), 1);
    e2e::FeedServer feed(home_, home_.root() / ("feed-" + cert_name), certs / "cert.pem", certs / "key.pem");
    // fetch_feed returns the body as it came, without reading the fields, so the content matters
    // only as a text to recognise.
    write_file(feed.dir() / "stable.json", "{\"payload\":\"\",\"key\":\"\",\"signature\":\"\"}");
    std::string url = feed.url("/stable.json");
    url.replace(url.find("127.0.0.1"), 9, "localhost");
    url.replace(0, 4, "https");
    try {
      return fetch_feed(new_update_http_client(), url);
    } catch (const Error& e) {
      // The prefix lets the tests tell a failure from a fetched body, both being returned as a
      // string.
      return "error: " + e.text();
    }
  }

  e2e::Home home_;
};

TEST_F(TlsFeedTest, ATrustedCertificateForTheHostIsAccepted) {
  EXPECT_EQ(fetch("localhost", true), "{\"payload\":\"\",\"key\":\"\",\"signature\":\"\"}");
}

TEST_F(TlsFeedTest, UntrustedOrMisnamedCertificatesAreRefused) {
  std::string untrusted = fetch("localhost", false);
  // The port differs from run to run, so the comparison stops right before it.
  EXPECT_TRUE(untrusted.starts_with("error: fetching https://localhost:")) << untrusted;
  EXPECT_NE(untrusted.find("certificate verify failed"), std::string::npos) << untrusted;
  // Here the certificate is trusted but made out to another name than localhost, so the host name
  // check alone causes the refusal, under the same "certificate verify failed" text.
  std::string misnamed = fetch("example.com", true);
  EXPECT_NE(misnamed.find("certificate verify failed"), std::string::npos) << misnamed;
}

}  // namespace
}  // namespace tervik::updates
