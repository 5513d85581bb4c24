// The subsystems' failure types under context: each keeps its ErrorKind, is
// caught as its own type after with_context, and keeps what it carries.
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/control/client.hpp"
#include "core/control/server.hpp"
#include "core/net/transport/transport.hpp"
#include "core/pairing/rendezvous.hpp"
#include "core/pairing/spake2.hpp"
#include "core/tunnels/tunnel.hpp"
#include "core/util/error.hpp"
#include "core/util/error_kind.hpp"

namespace tervik {
namespace {

// Throws each listed failure through two nested with_context calls and inspects the one captured
// exception twice. The first look is through the common Error base, for the kind and the chain of
// messages; the second is through the row's own predicate, for the concrete type and the values it
// carries. A row pairs throw_root, which raises the failure, with caught_as_its_type, which
// catches builds. The two looks share one exception_ptr, so neither may consume it.
struct Case {
  const char* name;
  ErrorKind kind;
  std::function<void()> throw_root;
  std::function<bool(std::exception_ptr)> caught_as_its_type;
};

// Lets the language's own handler matching decide: a wrapper that had lost the concrete type would
// land in the catch-all and give false. A handler for E also takes types derived from E, which is
// how the "daemon busy as not answering" row accepts a DaemonBusy while its kind stays
// daemon_busy.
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

TEST(ErrorKinds, SubsystemTypesSurviveTwoContexts) {
  using transport::TransportError;
  const std::vector<Case> cases = {
      {"transport", ErrorKind::transport, [] { throw TransportError(TransportError::Kind::reset, "root", 7); },
       catches<TransportError>(
           [](const TransportError& e) { return e.kind() == TransportError::Kind::reset && e.code() == 7; })},
      {"io", ErrorKind::io, [] { throw tunnels::IoError(tunnels::IoError::Kind::broken_pipe, "root"); },
       catches<tunnels::IoError>([](const tunnels::IoError& e) {
         return e.kind() == tunnels::IoError::Kind::broken_pipe && e.is_disconnect();
       })},
      {"spake2", ErrorKind::spake2, [] { throw pairing::Spake2Error(pairing::Spake2Error::Kind::BadSide); },
       catches<pairing::Spake2Error>(
           [](const pairing::Spake2Error& e) { return e.kind() == pairing::Spake2Error::Kind::BadSide; })},
      {"rendezvous", ErrorKind::rendezvous,
       [] { throw pairing::RendezvousError(pairing::RendezvousError::Kind::Used); },
       catches<pairing::RendezvousError>(
           [](const pairing::RendezvousError& e) { return e.kind() == pairing::RendezvousError::Kind::Used; })},
      {"daemon not answering", ErrorKind::daemon_not_answering, [] { throw control::DaemonNotAnswering("root"); },
       catches<control::DaemonNotAnswering>([](const control::DaemonNotAnswering&) { return true; })},
      {"daemon busy", ErrorKind::daemon_busy, [] { throw control::DaemonBusy("root"); },
       catches<control::DaemonBusy>([](const control::DaemonBusy&) { return true; })},
      {"daemon busy as not answering", ErrorKind::daemon_busy, [] { throw control::DaemonBusy("root"); },
       catches<control::DaemonNotAnswering>([](const control::DaemonNotAnswering&) { return true; })},
      {"closed unanswered", ErrorKind::connection_closed_unanswered,
       [] { throw control::ConnectionClosedUnanswered("root"); },
       catches<control::ConnectionClosedUnanswered>([](const control::ConnectionClosedUnanswered&) { return true; })},
      {"rejection", ErrorKind::rejection, [] { throw control::Rejection(422, "root"); },
       catches<control::Rejection>([](const control::Rejection& r) { return r.status() == 422u; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::exception_ptr failure;
    try {
      with_context("outer", [&] { with_context("inner", c.throw_root); });
    } catch (...) {
      failure = std::current_exception();
    }
    // Rethrowing a null exception_ptr is undefined, so the test must stop here if nothing was
    // thrown.
    ASSERT_TRUE(failure);
    try {
      std::rethrow_exception(failure);
    } catch (const Error& e) {
      // The qualified call picks the base's ErrorKind; types such as TransportError have a kind()
      // with an enum of their own.
      EXPECT_EQ(e.Error::kind(), c.kind);
      // Two contexts and the root make three entries, outermost first.
      EXPECT_EQ(e.chain().size(), 3u);
      EXPECT_EQ(e.chain()[0], "outer");
      EXPECT_EQ(e.chain()[1], "inner");
      EXPECT_TRUE(e.text().starts_with("outer: inner: ")) << e.text();
    }
    EXPECT_TRUE(c.caught_as_its_type(failure));
  }
}

}  // namespace
}  // namespace tervik
