#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "core/control/http_probe.hpp"
#include "core/pairing/code.hpp"
#include "core/pairing/rendezvous.hpp"
#include "control/test_server.hpp"
#include "e2e/harness.hpp"
#include "pairing/raw_client.hpp"
#include "pairing/support.hpp"

using tervik::control::http_get_succeeds;

namespace tervik::pairing {
namespace {

using namespace std::chrono_literals;
using testing::failure_text;
using testing::RawMailboxClient;
using testing::ScriptedMailbox;
using testing::TestMailbox;
using Clock = std::chrono::steady_clock;

using Connection = std::shared_ptr<MailboxConnection>;

// Drives mailbox connections from the test thread.
class Client {
 public:
  // Blocks until the coroutine made by make has ended and gives back its result; a failure
  // surfaces as an exception in the calling thread, where the failure helpers pick it up. The
  // lambdas below capture by reference, which holds only because run does not return earlier.
  template <class F>
  auto run(F&& make) {
    return testing::run_to_end(rt_, make);
  }

  Connection open(const std::string& base, const std::string& nameplate, MailboxSide side) {
    // A lambda that is a coroutine must spell out its return type. The connection goes into a
    // shared_ptr so that a test can pass the handle around and drop it with reset().
    return run([&]() -> boost::asio::awaitable<Connection> {
      co_return std::make_shared<MailboxConnection>(co_await connect_rendezvous(base, nameplate, side));
    });
  }
  void send(const Connection& c, WireMessage m) {
    run([&]() -> boost::asio::awaitable<void> { co_await send_wire_message(*c, m); });
  }
  WireMessage receive(const Connection& c, std::chrono::milliseconds limit = 10s) {
    return run([&]() -> boost::asio::awaitable<WireMessage> { co_return co_await receive_wire_message(*c, limit); });
  }
  // Makes a single receive, so messages that are still waiting must be read first or one of them
  // comes instead of the failure.
  std::string receive_failure(const Connection& c, std::chrono::milliseconds limit = 10s) {
    return failure_text([&] { receive(c, limit); });
  }
  void close(Connection& c) {
    // The connection is moved out, so the handle is reset afterwards to keep the caller from using
    // what is left of it. Other copies of the pointer would still refer to the moved-from object.
    run([&]() -> boost::asio::awaitable<void> { co_await close_rendezvous(std::move(*c)); });
    c.reset();
  }
  std::string open_failure(const std::string& base, const std::string& nameplate, MailboxSide side) {
    return failure_text([&] { open(base, nameplate, side); });
  }

