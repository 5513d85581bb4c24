// Pairing job views: a pairing job as the control API shows it.
//
// The command line follows a job (on the machine that joins and on the
// controller) by asking the daemon for its `PairingView`. The view carries
// the job's state in its own object: the tag "state" and the state's fields
// stand beside "id" and "role", so the view is read from an object only.
//
//     {"id":"4f1c0a9e2b7d","role":"host","state":"showing_code",
//      "code":"4821-tulip-orbit","expires_at":1766112000}
//
//     auto view = json::from_json<PairingView>(body);
//     if (auto* s = std::get_if<PairingShowingCode>(&view.state)) show(s->code);
//
// The tag may stand anywhere among the keys; a view carried through the
// held keys also takes the variant's position (0 to 5) as its tag.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/util/endpoint_addr.hpp"
#include "core/util/json_record.hpp"
#include "core/util/machine_id.hpp"

namespace tervik::pairing {

// The joining machine, as the controller shows it for confirmation.
struct JoinRequest {
  MachineId id;
  std::string name;
  std::string platform;
  std::string version;
  EndpointAddr addr;

  friend bool operator==(const JoinRequest&, const JoinRequest&) = default;
};
BOOST_DESCRIBE_STRUCT(JoinRequest, (), (id, name, platform, version, addr))

// The code is shown and waits to be typed on the controller.
struct PairingShowingCode {
  std::string code;
  std::uint64_t expires_at = 0;  // Unix seconds
  friend bool operator==(const PairingShowingCode&, const PairingShowingCode&) = default;
};
BOOST_DESCRIBE_STRUCT(PairingShowingCode, (), (code, expires_at))

// The two daemons are meeting through the mailbox.
struct PairingConnecting {
  friend bool operator==(const PairingConnecting&, const PairingConnecting&) = default;
};
BOOST_DESCRIBE_STRUCT(PairingConnecting, (), ())

// The controller waits for the user to confirm the joining machine.
struct PairingAwaitingConfirmation {
  JoinRequest request;
  friend bool operator==(const PairingAwaitingConfirmation&, const PairingAwaitingConfirmation&) = default;
};
BOOST_DESCRIBE_STRUCT(PairingAwaitingConfirmation, (), (request))

// The machine joined.
struct PairingDone {
  std::string circle_name;
  std::string machine_name;
  friend bool operator==(const PairingDone&, const PairingDone&) = default;
};
BOOST_DESCRIBE_STRUCT(PairingDone, (), (circle_name, machine_name))

// The job failed; `error` says why.
struct PairingFailed {
  std::string error;
  friend bool operator==(const PairingFailed&, const PairingFailed&) = default;
};
BOOST_DESCRIBE_STRUCT(PairingFailed, (), (error))

// The user cancelled the job.
struct PairingCancelled {
  friend bool operator==(const PairingCancelled&, const PairingCancelled&) = default;
};
BOOST_DESCRIBE_STRUCT(PairingCancelled, (), ())

// The state of a pairing job, tagged "state", in this variant order.
using RequestPairingState = std::variant<PairingShowingCode, PairingConnecting, PairingAwaitingConfirmation,
                                         PairingDone, PairingFailed, PairingCancelled>;
TERVIK_JSON_ENUM(RequestPairingState, state, ShowingCode, Connecting, AwaitingConfirmation, Done, Failed, Cancelled)

// One pairing job.
struct PairingView {
  std::string id;    // 12 lowercase hex characters
  std::string role;  // the job's role
  RequestPairingState state;

  friend bool operator==(const PairingView&, const PairingView&) = default;
};
BOOST_DESCRIBE_STRUCT(PairingView, (), (id, role, state))
TERVIK_JSON_FLATTEN(PairingView, state)

}  // namespace tervik::pairing
