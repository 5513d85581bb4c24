/*
 * Checks how an executable's path decides the way its installation may be updated, and how an
 * Updater turns file state and recorded status into answers. The path tests call
 * detect_install_kind and pass its result on to the cleanup and the block reasons. The Updater
 * tests start from a small file in a temporary folder, then change the file or the status and ask
 * restart_pending, pending_release and build_update_view. Order matters there: an Updater must be
 * made before the change it is meant to notice.
 */
#include "core/updates/update_record.hpp"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "updates/support.hpp"

using tervik::config::Config;

namespace tervik::updates {
namespace {

namespace fs = std::filesystem;
using K = InstallKind::Kind;
using updates_test::TempDir;
using updates_test::write_file;

TEST(InstallKindTest, Rules) {
  struct Case {
    bool enabled;
    const char* exe;
    K kind;
    const char* path;  // expected path, or empty
  };
  // The disabled flag wins over a path that would otherwise be an app. An app needs a folder
  // ending in exactly .app with Contents and then MacOS, Resources or Helpers below it, and path
  // is then the bundle, not the executable. Frameworks, .APP or a missing suffix fall back to
  // binary with the whole path. Under target, release and debug count as development builds, also
  // with one folder in between, while target/other does not.
  const Case cases[] = {
      {false, "/Applications/Tervik.app/Contents/MacOS/tervik", K::unsupported, ""},
      {true, "/Applications/Tervik.app/Contents/MacOS/tervik", K::app, "/Applications/Tervik.app"},
      {true, "/Applications/Tervik.app/Contents/Resources/tervik", K::app, "/Applications/Tervik.app"},
      {true, "/Applications/Tervik.app/Contents/Helpers/tervik", K::app, "/Applications/Tervik.app"},
      {true, "/Applications/Tervik.app/Contents/Frameworks/tervik", K::binary,
       "/Applications/Tervik.app/Contents/Frameworks/tervik"},
      {true, "/Applications/Tervik.APP/Contents/MacOS/tervik", K::binary,
       "/Applications/Tervik.APP/Contents/MacOS/tervik"},
      {true, "/Applications/Tervik/Contents/MacOS/tervik", K::binary, "/Applications/Tervik/Contents/MacOS/tervik"},
      {true, "/opt/homebrew/bin/tervik", K::homebrew, "/opt/homebrew/bin/tervik"},
      {true, "/usr/local/Cellar/tervik/0.3.3/bin/tervik", K::homebrew, "/usr/local/Cellar/tervik/0.3.3/bin/tervik"},
      {true, "/src/tervik/build/cli/tervik", K::unsupported, ""},
      {true, "/src/x/target/release/tervik", K::unsupported, ""},
      {true, "/src/x/target/debug/tervik", K::unsupported, ""},
      {true, "/src/x/target/aarch64-apple-darwin/release/tervik", K::unsupported, ""},
      {true, "/src/x/target/other/tervik", K::binary, "/src/x/target/other/tervik"},
      {true, "/usr/local/bin/tervik", K::binary, "/usr/local/bin/tervik"},
      {true, "", K::binary, ""},
  };
  for (const auto& c : cases) {
    InstallKind k = detect_install_kind(c.exe, c.enabled);
    EXPECT_EQ(k.kind, c.kind) << c.exe;
    EXPECT_EQ(k.path, fs::path(c.path)) << c.exe;
  }
  // /x fits none of the special paths, so this reason comes from the flag alone.
  EXPECT_EQ(detect_install_kind("/x", false).reason, "updates for this device come from the App Store");
  EXPECT_EQ(detect_install_kind("/src/build/cli/tervik", true).reason,
            "this is a development build — rebuild it from source");
}

TEST(InstallKindTest, LinksAreResolvedBeforeTheRules) {
  TempDir dir;
  fs::path real = dir / "opt/homebrew/Cellar/tervik/0.3.3/bin/tervik";
  write_file(real, "");
  fs::create_directories(dir / "bin");
  fs::create_symlink(real, dir / "bin/tervik");
  // The link sits in a plain bin folder, so homebrew can only come from the path it points to.
  InstallKind k = detect_install_kind(dir / "bin/tervik", true);
  EXPECT_EQ(k.kind, K::homebrew);
  // The temporary folder may itself be reached through a link, as /tmp is on macOS, so the
  // expected path is made canonical too.
  EXPECT_EQ(k.path, fs::canonical(real));
  EXPECT_EQ(install_block_reason(k), "installed with Homebrew — run `brew upgrade tervik`");
}

TEST(InstallKindTest, LeftoversBesideTheBundleAndTheDownloadsAreRemoved) {
  TempDir dir;
  fs::path apps = dir / "Applications";
  fs::path data = dir / "data";
  fs::path exe = apps / "X.app" / "Contents" / "MacOS" / "tervik";
  write_file(exe, "");
  fs::create_directories(apps / ".tervik-update-1" / "inner");
  write_file(apps / ".tervik-update-probe-7", "");
  // write_file creates the parent folders, so this leftover is a folder with content and has to go
  // as a whole tree.
  write_file(apps / ".X.app.tervik-old-812" / "Contents" / "Info.plist", "");
  write_file(apps / "keep.txt", "");
  write_file(apps / "x.tervik-update-2", "");  // the prefix only counts at the start
  write_file(data / "updates" / "0.3.4" / "tervik.tar.gz", "partial");

  clean_update_leftovers(detect_install_kind(exe, false), data);  // unsupported: only the downloads go
  EXPECT_TRUE(fs::exists(apps / ".tervik-update-1"));
  EXPECT_FALSE(fs::exists(data / "updates"));

  // The first cleanup removed this download; without a new one the later check on updates would
  // pass whatever the second cleanup did.
  write_file(data / "updates" / "0.3.4" / "tervik.tar.gz", "partial");
  clean_update_leftovers(detect_install_kind(exe, true), data);
  EXPECT_FALSE(fs::exists(apps / ".tervik-update-1"));
  EXPECT_FALSE(fs::exists(apps / ".tervik-update-probe-7"));
  EXPECT_FALSE(fs::exists(apps / ".X.app.tervik-old-812"));
  EXPECT_FALSE(fs::exists(data / "updates"));
  EXPECT_TRUE(fs::exists(apps / "keep.txt"));
  EXPECT_TRUE(fs::exists(apps / "x.tervik-update-2"));
  EXPECT_TRUE(fs::exists(exe));
}

TEST(InstallKindTest, BlockReasons) {
  TempDir dir;
  EXPECT_TRUE(probe_writable(dir.path()));
  EXPECT_TRUE(fs::is_empty(dir.path()));  // the probe file is gone again
  EXPECT_FALSE(probe_writable(dir / "missing"));

  // Neither target exists in the folder; what counts is whether the parent folder can take a new
  // file.
  EXPECT_EQ(install_block_reason(InstallKind{K::binary, dir / "tervik", {}}), std::nullopt);
  EXPECT_EQ(install_block_reason(InstallKind{K::app, dir / "Tervik.app", {}}), std::nullopt);
  // Nobody, not even root, creates files in /proc.
  EXPECT_EQ(install_block_reason(InstallKind{K::binary, "/proc/tervik", {}}),
            "no permission to replace /proc/tervik — reinstall it manually");
  EXPECT_EQ(install_block_reason(InstallKind{K::app, "/proc/Tervik.app", {}}),
            "no permission to replace /proc/Tervik.app — download the new version from the website");
  EXPECT_EQ(install_block_reason(InstallKind{K::unsupported, {}, "because"}), "because");
  EXPECT_EQ(install_block_reason(InstallKind{K::binary, "", {}}), std::nullopt);  // no parent: no reason
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_ / "bin" / "tervik";
    write_file(exe_, "old");
  }
  // Takes the stamp of the file as it is at the call, so each Updater compares against its own
  // starting point.
  Updater make(bool enabled = true) {
    return Updater(detect_install_kind(exe_, enabled), exe_, dir_ / "data" / "updates", file_stamp(exe_), enabled);
  }

