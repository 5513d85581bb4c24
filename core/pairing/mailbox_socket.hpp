// MailboxSocket: the WebSocket under a mailbox connection, without the
// library behind it (rendezvous_beast.cpp implements it over Beast).
//
// The client logic (rendezvous.cpp) sees whole messages and the ways a
// connection ends; pings are answered by the library.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace tervik::pairing {

// What one read gave.
struct MailboxEvent {
  enum class Kind {
    Text,      // a text message; `data` is its content
    Binary,    // a binary message
    Closed,    // a close message; `data` is its reason text
    Ended,     // the connection ended without a close message
    TimedOut,  // the deadline passed
    Failed,    // a transport or protocol error; `data` is its text
  };
  Kind kind = Kind::Failed;
  std::string data;
};

class MailboxSocket {
 public:
  virtual ~MailboxSocket() = default;

  // The next message, or how the wait ended, before `deadline`. Never
  // throws but for cancellation (Asio's per-operation cancellation).
  virtual boost::asio::awaitable<MailboxEvent> read(std::chrono::steady_clock::time_point deadline) = 0;

  // Sends one text message and waits until it is written; throws Error.
  virtual boost::asio::awaitable<void> write_text(std::string data) = 0;

  // Writes a close message without status code or reason and waits until it
  // is written; does not wait for the answering close. Never throws.
  virtual boost::asio::awaitable<void> send_close() = 0;
};

// The outcome of a WebSocket upgrade attempt.
struct MailboxDial {
  std::unique_ptr<MailboxSocket> socket;  // set on success
  unsigned refused_status = 0;            // the status of a refused upgrade
};

// Opens `url` (ws:// or wss://): resolution, TCP, TLS for wss (the roots of
// root_certificates.hpp,
// host name checked, server name sent), the opening handshake with only the
// required headers. A refused upgrade returns its status; other failures
// throw Error with their own text. No time limit of its own.
boost::asio::awaitable<MailboxDial> dial_mailbox(std::string url);

}  // namespace tervik::pairing
