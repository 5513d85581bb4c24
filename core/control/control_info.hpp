// control.json: how a client on this machine finds the running daemon: the
// control API's port and token, the daemon's process id and version.
//
// The daemon writes it once its control listener is bound (mode 0600 from
// the moment the file exists: the token is a secret of the user) and
// withdraws it when it stops in order, but only while the file still holds
// its own token, since another daemon may have taken over meanwhile.
//
//     write_control_info(data_dir, port, token);
//     auto info = read_control_info(data_dir);     // nothing when not running
//     remove_control_info(data_dir, token);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/control/client.hpp"
#include "core/util/json_record.hpp"

namespace tervik::control {

BOOST_DESCRIBE_STRUCT(ControlInfo, (), (port, token, pid, version))

inline constexpr const char* CONTROL_INFO_FILE = "control.json";

// Writes control.json in `data_dir` with `port`, `token`, this process's id
// and the program's version, indented, atomically, mode 0600. Fails with
// "writing {}", "renaming into {}" or the bare system error.
void write_control_info(const std::filesystem::path& data_dir, std::uint16_t port, std::string_view token);

// Reads control.json in `data_dir`: nothing when it does not exist; "reading
// {}" or "parsing {}" when it cannot be read or does not hold a ControlInfo.
std::optional<ControlInfo> read_control_info(const std::filesystem::path& data_dir);

// Deletes control.json when it holds `token`; leaves it in every other case.
// Reports nothing.
void remove_control_info(const std::filesystem::path& data_dir, std::string_view token);

}  // namespace tervik::control
