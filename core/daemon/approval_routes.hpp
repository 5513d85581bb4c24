// Approval routes: the workshop files that wait for the user's approval on
// this machine and on the other members, and approving one of them.
//
//     GET  /v1/approvals                          -> ApprovalsView
//     POST /v1/approvals                          ApproveOnRequest -> ApprovalsView
//     GET  /v1/approvals/content?machine=&path=   -> ApprovalContent
//
// This machine's waiting files come from its workshop; another member's from
// the last status that gossip received from it (only members online now).
// Approving on another machine sends it a workshop_approve request, which it
// accepts from its circle's controller and from the machines its
// remote_approvers setting names. An approval names the content it approves:
// the hash given in the request, else the hash of the waiting version that
// this machine lists; a machine whose file has changed since refuses it.
//
//     Router router;
//     add_approval_routes(router, daemon);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/control/server.hpp"
#include "core/daemon/daemon.hpp"
#include "core/workshop/views.hpp"

namespace tervik::daemon {

// Bytes of a waiting file shown by the content route.
inline constexpr std::size_t APPROVAL_PREVIEW_BYTES = 65536;  // bytes

// This machine's waiting files, then those of each online member as its last
// status lists them.
std::vector<workshop::ApprovalItem> collect_pending_approvals(const Daemon& daemon);

// The preview of a file's bytes: the first APPROVAL_PREVIEW_BYTES as UTF-8,
// whether there was more, and the hash of all of them.
workshop::ApprovalContent approval_content(std::string_view path, std::string_view bytes);

// The hash of `path` as the last status of `machine` lists it waiting, or
// nothing.
std::optional<std::string> listed_pending_hash(const Daemon& daemon, const MachineId& machine, std::string_view path);

// The approval routes above.
void add_approval_routes(control::Router& router, std::shared_ptr<Daemon> daemon);

}  // namespace tervik::daemon
