/*
 * Checks how a Config gets its values: from defaults, from JSON text or a file, and from
 * environment overrides laid on top. The fixture swaps in scripts for the system tools that supply
 * the machine name, so whole configurations can be compared on any machine. Reading tests start
 * from the defaults, change one thing and compare everything else. Failure tests look at either
 * the full error text or its outermost message. The port and environment tests need no files and
 * run without the fixture.
 */
#include "core/config/config.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/platform/tools.hpp"
#include "core/util/error.hpp"
#include "core/util/files.hpp"
#include "tests/support/temp_dir.hpp"

using tervik::config::apply_env_overrides;
using tervik::config::Config;
using tervik::config::default_config;
using tervik::config::DEFAULT_MODELS_PORT;
using tervik::config::DEFAULT_PROXY_PORT;
using tervik::config::default_workshop_dir;
using tervik::config::join_dir_text;
using tervik::config::KnownServer;
using tervik::config::load_config_file;
using tervik::config::parse_port_override;
using tervik::config::read_config;
using tervik::config::view_config;
using tervik::config::write_config_file;

namespace tervik {
namespace {

namespace fs = std::filesystem;

// A temporary directory with stand-in scutil and hostname tools, so that
// the default machine name is known: scutil fails, hostname says
// "Studio.local".
class ConfigTest : public ::testing::Test {
 protected:
  // The scripts are written first and then registered as overrides, so the tools already exist
  // when a test asks for the machine name.
  void SetUp() override {
    scutil_.emplace(platform::Tool::scutil, tool("scutil", "exit 1"));
    hostname_.emplace(platform::Tool::hostname, tool("hostname", "printf 'Studio.local\\n'"));
  }
  // Both overrides are dropped while the temporary directory still holds their scripts.
  void TearDown() override {
    scutil_.reset();
    hostname_.reset();
  }

