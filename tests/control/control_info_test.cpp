// control.json: the forms that read back, those that are refused with the
// path named, its owner-only mode whatever the umask, and its removal only
// while it holds the daemon's own token.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/control/control_info.hpp"
#include "core/util/error.hpp"
#include "core/util/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tervik::control {
namespace {

namespace fs = std::filesystem;

const std::string TOKEN(48, 'a');

class ControlInfoFile : public ::testing::Test {
 protected:
  void put(const std::string& text) { std::ofstream(dir_ / CONTROL_INFO_FILE, std::ios::trunc) << text; }

  tervik::testing::TempDir tmp_{"tervik-control-info"};
  fs::path dir_ = tmp_.path();
};

TEST_F(ControlInfoFile, ReadsObjectsAndArraysAndNamesThePathOtherwise) {
  EXPECT_EQ(read_control_info(dir_), std::nullopt);

  const std::string expected_token = "t0k";
  const std::pair<std::string, bool> cases[] = {
      {R"({"port":7770,"token":"t0k","pid":12,"version":"0.3.3"})", true},
      {R"( {"version":"0.3.3","extra":[1,{"a":null}],"pid":12,"token":"t0k","port":7770} )"
       "\n",
       true},
      {R"([7770,"t0k",12,"0.3.3"])", true},
      {R"({"port":7770,"token":"t0k","version":"0.3.3"})", false},            // no pid
      {"", false},                                                            // empty
      {R"({"port":70000,"token":"t0k","pid":12,"version":"0.3.3"})", false},  // not a port
      {R"({"port":7770,"token":"t0k","pid":12,"version":"0.3.3"} x)", false},
  };
  for (const auto& [text, readable] : cases) {
    SCOPED_TRACE(text);
    put(text);
    if (readable) {
      auto info = read_control_info(dir_);
      ASSERT_TRUE(info);
      EXPECT_EQ(info->port, 7770);
      EXPECT_EQ(info->token, expected_token);
      EXPECT_EQ(info->pid, 12u);
      EXPECT_EQ(info->version, "0.3.3");
    } else {
      try {
        read_control_info(dir_);
        ADD_FAILURE() << "read";
      } catch (const Error& e) {
        EXPECT_EQ(e.chain().front(), fmt::format("parsing {}", (dir_ / CONTROL_INFO_FILE).string()));
        EXPECT_GE(e.chain().size(), 2u);
      }
    }
  }
}

TEST_F(ControlInfoFile, WrittenOwnerOnlyWhateverTheUmask) {
  mode_t old = ::umask(0);
  write_control_info(dir_, 4321, TOKEN);
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / CONTROL_INFO_FILE).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(dir_ / CONTROL_INFO_FILE),
            fmt::format("{{\n  \"port\": 4321,\n  \"token\": \"{}\",\n  \"pid\": {},\n  \"version\": \"0.3.3\"\n}}",
                        TOKEN, ::getpid()));
}

TEST_F(ControlInfoFile, RemovedOnlyWithItsOwnToken) {
  write_control_info(dir_, 4321, TOKEN);
  remove_control_info(dir_, TOKEN.substr(1));  // shorter
  remove_control_info(dir_, std::string(48, 'b'));
  EXPECT_TRUE(fs::exists(dir_ / CONTROL_INFO_FILE));
  put("{");  // unreadable: left alone
  remove_control_info(dir_, TOKEN);
  EXPECT_TRUE(fs::exists(dir_ / CONTROL_INFO_FILE));
  write_control_info(dir_, 4321, TOKEN);
  remove_control_info(dir_, TOKEN);
  EXPECT_FALSE(fs::exists(dir_ / CONTROL_INFO_FILE));
  remove_control_info(dir_, TOKEN);  // nothing there: no failure
}

}  // namespace
}  // namespace tervik::control
