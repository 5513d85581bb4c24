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
//
//     MailboxServer server(executor, {});
//     auto port = server.listen("127.0.0.1", 0);
//     co_await server.serve();      // until stop()
//
// A nameplate is good for one guest: a second guest is refused as used, so a
// code gets one try. A mailbox that no guest joined within the code lifetime
// expires (its host is closed with "pairing code expired"); any mailbox is
// closed after the mailbox lifetime. The server keeps no secrets: everything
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
  std::size_t max_message = 1024 * 1024;  // bytes
  // Bytes held for a side that is not there yet.
  std::size_t max_pending = 4 * 1024 * 1024;  // bytes
  // Limit on reading a request head, and on a WebSocket handshake or close.
  std::chrono::seconds request_timeout{10};
};

// Close reasons sent to the side that stays.
inline constexpr const char* MAILBOX_PEER_LEFT = "peer left";
inline constexpr const char* MAILBOX_CODE_EXPIRED = "pairing code expired";
inline constexpr const char* MAILBOX_EXPIRED = "mailbox expired";
inline constexpr const char* MAILBOX_SHUTTING_DOWN = "rendezvous shutting down";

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

 private:
  std::shared_ptr<MailboxServerState> state_;
};

}  // namespace tervik::pairing
