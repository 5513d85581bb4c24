// The circle routes: this machine's place in its circle and its network.
//
//     DELETE /v1/circle/members/{machine}   the controller removes a member
//     PATCH  /v1/circle/members/{machine}   the controller renames one ({"name": ".."})
//     POST   /v1/circle/leave               this machine forgets its circle
//     POST   /v1/network/changed            the endpoint looks at its addresses again,
//                                           gossip starts its next round at once
//
// Each replies {"ok":true}, or 400 with the failure. Changes are made here
// on the controller only and reach the other members through gossip; none of
// these routes sends anything to another machine.
//
//     add_circle_routes(router, daemon);
//     co_await remove_member(daemon, "laptop");   // the DELETE's work
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/control/server.hpp"
#include "core/daemon/daemon.hpp"
#include "core/util/json_record.hpp"

namespace tervik::daemon {

// The body of PATCH /v1/circle/members/{machine}.
struct RenameBody {
  std::string name;  // taken as sent: not trimmed, may be empty
};
BOOST_DESCRIBE_STRUCT(RenameBody, (), (name))

// Removes the machine `machine` refers to from the circle as its controller:
// appends the removal, saves circle.json, drops the machine's peer record,
// stops this machine's forwards to it and closes every connection with it
// (403 "removed from circle"). Fails
// with the resolution's failure, "use `leave` to leave the circle" for this
// machine, "no circle", "only the circle controller can change membership",
// or the failure of saving or of stopping the forwards (the removal stays).
boost::asio::awaitable<void> remove_member(std::shared_ptr<Daemon> daemon, std::string machine);

// Takes this machine out of its circle: stops the forwards to and closes
// the connections with every member (403 "removed from circle"), forgets the log and every peer record and
// removes circle.json. Fails with "not in a circle", "the controller cannot
// leave while other machines are members; remove them first", or the
// failure of stopping the forwards (the circle then stays).
boost::asio::awaitable<void> leave_circle(std::shared_ptr<Daemon> daemon);

// Tells the endpoint that the network changed and wakes gossip. Never fails.
boost::asio::awaitable<void> network_changed(std::shared_ptr<Daemon> daemon);

// DELETE and PATCH /v1/circle/members/{machine}, POST /v1/circle/leave.
void add_circle_routes(control::Router& router, std::shared_ptr<Daemon> daemon);

// POST /v1/network/changed.
void add_network_route(control::Router& router, std::shared_ptr<Daemon> daemon);

}  // namespace tervik::daemon