 private:
  Runtime rt_{2, 2};
};

TEST(MailboxUrl, SchemesSlashesAndSides) {
  struct Case {
    const char* base;
    MailboxSide side;
    const char* url;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/", MailboxSide::Guest, "ws://127.0.0.1:8080/v1/mailbox/4821?side=guest"},
      {"https://rv.example", MailboxSide::Host, "wss://rv.example/v1/mailbox/4821?side=host"},
      {"https://rv.example/base///", MailboxSide::Host, "wss://rv.example/base/v1/mailbox/4821?side=host"},
      {"ws://rv.example:9", MailboxSide::Host, "ws://rv.example:9/v1/mailbox/4821?side=host"},
      {"wss://rv.example", MailboxSide::Guest, "wss://rv.example/v1/mailbox/4821?side=guest"},
      {"HTTP://rv.example", MailboxSide::Guest, "HTTP://rv.example/v1/mailbox/4821?side=guest"},
  };
  for (const auto& c : cases) EXPECT_EQ(mailbox_url(c.base, "4821", c.side), c.url);
}

TEST(Mailbox, RelaysInOrderAlsoBeforeTheOtherSideCame) {
  TestMailbox mailbox;
  Client client;
  auto host = client.open(mailbox.url(), "4821", MailboxSide::Host);
  // No guest is there yet, so the server has to hold both messages and hand them over in the order
  // sent.
  client.send(host, WirePake{"01"});
  client.send(host, WireSealed{"02"});
  auto guest = client.open(mailbox.url(), "4821", MailboxSide::Guest);
  // The presence notices are skipped by the receiver.
  EXPECT_EQ(client.receive(guest), WireMessage{WirePake{"01"}});
  EXPECT_EQ(client.receive(guest), WireMessage{WireSealed{"02"}});
  client.send(guest, WirePake{"03"});
  EXPECT_EQ(client.receive(host), WireMessage{WirePake{"03"}});
  client.send(host, WireSealed{"04"});
  client.close(host);
  // What was sent before the close still arrives; then the close and its reason.
  EXPECT_EQ(client.receive(guest), WireMessage{WireSealed{"04"}});
  EXPECT_EQ(client.receive_failure(guest), "the other machine left (peer left)");
}

TEST(Mailbox, RefusalsHaveTheirTexts) {
  TestMailbox mailbox;
  Client client;
  const std::string in_use = "nameplate already in use";
  const std::string unknown = "unknown pairing code (is the other machine still showing it?)";
  const std::string used = "this pairing code has expired or was already used";
  EXPECT_EQ(client.open_failure(mailbox.url(), "1111", MailboxSide::Guest), unknown);
  auto host = client.open(mailbox.url(), "1111", MailboxSide::Host);
  EXPECT_EQ(client.open_failure(mailbox.url(), "1111", MailboxSide::Host), in_use);
  auto guest = client.open(mailbox.url(), "1111", MailboxSide::Guest);
  // One guest per code: a second one is refused, so a code gets one try.
  EXPECT_EQ(client.open_failure(mailbox.url(), "1111", MailboxSide::Guest), used);
  guest.reset();  // dropped without a close message
  // This wait also orders the test: once the close has come, the server has dealt with the guest's
  // leaving, and the refusals below no longer depend on timing.
  EXPECT_EQ(client.receive_failure(host), "the other machine left (peer left)");
  // The nameplate stays used for both sides.
  EXPECT_EQ(client.open_failure(mailbox.url(), "1111", MailboxSide::Host), used);
  EXPECT_EQ(client.open_failure(mailbox.url(), "1111", MailboxSide::Guest), used);
  // Used nameplates are remembered apart from the open mailboxes, so 1111 is still refused
  // although the count is zero.
  EXPECT_EQ(mailbox.server().open_mailboxes(), 0u);

  // Checks the kind of the error, not its text. The handle first must live through the second
  // open, or the nameplate would not be in use; FAIL catches the case that nothing is thrown.
  try {
    auto first = client.open(mailbox.url(), "2222", MailboxSide::Host);
    client.open(mailbox.url(), "2222", MailboxSide::Host);
    FAIL();
  } catch (const RendezvousError& e) {
    EXPECT_EQ(e.kind(), RendezvousError::Kind::InUse);
  }
}

TEST(Mailbox, RefusesMailboxesBeyondItsLimit) {
  MailboxServerLimits limits;
  limits.max_mailboxes = 1;
  TestMailbox mailbox(limits);
  Client client;
  auto first = client.open(mailbox.url(), "1000", MailboxSide::Host);
  // This status has no text of its own, so the client reports the bare number.
  EXPECT_EQ(client.open_failure(mailbox.url(), "2000", MailboxSide::Host), "rendezvous error: HTTP 503");
  // The server is still full here, yet the malformed nameplate gets the unknown-code answer: its
  // form is checked before the limit.
  EXPECT_EQ(client.open_failure(mailbox.url(), "12a4", MailboxSide::Host),
            "unknown pairing code (is the other machine still showing it?)");
}

TEST(Mailbox, UnclaimedCodeExpires) {
  MailboxServerLimits limits;
  limits.code_lifetime = 1s;
  TestMailbox mailbox(limits);
  Client client;
  auto host = client.open(mailbox.url(), "3333", MailboxSide::Host);
  // The long limit leaves room for a slow machine; with a short one the receive could time out and
  // give another text.
  EXPECT_EQ(client.receive_failure(host, 20s), "the other machine left (pairing code expired)");
  // An expired nameplate counts as used, not as unknown, although no guest ever joined it.
  EXPECT_EQ(client.open_failure(mailbox.url(), "3333", MailboxSide::Guest),
            "this pairing code has expired or was already used");
}

TEST(Mailbox, StoppingClosesEveryMailbox) {
  auto mailbox = std::make_unique<TestMailbox>();
  Client client;
  auto host = client.open(mailbox->url(), "4444", MailboxSide::Host);
  // Copied now, because the server is gone by the time the last check needs its address.
  auto url = mailbox->url();
  // The receive blocks, so it runs on another thread while this one destroys the server.
  auto failure = std::async(std::launch::async, [&] { return client.receive_failure(host); });
  mailbox.reset();
  EXPECT_EQ(failure.get(), "the other machine left (rendezvous shutting down)");
  // Closing a connection that the server has already dropped returns.
  client.close(host);
  EXPECT_TRUE(client.open_failure(url, "4444", MailboxSide::Host).starts_with("rendezvous error: "));
}

TEST(Mailbox, HealthCheckAnswers) {
  TestMailbox mailbox;
  EXPECT_TRUE(http_get_succeeds(mailbox.url() + "/healthz", 5s));
  // Shows that the success above belongs to the health path and is not given for just any path.
  EXPECT_FALSE(http_get_succeeds(mailbox.url() + "/nothing", 5s));
}

TEST(MailboxClient, UpgradeStatusesAndUnreachable) {
  e2e::HttpStandIn refusing([](const std::string&) -> std::optional<std::string> {
    return "HTTP/1.1 500 Internal Server Error\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
  });
  Client client;
  EXPECT_EQ(client.open_failure(refusing.url(""), "1234", MailboxSide::Guest), "rendezvous error: HTTP 500");
  control::testing::RefusingPort closed;
  std::string refused =
      client.open_failure("http://127.0.0.1:" + std::to_string(closed.port), "1234", MailboxSide::Host);
  // Only the beginning is compared, since more detail may follow the system's error text.
  EXPECT_TRUE(refused.starts_with("rendezvous error: Connection refused")) << refused;
  EXPECT_TRUE(client.open_failure("ftp://127.0.0.1", "1234", MailboxSide::Host).starts_with("rendezvous error: "));
}

TEST(MailboxClient, GivesUpOnASilentServerAfterFifteenSeconds) {
  e2e::HttpStandIn silent([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  Client client;
  auto start = Clock::now();
  EXPECT_EQ(client.open_failure(silent.url(""), "1234", MailboxSide::Host),
            "rendezvous error: timed out connecting to rendezvous");
  auto took = Clock::now() - start;
  // The lower bound proves that the client really waited, with 100 ms of tolerance for timers; the
  // upper one is wide so that a loaded machine does not fail the test.
  EXPECT_GE(took, RENDEZVOUS_CONNECT_TIMEOUT - 100ms);
  EXPECT_LT(took, RENDEZVOUS_CONNECT_TIMEOUT + 10s);
}

TEST(MailboxClient, ReceiveOutcomes) {
  Client client;
  // Each call gets its own server and connection, plays the script of delays and frames, and
  // returns the text of the first receive's failure.
  auto outcome = [&](std::vector<ScriptedMailbox::Step> script) {
    ScriptedMailbox server(std::move(script));
    auto c = client.open(server.url(), "1234", MailboxSide::Guest);
    return client.receive_failure(c);
  };
  using testing::binary_frame;
  using testing::close_frame;
  using testing::ping_frame;
  using testing::text_frame;
  EXPECT_EQ(outcome({{0ms, close_frame("mailbox expired")}}), "the other machine left (mailbox expired)");
  EXPECT_EQ(outcome({{0ms, close_frame("")}}), "the other machine left ()");
  // With an empty script the connection ends without a close frame, which reads differently from a
  // close frame whose reason is empty, the "left ()" above.
  EXPECT_EQ(outcome({}), "the other machine disconnected");
  std::string not_json = outcome({{0ms, text_frame("hello")}});
  EXPECT_TRUE(not_json.starts_with("bad mailbox message: ")) << not_json;
  // Valid JSON with a type the client does not know is an error, unlike the known "peer" type,
  // which is skipped.
  std::string bad_type = outcome({{0ms, text_frame(R"({"type":"other","body":"00"})")}});
  EXPECT_TRUE(bad_type.starts_with("bad mailbox message: unknown variant `other`")) << bad_type;

  // Binary messages, pings and presence notices are skipped.
  ScriptedMailbox server({{0ms, binary_frame("xx")},
                          {0ms, ping_frame()},
                          {0ms, text_frame(R"({"type":"peer","host":true,"guest":true})")},
                          {0ms, text_frame(R"({"type":"pake","body":"53"})")}},
                         true);
  auto c = client.open(server.url(), "1234", MailboxSide::Guest);
  // One receive has to step over three frames to reach the fourth.
  EXPECT_EQ(client.receive(c), WireMessage{WirePake{"53"}});
}

TEST(MailboxClient, SkippedMessagesDoNotMoveTheDeadline) {
  std::vector<ScriptedMailbox::Step> notices;
  // 20 notices, 300 ms apart, keep coming for 6 s.
  for (int i = 0; i < 20; ++i)
    notices.push_back({300ms, testing::text_frame(R"({"type":"peer","host":true,"guest":false})")});
  ScriptedMailbox server(std::move(notices), true);
  Client client;
  auto c = client.open(server.url(), "1234", MailboxSide::Host);
  auto start = Clock::now();
  // The notices come more often than every 2 s, so if each one restarted the limit, the receive
  // would still be waiting when they stop and the 5 s bound below would fail.
  EXPECT_EQ(client.receive_failure(c, 2s), "timed out waiting for the other machine");
  auto took = Clock::now() - start;
  EXPECT_GE(took, 2s - 50ms);
  EXPECT_LT(took, 5s);  // the notices go on for 6 s
}

TEST(MailboxClient, SendsOnlyTheRequiredHandshakeHeaders) {
  std::string request;
  std::mutex m;
  e2e::HttpStandIn server([&](const std::string& path) -> std::optional<std::string> {
    // The handler and the test body may run on different threads, so both take the lock before
    // they touch request.
    std::lock_guard lock(m);
    request = path;
    return "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
  });
  Client client;
  EXPECT_EQ(client.open_failure(server.url("/base/"), "4821", MailboxSide::Host),
            "unknown pairing code (is the other machine still showing it?)");
  std::lock_guard lock(m);
  // The recorded path includes the query, and the slash at the end of "/base/" is not doubled.
  EXPECT_EQ(request, "/base/v1/mailbox/4821?side=host");
}

TEST(AllocatePairingCode, CodeOnAFreeNameplate) {
  TestMailbox mailbox;
  Client client;
  // The result holds a live connection, so it is kept behind a pointer and the connection is moved
  // out of it further down.
  auto code = client.run([&]() -> boost::asio::awaitable<std::shared_ptr<AllocatedCode>> {
    co_return std::make_shared<AllocatedCode>(co_await allocate_pairing_code(mailbox.url()));
  });
  unsigned n = std::stoul(code->nameplate);
  EXPECT_GE(n, NAMEPLATE_MIN);
  EXPECT_LE(n, NAMEPLATE_MAX);
  // The text is the nameplate and two words. In "4821-amber-tiger" the dashes are at 4 and 10, so
  // the words are substr(5, 5) and substr(11).
  auto first_dash = code->text.find('-'), second_dash = code->text.rfind('-');
  EXPECT_EQ(code->text.substr(0, first_dash), code->nameplate);
  auto in_table = [](std::string_view w) {
    return std::find(pairing_words.begin(), pairing_words.end(), w) != pairing_words.end();
  };
  EXPECT_TRUE(in_table(code->text.substr(first_dash + 1, second_dash - first_dash - 1))) << code->text;
  EXPECT_TRUE(in_table(code->text.substr(second_dash + 1))) << code->text;
  // The mailbox is open on that nameplate: the controller can join it.
  auto conn = std::make_shared<MailboxConnection>(std::move(code->connection));
  // The allocation has already joined as host, and conn takes over that connection. Opening the
  // host side again would be refused as in use.
  client.send(conn, WirePake{"aa"});
  auto guest = client.open(mailbox.url(), code->nameplate, MailboxSide::Guest);
  EXPECT_EQ(client.receive(guest), WireMessage{WirePake{"aa"}});
}

TEST(AllocatePairingCode, RetriesTakenNameplatesOnly) {
  // Runs one allocation against a server that gives every request the same status. Returns the
  // failure's text and sets attempts to the number of requests that arrived.
  auto allocation_failure = [](int status, int& attempts) {
    std::atomic<int> count{0};
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
    e2e::HttpStandIn server([&](const std::string&) -> std::optional<std::string> {
      ++count;
      return reply;
    });
    Client client;
    std::string text = failure_text(
        [&] { client.run([&]() -> boost::asio::awaitable<void> { co_await allocate_pairing_code(server.url("")); }); });
    attempts = count;
    return text;
  };
  int attempts = 0;
  // 409 and 410 concern only the nameplate drawn, so another draw may succeed. The client goes on
  // to its limit and then reports that no code could be had, not the last status.
  EXPECT_EQ(allocation_failure(409, attempts), "could not allocate a pairing code, try again");
  EXPECT_EQ(attempts, CODE_ALLOCATION_ATTEMPTS);
  EXPECT_EQ(allocation_failure(410, attempts), "could not allocate a pairing code, try again");
  EXPECT_EQ(attempts, CODE_ALLOCATION_ATTEMPTS);
  // Another nameplate would not help against 404 or 503, so the first answer ends the allocation
  // with the same text as a plain open.
  EXPECT_EQ(allocation_failure(404, attempts), "unknown pairing code (is the other machine still showing it?)");
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(allocation_failure(503, attempts), "rendezvous error: HTTP 503");
  EXPECT_EQ(attempts, 1);
}

// A base URL with a path or a query reaches no mailbox; the server says so
// with something other than 404, and the client tells the user that the
// URL, not the code, is wrong.
TEST(MailboxUrl, WrongBaseUrlIsNamedAsSuch) {
  TestMailbox mailbox;
  Client client;
  EXPECT_EQ(client.open_failure(mailbox.url() + "/rendezvous", "4821", MailboxSide::Host),
            "rendezvous error: the rendezvous URL " + mailbox.url() +
                "/rendezvous looks wrong (the server has no mailbox under it)");
  // The message repeats the base as it was given, with its last slash, although the slash is
  // removed to build the address.
  EXPECT_EQ(
      client.open_failure(mailbox.url() + "/x/", "4821", MailboxSide::Guest),
      "rendezvous error: the rendezvous URL " + mailbox.url() + "/x/ looks wrong (the server has no mailbox under it)");
  // The mailbox path is added at the end of the base, so behind "?region=eu" it would only become
  // part of the query.
  EXPECT_EQ(client.open_failure(mailbox.url() + "?region=eu", "4821", MailboxSide::Host),
            "rendezvous error: the rendezvous URL " + mailbox.url() +
                "?region=eu looks wrong (it must not have a query or a fragment)");
  // The path is right here, but without an upgrade the answer is 400. The client words a 404 as an
  // unknown code, so the server keeps that status for codes.
  RawMailboxClient plain(mailbox.port(), "/v1/mailbox/4821?side=host", "127.0.0.1", 0, false);
  EXPECT_EQ(plain.status(), 400);
  RawMailboxClient deeper(mailbox.port(), "/v1/mailbox/4821/more?side=host");
  EXPECT_EQ(deeper.status(), 400);
  // The right base still works.
  auto host = client.open(mailbox.url(), "4821", MailboxSide::Host);
  // A count of one shows that none of the refused attempts above opened a mailbox.
  EXPECT_EQ(mailbox.server().open_mailboxes(), 1u);
}

// Nameplates are the four-digit numbers that clients draw; a host that left
// before any guest came leaves its nameplate free for another host (a guest
// still hears that the code is gone).
TEST(Mailbox, NameplatesOfTheClientsFormAndFreedWhenNobodyCame) {
  TestMailbox mailbox;
  Client client;
  const std::string unknown = "unknown pairing code (is the other machine still showing it?)";
  // Each entry breaks the form in its own way: too short, four digits but a value below 1000, one
  // digit too many, a number beyond 32 bits, and a letter among the digits.
  for (const char* odd : {"999", "0999", "10000", "1234567890123456", "12a4"}) {
    EXPECT_EQ(client.open_failure(mailbox.url(), odd, MailboxSide::Host), unknown) << odd;
  }
  EXPECT_EQ(mailbox.server().open_mailboxes(), 0u);
  auto host = client.open(mailbox.url(), "5555", MailboxSide::Host);
  client.close(host);
  // The close may return before the server has removed the mailbox, so the test polls. If the
  // deadline passes, the loop just ends and the checks below decide.
  auto deadline = Clock::now() + 10s;
  while (mailbox.server().open_mailboxes() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(client.open_failure(mailbox.url(), "5555", MailboxSide::Guest),
            "this pairing code has expired or was already used");
  // The refused guest did not use up the nameplate either: a new host still gets it.
  auto again = client.open(mailbox.url(), "5555", MailboxSide::Host);
  EXPECT_EQ(mailbox.server().open_mailboxes(), 1u);
}

// Each client address gets its own rates and cap; another address is not
// held back by them.
TEST(Mailbox, PerClientRatesAndConnectionCap) {
  MailboxServerLimits limits;
  limits.guesses_per_minute = 3;
  limits.mailboxes_per_minute = 2;
  limits.connections_per_client = 2;
  TestMailbox mailbox(limits);
  auto path = [](int nameplate, const char* side) {
    return "/v1/mailbox/" + std::to_string(nameplate) + "?side=" + side;
  };
  // Nameplates 2000 to 2002 do not exist, and each try costs one of the three guesses, so the
  // fourth, 2003, gets 429. Every client is a temporary that closes at the end of its statement,
  // so the cap of two connections does not interfere.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(RawMailboxClient(mailbox.port(), path(2000 + i, "guest"), "127.0.0.2").status(), 404);
  }
  EXPECT_EQ(RawMailboxClient(mailbox.port(), path(2003, "guest"), "127.0.0.2").status(), 429);
  {
    // Both clients are named so that they stay open to the end of the block and fill the cap. They
    // also spend the two mailboxes allowed per minute.
    RawMailboxClient a(mailbox.port(), path(3000, "host"), "127.0.0.3");
    RawMailboxClient b(mailbox.port(), path(3001, "host"), "127.0.0.3");
    EXPECT_EQ(a.status(), 101);
    EXPECT_EQ(b.status(), 101);
    // A third connection of the same address is dropped unanswered.
    RawMailboxClient c(mailbox.port(), "/healthz", "127.0.0.3", 0, false);
    EXPECT_EQ(c.status(), 0);
    // The same request from another address is answered, so the cap counts per address and not for
    // the whole server.
    EXPECT_EQ(RawMailboxClient(mailbox.port(), "/healthz", "127.0.0.4", 0, false).status(), 200);
  }
  // Without this wait the address could still be at its connection cap, and the next client would
  // be dropped with status 0 instead of getting the 429.
  auto deadline = Clock::now() + 10s;
  while (mailbox.server().open_connections() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // Its two mailboxes of this minute are used up, whatever became of them.
  EXPECT_EQ(RawMailboxClient(mailbox.port(), path(3002, "host"), "127.0.0.3").status(), 429);
  // The test's own address was never counted.
  Client client;
  // The nameplate that was answered with 429 above gets the ordinary unknown-code text here,
  // because this client connects from a different address.
  EXPECT_EQ(client.open_failure(mailbox.url(), "2003", MailboxSide::Guest),
            "unknown pairing code (is the other machine still showing it?)");
}

// A side that does not read gets no more than the outbox bound held for
// it: the mailbox is closed, and the sender is told why.
TEST(Mailbox, SideThatDoesNotReadEndsTheMailbox) {
  MailboxServerLimits limits;
  // One message of 200 KiB fits into the bound of 256 KiB, but a second one waiting behind it
  // makes 400 KiB and goes over.
  limits.max_outbox = 256 * 1024;
  limits.write_timeout = 2s;
  TestMailbox mailbox(limits);
  Client client;
  auto host = client.open(mailbox.url(), "6666", MailboxSide::Host);
  RawMailboxClient guest(mailbox.port(), "/v1/mailbox/6666?side=guest", "127.0.0.2", 4096);
  ASSERT_EQ(guest.status(), 101);
  std::string body(200 * 1024, 'a');
  int sent = 0;
  // Socket buffers swallow an unknown number of messages first, so the loop sends until a send
  // fails. That failure is expected once the mailbox is closed; the reason is read from the
  // connection afterwards.
  try {
    for (; sent < 200; ++sent) client.send(host, WireSealed{body});  // 40 MB at most
  } catch (const Error&) {
  }
  EXPECT_EQ(client.receive_failure(host), "the other machine left (too much waiting for the other side)");
  // The side that did not read is dropped once its write is stuck.
  EXPECT_TRUE(guest.ended(10s));
  // The host's handle has not been closed, so its connection may still be counted; only the
  // guest's has to be gone.
  auto deadline = Clock::now() + 10s;
  while (mailbox.server().open_connections() > 1 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_LE(mailbox.server().open_connections(), 1u);
}

// An upgraded connection from which nothing comes, not even the answer to
// a ping, is closed after the idle limit; a client that answers pings (as
// ours does while it waits) stays.
TEST(Mailbox, IdleConnectionsAreClosed) {
  MailboxServerLimits limits;
  limits.idle_timeout = 2s;
  TestMailbox mailbox(limits);
  Client client;
  auto waiting = client.open(mailbox.url(), "7778", MailboxSide::Host);
  // Runs beside the silent client, since pings are answered only while a receive is under way.
  // Ending with the timeout's text, not with a disconnect, shows that the server left this
  // connection open for all 6 s.
  auto waited = std::async(std::launch::async, [&] { return client.receive_failure(waiting, 6s); });
  RawMailboxClient silent(mailbox.port(), "/v1/mailbox/7777?side=host", "127.0.0.2");
  ASSERT_EQ(silent.status(), 101);
  auto start = Clock::now();
  EXPECT_TRUE(silent.ended(15s));
  // Rules out a connection that was dropped at once. The bound is below the 2 s limit because the
  // server's idle time may start before this clock does.
  EXPECT_GE(Clock::now() - start, 1s);
  // Three idle limits long, answering pings all along.
  EXPECT_EQ(waited.get(), "timed out waiting for the other machine");
}

}  // namespace
}  // namespace tervik::pairing
