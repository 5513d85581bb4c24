/*
 * Checks that JSON written to disk reads back, and that a missing file can be told from a bad one.
 * The tests share a fixture whose temporary directory holds the files they use. Values go out and
 * come back as a small map from strings to 16-bit numbers.
 */
#include "core/util/json_files.hpp"

#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "core/util/error.hpp"
#include "core/util/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tervik {
namespace {

namespace fs = std::filesystem;

class JsonFiles : public ::testing::Test {
 protected:
  tervik::testing::TempDir tmp_{"tervik-jsonfiles"};
  // Initialised from tmp_, so it must stay declared after it.
  fs::path dir_ = tmp_.path();
};

using Book = std::map<std::string, std::uint16_t>;

TEST_F(JsonFiles, WritesIndentedWithoutFinalLineFeed) {
  fs::path path = dir_ / "sub" / "state.json";
  write_json_pretty(path, Book{{"a", 1}, {"b", 2}});
  EXPECT_EQ(read_file(path), "{\n  \"a\": 1,\n  \"b\": 2\n}");
  EXPECT_EQ(load_json_file<Book>(path), (Book{{"a", 1}, {"b", 2}}));
}

TEST_F(JsonFiles, ReadingTellsMissingFromBroken) {
  fs::path path = dir_ / "state.json";
  EXPECT_EQ(load_json_file<Book>(path), std::nullopt);
  EXPECT_FALSE(fs::exists(path));

  std::ofstream(path) << "{\"a\":1}\n";
  EXPECT_EQ(load_json_file<Book>(path), (Book{{"a", 1}}));

  // Blank text, trailing characters and a number above 65535 must each fail as a parsing error,
  // with the position in the chain's second entry.
  for (const char* text : {"", "  \n", "{\"a\":1} x", "{\"a\":70000}"}) {
    std::ofstream(path, std::ios::trunc) << text;
    try {
      load_json_file<Book>(path);
      ADD_FAILURE() << "'" << text << "' was read";
    } catch (const Error& e) {
      ASSERT_GE(e.chain().size(), 2u);
      EXPECT_EQ(e.message(), "parsing " + path.string()) << text;
      EXPECT_NE(e.chain()[1].find(" at line "), std::string::npos) << e.text();
    }
  }

  fs::remove(path);
  // A directory exists but cannot be read as text, so the result is a reading error and not
  // nullopt.
  fs::create_directory(path);
  try {
    load_json_file<Book>(path);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "reading " + path.string());
  }
}

}  // namespace
}  // namespace tervik
