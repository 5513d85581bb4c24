// Helpers of the workshop tests: a workshop in a temporary folder with its
// own machine key and file writing with modes, beside the shared temporary
// folders, error texts and running a coroutine to its end (tests/support).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/util/runtime.hpp"
#include "core/util/signing.hpp"
#include "core/workshop/workshop.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"

namespace tervik::workshop_test {

namespace fs = std::filesystem;
using tervik::testing::error_text;
using testing::run_to_end;
using testing::TempDir;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void put(const fs::path& p, const std::string& content, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  ::chmod(p.c_str(), mode);
}

inline mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// One machine: a key, a data folder and a workshop folder.
struct Machine {
  explicit Machine(const fs::path& root, std::string name)
      : key(SecretKey::generate()), data(root / name / "data"), dir(root / name / "Workshop") {
    fs::create_directories(data);
    ws = workshop::open_workshop(dir, data, key);
  }
  // Reopens the workshop from its files (as a restarted daemon would).
  void reopen() { ws = workshop::open_workshop(dir, data, key); }
  MachineId id() const { return MachineId(key.public_key()); }

  SecretKey key;
  fs::path data;
  fs::path dir;
  std::shared_ptr<workshop::Workshop> ws;
};

}  // namespace tervik::workshop_test