  fs::path tool(const std::string& name, const std::string& body) {
    fs::path p = dir_ / name;
    // The stream is a temporary and closes at the end of this statement, so the script is complete
    // before it is made executable and run.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }

  // The order of these members matters: dir_ is initialised from tmp_, so tmp_ must be declared
  // first.
  tervik::testing::TempDir tmp_{"tervik-config"};
  fs::path dir_ = tmp_.path();
  // Optionals let the overrides wait until SetUp has written the scripts.
  std::optional<platform::ToolOverride> scutil_, hostname_;
};

TEST_F(ConfigTest, DefaultsAndTheirFileForm) {
  Config c = default_config();
  EXPECT_EQ(c.machine_name, "Studio");
  EXPECT_EQ(c.control_port, 7770);
  EXPECT_EQ(c.proxy_port, 7780);
  EXPECT_EQ(c.models_port, 7781);
  EXPECT_TRUE(c.rendezvous_url.starts_with("https://"));
  EXPECT_EQ(c.container_env,
            (std::vector<std::string>{"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY", "OPENROUTER_API_KEY"}));

  // The test does not create the "data" directory, so writing has to make it.
  fs::path path = dir_ / "data" / "config.json";
  write_config_file(path, c);
  std::string text = read_file(path);
  // The file ends with the closing brace, with no newline after it.
  EXPECT_EQ(text.back(), '}');
  // Empty values are written out, as null or {}, with an indent of two spaces, so the file shows
  // these settings even when they are unset.
  EXPECT_NE(text.find("\n  \"relay_url\": null,\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"agent_programs\": {},\n"), std::string::npos);
  EXPECT_EQ(load_config_file(path), c);
  // A file that does not exist is no error: it gives an empty result, unlike an empty file or a
  // directory in its place.
  EXPECT_EQ(load_config_file(dir_ / "missing.json"), std::nullopt);
}

TEST_F(ConfigTest, WorkshopDirFollowsHome) {
  const char* saved = std::getenv("HOME");
  // The text is copied because the pointer from getenv may no longer be valid after setenv. From
  // here on `saved` just tells whether HOME was set.
  std::string home = saved ? saved : "";
  ::setenv("HOME", "/Users/anna", 1);
  EXPECT_EQ(default_workshop_dir(), "/Users/anna/Tervik/Workshop");
  ::setenv("HOME", "/Users/anna/", 1);
  // A slash at the end of HOME must not be doubled in the result.
  EXPECT_EQ(default_workshop_dir(), "/Users/anna/Tervik/Workshop");
  ::unsetenv("HOME");
  // Without HOME the directory becomes a relative path and not an error.
  EXPECT_EQ(default_workshop_dir(), "Tervik/Workshop");
  // If HOME was unset at the start it stays unset, so later tests see the environment as it was.
  if (saved) ::setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(join_dir_text("/data", "Workshop"), "/data/Workshop");
}

TEST_F(ConfigTest, ReadingTakesDefaultsForWhatIsMissing) {
  Config defaults = default_config();
  EXPECT_EQ(read_config("{}"), defaults);
  // The array form may stop after any element, even before the first, and space around the text is
  // allowed.
  EXPECT_EQ(read_config(" [] \n"), defaults);

  // A one-element array fills the first field, machine_name.
  Config named = read_config(R"(["studio"])");
  EXPECT_EQ(named.machine_name, "studio");
  // With the one changed field put back, the whole must equal the defaults, which shows that
  // nothing else moved.
  named.machine_name = defaults.machine_name;
  EXPECT_EQ(named, defaults);

  // Unknown keys such as theme are skipped together with their nested values.
  Config port = read_config(R"({"control_port":7000,"theme":{"dark":[1,2]}})");
  EXPECT_EQ(port.control_port, 7000);
  port.control_port = defaults.control_port;
  EXPECT_EQ(port, defaults);

  EXPECT_EQ(read_config(R"({"relay_url":null})").relay_url, std::nullopt);
  EXPECT_EQ(read_config(R"({"relay_url":"https://r.example"})").relay_url, "https://r.example");

  // A repeated key inside the map is allowed and the last one wins, so codex ends as "c". A
  // repeated field of Config itself is refused, as the next test shows.
  Config programs = read_config(R"({"agent_programs":{"codex":"a","claude-code":"b","codex":"c"}})");
  EXPECT_EQ(programs.agent_programs, (std::map<std::string, std::string>{{"claude-code", "b"}, {"codex", "c"}}));

  // List items may mix the object form and the array form.
  Config servers = read_config(R"({"model_servers":[{"id":"x","name":"X","port":9000},["y","Y",9001]]})");
  ASSERT_EQ(servers.model_servers.size(), 2u);
  EXPECT_EQ(servers.model_servers[1], (KnownServer{"y", "Y", 9001}));
}

TEST_F(ConfigTest, ReadingRefusesWhatDoesNotFit) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The long array holds 24 values, more than Config has fields, so the surplus is reported as
  // trailing characters. Null is refused for machine_name although relay_url takes it, and a port
  // in quotes is not converted to a number.
  const Case cases[] = {
      {R"({"machine_name":null})", "invalid type: null, expected a string"},
      {R"({"control_port":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"control_port":"7770"})", "invalid type: string \"7770\", expected u16"},
      {R"({"control_port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"model_servers":[{"id":"x","name":"X"}]})", "missing field `port`"},
      {R"({"auto_update":true,"auto_update":false})", "duplicate field `auto_update`"},
      {"[\"a\",\"b\",1,2,\"w\",false,1,1,{},\"i\",[],[],true,true,false,null,1,[],true,true,\"s\",null,false,1]",
       "trailing characters"},
      {"true", "invalid type: boolean `true`, expected struct Config"},
  };
  for (const auto& c : cases) {
    try {
      read_config(c.text);
      ADD_FAILURE() << c.text << " was read";
    } catch (const Error& e) {
      // The start of the text is compared, so a position after the reason does not matter.
      EXPECT_TRUE(e.text().starts_with(c.message)) << c.text << " -> " << e.text();
    }
  }
}

TEST_F(ConfigTest, FileFailuresNameThePath) {
  fs::path path = dir_ / "config.json";
  // This leaves a file with no content, which exists but does not parse.
  std::ofstream(path) << "";
  try {
    load_config_file(path);
    ADD_FAILURE();
  } catch (const Error& e) {
    // message() is compared here and not text(), so the check covers the outer context, which
    // names the path, and not the cause beneath it.
    EXPECT_EQ(e.message(), "parsing " + path.string());
  }
  fs::remove(path);
  // A directory under the same name exists but cannot be read as a file, so the failure belongs to
  // reading and must not pass for a missing file.
  fs::create_directory(path);
  try {
    load_config_file(path);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "reading " + path.string());
  }
}

TEST_F(ConfigTest, WorkshopDirMustBeUtf8ToBeWritten) {
  Config c;
  // The byte 0xff never occurs in valid UTF-8, so this path cannot be written as JSON text.
  c.workshop_dir = std::string("/tmp/\xff");
  fs::path path = dir_ / "config.json";
  std::ofstream(path) << "{}";
  try {
    write_config_file(path, c);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "path contains invalid UTF-8 characters");
  }
  // The old content must survive, so the path has to be checked before the file is opened for
  // writing.
  EXPECT_EQ(read_file(path), "{}");
  EXPECT_THROW(view_config(c), Error);
}

TEST(PortOverride, Forms) {
  // One leading plus sign and leading zeros are allowed, so "000080" gives 80. Zero and 65535 are
  // the ends of the range.
  EXPECT_EQ(parse_port_override("8080"), 8080);
  EXPECT_EQ(parse_port_override("+8080"), 8080);
  EXPECT_EQ(parse_port_override("0"), 0);
  EXPECT_EQ(parse_port_override("65535"), 65535);
  EXPECT_EQ(parse_port_override("000080"), 80);
  struct Case {
    const char* text;
    const char* message;
  };
  // Spaces are not trimmed, and a lone plus has no digits, which counts as an invalid digit and
  // not as an empty string. 65536 is the first value that no longer fits in 16 bits.
  const Case refused[] = {
      {"", "cannot parse integer from empty string"},
      {" 8080", "invalid digit found in string"},
      {"8080 ", "invalid digit found in string"},
      {"-1", "invalid digit found in string"},
      {"+", "invalid digit found in string"},
      {"0x10", "invalid digit found in string"},
      {"65536", "number too large to fit in target type"},
      {"99999999999999999999", "number too large to fit in target type"},
  };
  for (const auto& c : refused) {
    try {
      parse_port_override(c.text);
      ADD_FAILURE() << "'" << c.text << "' was taken";
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), c.message) << "'" << c.text << "'";
    }
  }
}

