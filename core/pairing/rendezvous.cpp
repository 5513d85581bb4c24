#include "core/pairing/rendezvous.hpp"

#include <boost/asio/this_coro.hpp>

#include "core/pairing/mailbox_socket.hpp"
#include "core/util/error_kind.hpp"
#include "core/util/notify.hpp"
#include "core/util/task_scope.hpp"
#include "core/util/timeout.hpp"

namespace tervik::pairing {

namespace asio = boost::asio;

namespace {

std::string display_text(RendezvousError::Kind kind, std::string_view detail) {
  switch (kind) {
    case RendezvousError::Kind::InUse:
      return "nameplate already in use";
    case RendezvousError::Kind::Unknown:
      return "unknown pairing code (is the other machine still showing it?)";
    case RendezvousError::Kind::Used:
      return "this pairing code has expired or was already used";
    case RendezvousError::Kind::Other:
      break;
  }
  return fmt::format("rendezvous error: {}", detail);
}

// A dial's outcome, set before `done` is notified.
struct DialOutcome {
  Notify done;
  std::exception_ptr error;
  MailboxDial dial;
};

boost::asio::awaitable<void> dial_into(std::shared_ptr<DialOutcome> outcome, std::string url) {
  try {
    outcome->dial = co_await dial_mailbox(std::move(url));
  } catch (...) {
    outcome->error = std::current_exception();
  }
  outcome->done.notify_waiters();
}

}  // namespace

std::string_view mailbox_side_name(MailboxSide side) { return side == MailboxSide::Host ? "host" : "guest"; }

RendezvousError::RendezvousError(Kind kind, std::string_view detail)
    : Error(ErrorKind::rendezvous, &raise_as, display_text(kind, detail), std::make_shared<const Kind>(kind)) {}

std::string mailbox_url(std::string_view base, std::string_view nameplate, MailboxSide side) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string b;
  if (base.starts_with("https://")) {
    b = "wss://" + std::string(base.substr(8));
  } else if (base.starts_with("http://")) {
    b = "ws://" + std::string(base.substr(7));
  } else {
    b = std::string(base);
  }
  return fmt::format("{}{}{}?side={}", b, MAILBOX_PATH, nameplate, mailbox_side_name(side));
}

RendezvousError refusal_for_status(unsigned status) {
  switch (status) {
    case 409:
      return RendezvousError(RendezvousError::Kind::InUse);
    case 404:
      return RendezvousError(RendezvousError::Kind::Unknown);
    case 410:
      return RendezvousError(RendezvousError::Kind::Used);
    default:
      return RendezvousError(RendezvousError::Kind::Other, fmt::format("HTTP {}", status));
  }
}

MailboxConnection::MailboxConnection(std::unique_ptr<MailboxSocket> socket) : socket_(std::move(socket)) {}
MailboxConnection::MailboxConnection(MailboxConnection&&) noexcept = default;
MailboxConnection& MailboxConnection::operator=(MailboxConnection&&) noexcept = default;
MailboxConnection::~MailboxConnection() = default;

namespace {

RendezvousError wrong_url(std::string_view base_url, std::string_view why) {
  return RendezvousError(RendezvousError::Kind::Other,
                         fmt::format("the rendezvous URL {} looks wrong ({})", base_url, why));
}

}  // namespace

boost::asio::awaitable<MailboxConnection> connect_rendezvous(std::string base_url, std::string nameplate,
                                                             MailboxSide side) {
  // The mailbox path goes after the base, so a query or a fragment in it
  // would swallow the path.
  if (base_url.find_first_of("?#") != std::string::npos) {
    throw wrong_url(base_url, "it must not have a query or a fragment");
  }
  std::string url = mailbox_url(base_url, nameplate, side);
  auto outcome = std::make_shared<DialOutcome>();
  auto ended = outcome->done.subscribe();
  // The dial is a task of its own, which the time limit does not wait for:
  // one that finishes later drops its socket with the outcome (the scope's
  // end cancels it).
  TaskScope dialing(co_await asio::this_coro::executor);
  dialing.spawn(dial_into(outcome, std::move(url)));
  auto waiting = ended.wait();
  if (!co_await with_timeout(waiting, RENDEZVOUS_CONNECT_TIMEOUT)) {
    throw RendezvousError(RendezvousError::Kind::Other, "timed out connecting to rendezvous");
  }
  auto race = outcome;
  if (race->error) {
    try {
      std::rethrow_exception(race->error);
    } catch (const std::exception& e) {
      throw RendezvousError(RendezvousError::Kind::Other, e.what());
    }
  }
  if (!race->dial.socket) {
    // Our mailbox server answers 400 to every path that is no mailbox.
    if (race->dial.refused_status == 400) throw wrong_url(base_url, "the server has no mailbox under it");
    throw refusal_for_status(race->dial.refused_status);
  }
  co_return MailboxConnection(std::move(race->dial.socket));
}

boost::asio::awaitable<void> send_wire_message(MailboxConnection& connection, WireMessage message) {
  std::string text = wire_message_text(message);
  std::exception_ptr failure;
  try {
    co_await connection.socket().write_text(std::move(text));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (...) {
      current_error().context("sending to rendezvous").raise();
    }
  }
}

boost::asio::awaitable<WireMessage> receive_wire_message(MailboxConnection& connection,
                                                         std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    MailboxEvent ev = co_await connection.socket().read(deadline);
    switch (ev.kind) {
      case MailboxEvent::Kind::Text: {
        WireMessage m = with_context("bad mailbox message", [&] { return parse_wire_message(ev.data); });
        if (std::holds_alternative<WirePeer>(m)) continue;
        co_return m;
      }
      case MailboxEvent::Kind::Binary:
        continue;
      case MailboxEvent::Kind::Closed:
        fail("the other machine left ({})", ev.data);
      case MailboxEvent::Kind::Ended:
        throw Error("the other machine disconnected");
      case MailboxEvent::Kind::TimedOut:
        throw Error("timed out waiting for the other machine");
      case MailboxEvent::Kind::Failed:
        fail("rendezvous connection failed: {}", ev.data);
    }
  }
}

boost::asio::awaitable<void> close_rendezvous(MailboxConnection connection) {
  co_await connection.socket().send_close();
}

}  // namespace tervik::pairing
