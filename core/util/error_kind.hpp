// ErrorKind: the kinds of failure that callers tell apart.
//
// Each kind but `other` belongs to one type derived from Error (see
// core/util/error.hpp), which passes its kind to Error's constructor; any
// Error, a plain copy too, tells its kind with kind(). This list is apart
// from error.hpp so that a new kind rebuilds only the code that names kinds:
// the kinds' own types and the code that compares them.
//
//     if (failure.kind() == ErrorKind::transport) ...
//     error_kind_name(ErrorKind::peer_offline);  // "peer_offline"
#pragma once

#include <cstdint>
#include <string_view>

namespace tervik {

// `other` stays first: an Error made without a kind holds 0.
enum class ErrorKind : std::uint8_t {
  other,                         // no kind of its own
  json,                          // json::JsonError: the JSON reader or writer
  transport,                     // transport::TransportError
  io,                            // tunnels::IoError: a tunnel's read or write
  spake2,                        // pairing::Spake2Error: a refused key exchange message
  rendezvous,                    // pairing::RendezvousError: a mailbox that did not open
  peer_offline,                  // the peer node's offline check refused a call
  no_stream_free,                // the peer node found no stream free for a long exchange
  daemon_not_answering,          // control::DaemonNotAnswering
  daemon_busy,                   // control::DaemonBusy (also a DaemonNotAnswering)
  connection_closed_unanswered,  // control::ConnectionClosedUnanswered
  rejection,                     // control::Rejection: a refusal with its own HTTP status
};

// Every kind, in declaration order.
inline constexpr ErrorKind ERROR_KINDS[] = {
    ErrorKind::other,
    ErrorKind::json,
    ErrorKind::transport,
    ErrorKind::io,
    ErrorKind::spake2,
    ErrorKind::rendezvous,
    ErrorKind::peer_offline,
    ErrorKind::no_stream_free,
    ErrorKind::daemon_not_answering,
    ErrorKind::daemon_busy,
    ErrorKind::connection_closed_unanswered,
    ErrorKind::rejection,
};

// The kind's name as written above ("transport").
std::string_view error_kind_name(ErrorKind kind) noexcept;

}  // namespace tervik
