// Reading UpdateView with its install view, latest release and tagged state.
#include <gtest/gtest.h>

#include <string>

#include "core/updates/views.hpp"
#include "tests/cli/read_helpers.hpp"

using tervik::updates::InstallView;
using tervik::updates::ReleaseInfo;
using tervik::updates::UpdateChecking;
using tervik::updates::UpdateDownloading;
using tervik::updates::UpdateFailed;
using tervik::updates::UpdateIdle;
using tervik::updates::UpdateInstalled;
using tervik::updates::UpdateInstalling;
using tervik::updates::UpdateState;
using tervik::updates::UpdateUpToDate;
using tervik::updates::UpdateView;

namespace tervik {
namespace {

using namespace readers_test;

// This is the install object that view_json puts into each view; the optionals test compares its
// four values, so the two must change together.
const std::string INSTALL = R"({"kind":"binary","path":"/usr/local/bin/tervik","can_install":true,"reason":null})";

// A whole view in the daemon's key order; `middle` replaces the keys from
// "state" to "last_checked".
std::string view_json(const std::string& middle = R"("state":{"state":"idle"},"latest":null,"last_checked":null)") {
  // The commas around `middle` are added here, so it must hold at least one key and neither begin
  // nor end with a comma.
  return R"({"current_version":"0.3.3","channel":"stable","enabled":true,"auto_update":false,)"
         R"("feed_url":"https://updates.example/stable.json","download_page":"https://example/download",)"
         R"("install":)" +
         INSTALL + "," + middle + R"(,"restart_pending":false,"running_sessions":2})";
}

TEST(UpdateViewReader, OptionalsMissingOrNull) {
  UpdateView a = json::from_json<UpdateView>(view_json());
  UpdateView b = json::from_json<UpdateView>(view_json(R"("state":{"state":"idle"})"));
  // View `b` has neither latest nor last_checked while `a` has them as null, and both must read
  // alike.
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a.latest);
  EXPECT_FALSE(a.last_checked);
  EXPECT_EQ(a.install, (InstallView{"binary", "/usr/local/bin/tervik", true, std::nullopt}));
  EXPECT_EQ(a.running_sessions, 2u);
  EXPECT_TRUE(std::holds_alternative<UpdateIdle>(a.state));

