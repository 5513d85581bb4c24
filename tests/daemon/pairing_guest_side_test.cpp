// The controller's confirmation in a real daemon, against a joining machine
// played by the test through a scripted mailbox connection: the member is
// kept, and the joining machine told so, only when both can agree.
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/circle/circle_log.hpp"
#include "core/circle/circle_state.hpp"
#include "core/daemon/daemon.hpp"
#include "core/pairing/exchange_messages.hpp"
#include "core/pairing/mailbox_socket.hpp"
#include "core/daemon/pairing.hpp"
#include "core/platform/tools.hpp"
#include "core/util/runtime.hpp"
#include "tests/support/daemon_home.hpp"

namespace tervik::pairing {
namespace {

namespace fs = std::filesystem;

// What the scripted joining machine saw.
struct JoinerLog {
  std::optional<GuestWelcome> welcome;
  std::optional<GuestKept> kept;
};

// The joining machine's end: it acknowledges the welcome; the controller's
// second write (its word that it kept the member) fails when `fail_word`.
class ScriptedJoiner : public MailboxSocket {
 public:
  ScriptedJoiner(PairingKeys keys, bool fail_word, std::shared_ptr<JoinerLog> log)
      : keys_(std::move(keys)), fail_word_(fail_word), log_(std::move(log)) {}

  boost::asio::awaitable<MailboxEvent> read(std::chrono::steady_clock::time_point) override {
    MailboxEvent ev;
    if (inbox_.empty()) {
      ev.kind = MailboxEvent::Kind::Ended;
    } else {
      ev.kind = MailboxEvent::Kind::Text;
      ev.data = inbox_.front();
      inbox_.erase(inbox_.begin());
    }
    co_return ev;
  }

  boost::asio::awaitable<void> write_text(std::string data) override {
    WireMessage m = parse_wire_message(data);
    if (!log_->welcome) {
      GuestReply reply = open_pairing_message<GuestReply>(keys_, m);
      log_->welcome = std::get<GuestWelcome>(reply);
      inbox_.push_back(wire_message_text(seal_pairing_message(keys_, HostAck{true, std::nullopt})));
    } else {
      if (fail_word_) throw Error("Broken pipe (os error 32)");
      log_->kept = open_pairing_message<GuestKept>(keys_, m);
    }
    co_return;
  }

  boost::asio::awaitable<void> send_close() override { co_return; }

 private:
  PairingKeys keys_;
  bool fail_word_;
  std::shared_ptr<JoinerLog> log_;
  std::vector<std::string> inbox_;
};

class GuestSide : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.env.insert({{"TERVIK_CONTROL_PORT", "0"}, {"TERVIK_NAME", "boss"}});
    d_ = boost::asio::co_spawn(rt_.executor(), daemon::start_daemon(root_ / "data", home_.lookup()),
                               boost::asio::use_future)
             .get();
  }
  void TearDown() override { d_.reset(); }

  // Confirms a parked exchange with a joining machine; the job's end state.
  PairingState confirm(bool fail_word) {
    const std::string code = "4821-amber-tiger";
    Spake2 host = Spake2::start(code), guest = Spake2::start(code);
    std::string host_message(reinterpret_cast<const char*>(host.message().data()), host.message().size());
    std::string guest_message(reinterpret_cast<const char*>(guest.message().data()), guest.message().size());
    PairingKeys joiner_keys = finish_key_exchange(std::move(host), guest_message, PairingRole::Host);
    PairingKeys keys = finish_key_exchange(std::move(guest), host_message, PairingRole::Guest);
    MailboxConnection conn(std::make_unique<ScriptedJoiner>(std::move(joiner_keys), fail_word, seen_));
    EndpointAddr addr{MachineId(joiner_.public_key()), {}};
    JoinRequest request{addr.id, "joiner", "macos", "0.0.0", addr};
    auto pending = std::make_shared<PendingPairing>(PendingPairing{std::move(conn), std::move(keys), request});
    std::string id = new_pairing_job_id();
    auto task = std::make_shared<JobTask>(rt_.executor());
    d_->pairing_jobs.insert_locked([&] {
      return PairingJob{id, "guest", PairingAwaitingConfirmation{request}, PairingJob::Slot::Empty, nullptr, task};
    });
    boost::asio::co_spawn(rt_.executor(), confirm_pairing(d_, id, pending, true), boost::asio::use_future).get();
    return d_->pairing_jobs.view(id).state;
  }

  std::size_t stored_members() const {
    auto stored = circle::load_circle_file(root_ / "data" / circle::CIRCLE_FILE);
    return stored ? circle::validate_circle_log(stored->entries).members.size() : 0;
  }
  std::size_t members_in_memory() const {
    std::shared_lock lock(d_->circle_mutex);
    return d_->circle_log ? circle::validate_circle_log(d_->circle_log->entries).members.size() : 0;
  }

  Runtime rt_{2, 4};
  tervik::testing::DaemonHome home_{"tervik-guest-side"};
  fs::path root_ = home_.root();
  std::shared_ptr<daemon::Daemon> d_;
  SecretKey joiner_ = SecretKey::generate();
  std::shared_ptr<JoinerLog> seen_ = std::make_shared<JoinerLog>();
};

TEST_F(GuestSide, KeepsTheMemberAndSaysSo) {
  PairingState end = confirm(false);
  EXPECT_EQ(end, (PairingState{PairingDone{"boss's circle", "joiner"}}));
  ASSERT_TRUE(seen_->welcome);
  ASSERT_TRUE(seen_->kept);
  EXPECT_TRUE(seen_->kept->ok);
  EXPECT_FALSE(seen_->kept->error);
  EXPECT_EQ(stored_members(), 2u);
}

// Without the word the joining machine gives the circle up; the controller
// must not keep a member that is gone.
TEST_F(GuestSide, WordThatCannotBeSentTakesTheMemberOutAgain) {
  PairingState end = confirm(true);
  EXPECT_EQ(end, (PairingState{PairingFailed{"sending to rendezvous: Broken pipe (os error 32)"}}));
  ASSERT_TRUE(seen_->welcome);
  EXPECT_EQ(members_in_memory(), 1u);
  EXPECT_EQ(stored_members(), 1u);
}

}  // namespace
}  // namespace tervik::pairing
