// The joining side's task in a real daemon, against a controller played by
// the test through a scripted mailbox connection: adoption, the checks of
// the welcome, and what happens when the acknowledgement cannot be sent.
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
#include "core/util/files.hpp"
#include "core/util/hex.hpp"
#include "core/util/runtime.hpp"
#include "tests/support/daemon_home.hpp"

namespace tervik::pairing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the scripted controller saw and did.
struct ControllerLog {
  std::optional<HostHello> hello;
  std::optional<HostAck> ack;
  int writes = 0;
  bool closed = false;
  // What it says after an ok acknowledgement; none: it goes away instead.
  std::optional<GuestKept> kept = GuestKept{true, std::nullopt};
};

// A mailbox connection whose other end is a controller run by the test: it
// answers the host's key exchange, opens its hello and replies with what
// `reply` makes of it; the host's second write (its acknowledgement) fails
// when `fail_ack` is set.
class ScriptedController : public MailboxSocket {
 public:
  using Reply = std::function<GuestReply(const HostHello&, const PairingKeys&)>;

  ScriptedController(const std::string& code, const Spake2Message& host_message, Reply reply, bool fail_ack,
                     std::shared_ptr<ControllerLog> log)
      : reply_(std::move(reply)), fail_ack_(fail_ack), log_(std::move(log)) {
    Spake2 guest = Spake2::start(code);
    inbox_.push_back(wire_message_text(WireMessage{WirePake{to_hex(std::span<const std::uint8_t>(guest.message()))}}));
    std::string host(reinterpret_cast<const char*>(host_message.data()), host_message.size());
    keys_ = finish_key_exchange(std::move(guest), host, PairingRole::Guest);
  }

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
    ++log_->writes;
    WireMessage m = parse_wire_message(data);
    if (log_->writes == 1) {
      log_->hello = open_pairing_message<HostHello>(keys_, m);
      WireMessage sealed = seal_pairing_message(keys_, reply_(*log_->hello, keys_));
      inbox_.push_back(wire_message_text(sealed));
    } else {
      if (fail_ack_) throw Error("Broken pipe (os error 32)");
      log_->ack = open_pairing_message<HostAck>(keys_, m);
      if (log_->ack->ok && log_->kept) inbox_.push_back(wire_message_text(seal_pairing_message(keys_, *log_->kept)));
    }
    co_return;
  }

  boost::asio::awaitable<void> send_close() override {
    log_->closed = true;
    co_return;
  }

 private:
  Reply reply_;
  bool fail_ack_;
  std::shared_ptr<ControllerLog> log_;
  PairingKeys keys_;
  std::vector<std::string> inbox_;
};

