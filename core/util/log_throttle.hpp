// LogThrottle: keeps one kind of log line from flooding the log.
//
// The first event is written; after that at most `per_window` lines in each
// `window`, however many events come and from however many sources. A line
// that follows held-back events says how many there were:
//
//     LogThrottle refused{3, std::chrono::minutes(1)};
//     if (auto held = refused.admit()) {
//       log_warn(target, "refusing connection from non-member {}{}", id, held_back_note(*held));
//     }
//
// Any thread may call it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace tervik {

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  LogThrottle(std::uint32_t per_window, Clock::duration window) : per_window_(per_window), window_(window) {}

  // An event at `now`: the number of events held back since the last line
  // written when this one is to be written, else nothing (it is counted).
  std::optional<std::uint64_t> admit(Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mutex_);
    if (!started_ || now - window_start_ >= window_) {
      started_ = true;
      window_start_ = now;
      written_ = 0;
    }
    if (written_ >= per_window_) {
      ++held_;
      return std::nullopt;
    }
    ++written_;
    std::uint64_t held = held_;
    held_ = 0;
    return held;
  }

 private:
  std::mutex mutex_;
  std::uint32_t per_window_;
  Clock::duration window_;
  bool started_ = false;
  Clock::time_point window_start_{};
  std::uint32_t written_ = 0;
  std::uint64_t held_ = 0;
};

// "" for none, else " ({n} more since the last line)".
inline std::string held_back_note(std::uint64_t held) {
  if (held == 0) return {};
  return fmt::format(" ({} more since the last line)", held);
}

}  // namespace tervik
