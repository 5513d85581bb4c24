// Logging: the daemon's diagnostic log lines on standard output.
//
// Every log site names a level and a target (the module it stands in, parts
// joined by "::") and a fmt-style message:
//
//     log_info("tervik_core::daemon", "machine {} ({})", name, id);
//     log_warn("tervik_core::control::server", "control port {} unavailable ({}); using a random port",
//              port, err.text());
//
// Nothing is written until `install_logging()` has run; only the daemon calls
// it, so log sites in shared code stay silent in every other process. The
// filter comes from TERVIK_LOG in the usual directive syntax ("info",
// "warn,tervik_core::services=debug", levels also as the numbers 0 (off) to 5
// (trace)); the longest directive target that is a prefix of the event's
// target decides. Without TERVIK_LOG, or when any directive in it is invalid,
// the default filter holds: info for every target, warn for the peer-to-peer
// transport's own targets (`TRANSPORT_LOG_TARGETS`). An empty TERVIK_LOG turns
// logging off.
//
// A line reads "2026-12-19T03:05:52.123456Z  INFO message key=value\n": UTC
// time with microseconds, the level five characters wide, the message and its
// fields. Colour escapes are written unless NO_COLOR holds a non-empty value,
// whether or not standard output is a terminal.
//
// Log calls may come from any thread: each line is formatted in full first and
// written in one piece. A call whose level the filter rejects costs a couple
// of comparisons and formats nothing.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tervik {

// Event levels, from most to least verbose.
enum class LogLevel : std::uint8_t { Trace, Debug, Info, Warn, Error };

// A filter limit: the most verbose level that still passes. `Off` lets
// nothing through. The numeric values are those of the directive syntax.
enum class LogLimit : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The log targets of the peer-to-peer transport (the transport itself, its
// QUIC layer, its port-mapping client and its relay client), which the
// default filter lowers to warnings. Transport code logs under these.
inline constexpr std::array<std::string_view, 4> TRANSPORT_LOG_TARGETS = {
    "tervik_core::net::transport",
    "tervik_core::net::quic",
    "tervik_core::net::portmap",
    "tervik_core::net::relay",
};

// One directive of a filter: events whose target starts with `target` (empty:
// every target) pass up to `limit`. A directive with a span selector
// ("target[span{field=value}]=level") applies only inside such a span; log
// sites here open no spans, so such a directive is kept but never applies.
struct LogDirective {
  std::string target;
  std::optional<std::string> span;  // the text between the brackets
  LogLimit limit = LogLimit::Off;

  bool operator==(const LogDirective&) const = default;
};

// An immutable set of directives.
class LogFilter {
 public:
  // A filter with no directives: lets nothing through.
  LogFilter() = default;

  // Parses a directive list such as "warn,tervik_core::services=debug".
  // Empty pieces are skipped; nothing when any piece is invalid.
  static std::optional<LogFilter> parse(std::string_view text);

  // Info for everything, warn for `TRANSPORT_LOG_TARGETS`.
  static LogFilter default_filter();

  // The filter for a TERVIK_LOG value: unset (nullptr), not valid UTF-8 or
  // invalid gives the default filter; empty gives a filter that lets nothing
  // through.
  static LogFilter from_env(const char* value);

  // Whether an event of `level` under `target` passes.
  bool enabled(std::string_view target, LogLevel level) const;

  // The most verbose limit of any directive (a cheap first test).
  LogLimit max_limit() const noexcept { return max_limit_; }

  const std::vector<LogDirective>& directives() const noexcept { return directives_; }

 private:
  std::vector<LogDirective> directives_;
  LogLimit max_limit_ = LogLimit::Off;
};

// A named value printed after the message as "name=value".
struct LogField {
  std::string_view name;
  std::string_view value;
};

// Whether colour escapes are written for a NO_COLOR value (nullptr: unset).
bool log_colour_from_env(const char* no_color);

// Formats one log line, newline included. A `time` of nullopt stands for a
// clock that could not be read. Fields whose names begin "log." are left out.
std::string format_log_line(std::optional<std::chrono::system_clock::time_point> time, LogLevel level,
                            std::string_view message, std::span<const LogField> fields, bool colour);

// Installs the process's logger from TERVIK_LOG and NO_COLOR. Called once, by
// the daemon; a second call stops the process with "Unable to install global
// subscriber".
void install_logging();

// Whether a log call at `level` under `target` would write anything.
bool log_enabled(std::string_view target, LogLevel level) noexcept;

// Writes one already formatted message; used by the log_* functions.
void log_write(LogLevel level, std::string_view message) noexcept;

namespace detail {
template <typename... Args>
void log_at(LogLevel level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) noexcept {
  if (!log_enabled(target, level)) return;
  try {
    log_write(level, fmt::format(format, std::forward<Args>(args)...));
  } catch (...) {
    log_write(level, fmt::format("<message under {} could not be formatted>", target));
  }
}
}  // namespace detail

// The log sites, one per level.
template <typename... Args>
void log_trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) noexcept {
  detail::log_at(LogLevel::Trace, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void log_debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) noexcept {
  detail::log_at(LogLevel::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void log_info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) noexcept {
  detail::log_at(LogLevel::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void log_warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) noexcept {
  detail::log_at(LogLevel::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void log_error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) noexcept {
  detail::log_at(LogLevel::Error, target, format, std::forward<Args>(args)...);
}

}  // namespace tervik
