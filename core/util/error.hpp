// Error: the one failure type of tervik.
//
// A failure is a chain of messages, outermost first. Code that knows what it
// was doing adds context on the way out, so a failure reads like
//
//     reading /Users/me/Tervik/config.json: No such file or directory
//
// Failures travel as exceptions. Throw an `Error` (or call `fail`) where a
// failure starts; wrap a step with `with_context` to prefix what the step was
// for. Any other std::exception caught by `with_context` becomes the innermost
// message of the chain, so system errors keep their own text.
//
//     auto text = with_context(fmt::format("reading {}", path),
//                              [&] { return read_file(path); });
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tervik {

class Error : public std::exception {
 public:
  // A failure with a single message and no cause.
  explicit Error(std::string message);

  // A failure whose messages are `chain`, outermost first. `chain` must not
  // be empty.
  explicit Error(std::vector<std::string> chain);

  // Returns a copy with `outer` put in front of this chain.
  Error context(std::string outer) const&;
  Error context(std::string outer) &&;

  // The messages, outermost first.
  const std::vector<std::string>& chain() const noexcept { return chain_; }

  // The outermost message alone.
  const std::string& message() const noexcept { return chain_.front(); }

  // The whole chain joined by ": ".
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }

 private:
  void rebuild_text();

  std::vector<std::string> chain_;
  std::string text_;
};

// Throws an Error with a formatted message.
template <typename... Args>
[[noreturn]] void fail(fmt::format_string<Args...> format, Args&&... args) {
  throw Error(fmt::format(format, std::forward<Args>(args)...));
}

// Turns the exception in flight (inside a catch block) into an Error: an
// Error stays as it is, any other std::exception becomes a one-message Error
// with its what() text.
Error current_error();

// Runs `step`; a failure escaping it gets `context` as its new outer message.
template <typename F>
decltype(auto) with_context(std::string_view context, F&& step) {
  try {
    return std::forward<F>(step)();
  } catch (...) {
    throw current_error().context(std::string(context));
  }
}

// An Error for a failed system call: `errno_value`'s text, e.g. "No such file
// or directory (os error 2)".
Error system_error(int errno_value);

}  // namespace tervik