class HostSide : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.env.insert({{"TERVIK_CONTROL_PORT", "0"}, {"TERVIK_NAME", "joiner"}});
    d_ = boost::asio::co_spawn(rt_.executor(), daemon::start_daemon(root_ / "data", home_.lookup()),
                               boost::asio::use_future)
             .get();
  }
  void TearDown() override { d_.reset(); }

  // Runs the host task against the scripted controller; the job's end state.
  PairingState run(ScriptedController::Reply reply, bool fail_ack) {
    const std::string code = "4821-amber-tiger";
    Spake2 host = Spake2::start(code);
    auto socket = std::make_unique<ScriptedController>(code, host.message(), std::move(reply), fail_ack, seen_);
    MailboxConnection conn(std::move(socket));
    auto task = std::make_shared<JobTask>(rt_.executor());
    std::string id = new_pairing_job_id();
    d_->pairing_jobs.insert_locked([&] {
      task->start(run_host_pairing(d_, id, std::move(conn), std::move(host), task));
      return PairingJob{id, "host", PairingShowingCode{code, 0}, PairingJob::Slot::None, nullptr, task};
    });
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      PairingView v = d_->pairing_jobs.view(id);
      if (!std::holds_alternative<PairingShowingCode>(v.state)) return v.state;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the job did not end";
    return PairingCancelled{};
  }

  // A welcome into a circle of `controller`, listing the joining machine
  // unless `include` is false, signed by `signer`.
  ScriptedController::Reply welcome(bool include = true, const SecretKey* signer = nullptr) {
    return [this, include, signer](const HostHello& hello, const PairingKeys& keys) -> GuestReply {
      circle::CircleLog log{{circle::make_genesis(controller_, "boss", 1'700'000'000)}};
      if (include) circle::append_circle_op(log, controller_, circle::AddMember{hello.addr.id, hello.name});
      EndpointAddr addr{MachineId(controller_.public_key()), {}};
      return GuestWelcome{log, addr, "boss", pairing_proof(signer ? *signer : controller_, PairingRole::Guest, keys)};
    };
  }

  bool circle_file_exists() const { return fs::exists(root_ / "data" / circle::CIRCLE_FILE); }
  bool in_circle() const {
    std::shared_lock lock(d_->circle_mutex);
    return d_->circle_log.has_value();
  }

  Runtime rt_{2, 4};
  tervik::testing::DaemonHome home_{"tervik-host-side"};
  fs::path root_ = home_.root();
  std::shared_ptr<daemon::Daemon> d_;
  SecretKey controller_ = SecretKey::generate();
  std::shared_ptr<ControllerLog> seen_ = std::make_shared<ControllerLog>();
};

TEST_F(HostSide, AdoptsTheCircleAndAcknowledges) {
  PairingState end = run(welcome(), false);
  EXPECT_EQ(end, (PairingState{PairingDone{"boss's circle", "boss"}}));
  ASSERT_TRUE(seen_->hello);
  EXPECT_EQ(seen_->hello->addr.id, d_->id());
  EXPECT_EQ(seen_->hello->name, "joiner");
  EXPECT_EQ(seen_->hello->platform, PLATFORM_NAME);  // the build's own word, as every other view
  ASSERT_TRUE(seen_->ack);
  EXPECT_TRUE(seen_->ack->ok);
  EXPECT_FALSE(seen_->ack->error);
  EXPECT_TRUE(seen_->closed);
  EXPECT_TRUE(circle_file_exists());
  auto stored = circle::load_circle_file(root_ / "data" / circle::CIRCLE_FILE);
  ASSERT_TRUE(stored);
  EXPECT_EQ(circle::validate_circle_log(stored->entries).members.size(), 2u);
}

// The controller keeps the new member only once it has the acknowledgement,
// so a joining machine that could not send it does not keep the circle.
TEST_F(HostSide, AcknowledgementThatCannotBeSentUndoesTheAdoption) {
  PairingState end = run(welcome(), true);
  EXPECT_EQ(end, (PairingState{PairingFailed{"sending to rendezvous: Broken pipe (os error 32)"}}));
  EXPECT_FALSE(in_circle());
  EXPECT_FALSE(circle_file_exists());
}

// A controller that times out before the acknowledgement arrives (a mailbox
// that stalls, a controller that sleeps) keeps nothing, and never says that
// it kept the member: the joining machine must not stay in the circle.
TEST_F(HostSide, ControllerThatNeverSaysItKeptTheMemberUndoesTheAdoption) {
  seen_->kept.reset();
  PairingState end = run(welcome(), false);
  EXPECT_EQ(end, (PairingState{PairingFailed{
                     "the controller did not confirm that it kept this machine: the other machine disconnected"}}));
  ASSERT_TRUE(seen_->ack);
  EXPECT_TRUE(seen_->ack->ok);
  EXPECT_FALSE(in_circle());
  EXPECT_FALSE(circle_file_exists());
}

TEST_F(HostSide, ControllerThatCouldNotKeepTheMemberUndoesTheAdoption) {
  seen_->kept = GuestKept{false, std::string("writing circle.json: No space left on device (os error 28)")};
  PairingState end = run(welcome(), false);
  EXPECT_EQ(end, (PairingState{PairingFailed{"the controller could not keep this machine: writing circle.json: No "
                                             "space left on device (os error 28)"}}));
  EXPECT_FALSE(in_circle());
  EXPECT_FALSE(circle_file_exists());
}

TEST_F(HostSide, RefusedWelcomesAreAcknowledgedAsRefusals) {
  struct Case {
    const char* what;
    ScriptedController::Reply reply;
    std::string error;
  };
  SecretKey stranger = SecretKey::generate();
  const Case cases[] = {
      {"circle without this machine", welcome(false), "the circle does not include this machine"},
      {"proof by another key", welcome(true, &stranger), "controller failed to prove its identity: invalid signature"},
  };
  for (const auto& c : cases) {
    seen_ = std::make_shared<ControllerLog>();
    PairingState end = run(c.reply, false);
    EXPECT_EQ(end, (PairingState{PairingFailed{c.error}})) << c.what;
    ASSERT_TRUE(seen_->ack) << c.what;
    EXPECT_FALSE(seen_->ack->ok);
    EXPECT_EQ(seen_->ack->error, c.error);
    EXPECT_FALSE(in_circle()) << c.what;
    EXPECT_FALSE(circle_file_exists()) << c.what;
  }
}

TEST_F(HostSide, DeclinedByTheController) {
  PairingState end = run(
      [](const HostHello&, const PairingKeys&) -> GuestReply { return GuestRejected{"declined by the user"}; }, false);
  EXPECT_EQ(end, (PairingState{PairingFailed{"the controller declined: declined by the user"}}));
  EXPECT_FALSE(seen_->ack);  // nothing answers a refusal
  EXPECT_EQ(seen_->writes, 1);
}

}  // namespace
}  // namespace tervik::pairing
