// The pairing routes of the control API:
//
//     POST   /v1/circle/pair/host           start showing a code (this machine joins)
//     POST   /v1/circle/pair/guest          {"code": ".."}: take a machine in
//     GET    /v1/circle/pair/{job}          the job's view
//     DELETE /v1/circle/pair/{job}          cancel it: {"ok": true}
//     POST   /v1/circle/pair/{job}/confirm  {"accept": bool}: the user's answer
//
// Every reply but DELETE's is the job's PairingView.
#pragma once

#include <memory>

#include "core/control/server.hpp"
#include "core/daemon/daemon.hpp"

namespace tervik::pairing {

// The body of POST /v1/circle/pair/guest.
struct GuestPairRequest {
  std::string code;
};
BOOST_DESCRIBE_STRUCT(GuestPairRequest, (), (code))

// The body of POST /v1/circle/pair/{job}/confirm.
struct ConfirmRequest {
  bool accept = false;
};
BOOST_DESCRIBE_STRUCT(ConfirmRequest, (), (accept))

void add_pairing_routes(control::Router& router, std::shared_ptr<daemon::Daemon> daemon);

}  // namespace tervik::pairing
