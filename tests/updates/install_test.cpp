/*
 * Runs whole installations in temporary folders and checks both the outcome and what is left on
 * disk. Each fixture puts an old copy in place, packs a new one into an archive and hands it to
 * install_update_blocking, whose failure comes back as text, with an empty string for success.
 * Shell scripts stand in for the platform tools through ToolOverride, so the app and signing paths
 * run without the real ones. Refusal tests also check that the old copy is unchanged, and most
 * look for staging folders left beside it.
 */
#include "core/updates/install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/util/error.hpp"
#include "core/util/files.hpp"
#include "updates/support.hpp"
#include "tests/support/error_text.hpp"

namespace tervik::updates {
namespace {

using tervik::testing::error_text;
namespace fs = std::filesystem;
using platform::Tool;
using platform::ToolOverride;
using updates_test::make_tar_gz;
using updates_test::release;
using updates_test::TempDir;
using updates_test::version_script;
using updates_test::write_file;
using updates_test::write_script;

// Entries of `folder` whose names start with ".tervik-update-".
std::vector<std::string> staging_left(const fs::path& folder) {
  // The folder must exist, since directory_iterator throws otherwise. The order of the names is
  // unspecified, which does not matter to callers that just ask whether the list is empty.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".tervik-update-")) out.push_back(name);
  }
  return out;
}

class BinaryInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = dir_ / "bin" / "tervik";
    write_file(target_, "old copy");
  }
  // An archive of the files `build` puts into a fresh folder.
  fs::path archive(const std::function<void(const fs::path&)>& build) {
    // The counter gives each archive its own source folder and file name, src1 with a1.tar.gz and
    // then src2 with a2.tar.gz, so files of an earlier case cannot slip into a later archive.
    fs::path src = dir_ / ("src" + std::to_string(++n_));
    fs::create_directories(src);
    build(src);
    fs::path a = dir_ / ("a" + std::to_string(n_) + ".tar.gz");
    make_tar_gz(src, a);
    return a;
  }
  std::string install(const fs::path& a) {
    return error_text([&] {
      install_update_blocking(InstallKind{InstallKind::Kind::binary, target_, {}}, release("0.3.4"), a);
    });
  }
  std::string target_text() { return read_file(target_); }

  TempDir dir_;
  fs::path target_;
  int n_ = 0;
};

TEST_F(BinaryInstallTest, TheExecutableAtDepthTwoReplacesTheTarget) {
  auto a = archive([](const fs::path& src) {
    // write_script puts its own ten-character opening before the text, so substr(10) drops the one
    // version_script already has. The installed file is then compared with the whole
    // version_script text.
    write_script(src / "tervik-0.3.4" / "bin" / "tervik", version_script("tervik 0.3.4").substr(10));
    write_file(src / "tervik-0.3.4" / "README", "read me");
  });
  // A leftover staging folder of this version and process is made anew.
  write_file(dir_ / "bin" / fmt::format(".tervik-update-0.3.4-{}", ::getpid()) / "junk", "");
  // Taken before the installation, because the later comparison must show that the replaced file
  // has a different stamp under the same path.
  auto stamp = file_stamp(target_);
  EXPECT_EQ(install(a), "");
  EXPECT_EQ(target_text(), version_script("tervik 0.3.4"));
  struct stat st {};
  ASSERT_EQ(::stat(target_.c_str(), &st), 0);
  // The mask 07777 keeps the set-user-ID, set-group-ID and sticky bits as well, so the check fails
  // if the installed file carries any of them besides 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_NE(file_stamp(target_), stamp);
  EXPECT_TRUE(staging_left(dir_ / "bin").empty());
}

