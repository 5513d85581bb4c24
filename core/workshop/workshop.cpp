#include "core/workshop/workshop.hpp"

#include <fmt/format.h>

#include "core/util/error.hpp"
#include "core/util/files.hpp"
#include "core/util/json_files.hpp"

namespace tervik::workshop {

Workshop::Workshop(std::filesystem::path dir, std::filesystem::path data_dir, SecretKey key, State state,
                   std::map<std::string, std::string> approvals)
    : dir_(std::move(dir)),
      state_path_(data_dir / STATE_FILE),
      approvals_path_(data_dir / APPROVALS_FILE),
      history_dir_(data_dir / HISTORY_DIR),
      key_(std::move(key)),
      state_(std::move(state)),
      approvals_(std::move(approvals)) {}

State Workshop::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

std::map<std::string, std::string> Workshop::approvals() const {
  std::lock_guard lock(approvals_mutex_);
  return approvals_;
}

std::shared_ptr<Workshop> open_workshop(const std::filesystem::path& dir, const std::filesystem::path& data_dir,
                                        const SecretKey& key) {
  try {
    ensure_dir(dir);
  } catch (const Error& e) {
    // ensure_dir names the directory itself; say that it is the workshop's.
    auto chain = e.chain();
    chain.front() = fmt::format("creating workshop {}", dir.string());
    throw Error(std::move(chain));
  }
  auto state = load_json_file<State>(data_dir / STATE_FILE);
  auto approvals = load_json_file<std::map<std::string, std::string>>(data_dir / APPROVALS_FILE);
  return std::make_shared<Workshop>(dir, data_dir, key.clone(), state.value_or(State{}),
                                    approvals.value_or(std::map<std::string, std::string>{}));
}

}  // namespace tervik::workshop
