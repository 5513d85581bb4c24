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
//
// A failure that callers must tell apart has a kind (`ErrorKind`, listed in
// core/util/error_kind.hpp) and a type of its own derived from Error
// (`json::JsonError`, `transport::TransportError`, `control::Rejection`, ...). Such a type holds nothing of its own:
// what it carries lives in the Error, so a copy made as a plain Error (by `current_error`, `context`, a stored
// `std::optional<Error>`) keeps its kind and what the kind carries, and `raise()` throws it as its own type again.
// `with_context` rethrows that way, so a caller still catches the kind's type
// under any context added on the way:
//
//     try {
//       with_context("reading the reply", [&] { return json::from_json<Reply>(text); });
//     } catch (const json::JsonError& e) {   // still a JsonError
//       e.text();                            // "reading the reply: missing field `id` at line 1 column 2"
//       e.kind();                            // ErrorKind::json, also on a plain Error copy
//     }
//
// Rethrow a stored failure with `raise()`, not `throw`: `throw *failure`
// throws a plain Error, which no catch of the kind's type matches.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace boost::system {
class error_code;
}

namespace tervik {

// The kinds of failure that callers tell apart, listed in
// core/util/error_kind.hpp (which code that names a kind includes); an
// Error made without one has the kind `other`, 0.
enum class ErrorKind : std::uint8_t;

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

  // The kind; a kind's own type may hide this with a kind of its own
  // (`TransportError::kind()`), which Error::kind() still reaches.
  ErrorKind kind() const noexcept { return kind_; }

  // Throws this failure as the type it was made as (a TransportError as a
  // TransportError), with its whole chain.
  [[noreturn]] void raise() const;

 protected:
  // For a kind's own type: `raise_as` throws a copy as that type (from a
  // private constructor taking the Error), `detail` is what the kind carries
  // besides its messages, read back with detail<T>().
  using RaiseAs = void (*)(const Error&);
  Error(ErrorKind kind, RaiseAs raise_as, std::string message, std::shared_ptr<const void> detail = nullptr);
  Error(ErrorKind kind, RaiseAs raise_as, std::vector<std::string> chain, std::shared_ptr<const void> detail = nullptr);

  template <class T>
  const T& detail() const noexcept {
    return *static_cast<const T*>(detail_.get());
  }

 private:
  void rebuild_text();

  std::vector<std::string> chain_;
  std::string text_;
  ErrorKind kind_{};  // other
  RaiseAs raise_as_ = nullptr;
  std::shared_ptr<const void> detail_;
};

// Throws an Error with a formatted message.
template <typename... Args>
[[noreturn]] void fail(fmt::format_string<Args...> format, Args&&... args) {
  throw Error(fmt::format(format, std::forward<Args>(args)...));
}

// Turns the exception in flight (inside a catch block) into an Error: an
// Error (of any kind) is copied with its kind, any other std::exception
// becomes a one-message Error with its what() text.
Error current_error();

// Runs `step`; a failure escaping it gets `context` as its new outer message
// and keeps its kind and type.
template <typename F>
decltype(auto) with_context(std::string_view context, F&& step) {
  try {
    return std::forward<F>(step)();
  } catch (...) {
    current_error().context(std::string(context)).raise();
  }
}

// An Error for a failed system call: `errno_value`'s text, e.g. "No such file
// or directory (os error 2)".
Error system_error(int errno_value);

// An Error for a failed Asio or Beast operation: a system (or generic) code
// as system_error() gives it, any other category with its own message
// ("end of stream", "bad version").
Error error_from(const boost::system::error_code& ec);

}  // namespace tervik
