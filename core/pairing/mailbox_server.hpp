// Mailbox server: the rendezvous service through which two pairing daemons
// meet, run as `tervik-rendezvous` or inside tests.
//
// A mailbox is named by a nameplate (the number of a pairing code). The
// joining machine opens it as host, the controller joins it as guest; every
// text message of one side reaches the other in order, also those sent
// before the other side came. Each side is told who is there with a presence
// notice {"type":"peer","host":..,"guest":..}. When one side leaves, the
// other is closed with a reason and the nameplate counts as used.
//
//     GET /v1/mailbox/{nameplate}?side=host   opens a mailbox (409: taken, 410: used)
//     GET /v1/mailbox/{nameplate}?side=guest  joins one (404: none, 410: expired or used)
//     GET /healthz                            200 "ok"
//     anything else                           400 (404 for a nameplate that is no mailbox)
//
//     MailboxServer server(executor, {});
//     auto port = server.listen("127.0.0.1", 0);
//     co_await server.serve();      // until stop()
//
// A nameplate is good for one guest: a second guest is refused as used, so a
// code gets one try. A mailbox that no guest joined within the code lifetime
// expires (its host is closed with "pairing code expired"); any mailbox is
// closed after the mailbox lifetime. A guest that comes to an ended mailbox
// is told that the code expired or was used (410); a host may open that
// nameplate again at once unless a guest had joined it, so that hosts that
// leave alone do not use up the nameplate space. Nameplates are the four-digit numbers 1000 to 9999 that
// clients draw; anything else is unknown (404), and a path that is no
// mailbox at all is answered 400, so that a client with a wrong base URL can
// tell.
//
// It is meant to stand on the internet: what it holds per side is bounded
// (the message, what waits for a side that is not there, what waits for one
// that does not read), each client address has a cap on its connections and
// rates for opening and for trying nameplates (so that one address cannot
// take the small nameplate space nor sweep the codes shown), and an idle
// upgraded connection is closed. The server keeps no secrets: everything
// it relays is a SPAKE2 message or sealed, and it logs no nameplate or
// message.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tervik::pairing {

struct MailboxServerLimits {
  // How long a mailbox waits for its guest.
  std::chrono::seconds code_lifetime{600};
  // How long any mailbox lives, guest or not.
  std::chrono::seconds mailbox_lifetime{1800};
  // How long a used or expired nameplate is answered 410 (then 404).
  std::chrono::seconds used_memory{3600};
  // Mailboxes open at once; more are refused 503.
  std::size_t max_mailboxes = 10000;
  // Largest relayed message.
  std::size_t max_message = 256 * 1024;  // bytes
  // Bytes held for a side that is not there yet.
  std::size_t max_pending = 512 * 1024;  // bytes
  // Bytes waiting to be written to a side that is there but does not read;
  // beyond them the mailbox is closed.
  std::size_t max_outbox = 512 * 1024;  // bytes
  // Limit on reading a request head, and on a WebSocket handshake or close.
  std::chrono::seconds request_timeout{10};
  // Limit on writing one message to a side.
  std::chrono::seconds write_timeout{30};
  // An upgraded connection from which nothing arrives (not even the answer
  // to the ping sent halfway) is closed after this long.
  std::chrono::seconds idle_timeout{360};
  // Connections open at once (before and after the upgrade); beyond them a
  // new connection is closed at once. tervik-rendezvous sets it below its
  // descriptor limit.
  std::size_t max_connections = 16384;
  // Per client address (an IPv6 client by its /64): connections open at
  // once, mailboxes opened (host attempts) and nameplates tried (guest
  // attempts) per minute. Over a rate the attempt is refused 429.
  std::size_t connections_per_client = 32;
  std::size_t mailboxes_per_minute = 30;
  std::size_t guesses_per_minute = 10;
};

// Close reasons sent to the side that stays.
inline constexpr const char* MAILBOX_PEER_LEFT = "peer left";
inline constexpr const char* MAILBOX_CODE_EXPIRED = "pairing code expired";
inline constexpr const char* MAILBOX_EXPIRED = "mailbox expired";
inline constexpr const char* MAILBOX_SHUTTING_DOWN = "rendezvous shutting down";
inline constexpr const char* MAILBOX_OVERFLOW = "too much waiting for the other side";

struct MailboxServerState;

class MailboxServer {
 public:
  MailboxServer(boost::asio::any_io_executor executor, MailboxServerLimits limits);
  ~MailboxServer();
  MailboxServer(const MailboxServer&) = delete;
  MailboxServer& operator=(const MailboxServer&) = delete;

  // Binds `address`:`port` (0: a free port); the port bound. Throws Error.
  std::uint16_t listen(const std::string& address, std::uint16_t port);

  // Serves until stop() and the close of every connection (each within
  // the request timeout); throws a listener failure.
  boost::asio::awaitable<void> serve();

  // Stops accepting and closes every mailbox. Safe from any thread.
  void stop();

  // Mailboxes open now (for tests).
  std::size_t open_mailboxes() const;
  // Connections open now (for tests).
  std::size_t open_connections() const;

 private:
  std::shared_ptr<MailboxServerState> state_;
};

}  // namespace tervik::pairing
