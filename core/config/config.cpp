#include "core/config/config.hpp"

#include <cstdlib>

#include "build_config.hpp"
#include "core/platform/machine_name.hpp"
#include "core/util/error.hpp"
#include "core/util/json_files.hpp"
#include "core/util/text.hpp"

namespace tervik::config {

namespace {

void check_writable(const Config& config) {
  if (!is_valid_utf8(config.workshop_dir.native())) fail("path contains invalid UTF-8 characters");
}

}  // namespace

std::filesystem::path join_dir_text(const std::filesystem::path& base, std::string_view sub) {
  std::string text = base.native();
  if (!text.empty() && text.back() != '/') text += '/';
  text += sub;
  return std::filesystem::path(text);
}

std::filesystem::path default_workshop_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::filesystem::path(DEFAULT_WORKSHOP_SUBDIR);
  return join_dir_text(home, DEFAULT_WORKSHOP_SUBDIR);
}

Config default_config() {
  Config c;
  c.machine_name = platform::default_machine_name();
  c.rendezvous_url = build::DEFAULT_RENDEZVOUS_URL;
  c.workshop_dir = default_workshop_dir();
  return c;
}

Config read_config(std::string_view text) {
  // Every field is declared with a default, so the reader leaves the fields
  // that the text does not give as they stand in this record.
  Config c = default_config();
  json::Reader r(text);
  json::read_value(r, c);
  r.finish();
  return c;
}

std::optional<Config> load_config_file(const std::filesystem::path& path) {
  return load_json_file_with(path, [](std::string_view text) { return read_config(text); });
}

void write_config_file(const std::filesystem::path& path, const Config& config) {
  check_writable(config);
  write_json_pretty(path, config);
}

std::string view_config(const Config& config) {
  check_writable(config);
  return json::to_json_compact(config);
}

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::uint16_t parse_port_override(std::string_view text) {
  if (text.empty()) fail("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) fail("invalid digit found in string");
  std::uint32_t value = 0;
  bool too_large = false;
  for (char c : digits) {
    if (c < '0' || c > '9') fail("invalid digit found in string");
    if (!too_large) {
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) too_large = true;
    }
  }
  if (too_large) fail("number too large to fit in target type");
  return static_cast<std::uint16_t>(value);
}

void apply_env_overrides(Config& config, const EnvLookup& env) {
  auto text = [&](const char* name) -> std::optional<std::string> {
    auto v = env(name);
    if (!v || !is_valid_utf8(*v)) return std::nullopt;
    return v;
  };
  if (auto v = text("TERVIK_RENDEZVOUS")) config.rendezvous_url = *v;
  if (auto v = text("TERVIK_NAME")) config.machine_name = *v;
  if (auto v = text("TERVIK_CONTROL_PORT")) config.control_port = parse_port_override(*v);
  if (auto v = text("TERVIK_PROXY_PORT")) config.proxy_port = parse_port_override(*v);
  if (auto v = text("TERVIK_WORKSHOP")) config.workshop_dir = *v;
  if (auto v = text("TERVIK_MODELS_PORT")) config.models_port = parse_port_override(*v);
  if (auto v = text("TERVIK_UPDATE_URL")) config.update_url = *v;
  if (auto v = text("TERVIK_RELAY_URL")) config.relay_url = *v;
}

}  // namespace tervik::config
