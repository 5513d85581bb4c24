// error_text: what a failing step says, for tests that compare failures.
//
//     EXPECT_EQ(error_text([&] { verify_workshop_entry("tools/run.sh", e); }), "invalid signature");
//     EXPECT_EQ(error_text([&] { validate_workshop_path("a/b.sh"); }), "");   // accepted
//     EXPECT_NE(error_text([&] { prepare(dir); }, "<no error>"), "<no error>");
//
// Only a tervik::Error counts: anything else the step throws goes on up and
// fails the test as it is.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/util/error.hpp"

namespace tervik::testing {

// The text of the Error that `step` throws (outer context first, joined by
// ": "), or `otherwise` ("" unless given) when it returns.
template <class F>
std::string error_text(F&& step, std::string_view otherwise = "") {
  try {
    std::forward<F>(step)();
  } catch (const Error& e) {
    return e.text();
  }
  return std::string(otherwise);
}

}  // namespace tervik::testing
