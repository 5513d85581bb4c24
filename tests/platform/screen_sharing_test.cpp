// Starting a tool without waiting for it, and the screen viewer behind it.
#include "core/platform/screen_sharing.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/platform/tools.hpp"
#include "core/util/error.hpp"
#include "tests/support/temp_dir.hpp"

namespace tervik::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives the tests a temporary folder for scripts and the files those scripts write as proof that
// they ran.
class ViewerTest : public ::testing::Test {
 protected:
  fs::path script(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  // The text of `p` once something is written to it (empty after 10 s). The
  // shell makes the file before it writes, so existing is not enough.
  static std::string wait_for(const fs::path& p) {
    std::error_code ec;
    // file_size reports an error as the largest integer, which is also above 0, so ec has to be
    // checked as well, and after the call that sets it. 1000 rounds of 10 ms make the 10 s limit.
    for (int i = 0; i < 1000 && !(fs::file_size(p, ec) > 0 && !ec); ++i) std::this_thread::sleep_for(10ms);
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  tervik::testing::TempDir tmp_{"tervik-viewer"};
  fs::path dir_ = tmp_.path();
};

TEST_F(ViewerTest, StartToolReturnsWhileTheProgramStillRuns) {
  fs::path done = dir_ / "done";
  auto start = std::chrono::steady_clock::now();
  // The script sleeps a full second before it writes, so a start_tool that waited for it could not
  // meet the 900 ms bound below. The file then shows that the program kept running and got its
  // argument.
  start_tool(script("slow", "sleep 1; echo \"$1\" > '" + done.string() + "'"), {"vnc://127.0.0.1:5901"}, 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_EQ(wait_for(done), "vnc://127.0.0.1:5901\n");

  try {
    // Although nobody waits for the program, a failure to start it still reaches the caller as an
    // exception.
    start_tool(dir_ / "missing", {}, 1s);
    ADD_FAILURE() << "a missing program started";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "No such file or directory (os error 2)");
  }
}

TEST_F(ViewerTest, ViewerIsTheOpenToolWhereThereIsOne) {
#if !defined(__APPLE__)
  EXPECT_FALSE(has_screen_viewer());
  try {
    open_screen_viewer("vnc://127.0.0.1:5901");
    ADD_FAILURE() << "opened without a viewer";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(),
              "there is no Screen Sharing application on this system; point a VNC viewer at vnc://127.0.0.1:5901");
  }
#endif
  fs::path got = dir_ / "got";
  // Writing the argument count before the argument shows that the URL arrives as exactly one
  // argument. The override alone is enough to make has_screen_viewer() true.
  ToolOverride open(Tool::open, script("open", "echo \"$#:$1\" > '" + got.string() + "'"));
  EXPECT_TRUE(has_screen_viewer());
  open_screen_viewer("vnc://127.0.0.1:5901");
  EXPECT_EQ(wait_for(got), "1:vnc://127.0.0.1:5901\n");
}

}  // namespace
}  // namespace tervik::platform
