#include "core/control/control_info.hpp"

#include <system_error>

#include <unistd.h>

#include "build_config.hpp"
#include "core/control/server.hpp"
#include "core/util/files.hpp"
#include "core/util/json_files.hpp"

namespace tervik::control {

void write_control_info(const std::filesystem::path& data_dir, std::uint16_t port, std::string_view token) {
  ControlInfo info{port, std::string(token), static_cast<std::uint32_t>(::getpid()), build::VERSION};
  std::filesystem::path path = data_dir / CONTROL_INFO_FILE;
  write_atomic(path, json::to_json_indented(info), SECRET_FILE_MODE);
  restrict_to_owner(path);
}

std::optional<ControlInfo> read_control_info(const std::filesystem::path& data_dir) {
  return load_json_file<ControlInfo>(data_dir / CONTROL_INFO_FILE);
}

void remove_control_info(const std::filesystem::path& data_dir, std::string_view token) {
  std::optional<ControlInfo> info;
  try {
    info = read_control_info(data_dir);
  } catch (...) {
    return;
  }
  if (!info || !token_matches(info->token, token)) return;
  std::error_code ignored;
  std::filesystem::remove(data_dir / CONTROL_INFO_FILE, ignored);
}

}  // namespace tervik::control