  TempDir dir_;
  fs::path exe_;
};

TEST_F(UpdaterTest, RestartIsPendingWhenTheExecutableChangesOrAnUpdateWasInstalled) {
  EXPECT_FALSE(restart_pending(make()));

  Updater installed = make();
  installed.with_status([](UpdateStatus& s) { s.installed = "0.3.4"; });
  EXPECT_TRUE(restart_pending(installed));

  Updater touched = make();
  // The content stays the same; five seconds is a step that even a file system with coarse
  // timestamps keeps.
  fs::last_write_time(exe_, fs::last_write_time(exe_) + std::chrono::seconds(5));
  EXPECT_TRUE(restart_pending(touched));

  Updater replaced = make();
  // Three bytes, as long as the old content, so the size alone would not show the change.
  write_file(dir_ / "bin" / "new", "new");
  fs::rename(dir_ / "bin" / "new", exe_);  // a new inode
  EXPECT_TRUE(restart_pending(replaced));

  Updater deleted = make();
  // Made before the removal like the one above, so the flag is what separates the two results.
  Updater disabled = make(false);
  fs::remove(exe_);
  EXPECT_TRUE(restart_pending(deleted));
  EXPECT_FALSE(restart_pending(disabled));
  EXPECT_FALSE(restart_pending(Updater(InstallKind{}, exe_, {}, std::nullopt, true)));  // no start stamp
}

TEST_F(UpdaterTest, PendingReleaseIsTheLatestUnlessItIsInstalledAlready) {
  Updater u = make();
  EXPECT_EQ(pending_release(u), std::nullopt);
  u.with_status([](UpdateStatus& s) { s.latest = updates_test::release("0.3.4"); });
  // Stops the test here if nothing is pending, as reading through an empty optional is undefined.
  ASSERT_TRUE(pending_release(u));
  EXPECT_EQ(pending_release(u)->version, "0.3.4");
  u.with_status([](UpdateStatus& s) { s.installed = "0.3.4"; });
  EXPECT_EQ(pending_release(u), std::nullopt);
  // installed stays at 0.3.4, so a latest with another version counts as pending again.
  u.with_status([](UpdateStatus& s) { s.latest = updates_test::release("0.3.5"); });
  EXPECT_EQ(pending_release(u)->version, "0.3.5");
}

TEST_F(UpdaterTest, Views) {
  Config config;
  config.update_channel = "beta";
  config.auto_update = false;
  // With no URL set, the feed address is built from the channel, which gives the beta.json below.
  config.update_url = std::nullopt;

  UpdateView fresh = build_update_view(make(), config, 2);
  EXPECT_EQ(json::to_json_compact(fresh.state), R"({"state":"idle"})");
  EXPECT_EQ(fresh.latest, std::nullopt);
  EXPECT_EQ(fresh.last_checked, std::nullopt);
  EXPECT_EQ(fresh.channel, "beta");
  EXPECT_FALSE(fresh.auto_update);
  EXPECT_TRUE(fresh.enabled);
  EXPECT_TRUE(fresh.feed_url.ends_with("/updates/beta.json")) << fresh.feed_url;
  EXPECT_FALSE(fresh.download_page.empty());
  EXPECT_EQ(fresh.install, (InstallView{"binary", fs::canonical(exe_).string(), true, std::nullopt}));
  EXPECT_FALSE(fresh.restart_pending);
  EXPECT_EQ(fresh.running_sessions, 2u);

  UpdateView disabled = build_update_view(make(false), config, 0);
  EXPECT_FALSE(disabled.enabled);
  // An unsupported install shows no path, although the Updater was given an executable.
  EXPECT_EQ(disabled.install,
            (InstallView{"unsupported", std::nullopt, false, "updates for this device come from the App Store"}));

  Updater u = make();
  u.with_status([](UpdateStatus& s) {
    s.latest = updates_test::release("0.3.4");
    s.last_checked = 42;
    s.state = UpdateAvailable{};
  });
  UpdateView available = build_update_view(u, config, 0);
  EXPECT_EQ(available.latest, (ReleaseInfo{"0.3.4", 1700000000, "Faster.", std::nullopt}));
  EXPECT_EQ(available.last_checked, 42u);
  EXPECT_EQ(json::to_json_compact(available.state), R"({"state":"available"})");
}

}  // namespace
}  // namespace tervik::updates
