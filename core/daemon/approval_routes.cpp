#include "core/daemon/approval_routes.hpp"

#include <utility>

#include "core/control/json_body.hpp"
#include "core/daemon/daemon_peers.hpp"
#include "core/daemon/workshop_peers.hpp"
#include "core/util/error.hpp"
#include "core/util/hash.hpp"
#include "core/util/json.hpp"
#include "core/util/json_value.hpp"
#include "core/util/runtime.hpp"
#include "core/util/text.hpp"
#include "core/workshop/workshop.hpp"

using tervik::net::PeerStatus;

using tervik::config::MachineView;

namespace tervik::daemon {

namespace asio = boost::asio;

namespace {

// The waiting files a status lists; entries that do not read are left out.
std::vector<workshop::PendingApproval> pending_of(const PeerStatus& status) {
  std::vector<workshop::PendingApproval> out;
  for (const auto& v : status.pending_approvals) {
    try {
      out.push_back(json::from_json<workshop::PendingApproval>(json::to_json_compact(v)));
    } catch (const Error&) {
    }
  }
  return out;
}

// The online members with a status, copied under the table's read lock.
std::vector<std::pair<MachineId, PeerStatus>> online_member_statuses(const Daemon& daemon, const ViewContext& context) {
  return daemon.peers.read([&](const std::map<MachineId, PeerRecord>& records) {
    std::vector<std::pair<MachineId, PeerStatus>> out;
    for (const auto& [id, record] : records) {
      bool member = context.circle && context.circle->members.contains(id);
      if (record.online && record.status && member) out.emplace_back(id, *record.status);
    }
    return out;
  });
}

workshop::ApprovalItem item_of(const ViewContext& context, const MachineView& machine,
                               const workshop::PendingApproval& p, bool can_approve) {
  workshop::ApprovalItem item;
  item.author_name = machine_display_name(context, p.author);
  item.machine = machine;
  item.path = p.path;
  item.author = p.author;
  item.version = p.version;
  item.size = p.size;
  item.can_approve = can_approve;
  return item;
}

workshop::ApprovalsView approvals_view(const Daemon& daemon) { return {collect_pending_approvals(daemon)}; }

std::string local_file_bytes(const Daemon& daemon, const std::string& path) {
  auto file = daemon.workshop->tree().open_file(path);
  if (!file) throw system_error(ENOENT);
  return workshop::read_all(*file);
}

}  // namespace

std::vector<workshop::ApprovalItem> collect_pending_approvals(const Daemon& daemon) {
  // One look at the circle for the whole list (checking its log verifies
  // every entry's signature).
  const ViewContext context = view_context(daemon);
  std::vector<workshop::ApprovalItem> items;
  MachineView self = machine_view(daemon, context, daemon.id());
  for (const auto& p : workshop::local_pending_approvals(*daemon.workshop))
    items.push_back(item_of(context, self, p, true));
  for (const auto& [id, status] : online_member_statuses(daemon, context)) {
    MachineView view = machine_view(daemon, context, id);
    for (const auto& p : pending_of(status))
      items.push_back(item_of(context, view, p, status.accepts_approvals_from_you));
  }
  return items;
}

std::optional<std::string> listed_pending_hash(const Daemon& daemon, const MachineId& machine, std::string_view path) {
  auto record = daemon.peers.find(machine);
  if (!record || !record->status) return std::nullopt;
  for (const auto& p : pending_of(*record->status)) {
    if (p.path == path && !p.hash.empty()) return p.hash;
  }
  return std::nullopt;
}

workshop::ApprovalContent approval_content(std::string_view path, std::string_view bytes) {
  workshop::ApprovalContent c;
  c.path = std::string(path);
  c.text = to_valid_utf8(bytes.substr(0, std::min(bytes.size(), APPROVAL_PREVIEW_BYTES)));
  c.truncated = bytes.size() > APPROVAL_PREVIEW_BYTES;
  c.hash = sha256_hex(bytes);
  return c;
}

void add_approval_routes(control::Router& router, std::shared_ptr<Daemon> daemon) {
  router.get("/v1/approvals", [daemon](control::Request&) -> boost::asio::awaitable<control::Response> {
    auto view = co_await run_blocking([&] { return approvals_view(*daemon); });
    co_return control::Response::json(json::to_json_compact(view));
  });

  router.post("/v1/approvals", [daemon](control::Request& req) -> boost::asio::awaitable<control::Response> {
    auto body = control::read_json_body<workshop::ApproveOnRequest>(req);
    MachineId machine = resolve_machine(*daemon, body.machine.value_or("self"));
    if (machine == daemon->id()) {
      co_await run_blocking([&] { workshop::approve_workshop_file(*daemon->workshop, body.path, body.hash); });
    } else {
      // The approval names the content this machine lists as waiting there.
      std::optional<std::string> hash = body.hash;
      if (!hash || hash->empty()) hash = listed_pending_hash(*daemon, machine, body.path);
      co_await approve_on_peer(daemon, machine, body.path, std::move(hash));
    }
    auto view = co_await run_blocking([&] { return approvals_view(*daemon); });
    co_return control::Response::json(json::to_json_compact(view));
  });

  router.get("/v1/approvals/content", [daemon](control::Request& req) -> boost::asio::awaitable<control::Response> {
    auto machine_text = req.query_value("machine");
    if (!machine_text) control::reject_query("missing field `machine`");
    auto path = req.query_value("path");
    if (!path) control::reject_query("missing field `path`");
    workshop::validate_workshop_path(*path);
    MachineId machine = resolve_machine(*daemon, *machine_text);
    std::string bytes;
    if (machine == daemon->id()) {
      bytes = co_await run_blocking([&] { return local_file_bytes(*daemon, *path); });
    } else {
      auto manifest = co_await fetch_peer_manifest(daemon, machine);
      auto it = manifest.entries.find(*path);
      if (it == manifest.entries.end() || it->second.deleted) fail("no file {} there", *path);
      auto reply = co_await fetch_peer_file(daemon, machine, *path, it->second.hash, workshop::MAX_FILE_BYTES);
      if (auto* refused = std::get_if<workshop::FileRefused>(&reply)) fail("{}", refused->message);
      bytes = std::move(std::get<std::string>(reply));
    }
    co_return control::Response::json(json::to_json_compact(approval_content(*path, bytes)));
  });
}

}  // namespace tervik::daemon
