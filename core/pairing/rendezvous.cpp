#include "core/pairing/rendezvous.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/pairing/mailbox_socket.hpp"
#include "core/util/run_on.hpp"

namespace tervik::pairing {

namespace asio = boost::asio;

namespace {

std::string display_text(RendezvousError::Kind kind, std::string_view detail) {
  switch (kind) {
    case RendezvousError::Kind::InUse: return "nameplate already in use";
    case RendezvousError::Kind::Unknown: return "unknown pairing code (is the other machine still showing it?)";
    case RendezvousError::Kind::Used: return "this pairing code has expired or was already used";
    case RendezvousError::Kind::Other: break;
  }
  return fmt::format("rendezvous error: {}", detail);
}

// The dial racing its time limit; everything in it is touched on one strand.
struct DialRace {
  explicit DialRace(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  bool done = false;
  std::exception_ptr error;
  MailboxDial dial;
};

asio::awaitable<void> await_dial(std::shared_ptr<DialRace> race, std::string url) {
  race->timer.expires_after(RENDEZVOUS_CONNECT_TIMEOUT);
  auto strand = co_await asio::this_coro::executor;
  // The dial goes on by itself; a dial that finishes after the time limit
  // drops its socket with the race.
  asio::co_spawn(strand, dial_mailbox(std::move(url)), [race](std::exception_ptr e, MailboxDial d) {
    race->done = true;
    race->error = e;
    race->dial = std::move(d);
    race->timer.cancel();
  });
  auto [ec] = co_await race->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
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
    case 409: return RendezvousError(RendezvousError::Kind::InUse);
    case 404: return RendezvousError(RendezvousError::Kind::Unknown);
    case 410: return RendezvousError(RendezvousError::Kind::Used);
    default: return RendezvousError(RendezvousError::Kind::Other, fmt::format("HTTP {}", status));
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

asio::awaitable<MailboxConnection> connect_rendezvous(std::string base_url, std::string nameplate,
                                                      MailboxSide side) {
  // The mailbox path goes after the base, so a query or a fragment in it
  // would swallow the path.
  if (base_url.find_first_of("?#") != std::string::npos) {
    throw wrong_url(base_url, "it must not have a query or a fragment");
  }
  std::string url = mailbox_url(base_url, nameplate, side);
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto race = std::make_shared<DialRace>(strand);
  auto dial = await_dial(race, std::move(url));
  co_await run_on(strand, dial);
  if (!race->done) throw RendezvousError(RendezvousError::Kind::Other, "timed out connecting to rendezvous");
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

asio::awaitable<void> send_wire_message(MailboxConnection& connection, WireMessage message) {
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

asio::awaitable<WireMessage> receive_wire_message(MailboxConnection& connection,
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
      case MailboxEvent::Kind::Binary: continue;
      case MailboxEvent::Kind::Closed: fail("the other machine left ({})", ev.data);
      case MailboxEvent::Kind::Ended: throw Error("the other machine disconnected");
      case MailboxEvent::Kind::TimedOut: throw Error("timed out waiting for the other machine");
      case MailboxEvent::Kind::Failed: fail("rendezvous connection failed: {}", ev.data);
    }
  }
}

asio::awaitable<void> close_rendezvous(MailboxConnection connection) {
  co_await connection.socket().send_close();
}

}  // namespace tervik::pairing
