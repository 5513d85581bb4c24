/*
 * Parses a filter text into directives, decides by them whether an event is wanted, and prints
 * lines to standard output. install_logging publishes one Logger through an atomic pointer; until
 * then log_enabled answers false and log_write drops its message. log_write does not consult the
 * filter, so a caller that wants filtering asks log_enabled first. After publication the filter
 * and colour are only read, and the mutex serves just the output.
 */
#include "core/util/log.hpp"
#include "core/util/text.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace tervik {

namespace {

// Terminal escapes (select graphic rendition).
constexpr std::string_view RESET = "\x1b[0m";
constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view ITALIC = "\x1b[3m";

// Takes a name in any letter case or its digit, so "WARN" and "2" are the same. Blanks are not
// trimmed: " info" gives nothing.
std::optional<LogLimit> parse_limit(std::string_view s) {
  std::string lower(s);
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lower == "off" || lower == "0") return LogLimit::Off;
  if (lower == "error" || lower == "1") return LogLimit::Error;
  if (lower == "warn" || lower == "2") return LogLimit::Warn;
  if (lower == "info" || lower == "3") return LogLimit::Info;
  if (lower == "debug" || lower == "4") return LogLimit::Debug;
  if (lower == "trace" || lower == "5") return LogLimit::Trace;
  return std::nullopt;
}

bool target_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
}

// "level" | target ["[" span "]"] "=" level | "[" span "]" "=" level
std::optional<LogDirective> parse_directive(std::string_view piece) {
  LogDirective d;
  // The "=" before the level: after the span selector, whose field values may
  // hold "=" themselves.
  auto close = piece.rfind(']');
  // In "net[conn{id=4}]=debug" the search starts at the "]" and finds the last "=". From the start
  // it would stop inside the braces and take "4}]=debug" for the level.
  auto eq = piece.find('=', close == std::string_view::npos ? 0 : close);
  if (eq == std::string_view::npos) {
    // Without "=" the piece must be a level, so a bare target name is refused. The target stays
    // empty and is thus a prefix of every target.
    auto limit = parse_limit(piece);
    if (!limit) return std::nullopt;
    d.limit = *limit;
    return d;
  }
  auto limit = parse_limit(piece.substr(eq + 1));
  if (!limit) return std::nullopt;
  d.limit = *limit;
  std::string_view left = piece.substr(0, eq);
  auto open = left.find('[');
  std::string_view target = left.substr(0, open);
  if (open != std::string_view::npos) {
    // Nothing may stand between the selector and the "=". With "[" found and "]" last, the length
    // computed below cannot go under zero.
    if (left.back() != ']') return std::nullopt;
    auto inner = left.substr(open + 1, left.size() - open - 2);
    if (inner.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    d.span = std::string(inner);
  }
  // "=info" names neither target nor span and is refused, while "[conn]=info" passes with an empty
  // target.
  if (target.empty() && !d.span) return std::nullopt;
  if (!std::all_of(target.begin(), target.end(), target_char)) return std::nullopt;
  d.target = std::string(target);
  return d;
}

constexpr int verbosity(LogLevel level) {
  // Trace 5 ... Error 1, matching LogLimit's numbers.
  return 5 - static_cast<int>(level);
}

// Each word fills five characters, so messages start in the same column.
std::string_view level_word(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return "TRACE";
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return " INFO";
    case LogLevel::Warn:
      return " WARN";
    case LogLevel::Error:
      return "ERROR";
  }
  return "?????";
}

std::string_view level_colour(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return "\x1b[35m";  // magenta
    case LogLevel::Debug:
      return "\x1b[34m";  // blue
    case LogLevel::Info:
      return "\x1b[32m";  // green
    case LogLevel::Warn:
      return "\x1b[33m";  // yellow
    case LogLevel::Error:
      return "\x1b[31m";  // red
  }
  return "";
}

struct Logger {
  LogFilter filter;
  bool colour = true;
  std::mutex write_mutex;
};

std::atomic<Logger*> installed_logger{nullptr};

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter f;
  std::size_t start = 0;
  // The comparison includes the end so that a trailing comma yields one last empty piece, which is
  // skipped like any other: "info,,net=warn," holds two directives. One malformed piece rejects
  // the whole text.
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    auto piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!piece.empty()) {
      auto d = parse_directive(piece);
      if (!d) return std::nullopt;
      f.directives_.push_back(std::move(*d));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Span directives count here although enabled() passes over them, so this is an upper bound for
  // quick rejection and not the final answer.
  for (const auto& d : f.directives_) f.max_limit_ = std::max(f.max_limit_, d.limit);
  return f;
}

LogFilter LogFilter::default_filter() {
  std::string text = "info";
  for (auto t : TRANSPORT_LOG_TARGETS) text += fmt::format(",{}=warn", t);
  // The result is dereferenced unchecked, so every name in TRANSPORT_LOG_TARGETS must consist of
  // characters that target_char accepts.
  return *parse(text);
}