  // Here the optional parts are filled, while notes_url inside the release stays null and must
  // read as an empty optional.
  UpdateView c = json::from_json<UpdateView>(
      view_json(R"("state":{"state":"available"},"latest":{"version":"0.4.0","released_at":1766112000,)"
                R"("notes":"Faster sync","notes_url":null},"last_checked":1766112100)"));
  // Comparing an optional with a plain value is false when the optional is empty, so no separate
  // check for presence is needed.
  EXPECT_EQ(c.latest, (ReleaseInfo{"0.4.0", 1766112000, "Faster sync", std::nullopt}));
  EXPECT_EQ(c.last_checked, 1766112100u);
  // The round trip goes through the indented writer, so the reader must also cope with line breaks
  // and spaces between tokens.
  EXPECT_EQ(json::from_json<UpdateView>(json::to_json_indented(c)), c);
}

TEST(UpdateViewReader, PositionalForm) {
  // The head holds the first eight elements and ends with a comma. Four must follow: latest,
  // last_checked, restart_pending and running_sessions. The install view and the state are in
  // array form too.
  std::string head = R"(["0.3.3","stable",true,false,"f","d",["binary",null,false,"read-only"],["idle"],)";
  UpdateView v = json::from_json<UpdateView>(head + R"(null,null,true,0])");
  EXPECT_FALSE(v.latest);
  EXPECT_EQ(v.install.reason, "read-only");
  EXPECT_TRUE(v.restart_pending);
  // Eight elements and three more make 11. No element may be left off the end here, so even a
  // single absent one is an error.
  EXPECT_EQ(reason<UpdateView>(head + R"(null,null,true])"),
            "invalid length 11, expected struct UpdateView with 12 elements");
  // With 13 elements the twelve fields are already filled, and the surplus is reported as trailing
  // characters.
  EXPECT_EQ(reason<UpdateView>(head + R"(null,null,true,0,1])"), "trailing characters");
}

// The parentheses around `UpdateDownloading{a, b}` are needed: braces do not protect a comma from
// the preprocessor, which would otherwise split the macro's argument in two.
TEST(UpdateStateReader, Variants) {
  using S = UpdateState;
  // An absent total reads as an empty optional, the size being unknown.
  EXPECT_EQ(json::from_json<S>(R"({"state":"downloading","received":1048576})"),
            S{(UpdateDownloading{1048576, std::nullopt})});
  // The tag comes last, so the reader has to keep received and total until it knows which variant
  // they belong to.
  EXPECT_EQ(json::from_json<S>(R"({"received":1048576,"total":2097152,"state":"downloading"})"),
            S{(UpdateDownloading{1048576, 2097152})});
  // In the array form the tag comes first and the variant's fields follow it in order.
  EXPECT_EQ(json::from_json<S>(R"(["downloading",7,null])"), S{(UpdateDownloading{7, std::nullopt})});
  // Keys that the chosen variant does not have are skipped, even when another variant does have
  // them.
  EXPECT_EQ(json::from_json<S>(R"({"state":"idle","received":5})"), S{UpdateIdle{}});
  EXPECT_EQ(json::from_json<S>(R"({"state":"failed","error":"bad signature","extra":1})"),
            S{UpdateFailed{"bad signature"}});
  EXPECT_EQ(json::from_json<S>(R"(["installed","0.4.0"])"), S{UpdateInstalled{"0.4.0"}});
  EXPECT_EQ(json::from_json<S>(R"({"state":"up_to_date"})"), S{UpdateUpToDate{}});
  EXPECT_EQ(json::from_json<S>(R"({"state":"checking"})"), S{UpdateChecking{}});
  EXPECT_EQ(json::from_json<S>(R"({"state":"installing"})"), S{UpdateInstalling{}});
  // The writer puts the tag first and writes an empty total as null, not by leaving the key out.
  EXPECT_EQ(json::to_json_compact(S{(UpdateDownloading{3, std::nullopt})}),
            R"({"state":"downloading","received":3,"total":null})");
}

TEST(UpdateViewReader, Failures) {
  std::string no_feed = view_json();
  // The length to erase is taken from the same literal text, comma included, so the remaining
  // object stays valid JSON. A change to the URL in view_json must be repeated here.
  no_feed.erase(no_feed.find(R"("feed_url")"),
                std::string(R"("feed_url":"https://updates.example/stable.json",)").size());
  std::string no_page = view_json();
  no_page.erase(no_page.find(R"("download_page")"),
                std::string(R"("download_page":"https://example/download",)").size());
  std::string negative = view_json();
  // `"running_sessions":2` is 20 characters long, so the whole pair is replaced by one with a
  // negative count.
  negative.replace(negative.find(R"("running_sessions":2)"), 20, R"("running_sessions":-1)");
  // Optional keys left out beside the error do not matter: the first state case has no
  // last_checked, and state is still the key reported. The array form of the release has no such
  // freedom and needs four elements.
  expect_failures<UpdateView>({
      {"no feed_url", no_feed, "missing field `feed_url`"},
      {"no download_page", no_page, "missing field `download_page`"},
      {"no state", view_json(R"("latest":null)"), "missing field `state`"},
      {"negative running_sessions", negative, "invalid value: integer `-1`, expected u64"},
      {"released_at as text",
       view_json(R"("state":{"state":"idle"},"latest":{"version":"1","released_at":"now","notes":""})"),
       R"(invalid type: string "now", expected u64)"},
      {"latest without notes", view_json(R"("state":{"state":"idle"},"latest":{"version":"1","released_at":1})"),
       "missing field `notes`"},
      {"latest of three", view_json(R"("state":{"state":"idle"},"latest":["1",1,""])"),
       "invalid length 3, expected struct ReleaseInfo with 4 elements"},
      {"state tag as number", view_json(R"("state":{"state":0})"),
       "invalid type: integer `0`, expected variant identifier"},
  });
  // With several keys absent the first in field order is named, so a lone can_install reports
  // kind.
  expect_failures<InstallView>({
      {"no can_install", R"({"kind":"binary","path":null,"reason":null})", "missing field `can_install`"},
      {"no kind", R"({"can_install":true})", "missing field `kind`"},
      {"array of three", R"(["binary",null,true])", "invalid length 3, expected struct InstallView with 4 elements"},
  });
  // A null path is a valid value and must not be taken for an absent key.
  EXPECT_EQ(json::from_json<InstallView>(R"({"kind":"app","path":null,"can_install":false,"reason":null})"),
            (InstallView{"app", std::nullopt, false, std::nullopt}));
  // The length in the array form counts only what follows the tag, so `["downloading",5]` has
  // length 1 of 2. An empty array is reported like an object without a tag. A second tag is
  // refused even when it repeats the same value.
  expect_failures<UpdateState>({
      {"installed without version", R"({"state":"installed"})", "missing field `version`"},
      {"downloading without received", R"({"state":"downloading","total":5})", "missing field `received`"},
      {"downloading of one", R"(["downloading",5])",
       "invalid length 1, expected struct variant UpdateState::Downloading with 2 elements"},
      {"paused", R"({"state":"paused"})",
       "unknown variant `paused`, expected one of `idle`, `checking`, `up_to_date`, `available`, "
       "`downloading`, `installing`, `installed`, `failed`"},
      {"no tag", R"({"received":5})", "missing field `state`"},
      {"two tags", R"({"state":"idle","state":"idle"})", "duplicate field `state`"},
      {"empty array", "[]", "missing field `state`"},
  });
}

}  // namespace
}  // namespace tervik
