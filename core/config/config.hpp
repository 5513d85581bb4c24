// Config: the settings of one machine's daemon, stored as config.json in
// the data directory.
//
// Every setting has a default, so a config.json may name any subset of the
// keys (or be a positional array of its values); the missing ones come
// from `default_config()`, built afresh for each read. The file is always
// written whole, every key in declaration order.
//
//     Config c = default_config();                      // runs scutil / hostname for the name
//     write_config_file(data_dir / "config.json", c);
//     auto back = load_config_file(data_dir / "config.json");   // nothing when missing
//     std::string body = view_config(c);                // compact, for the control API
//
// The daemon applies the TERVIK_* environment overrides to its live copy only
// (`apply_env_overrides`); they never reach the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json_record.hpp"

namespace tervik::config {

// The file name of the settings in the data directory.
inline constexpr const char* CONFIG_FILE = "config.json";

// Defaults of the constant settings.
inline constexpr std::uint16_t DEFAULT_CONTROL_PORT = 7770;
inline constexpr std::uint16_t DEFAULT_PROXY_PORT = 7780;
inline constexpr std::uint16_t DEFAULT_MODELS_PORT = 7781;
inline constexpr std::uint64_t DEFAULT_GOSSIP_INTERVAL_SECS = 5;  // seconds
inline constexpr std::uint64_t DEFAULT_WORKSHOP_SCAN_SECS = 3;    // seconds
inline constexpr const char* DEFAULT_CONTAINER_IMAGE = "node:22-alpine";
inline constexpr const char* DEFAULT_UPDATE_CHANNEL = "stable";
// The workshop directory below HOME (or below the data directory when the
// daemon creates config.json under TERVIK_HOME, then "Workshop").
inline constexpr const char* DEFAULT_WORKSHOP_SUBDIR = "Tervik/Workshop";
inline constexpr const char* TERVIK_HOME_WORKSHOP_SUBDIR = "Workshop";

// A local model server to look for besides the built-in ones.
struct KnownServer {
  std::string id;          // identifier, used like the built-in servers' ids
  std::string name;        // display name
  std::uint16_t port = 0;  // TCP port on 127.0.0.1

  friend bool operator==(const KnownServer&, const KnownServer&) = default;
};
BOOST_DESCRIBE_STRUCT(KnownServer, (), (id, name, port))

// The settings. A default-constructed Config holds the constant defaults and
// an empty machine name and workshop directory; `default_config()` fills
// those two as well.
struct Config {
  std::string machine_name;                                           // this machine's display name
  std::string rendezvous_url;                                         // base URL of the pairing mailbox service
  std::uint16_t control_port = DEFAULT_CONTROL_PORT;                  // control API on 127.0.0.1
  std::uint16_t proxy_port = DEFAULT_PROXY_PORT;                      // service proxy; 0: off
  std::filesystem::path workshop_dir;                                 // the synced workshop directory
  bool allow_remote_agents = false;                                   // other machines may run agents here
  std::uint64_t gossip_interval_secs = DEFAULT_GOSSIP_INTERVAL_SECS;  // seconds
  std::uint64_t workshop_scan_secs = DEFAULT_WORKSHOP_SCAN_SECS;      // seconds
  std::map<std::string, std::string> agent_programs;                  // adapter id -> program to run
  std::string container_image = DEFAULT_CONTAINER_IMAGE;
  std::vector<std::string> container_env = {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY",
                                            "OPENROUTER_API_KEY"};
  std::vector<std::string> remote_approvers;        // machines whose workshop approvals count
  bool workshop_enabled = true;                     // the workshop scan runs
  bool agents_enabled = true;                       // this machine runs sessions for others
  bool disable_relay = false;                       // the peer endpoint uses no relay
  std::optional<std::string> relay_url;             // the relay to use; absent: the built-in one
  std::uint16_t models_port = DEFAULT_MODELS_PORT;  // models gateway; 0: off
  std::vector<KnownServer> model_servers;           // extra local model servers
  bool updates_enabled = true;                      // this copy updates itself
  bool auto_update = true;                          // install available updates unasked
  std::string update_channel = DEFAULT_UPDATE_CHANNEL;
  std::optional<std::string> update_url;  // feed URL used instead of the built-in one
  // Never ask the local network's router to forward the peer port. Last, so
  // that positional files written before it read as they did.
  bool disable_port_mapping = false;

  friend bool operator==(const Config&, const Config&) = default;
};
BOOST_DESCRIBE_STRUCT(Config, (),
                      (machine_name, rendezvous_url, control_port, proxy_port, workshop_dir, allow_remote_agents,
                       gossip_interval_secs, workshop_scan_secs, agent_programs, container_image, container_env,
                       remote_approvers, workshop_enabled, agents_enabled, disable_relay, relay_url, models_port,
                       model_servers, updates_enabled, auto_update, update_channel, update_url, disable_port_mapping))
TERVIK_JSON_DEFAULTS(Config, machine_name, rendezvous_url, control_port, proxy_port, workshop_dir, allow_remote_agents,
                     gossip_interval_secs, workshop_scan_secs, agent_programs, container_image, container_env,
                     remote_approvers, workshop_enabled, agents_enabled, disable_relay, relay_url, models_port,
                     model_servers, updates_enabled, auto_update, update_channel, update_url, disable_port_mapping)

// `base` joined with `sub` as text: one "/" between them unless `base` is
// empty or already ends with "/".
std::filesystem::path join_dir_text(const std::filesystem::path& base, std::string_view sub);

// The default workshop directory: $HOME/Tervik/Workshop, or the relative
// "Tervik/Workshop" when HOME is not set.
std::filesystem::path default_workshop_dir();

// The complete default record. Never fails; blocks while the machine-name
// tools run.
Config default_config();

// Reads one Config from JSON text (object or positional array); missing
// fields take the values of `default_config()`. Throws json::JsonError.
Config read_config(std::string_view text);

// config.json through `read_config`: nothing when it does not exist,
// "reading {}" / "parsing {}" otherwise.
std::optional<Config> load_config_file(const std::filesystem::path& path);

// Writes `config` to `path` in the indented form (atomically). A
// workshop_dir that is not valid UTF-8 fails with "path contains invalid
// UTF-8 characters" and nothing is written.
void write_config_file(const std::filesystem::path& path, const Config& config);

// The compact JSON text of `config`, the body of GET and PATCH /v1/config.
// Fails like write_config_file on a workshop_dir that is not valid UTF-8.
std::string view_config(const Config& config);

// Reads an environment variable; nothing when unset. The default reads the
// process environment.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

// Parses the value of a port override: an optional "+" and decimal digits,
// at most 65535. Fails with the integer parser's message: "cannot parse
// integer from empty string", "invalid digit found in string" or "number
// too large to fit in target type".
std::uint16_t parse_port_override(std::string_view text);

// Applies TERVIK_RENDEZVOUS, TERVIK_NAME, TERVIK_CONTROL_PORT,
// TERVIK_PROXY_PORT, TERVIK_WORKSHOP, TERVIK_MODELS_PORT, TERVIK_UPDATE_URL
// and TERVIK_RELAY_URL, in this order, to `config`. Unset variables and
// values that are not valid UTF-8 are skipped; the first bad port fails
// with parse_port_override's message and stops there.
void apply_env_overrides(Config& config, const EnvLookup& env = process_env);

}  // namespace tervik::config