LogFilter LogFilter::from_env(const char* value) {
  if (value == nullptr) return default_filter();
  std::string_view text(value);
  if (!is_valid_utf8(text)) return default_filter();
  // Set but empty differs from unset: the filter has no directives, so no event is enabled. Text
  // that does not parse falls back to the default instead.
  if (text.empty()) return LogFilter();
  auto parsed = parse(text);
  return parsed ? std::move(*parsed) : default_filter();
}

bool LogFilter::enabled(std::string_view target, LogLevel level) const {
  if (verbosity(level) > static_cast<int>(max_limit_)) return false;
  const LogDirective* best = nullptr;
  for (const auto& d : directives_) {
    if (d.span) continue;  // no spans are ever open around our events
    // This is a plain text prefix, not a match by path segments: "net" also covers "network".
    if (!target.starts_with(d.target)) continue;
    // Longest target wins; among equals the later directive.
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  // Under "info,net=warn,net::dns=debug", a Debug event of "net::dns::cache" passes (4 <= 4),
  // while an Info event of "net::tcp" does not (3 > 2). A target that no directive matches is
  // disabled.
  return best && verbosity(level) <= static_cast<int>(best->limit);
}

bool log_colour_from_env(const char* no_color) {
  if (no_color == nullptr) return true;
  std::string_view v(no_color);
  // Any non-empty valid text turns colour off, even "0"; an empty or invalid value counts as
  // unset.
  return v.empty() || !is_valid_utf8(v);
}

std::string format_log_line(std::optional<std::chrono::system_clock::time_point> time, LogLevel level,
                            std::string_view message, std::span<const LogField> fields, bool colour) {
  std::string line;
  // Stamp, level, escapes, blanks and line feed take 52 bytes in colour with a four-digit year, so
  // a line without fields normally needs no second allocation.
  line.reserve(64 + message.size());
  std::string stamp = "<unknown time>";
  if (time) {
    auto since = time->time_since_epoch();
    // Rounding down keeps the microseconds non-negative before 1970: -0.25 s splits into -1 s and
    // 750000 microseconds, where truncation would leave -250000.
    auto secs = std::chrono::floor<std::chrono::seconds>(since);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since - secs).count();
    std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    // If the conversion fails, the placeholder stamp stays and the line is still produced.
    if (gmtime_r(&t, &tm) != nullptr) {
      stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                          tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
    }
  }
  if (colour) {
    line += DIM;
    line += stamp;
    line += RESET;
    line += ' ';
    line += level_colour(level);
    line += level_word(level);
    line += RESET;
  } else {
    line += stamp;
    line += ' ';
    line += level_word(level);
  }
  line += ' ';
  line += message;
  for (const auto& f : fields) {
    // Fields under the "log." prefix are left out of the printed line.
    if (f.name.starts_with("log.")) continue;
    line += ' ';
    if (colour) {
      line += ITALIC;
      line += f.name;
      line += RESET;
      line += DIM;
      line += '=';
      line += RESET;
    } else {
      line += f.name;
      line += '=';
    }
    line += f.value;
  }
  // The line feed belongs to the string, so log_write can emit the whole line with one fwrite.
  line += '\n';
  return line;
}

void install_logging() {
  auto* logger =
      new Logger{LogFilter::from_env(std::getenv("TERVIK_LOG")), log_colour_from_env(std::getenv("NO_COLOR")), {}};
  Logger* expected = nullptr;
  // Only the first call can replace null; a second one ends the process. The release half pairs
  // with the acquire loads below, so a thread that sees the pointer also sees a filled Logger. An
  // installed Logger is never deleted, since other threads may be using it.
  if (!installed_logger.compare_exchange_strong(expected, logger, std::memory_order_acq_rel)) {
    delete logger;
    std::fputs("Unable to install global subscriber\n", stderr);
    std::abort();
  }
}

bool log_enabled(std::string_view target, LogLevel level) noexcept {
  const Logger* logger = installed_logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->filter.enabled(target, level);
}

void log_write(LogLevel level, std::string_view message) noexcept {
  Logger* logger = installed_logger.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  // The function is noexcept, so an exception from formatting or locking would end the process if
  // it left this block.
  try {
    auto line = format_log_line(std::chrono::system_clock::now(), level, message, {}, logger->colour);
    // Formatting happens before the lock, which keeps the lock short; lines of different threads
    // can therefore appear slightly out of time order.
    std::lock_guard lock(logger->write_mutex);
    // Flushing each line makes it appear at once even when standard output is a pipe or file. A
    // short write or failed flush is reported on standard error and the line is not retried.
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
      std::fputs("tervik: failed to write a log line to standard output\n", stderr);
    }
  } catch (...) {
    // Logging never stops the daemon.
  }
}

}  // namespace tervik