TEST_F(BinaryInstallTest, RefusalsLeaveTheInstalledCopyAsItWas) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> build;
    std::string message;  // the start of the failure's text
  };
  // The lambdas below capture this string by reference, so it must outlive the loop that calls
  // them. Its content is acceptable, which leaves place or file type as the sole reason for the
  // first three refusals: a/b/c/tervik is one folder deeper than the accepted
  // tervik-0.3.4/bin/tervik, and a link is refused even though it leads to a working script.
  const std::string good = version_script("tervik 0.3.4");
  const Case cases[] = {
      {"four folders deep", [&](const fs::path& s) { write_file(s / "a/b/c/tervik", good); },
       "the update archive contains no tervik binary"},
      {"a folder named tervik", [&](const fs::path& s) { write_file(s / "tervik/x", good); },
       "the update archive contains no tervik binary"},
      {"a link named tervik",
       [&](const fs::path& s) {
         write_script(s / "real", good.substr(10));
         fs::create_symlink("real", s / "tervik");
       },
       "the update archive contains no tervik binary"},
      {"another version",
       [&](const fs::path& s) { write_script(s / "tervik", version_script("tervik 0.3.4-beta").substr(10)); },
       "the downloaded binary reports 'tervik 0.3.4-beta', expected 0.3.4"},
      {"a binary that fails", [&](const fs::path& s) { write_script(s / "tervik", "echo broken >&2; exit 1\n"); },
       "running the downloaded binary: /bin/sh failed: broken"},
  };
  for (const auto& c : cases) {
    // The full text is compared. The version case shows that 0.3.4-beta does not pass for 0.3.4
    // although it begins with it, and the failing script shows that its error output ends up in
    // the message.
    EXPECT_EQ(install(archive(c.build)), c.message) << c.name;
    EXPECT_EQ(target_text(), "old copy") << c.name;
    EXPECT_TRUE(staging_left(dir_ / "bin").empty()) << c.name;
  }
  write_file(dir_ / "garbage.tar.gz", "not an archive");
  // Only the beginning is compared, because the rest is the wording of tar itself, which differs
  // between systems.
  EXPECT_TRUE(install(dir_ / "garbage.tar.gz").starts_with("unpacking the update: /usr/bin/tar failed: "));
  EXPECT_EQ(target_text(), "old copy");
  EXPECT_TRUE(staging_left(dir_ / "bin").empty());
}

TEST_F(BinaryInstallTest, BlockedCopiesAreRefusedBeforeAnythingIsUnpacked) {
  EXPECT_EQ(error_text([&] {
              // The archive "x" does not exist, so these messages can appear only if the install
              // kind and the permission are checked before the archive is opened.
              install_update_blocking(InstallKind{InstallKind::Kind::homebrew, target_, {}}, release("0.3.4"), "x");
            }),
            "installed with Homebrew — run `brew upgrade tervik`");
  EXPECT_EQ(
      error_text([&] {
        // On Linux, /proc takes no new files even from root, so this refusal also holds where the
        // tests run as root.
        install_update_blocking(InstallKind{InstallKind::Kind::binary, "/proc/tervik", {}}, release("0.3.4"), "x");
      }),
      "no permission to replace /proc/tervik — reinstall it manually");
}

// A stand-in codesign: --verify exits with the content of verify-rc; -dv
// reports the team written in team-<file name> (none without such a file).
class CodeSigningTest : public ::testing::Test {
 protected:
  // The script goes through fmt::format, so {0} becomes the temporary folder and any other brace
  // in the shell text would have to be doubled. A missing verify-rc counts as 0, a valid
  // signature. The team is looked up by the base name of the third argument, so the file itself is
  // not read, and the report goes to standard error.
  void SetUp() override {
    fs::path tool = write_script(dir_ / "codesign", fmt::format(R"sh(
if [ "$1" = --verify ]; then
  rc=$(cat '{0}/verify-rc' 2>/dev/null || echo 0)
  [ "$rc" = 0 ] || echo "invalid signature (code or signature modified)" >&2
  exit "$rc"
fi
name=$(basename "$3")
echo "Executable=$3" >&2
if [ -f '{0}/team-'"$name" ]; then echo "TeamIdentifier=$(cat '{0}/team-'"$name")" >&2; else echo "TeamIdentifier=not set" >&2; fi
exit 0
)sh",
                                                                dir_.path().string()));
    codesign_.emplace(Tool::codesign, tool);
  }
  void team(const std::string& file, const std::string& t) { write_file(dir_ / ("team-" + file), t + "\n"); }
  std::string verify() {
    return error_text([&] { verify_code_signature(dir_ / "new", dir_ / "current"); });
  }

  // Members are destroyed in reverse order, so the override ends before the folder holding its
  // script is removed. It is optional because the script must be written before the override can
  // be built.
  TempDir dir_;
  std::optional<ToolOverride> codesign_;
};

