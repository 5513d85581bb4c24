// Rendezvous mailbox client: how two pairing daemons that cannot reach each
// other yet meet through a WebSocket relay.
//
// Each side opens a WebSocket to the mailbox named by the code's nameplate,
// saying which side it is; every text message one side sends arrives at the
// other, also those sent before the other side came. The mailbox refuses a
// nameplate that is taken (409), unknown (404), or expired or used (410).
//
//     auto conn = co_await connect_rendezvous("https://rv.example", "4821", MailboxSide::Host);
//     co_await send_wire_message(conn, WireMessage{WirePake{hex}});
//     WireMessage m = co_await receive_wire_message(conn, std::chrono::seconds(30));
//     co_await close_rendezvous(std::move(conn));
//
// A connection belongs to one task at a time and is moved, not shared; its
// sends and receives never overlap. Dropping it closes the socket without a
// close message. An https base becomes wss (TLS, certificates checked against
// the built-in roots or SSL_CERT_FILE's, see root_certificates.hpp, and the
// host name), http becomes ws.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/pairing/wire.hpp"
#include "core/util/error.hpp"

namespace tervik::pairing {

// The whole of connect_rendezvous: resolution, TCP, TLS and the upgrade.
inline constexpr std::chrono::seconds RENDEZVOUS_CONNECT_TIMEOUT{15};
// Largest mailbox message a side reads.
inline constexpr std::size_t MAILBOX_MESSAGE_LIMIT = 1024 * 1024;  // bytes
// The mailbox path under the base URL.
inline constexpr std::string_view MAILBOX_PATH = "/v1/mailbox/";

// Which end of the mailbox: host shows the code, guest types it.
enum class MailboxSide { Host, Guest };

// "host" or "guest".
std::string_view mailbox_side_name(MailboxSide side);

// Why a mailbox could not be opened. The Error text is the display text.
class RendezvousError : public Error {
 public:
  enum class Kind {
    InUse,    // "nameplate already in use" (409)
    Unknown,  // "unknown pairing code (is the other machine still showing it?)" (404)
    Used,     // "this pairing code has expired or was already used" (410)
    Other,    // "rendezvous error: {}"
  };
  explicit RendezvousError(Kind kind, std::string_view detail = {});
  Kind kind() const noexcept { return Error::detail<Kind>(); }

 private:
  explicit RendezvousError(const Error& copy) : Error(copy) {}
  [[noreturn]] static void raise_as(const Error& copy) { throw RendezvousError(copy); }
};

// The mailbox WebSocket URL: trailing "/" removed from `base`, https:// made
// wss:// and http:// made ws:// (other schemes kept), then
// "/v1/mailbox/{nameplate}?side={side}".
std::string mailbox_url(std::string_view base, std::string_view nameplate, MailboxSide side);

// The refusal for an upgrade answered with `status` instead of 101.
RendezvousError refusal_for_status(unsigned status);

// The transport under a connection (implemented over Beast).
class MailboxSocket;

// One open mailbox connection. Move-only.
class MailboxConnection {
 public:
  explicit MailboxConnection(std::unique_ptr<MailboxSocket> socket);
  MailboxConnection(MailboxConnection&&) noexcept;
  MailboxConnection& operator=(MailboxConnection&&) noexcept;
  ~MailboxConnection();

  MailboxSocket& socket() { return *socket_; }

 private:
  std::unique_ptr<MailboxSocket> socket_;
};

// Opens the mailbox `nameplate` as `side`, within RENDEZVOUS_CONNECT_TIMEOUT.
// Throws RendezvousError: InUse, Unknown or Used for 409, 404 and 410; Other
// with "the rendezvous URL {} looks wrong ({})" for a base with a query or a
// fragment and for 400 (what the mailbox server answers a path that is no
// mailbox), "HTTP {status}" for another status, "timed out connecting to
// rendezvous", or the failure's own text (resolution, TCP, TLS, handshake,
// scheme).
boost::asio::awaitable<MailboxConnection> connect_rendezvous(std::string base_url, std::string nameplate,
                                                             MailboxSide side);

// Sends one message as a WebSocket text message. Throws "sending to
// rendezvous" over the client's failure.
boost::asio::awaitable<void> send_wire_message(MailboxConnection& connection, WireMessage message);

// The next pake or sealed message within `limit` (fixed when the call
// starts; presence notices, binary messages, pings and pongs are skipped).
// Throws "timed out waiting for the other machine", "the other machine left
// ({})" (the close reason), "the other machine disconnected", "rendezvous
// connection failed: {}" or "bad mailbox message" over the reader's failure.
boost::asio::awaitable<WireMessage> receive_wire_message(MailboxConnection& connection,
                                                         std::chrono::milliseconds limit);

// Sends a close message without code or reason and waits until it is
// written; ignores failures. The connection is gone afterwards.
boost::asio::awaitable<void> close_rendezvous(MailboxConnection connection);

}  // namespace tervik::pairing