TEST(EnvOverrides, AppliedInOrderToTheLiveCopy) {
  // An empty value still counts as set, so the name becomes "". Text values are taken as they are,
  // spaces included. A value that is not UTF-8 is treated as unset and causes no port error.
  std::map<std::string, std::string> env = {
      {"TERVIK_RENDEZVOUS", "https://rv.example"},
      {"TERVIK_NAME", ""},
      {"TERVIK_CONTROL_PORT", "+9000"},
      {"TERVIK_WORKSHOP", "/w"},
      {"TERVIK_UPDATE_URL", "https://u.example"},
      {"TERVIK_RELAY_URL", " r "},
      {"TERVIK_PROXY_PORT", "\xff"},  // not UTF-8: skipped
  };
  // The lambda holds `env` by reference, so the new table assigned further down is seen by the
  // same lookup.
  auto lookup = [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  // A plain Config is used and not default_config(), so no tool is run for the machine name.
  Config c;
  c.machine_name = "studio";
  apply_env_overrides(c, lookup);
  EXPECT_EQ(c.rendezvous_url, "https://rv.example");
  EXPECT_EQ(c.machine_name, "");
  EXPECT_EQ(c.control_port, 9000);
  // The invalid bytes were skipped, so the port keeps its default; models_port keeps its own
  // because the table has no entry for it.
  EXPECT_EQ(c.proxy_port, DEFAULT_PROXY_PORT);
  EXPECT_EQ(c.workshop_dir, "/w");
  EXPECT_EQ(c.models_port, DEFAULT_MODELS_PORT);
  EXPECT_EQ(c.update_url, "https://u.example");
  EXPECT_EQ(c.relay_url, " r ");

  // The first bad port in the order stops the overrides; later ones are not
  // looked at.
  env = {{"TERVIK_CONTROL_PORT", "65536"}, {"TERVIK_PROXY_PORT", "x"}, {"TERVIK_RELAY_URL", "r"}};
  // A fresh Config is used so that values set by the first run cannot hide an override that was
  // wrongly applied.
  Config d;
  try {
    apply_env_overrides(d, lookup);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "number too large to fit in target type");
  }
  EXPECT_EQ(d.relay_url, std::nullopt);
}

}  // namespace
}  // namespace tervik
