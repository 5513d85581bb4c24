// DaemonHome: what a daemon started inside a test program needs around it.
// A temporary root folder with the data folder in it, the machine-name tools
// pointed at stand-ins (hostname answers "unit", there is no scutil) so that
// the name does not come from the machine running the tests, and the
// environment the daemon reads, in `env`.
//
//     testing::DaemonHome home("tervik-gates");
//     home.env["TERVIK_CONTROL_PORT"] = "0";
//     auto d = testing::run_to_end(rt, daemon::start_daemon(home.data(), home.lookup()));
//
// `env` starts with TERVIK_HOME only; each test adds what it needs. Reset
// the daemon before the home goes: its tools and folder go with it.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/tools.hpp"
#include "tests/support/temp_dir.hpp"

namespace tervik::testing {

class DaemonHome {
 public:
  // The data folder is <root>/<data_name>; it is made by the daemon.
  explicit DaemonHome(std::string_view prefix = "tervik-daemon", const std::string& data_name = "data")
      : dir_(prefix), data_(dir_ / data_name) {
    hostname_.emplace(platform::Tool::hostname, dir_.script("hostname", "#!/bin/sh\necho unit\n"));
    scutil_.emplace(platform::Tool::scutil, dir_ / "no-scutil");
    env["TERVIK_HOME"] = data_.string();
  }

  const std::filesystem::path& root() const { return dir_.path(); }
  const std::filesystem::path& data() const { return data_; }

  // Reads `env` as it is now (later changes reach only later lookups).
  std::function<std::optional<std::string>(const char*)> lookup() const {
    return [vars = env](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }

  std::map<std::string, std::string> env;

 private:
  TempDir dir_;
  std::filesystem::path data_;
  std::optional<platform::ToolOverride> hostname_, scutil_;
};

}  // namespace tervik::testing
