// JsonError: the failure of the JSON reader or writer (core/util/json.hpp),
// apart from the reader so that a unit that only reads or writes JSON does
// not depend on the error type's header.
//
//     try {
//       auto info = json::from_json<ControlInfo>(text);
//     } catch (const json::JsonError& e) {
//       e.reason();  // "missing field `port`"
//       e.path();    // "." (the record that lacks it)
//     }
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/util/error.hpp"

namespace tervik::json {

// A failure of the JSON reader (or writer): the message and the position where
// the reader stood. Line counts from 1; the column counts bytes within the
// line. Line 0 means no position; the text is then the message alone.
// The path (see path()) is not part of the text.
class JsonError : public Error {
  struct Position {
    std::string reason;
    std::size_t line;
    std::size_t column;
    std::string path;
  };

 public:
  JsonError(std::string message, std::size_t line, std::size_t column, std::string path = std::string(ROOT_PATH));

  // The path of the document itself.
  static constexpr std::string_view ROOT_PATH = ".";

  // The message without the position suffix.
  const std::string& reason() const noexcept { return detail<Position>().reason; }
  std::size_t line() const noexcept { return detail<Position>().line; }
  std::size_t column() const noexcept { return detail<Position>().column; }
  // Where in the document the reader was: "." at the top, else keys and
  // array indices joined by "." ("machines.1.sessions.0.status").
  const std::string& path() const noexcept { return detail<Position>().path; }

 private:
  explicit JsonError(std::shared_ptr<const Position> position);
  explicit JsonError(const Error& copy) : Error(copy) {}
  [[noreturn]] static void raise_as(const Error& copy) { throw JsonError(copy); }
};

}  // namespace tervik::json
