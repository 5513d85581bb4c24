/*
 * Checks that an error keeps its kind, its concrete C++ type and its carried data while context is
 * added around it. Each kind supplies a function that throws a root failure and a predicate that
 * catches it by type. The main test sends every root through three ways of adding context, then
 * inspects the result once as a plain Error and once as its own type. A final set comparison ties
 * the table of cases to ERROR_KINDS.
 */
#include "core/util/error.hpp"
#include "core/util/error_kind.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/util/json.hpp"
#include "core/util/json_error.hpp"

namespace tervik {
namespace {

// A kind's own type as the subsystems write theirs: nothing of its own, what
// it carries (here a number) in the Error.
template <ErrorKind K>
class KindError : public Error {
 public:
  // Passing `raise_as` to the base lets code that holds only an Error throw it again as this type.
  // The number is held through a shared pointer to const, so copies can share it without changing
  // it.
  explicit KindError(std::string message)
      : Error(K, &raise_as, std::move(message), std::make_shared<const int>(carried_for(K))) {}
  int carried() const noexcept { return detail<int>(); }

  // Gives each kind its own number, so data mixed up between kinds is noticed: a kind with value 3
  // carries 103.
  static int carried_for(ErrorKind kind) { return 100 + static_cast<int>(kind); }

 private:
  explicit KindError(const Error& copy) : Error(copy) {}
  // Throwing the Error itself would lose the derived type, so the copy is first rebuilt as a
  // KindError.
  [[noreturn]] static void raise_as(const Error& copy) { throw KindError(copy); }
};

struct Case {
  ErrorKind kind;
  std::function<void()> throw_root;  // throws the root failure, text "root"
  // Rethrows `failure` and tells whether a catch of the kind's type took it
  // with what the kind carries intact.
  std::function<bool(std::exception_ptr)> caught_as_its_type;
};

// Builds a predicate that is true only if the failure is caught as `E` and `check` accepts it.
// With `E` = Error any kind matches, so the kind itself has to be compared separately.
template <class E, class Check>
std::function<bool(std::exception_ptr)> catches(Check check) {
  return [check](std::exception_ptr failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const E& e) {
      return check(e);
    } catch (...) {
      return false;
    }
  };
}

template <ErrorKind K>
Case kind_case() {
  return {K, [] { throw KindError<K>("root"); },
          catches<KindError<K>>([](const KindError<K>& e) { return e.carried() == KindError<K>::carried_for(K); })};
}

// The plain and JSON kinds have types of their own and are written out. The JSON check expects
// `reason()` to stay "root" even after the full text has gained two contexts.
std::vector<Case> cases() {
  return {
      {ErrorKind::other, [] { throw Error("root"); }, catches<Error>([](const Error&) { return true; })},
      {ErrorKind::json, [] { throw json::JsonError("root", 0, 0, "machines.1.port"); },
       catches<json::JsonError>([](const json::JsonError& e) {
         return e.reason() == "root" && e.path() == "machines.1.port" && e.line() == 0;
       })},
      kind_case<ErrorKind::transport>(),
      kind_case<ErrorKind::io>(),
      kind_case<ErrorKind::spake2>(),
      kind_case<ErrorKind::rendezvous>(),
      kind_case<ErrorKind::peer_offline>(),
      kind_case<ErrorKind::no_stream_free>(),
      kind_case<ErrorKind::daemon_not_answering>(),
      kind_case<ErrorKind::daemon_busy>(),
      kind_case<ErrorKind::connection_closed_unanswered>(),
      kind_case<ErrorKind::rejection>(),
  };
}

// Returns null after recording a test failure if nothing was thrown, so the result needs a check
// before it is rethrown.
std::exception_ptr caught(const std::function<void()>& step) {
  try {
    step();
  } catch (...) {
    return std::current_exception();
  }
  ADD_FAILURE() << "nothing thrown";
  return nullptr;
}

TEST(ErrorKind, EveryKindKeepsItsKindTypeAndChainUnderTwoContexts) {
  // Gathers the kinds that have a case. A kind added to ERROR_KINDS without one makes the last
  // comparison fail.
  std::set<ErrorKind> covered;
  for (const Case& c : cases()) {
    SCOPED_TRACE(error_kind_name(c.kind));
    covered.insert(c.kind);

    // The ways a failure gets context on its way out: with_context, a
    // context() copy raised again, and a stored copy raised later.
    const std::vector<std::pair<const char*, std::function<void()>>> paths = {
        {"with_context", [&] { with_context("outer", [&] { with_context("inner", c.throw_root); }); }},
        {"context copies",
         [&] {
           try {
             c.throw_root();
           } catch (const Error& e) {
             // `context` returns a new Error, so the call made last ends up outermost: "outer:
             // inner: root".
             e.context("inner").context("outer").raise();
           }
         }},
        {"stored",
         [&] {
           std::optional<Error> failure;
           try {
             with_context("inner", c.throw_root);
           } catch (...) {
             // `current_error` is called inside the handler, while the exception is still active.
             // The copy it returns outlives the handler.
             failure = current_error();
           }
           Error outer = failure->context("outer");
           // The source is destroyed before the raise, so `outer` has to hold everything it needs
           // itself.
           failure.reset();
           outer.raise();
         }},
    };
    for (const auto& [name, path] : paths) {
      SCOPED_TRACE(name);
      std::exception_ptr failure = caught(path);
      ASSERT_TRUE(failure);
      try {
        std::rethrow_exception(failure);
      } catch (const Error& e) {
        EXPECT_EQ(e.Error::kind(), c.kind);
        EXPECT_EQ(e.text(), "outer: inner: root");
        EXPECT_EQ(e.chain(), (std::vector<std::string>{"outer", "inner", "root"}));
        EXPECT_EQ(current_error().Error::kind(), c.kind);
      }
      // The exception pointer still owns the failure, so it can be rethrown a second time to test
      // its type.
      EXPECT_TRUE(c.caught_as_its_type(failure));
    }
  }
  EXPECT_EQ(covered, std::set<ErrorKind>(std::begin(ERROR_KINDS), std::end(ERROR_KINDS)));
}

TEST(ErrorKind, ForeignExceptionsBecomePlainErrors) {
  // An exception from outside the Error family keeps its `what()` text as the innermost link and
  // gets kind `other`.
  std::exception_ptr failure = caught([] { with_context("outer", [] { throw std::runtime_error("boom"); }); });
  try {
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::other);
    EXPECT_EQ(e.text(), "outer: boom");
  }
}

}  // namespace
}  // namespace tervik
