// JSON state files: every state file of the data directory is one JSON value
// in the indented form, replaced atomically and read back tolerantly.
//
//     write_json_pretty(dir / "peers.json", peers);
//     auto peers = load_json_file<std::map<MachineId, EndpointAddr>>(dir / "peers.json");
//     if (!peers) { /* no such file */ }
//
// A missing file reads as nothing; a file that cannot be read fails with
// "reading {}", one that does not hold a value of the record with "parsing {}"
// (the JSON reader's error, with its line and column, is the cause). An empty
// or blank file is not missing: it fails with "parsing {}".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/util/error.hpp"
#include "core/util/files.hpp"
#include "core/util/json.hpp"

namespace tervik {

// Writes `value` as indented JSON (no final line feed) through write_atomic.
// A value that cannot be serialised fails with the writer's error and
// nothing is written.
template <class T>
void write_json_pretty(const std::filesystem::path& path, const T& value) {
  std::string text = json::to_json_indented(value);
  write_atomic(path, text);
}

// Reads `path` with `read` (a function from the file's text to the record);
// nothing when the file does not exist.
template <class Read>
auto load_json_file_with(const std::filesystem::path& path, Read&& read)
    -> std::optional<std::decay_t<decltype(read(std::string_view{}))>> {
  auto text = read_file_if_exists(path);
  if (!text) return std::nullopt;
  return with_context(fmt::format("parsing {}", path.string()),
                      [&] { return std::forward<Read>(read)(std::string_view(*text)); });
}

// Reads `path` as one JSON value of R; nothing when the file does not exist.
template <class R>
std::optional<R> load_json_file(const std::filesystem::path& path) {
  return load_json_file_with(path, [](std::string_view text) { return json::from_json<R>(text); });
}

}  // namespace tervik