TEST_F(CodeSigningTest, TeamsMustMatchWhenTheRunningCopyHasOne) {
  EXPECT_TRUE(platform::code_signing_available());
  EXPECT_EQ(code_signing_team(dir_ / "current"), std::nullopt);  // "not set"
  EXPECT_EQ(verify(), "");                                       // no team here: any valid signature
  team("new", "BBBB");
  EXPECT_EQ(verify(), "");
  team("current", "AAAA");
  EXPECT_EQ(code_signing_team(dir_ / "current"), "AAAA");
  EXPECT_EQ(verify(), "the update is signed by BBBB but this copy by team AAAA");
  fs::remove(dir_ / "team-new");
  EXPECT_EQ(verify(), "the update is signed by no team but this copy by team AAAA");
  team("new", "AAAA");
  EXPECT_EQ(verify(), "");
  // The teams match at this point, so the refusal can come only from the failing --verify call.
  write_file(dir_ / "verify-rc", "1");
  EXPECT_EQ(verify(), "the downloaded update is not validly signed: " + (dir_ / "codesign").string() +
                          " failed: invalid signature (code or signature modified)");
}

TEST_F(CodeSigningTest, ABinaryWithAnotherTeamIsNotInstalled) {
  fs::path target = dir_ / "bin" / "tervik";
  write_file(target, "old copy");
  team("tervik", "AAAA");  // the running copy and the new one share the name: both have team AAAA
  fs::path src = dir_ / "src";
  write_script(src / "tervik", version_script("tervik 0.3.4").substr(10));
  make_tar_gz(src, dir_ / "a.tar.gz");
  EXPECT_EQ(error_text([&] {
              install_update_blocking(InstallKind{InstallKind::Kind::binary, target, {}}, release("0.3.4"),
                                      dir_ / "a.tar.gz");
            }),
            "");
  // The first installation replaced the target, so the old text is put back; without it the last
  // check could not tell a refusal from a replacement. The same archive is used again, which
  // relies on the installation leaving it in place.
  write_file(target, "old copy");
  write_file(dir_ / "verify-rc", "1");
  EXPECT_TRUE(error_text([&] {
                install_update_blocking(InstallKind{InstallKind::Kind::binary, target, {}}, release("0.3.4"),
                                        dir_ / "a.tar.gz");
              }).starts_with("the downloaded update is not validly signed: "));
  EXPECT_EQ(read_file(target), "old copy");
}

// The app path with stand-ins for ditto (unpacks a tar archive), plutil
// (reads "key=value" lines) and lsregister (notes its arguments).
class AppInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Any call that does not start with -x -k exits with 9, so a change of arguments shows up as a
    // failed installation. The archives are gzipped tar files despite their .zip names, which is
    // why tar can unpack them.
    ditto_.emplace(Tool::ditto,
                   write_script(dir_ / "ditto", "[ \"$1 $2\" = '-x -k' ] || exit 9\nexec tar -xzf \"$3\" -C \"$4\"\n"));
    // The key is expected as the second argument and the file as the sixth. This text is not
    // passed through fmt::format, so the shell braces stand as they are; ${line#*=} removes
    // everything up to the first equals sign.
    plutil_.emplace(Tool::plutil, write_script(dir_ / "plutil", R"sh(
line=$(grep "^$2=" "$6") || { echo "Could not extract value" >&2; exit 1; }
echo "${line#*=}"
)sh"));
    // Arguments are appended, so a second call would add a line, and the file does not exist until
    // the first call. Tests use both facts.
    lsregister_.emplace(Tool::lsregister,
                        write_script(dir_ / "lsregister", "echo \"$@\" >> '" + (dir_ / "registered").string() + "'\n"));
    target_ = dir_ / "Applications" / "Tervik.app";
    bundle(target_, "0.3.3", "dev.tervik.app");
  }
  static void bundle(const fs::path& app, const std::string& version, const std::string& id) {
    write_file(app / "Contents" / "Info.plist",
               "CFBundleShortVersionString=" + version + "\nCFBundleIdentifier=" + id + "\n");
    write_script(app / "Contents" / "MacOS" / "tervik", "echo " + version + "\n");
  }
  fs::path archive(const std::string& version, const std::string& id, const std::string& name = "Tervik.app") {
    // Version, identifier and name together make the folder unique, so archives built side by side
    // in one test do not mix their bundles.
    fs::path src = dir_ / ("src-" + version + id + name);
    bundle(src / name, version, id);
    fs::path a = src.string() + ".zip";
    make_tar_gz(src, a);
    return a;
  }
  std::string install(const fs::path& a) {
    return error_text([&] {
      install_update_blocking(InstallKind{InstallKind::Kind::app, target_, {}}, release("0.3.4"), a);
    });
  }
  std::string installed_plist() { return read_file(target_ / "Contents" / "Info.plist"); }

  TempDir dir_;
  fs::path target_;
  std::optional<ToolOverride> ditto_, plutil_, lsregister_;
};

