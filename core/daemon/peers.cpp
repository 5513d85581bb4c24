#include "core/daemon/peers.hpp"

#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/util/log.hpp"
#include "core/util/slug.hpp"

using tervik::net::PeerStatus;

using tervik::config::MachineView;

namespace tervik::daemon {
namespace {
constexpr std::string_view LOG_TARGET = "tervik_core::daemon";
}  // namespace

PeerClock PeerClock::system() {
  return PeerClock{
      [] {
        auto now = std::chrono::system_clock::now().time_since_epoch();
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
        return secs < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(secs);
      },
      [] { return std::chrono::steady_clock::now(); },
  };
}

PeerTable::PeerTable(PeerClock clock, PeerLog log) : clock_(std::move(clock)), log_(std::move(log)) {
  if (!log_) {
    log_ = [](PeerLogLevel level, const std::string& line) {
      if (level == PeerLogLevel::info) {
        log_info(LOG_TARGET, "{}", line);
      } else {
        log_debug(LOG_TARGET, "{}", line);
      }
    };
  }
}

std::optional<PeerRecord> PeerTable::find(const MachineId& id) const {
  std::shared_lock lock(mutex_);
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

std::map<MachineId, PeerRecord> PeerTable::records() const {
  std::shared_lock lock(mutex_);
  return records_;
}

void PeerTable::clear() {
  std::unique_lock lock(mutex_);
  records_.clear();
}

void PeerTable::remove(const MachineId& id) {
  std::unique_lock lock(mutex_);
  records_.erase(id);
}

void PeerTable::log(PeerLogLevel level, const std::string& line) const { log_(level, line); }

void mark_peer_seen(PeerTable& table, const MachineId& id) {
  std::uint64_t now = table.clock_.unix_now();
  std::unique_lock lock(table.mutex_);
  table.records_[id].last_seen = now;
}

void record_poll_success(PeerTable& table, const MachineId& id, std::string_view display_name, PeerStatus status,
                         std::chrono::steady_clock::time_point started) {
  bool was_online = false;
  {
    std::shared_lock lock(table.mutex_);
    auto it = table.records_.find(id);
    was_online = it != table.records_.end() && it->second.online;
  }
  std::uint64_t now = table.clock_.unix_now();
  auto elapsed = table.clock_.monotonic_now() - started;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  {
    std::unique_lock lock(table.mutex_);
    PeerRecord& r = table.records_[id];
    r.online = true;
    r.failures = 0;
    r.last_seen = now;
    r.last_error.reset();
    r.latency_ms = ms < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(ms);
    r.status = std::move(status);
  }
  if (!was_online) table.log(PeerLogLevel::info, fmt::format("{} is online", display_name));
}

std::optional<PeerLogLine> apply_poll_failure(PeerRecord& r, std::uint64_t now, std::string_view display_name,
                                              std::string_view error) {
  if (r.failures < std::numeric_limits<std::uint32_t>::max()) ++r.failures;
  // A clock set back leaves last_seen in the future: that counts as contact now.
  bool recent = r.last_seen && (*r.last_seen >= now || now - *r.last_seen < OFFLINE_AFTER_SILENCE);
  if (!r.online) {
    r.last_error = std::string(error);
    return std::nullopt;
  }
  if (recent || r.failures < OFFLINE_AFTER_FAILURES) {
    r.last_error = fmt::format("slow replies ({})", error);
    return PeerLogLine{PeerLogLevel::debug,
                       fmt::format("{}: status poll failed ({} in a row): {}", display_name, r.failures, error)};
  }
  r.online = false;
  r.last_error = std::string(error);
  return PeerLogLine{PeerLogLevel::info,
                     fmt::format("{} went offline after {} failed polls: {}", display_name, r.failures, error)};
}

void record_poll_failure(PeerTable& table, const MachineId& id, std::string_view display_name, std::string_view error) {
  std::uint64_t now = table.clock_.unix_now();
  std::optional<PeerLogLine> line;
  {
    std::unique_lock lock(table.mutex_);
    line = apply_poll_failure(table.records_[id], now, display_name, error);
  }
  // Logged after the lock is released; the sink may take locks of its own.
  if (line) table.log(line->level, line->text);
}

std::string age_text(std::uint64_t s) {
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return fmt::format("{} min", s / 60);
  if (s < 86400) return fmt::format("{} h", s / 3600);
  if (s < 2 * 86400) return "1 day";
  return fmt::format("{} days", s / 86400);
}

std::optional<std::string> offline_refusal(const PeerRecord& r, std::string_view display_name, std::uint64_t now) {
  if (r.online || r.failures < OFFLINE_AFTER_FAILURES) return std::nullopt;
  if (!r.last_seen) return fmt::format("{} is offline (not seen since this daemon started)", display_name);
  // A clock set back leaves last_seen in the future: that counts as contact now.
  if (*r.last_seen >= now || now - *r.last_seen < OFFLINE_AFTER_SILENCE) return std::nullopt;
  return fmt::format("{} is offline (last seen {} ago)", display_name, age_text(now - *r.last_seen));
}

std::optional<std::string> connection_kind(std::span<const PathInfo> paths) {
  bool ip = false;
  bool relay = false;
  for (const PathInfo& p : paths) {
    if (!p.active) continue;
    if (p.kind == PathAddrKind::ip) ip = true;
    if (p.kind == PathAddrKind::relay) relay = true;
  }
  if (ip && relay) return CONNECTION_MIXED;
  if (ip) return CONNECTION_DIRECT;
  if (relay) return CONNECTION_RELAY;
  return std::nullopt;
}

std::string machine_display_name(const ViewContext& context, const MachineId& id) {
  if (id == context.self_id) return context.self_name;
  if (context.circle) {
    auto it = context.circle->members.find(id);
    if (it != context.circle->members.end()) return it->second;
  }
  return id.short_id();
}

MachineView machine_view(const PeerTable& table, const ViewContext& context, const MachineId& id,
                         const PathLookup& paths) {
  MachineView v;
  v.id = id;
  v.name = machine_display_name(context, id);
  v.slug = slug(v.name);
  v.is_self = id == context.self_id;
  v.is_controller = context.circle && context.circle->controller == id;

  PeerRecord record = table.find(id).value_or(PeerRecord{});
  v.last_error = record.last_error;
  if (v.is_self) {
    v.online = true;
    v.last_seen = table.clock().unix_now();
    v.platform = context.platform;
    v.version = context.version;
    return v;
  }
  v.online = record.online;
  v.last_seen = record.last_seen;
  v.latency_ms = record.latency_ms;
  if (record.status) {
    v.platform = record.status->platform;
    v.version = record.status->version;
  }
  if (record.online && paths) {
    if (auto p = paths(id)) v.connection = connection_kind(*p);
  }
  return v;
}

}  // namespace tervik::daemon
