// Workshop: the directory of scripts, tools and skills that every machine of
// the circle keeps in sync, with its state files in the data directory.
//
//     auto ws = open_workshop(config.workshop_dir, data_dir, machine_key);
//     ws->dir();   // created with its parents when missing
//
// Opening creates the workshop directory ("creating workshop {}") and reads
// workshop-state.json (the last scan and the signed manifest) and
// workshop-approvals.json (workshop path to approved content hash); a
// missing file is an empty state or no approvals. The history folder is
// created only when a version is first saved.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/util/signing.hpp"
#include "core/workshop/records.hpp"

namespace tervik::workshop {

inline constexpr const char* STATE_FILE = "workshop-state.json";
inline constexpr const char* APPROVALS_FILE = "workshop-approvals.json";
inline constexpr const char* HISTORY_DIR = "workshop-history";

class Workshop {
 public:
  Workshop(std::filesystem::path dir, std::filesystem::path data_dir, SecretKey key, State state,
           std::map<std::string, std::string> approvals);

  const std::filesystem::path& dir() const noexcept { return dir_; }
  const std::filesystem::path& state_path() const noexcept { return state_path_; }
  const std::filesystem::path& approvals_path() const noexcept { return approvals_path_; }
  const std::filesystem::path& history_dir() const noexcept { return history_dir_; }

  // Copies taken under the locks (state before approvals).
  State state() const;
  std::map<std::string, std::string> approvals() const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path state_path_;
  std::filesystem::path approvals_path_;
  std::filesystem::path history_dir_;
  SecretKey key_;
  mutable std::mutex state_mutex_;
  State state_;
  mutable std::mutex approvals_mutex_;
  std::map<std::string, std::string> approvals_;
};

// Creates the workshop directory and loads the state files (see above).
// Blocking.
std::shared_ptr<Workshop> open_workshop(const std::filesystem::path& dir, const std::filesystem::path& data_dir,
                                        const SecretKey& key);

}  // namespace tervik::workshop