TEST_F(AppInstallTest, TheNewBundleTakesThePlaceOfTheOldOne) {
  EXPECT_EQ(install(archive("0.3.4", "dev.tervik.app")), "");
  EXPECT_EQ(installed_plist(), "CFBundleShortVersionString=0.3.4\nCFBundleIdentifier=dev.tervik.app\n");
  // The old bundle is kept under a hidden name beside the new one, with the process ID at the end,
  // and its contents must still be those of 0.3.3.
  fs::path old = dir_ / "Applications" / fmt::format(".Tervik.app.tervik-old-{}", ::getpid());
  EXPECT_EQ(read_file(old / "Contents" / "Info.plist"),
            "CFBundleShortVersionString=0.3.3\nCFBundleIdentifier=dev.tervik.app\n");
  EXPECT_EQ(read_file(dir_ / "registered"), "-f " + target_.string() + "\n");
  EXPECT_TRUE(staging_left(dir_ / "Applications").empty());
}

TEST_F(AppInstallTest, AFailingRegistrationDoesNotFailTheInstallation) {
  lsregister_.reset();
  // Nothing exists at this path, so the tool cannot even be started. The installation must still
  // report success, because the bundle is already usable without the registration.
  lsregister_.emplace(Tool::lsregister, dir_ / "no-such-lsregister");
  EXPECT_EQ(install(archive("0.3.4", "dev.tervik.app")), "");
  EXPECT_EQ(installed_plist(), "CFBundleShortVersionString=0.3.4\nCFBundleIdentifier=dev.tervik.app\n");
}

TEST_F(AppInstallTest, RefusalsLeaveTheOldBundleUntouched) {
  // Each archive differs from an acceptable one in a single point: the identifier, the version, or
  // a folder name without .app. All three meet the same installed 0.3.3 bundle, since a refusal
  // changes nothing.
  const std::pair<fs::path, std::string> cases[] = {
      {archive("0.3.4", "dev.other.app"), "the downloaded app is dev.other.app, not dev.tervik.app"},
      {archive("0.3.5", "dev.tervik.app"), "the downloaded app is version 0.3.5, expected 0.3.4"},
      {archive("0.3.4", "dev.tervik.app", "Tervik"), "the update archive contains no app"},
  };
  for (const auto& [a, message] : cases) {
    EXPECT_EQ(install(a), message);
    EXPECT_EQ(installed_plist(), "CFBundleShortVersionString=0.3.3\nCFBundleIdentifier=dev.tervik.app\n");
    EXPECT_TRUE(staging_left(dir_ / "Applications").empty());
  }
  EXPECT_FALSE(fs::exists(dir_ / "registered"));
  EXPECT_EQ(fs::directory_iterator(dir_ / "Applications")->path().filename(), "Tervik.app");  // nothing else
}

TEST(StagingTest, ANewEmptyFolderBesideTheTarget) {
  TempDir dir;
  fs::path target = dir / "tervik";
  fs::path expected = dir / fmt::format(".tervik-update-1.2.3-{}", ::getpid());
  // The leftover sits under the very name the call will choose, built from version and process ID,
  // and holds a nested file, so emptying it takes a recursive removal.
  write_file(expected / "old" / "file", "x");
  EXPECT_EQ(create_staging_dir(target, "1.2.3"), expected);
  EXPECT_TRUE(fs::is_directory(expected));
  EXPECT_TRUE(fs::is_empty(expected));
  EXPECT_EQ(error_text([] { create_staging_dir("", "1.2.3"); }), "target has no parent folder");
}

TEST(RunToolTest, OutputsAndFailures) {
  TempDir dir;
  // The script pads both outputs and exits with its first argument. Standard output comes back
  // trimmed on success, and on failure the trimmed error output goes into the message, without the
  // exit status.
  ToolOverride fake(Tool::plutil, write_script(dir / "tool", "echo '  out  '; echo ' err ' >&2; exit \"$1\"\n"));
  EXPECT_EQ(run_tool(Tool::plutil, {"0"}), "out");
  EXPECT_EQ(error_text([] { run_tool(Tool::plutil, {"3"}); }), (dir / "tool").string() + " failed: err");
  // This override is made while the first is still active, and the newer one wins. Only the start
  // of the message is compared, as the reason that follows comes from the system.
  ToolOverride missing(Tool::plutil, dir / "missing");
  EXPECT_TRUE(
      error_text([] { run_tool(Tool::plutil, {}); }).starts_with("running " + (dir / "missing").string() + ": "));
}

}  // namespace
}  // namespace tervik::updates
