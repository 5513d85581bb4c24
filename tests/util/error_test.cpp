/*
 * Checks how context messages stack up on an error, both through `context`, which makes a new
 * Error, and through `with_context`, which wraps whatever a callable throws.
 */
#include "core/util/error.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace tervik {
namespace {

TEST(Error, ChainIsShownOuterFirstJoinedByColon) {
  Error inner("No such file or directory (os error 2)");
  Error outer = inner.context("reading /tmp/x.json").context("loading settings");
  EXPECT_STREQ(outer.what(), "loading settings: reading /tmp/x.json: No such file or directory (os error 2)");
  EXPECT_EQ(outer.message(), "loading settings");
  EXPECT_EQ(outer.chain().size(), 3u);
  // The original is untouched by a copying context().
  EXPECT_STREQ(inner.what(), "No such file or directory (os error 2)");
}

TEST(Error, WithContextWrapsErrorsAndForeignExceptions) {
  try {
    // `fail` fills the placeholder first, so "bad {}" with 1 becomes the inner link "bad 1".
    with_context("parsing a", [] { fail("bad {}", 1); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "parsing a: bad 1");
  }
  try {
    with_context("outer", [] { with_context("inner", [] { throw std::runtime_error("boom"); }); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "outer: inner: boom");
  }
  // Without a failure, the callable's return value comes through unchanged.
  EXPECT_EQ(with_context("ok", [] { return 7; }), 7);
}

}  // namespace
}  // namespace tervik
