#include "core/updates/update_record.hpp"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

namespace tervik::updates {
namespace {

namespace fs = std::filesystem;
using K = InstallKind::Kind;

TEST(InstallKindTest, Rules) {
  struct Case {
    bool enabled;
    const char* exe;
    K kind;
    const char* path;  // expected path, or empty
  };
  const Case cases[] = {
      {false, "/Applications/Tervik.app/Contents/MacOS/tervik", K::unsupported, ""},
      {true, "/Applications/Tervik.app/Contents/MacOS/tervik", K::app, "/Applications/Tervik.app"},
      {true, "/Applications/Tervik.app/Contents/Helpers/tervik", K::app, "/Applications/Tervik.app"},
      {true, "/Applications/Tervik/Contents/MacOS/tervik", K::binary, "/Applications/Tervik/Contents/MacOS/tervik"},
      {true, "/opt/homebrew/bin/tervik", K::homebrew, "/opt/homebrew/bin/tervik"},
      {true, "/usr/local/Cellar/tervik/0.3.3/bin/tervik", K::homebrew, "/usr/local/Cellar/tervik/0.3.3/bin/tervik"},
      {true, "/src/tervik/build/cli/tervik", K::unsupported, ""},
      {true, "/usr/local/bin/tervik", K::binary, "/usr/local/bin/tervik"},
  };
  for (const auto& c : cases) {
    InstallKind k = detect_install_kind(c.enabled, c.exe);
    EXPECT_EQ(k.kind, c.kind) << c.exe;
    EXPECT_EQ(k.path, fs::path(c.path)) << c.exe;
  }
  EXPECT_EQ(detect_install_kind(false, "/x").reason, "updates for this device come from the App Store");
  EXPECT_EQ(detect_install_kind(true, "/src/build/cli/tervik").reason,
            "this is a development build — rebuild it from source");
}

TEST(InstallKindTest, LeftoversBesideTheBundleAreRemoved) {
  char tmpl[] = "/tmp/tervik-leftovers-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path apps = tmpl;
  fs::path exe = apps / "X.app" / "Contents" / "MacOS" / "tervik";
  fs::create_directories(exe.parent_path());
  std::ofstream(exe) << "";
  fs::create_directories(apps / ".tervik-update-1" / "inner");
  std::ofstream(apps / "X.app.tervik-old-2") << "";
  std::ofstream(apps / "keep.txt") << "";

  remove_update_leftovers(detect_install_kind(false, exe), exe);  // unsupported: nothing
  EXPECT_TRUE(fs::exists(apps / ".tervik-update-1"));

  remove_update_leftovers(detect_install_kind(true, exe), exe);
  EXPECT_FALSE(fs::exists(apps / ".tervik-update-1"));
  EXPECT_FALSE(fs::exists(apps / "X.app.tervik-old-2"));
  EXPECT_TRUE(fs::exists(apps / "keep.txt"));
  EXPECT_TRUE(fs::exists(exe));
  fs::remove_all(apps);
}

}  // namespace
}  // namespace tervik::updates
