// TempDir: a fresh folder under /tmp for one test, removed with all it holds
// when the object goes (also when the test took its own write access away).
//
//     testing::TempDir dir("tervik-updates");       // /tmp/tervik-updates-XXXXXX
//     write_file(dir / "feed.json", text);
//     std::string tool = dir.script("docker", "#!/bin/sh\nexit 1\n");
//
// The folder is under /tmp rather than $TMPDIR so that the control sockets a
// test makes in it stay short enough on every system.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace tervik::testing {

class TempDir {
 public:
  // Makes /tmp/<prefix>-XXXXXX; throws when it cannot.
  explicit TempDir(std::string_view prefix = "tervik-test") {
    std::string tmpl = "/tmp/" + std::string(prefix) + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary folder " + tmpl);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

  // Writes `body` (with its own "#!" line) to the executable file `name` in
  // the folder, making the folders on the way; gives its path.
  std::string script(const std::string& name, const std::string& body) const {
    std::filesystem::path p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << body;
    ::chmod(p.c_str(), 0755);
    return p.string();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace tervik::testing
