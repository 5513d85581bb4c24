/*
 * Drives PairingJobTable directly, with no network and no running exchange: a test inserts a job
 * in a chosen state and slot, then makes the calls a task or a user would make. The task pointer
 * that add returns has to be passed back to park and set_state_from, while set_state goes by the
 * id alone. Results are read through view, and errors are compared by their text.
 */
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/pairing/jobs.hpp"
#include "core/pairing/mailbox_socket.hpp"
#include "core/util/json.hpp"
#include "core/util/runtime.hpp"
#include "tests/support/error_text.hpp"

namespace tervik::pairing {
namespace {

using tervik::testing::error_text;

class Jobs : public ::testing::Test {
 protected:
  std::shared_ptr<JobTask> add(const std::string& id, std::string_view role, PairingState state,
                               PairingJob::Slot slot) {
    auto task = std::make_shared<JobTask>(rt_.executor());
    // The builder captures the arguments by reference, so it has to run before add returns. The
    // job and the caller share the task, which lets a test look at task->cancelled() later.
    jobs_.insert_locked([&] { return PairingJob{id, std::string(role), state, slot, nullptr, task}; });
    return task;
  }
  // A parked exchange whose connection is never used.
  static std::shared_ptr<PendingPairing> pending(std::string name) {
    JoinRequest request;
    request.name = std::move(name);
    return std::make_shared<PendingPairing>(PendingPairing{MailboxConnection(nullptr), PairingKeys{}, request});
  }

  // Declared before the table, so the jobs and their tasks are destroyed while the runtime still
  // exists.
  Runtime rt_{1, 1};
  PairingJobTable jobs_;
};

TEST(PairingJobId, TwelveHexCharactersEachTimeNew) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = new_pairing_job_id();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}"))) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST_F(Jobs, ViewsAndUnknownIds) {
  EXPECT_TRUE(jobs_.empty());
  EXPECT_FALSE(jobs_.any_in_progress());
  add("a1", HOST_ROLE, PairingShowingCode{"4821-amber-tiger", 7}, PairingJob::Slot::None);
  EXPECT_FALSE(jobs_.empty());
  EXPECT_TRUE(jobs_.any_in_progress());
  EXPECT_EQ(json::to_json_compact(jobs_.view("a1")),
            R"({"id":"a1","role":"host","state":"showing_code","code":"4821-amber-tiger","expires_at":7})");
  EXPECT_EQ(error_text([&] { jobs_.view("zz"); }), "no pairing zz");
  EXPECT_EQ(error_text([&] { jobs_.cancel("zz"); }), "no pairing zz");
  EXPECT_EQ(error_text([&] { jobs_.take_pending("zz"); }), "no pairing zz");
}

TEST_F(Jobs, ConfirmTakesTheParkedExchangeOnce) {
  auto task = add("g1", GUEST_ROLE, PairingConnecting{}, PairingJob::Slot::Empty);
  EXPECT_EQ(error_text([&] { jobs_.take_pending("g1"); }), "nothing to confirm");
  jobs_.park("g1", task, pending("laptop"));
  auto v = jobs_.view("g1");
  ASSERT_TRUE(std::holds_alternative<PairingAwaitingConfirmation>(v.state));
  EXPECT_EQ(std::get<PairingAwaitingConfirmation>(v.state).request.name, "laptop");
  // Taking moves the exchange out of the slot, so a second confirmation finds the job but nothing
  // in it. The view above had only read the request.
  EXPECT_EQ(jobs_.take_pending("g1")->request.name, "laptop");
  EXPECT_EQ(error_text([&] { jobs_.take_pending("g1"); }), "nothing to confirm");

  add("h1", HOST_ROLE, PairingConnecting{}, PairingJob::Slot::None);
  EXPECT_EQ(error_text([&] { jobs_.take_pending("h1"); }), "nothing to confirm on this side");
}

TEST_F(Jobs, CancelWinsOverTheTaskButNotOverAConfirmation) {
  auto task = add("g1", GUEST_ROLE, PairingConnecting{}, PairingJob::Slot::Empty);
  jobs_.cancel("g1");
  EXPECT_TRUE(task->cancelled());
  EXPECT_EQ(jobs_.view("g1").state, PairingState{PairingCancelled{}});
  // The cancelled task's late outcome and exchange are dropped.
  jobs_.set_state_from("g1", task, PairingFailed{"late"});
  jobs_.park("g1", task, pending("late"));
  EXPECT_EQ(jobs_.view("g1").state, PairingState{PairingCancelled{}});
  // This is the answer of a job without a slot, not the "nothing to confirm" of an empty one.
  EXPECT_EQ(error_text([&] { jobs_.take_pending("g1"); }), "nothing to confirm on this side");
  // A confirmation that had already taken its exchange still records its end.
  jobs_.set_state("g1", PairingDone{"c", "m"});
  // The inner parentheses are needed: braces do not keep the comma in {"c", "m"} from splitting
  // the macro's arguments.
  EXPECT_EQ(jobs_.view("g1").state, (PairingState{PairingDone{"c", "m"}}));
  // Cancelling a finished job turns it cancelled all the same.
  jobs_.cancel("g1");
  EXPECT_EQ(jobs_.view("g1").state, PairingState{PairingCancelled{}});
  EXPECT_FALSE(jobs_.any_in_progress());  // jobs that ended do not hold up a restart
}

TEST_F(Jobs, ParkedExchangeDroppedByCancel) {
  auto task = add("g1", GUEST_ROLE, PairingConnecting{}, PairingJob::Slot::Empty);
  auto p = pending("laptop");
  std::weak_ptr<PendingPairing> watch = p;
  // Moving p leaves the table as the only owner; a copy kept here would hold the exchange alive
  // past the cancel.
  jobs_.park("g1", task, std::move(p));
  EXPECT_FALSE(watch.expired());
  jobs_.cancel("g1");
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace tervik::pairing
