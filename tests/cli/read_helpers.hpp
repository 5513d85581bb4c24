// Helpers shared by the reader tests: sample machine ids, the error text of a
// failed read, and a table runner for reader failures.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/util/json.hpp"
#include "core/util/json_error.hpp"
#include "core/util/machine_id.hpp"
#include "tests/support/error_text.hpp"

namespace tervik::readers_test {

inline constexpr const char* ID_A = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";
inline constexpr const char* ID_B = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

inline MachineId id_a() { return MachineId::parse(ID_A); }
inline MachineId id_b() { return MachineId::parse(ID_B); }

// The message (without position) of reading `text` as a T, or "no error".
template <class T>
std::string reason(std::string_view text) {
  try {
    json::from_json<T>(text);
  } catch (const json::JsonError& e) {
    return e.reason();
  }
  return "no error";
}

// The whole error text, position included.
template <class T>
std::string error_text(std::string_view text) {
  try {
    json::from_json<T>(text);
  } catch (const json::JsonError& e) {
    return e.text();
  }
  return "no error";
}

// The message with which MachineId parsing refuses `text`.
inline std::string machine_id_error(std::string_view text) {
  return tervik::testing::error_text([&] { MachineId::parse(text); }, "parsed");
}

struct FailCase {
  const char* name;
  std::string input;
  std::string reason;
};

// Every case fails with exactly its message.
template <class T>
void expect_failures(const std::vector<FailCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(reason<T>(c.input), c.reason) << c.name << ": " << c.input;
  }
}

}  // namespace tervik::readers_test
