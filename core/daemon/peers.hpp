// Peer records: what this daemon knows of every other machine it has heard
// from, and the `MachineView` built from it.
//
// The gossip loop records the outcome of every status poll, the peer request
// handler refreshes the contact time of every machine that sends a request,
// and the control API reads the table to show machines. A machine turns
// online with a successful poll and offline only after at least
// OFFLINE_AFTER_FAILURES failed polls in a row with no contact for
// OFFLINE_AFTER_SILENCE; until then failures show as "slow replies (..)".
// The table lives in memory only and is emptied when this machine leaves its
// circle.
//
//     PeerTable table;                                  // system clocks, daemon log
//     auto started = table.clock().monotonic_now();
//     record_poll_success(table, id, "Studio", status, started);
//     record_poll_failure(table, id, "Studio", "timed out");
//     mark_peer_seen(table, id);
//     MachineView v = machine_view(table, context, id, paths_of);
//
// Every function takes the display name and the circle from its caller, so
// that no snapshot of the settings or the circle is taken under the table's
// lock; the lock is held only while one record is read or updated.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config/machine_view.hpp"
#include "core/net/protocol.hpp"
#include "core/util/machine_id.hpp"

namespace tervik::daemon {

// Failed polls in a row before an online machine may count as offline.
inline constexpr std::uint32_t OFFLINE_AFTER_FAILURES = 3;
// Time without contact before an online machine may count as offline.
inline constexpr std::uint64_t OFFLINE_AFTER_SILENCE = 30;  // seconds

// The connection kinds that views show.
inline constexpr const char* CONNECTION_DIRECT = "direct";
inline constexpr const char* CONNECTION_RELAY = "relay";
inline constexpr const char* CONNECTION_MIXED = "mixed";

// What this daemon knows of one other machine. A new record is offline with
// every optional field empty.
struct PeerRecord {
  std::optional<std::uint64_t> last_seen;   // Unix seconds of the last poll success or request
  std::optional<std::uint64_t> latency_ms;  // duration of the last successful poll
  std::optional<net::PeerStatus> status;    // the last status reply, whole
  std::optional<std::string> last_error;    // why the last poll failed; cleared by a success
  std::uint32_t failures = 0;               // failed polls in a row, saturating
  bool online = false;                      // counts as reachable

  friend bool operator==(const PeerRecord&, const PeerRecord&) = default;
};

// The clocks the table reads; tests put their own in.
struct PeerClock {
  std::function<std::uint64_t()> unix_now;                               // Unix seconds
  std::function<std::chrono::steady_clock::time_point()> monotonic_now;  // for latencies

  // The system's wall clock and steady clock.
  static PeerClock system();
};

// Levels of the table's log lines.
enum class PeerLogLevel { debug, info };
// Receives the table's log lines; the default writes them to the daemon's log
// under the target "tervik_core::daemon".
using PeerLog = std::function<void(PeerLogLevel, const std::string&)>;

// The records of all other machines behind one reader-writer lock.
class PeerTable {
 public:
  explicit PeerTable(PeerClock clock = PeerClock::system(), PeerLog log = {});

  PeerTable(const PeerTable&) = delete;
  PeerTable& operator=(const PeerTable&) = delete;

  // A copy of the machine's record, or none.
  std::optional<PeerRecord> find(const MachineId& id) const;
  // A copy of every record.
  std::map<MachineId, PeerRecord> records() const;
  // Calls `copy` with the records under the read lock, for readers that take
  // only part of them (the sessions or services of each status); `copy` must
  // not wait or take other locks.
  template <class F>
  auto read(F&& copy) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(copy)(static_cast<const std::map<MachineId, PeerRecord>&>(records_));
  }
  // Removes every record (this machine left its circle).
  void clear();
  // Removes the machine's record, if any (it was removed from the circle).
  void remove(const MachineId& id);

  const PeerClock& clock() const noexcept { return clock_; }

 private:
  friend void mark_peer_seen(PeerTable&, const MachineId&);
  friend void record_poll_success(PeerTable&, const MachineId&, std::string_view, net::PeerStatus,
                                  std::chrono::steady_clock::time_point);
  friend void record_poll_failure(PeerTable&, const MachineId&, std::string_view, std::string_view);

  void log(PeerLogLevel level, const std::string& line) const;

  mutable std::shared_mutex mutex_;
  std::map<MachineId, PeerRecord> records_;
  PeerClock clock_;
  PeerLog log_;
};

// A request arrived from the machine: sets its `last_seen` to now (creating
// an offline record when there is none); nothing else changes.
void mark_peer_seen(PeerTable& table, const MachineId& id);

// A status poll of the machine, started at `started`, answered with `status`:
// the machine is online, its failures and last error are cleared, its
// latency is the whole milliseconds since `started`. Logs info "{} is online"
// with `display_name` when it was not online before.
void record_poll_success(PeerTable& table, const MachineId& id, std::string_view display_name, net::PeerStatus status,
                         std::chrono::steady_clock::time_point started);

// A status poll of the machine failed with `error`: counts the failure and
// applies the offline rule; an online machine keeps "slow replies ({error})"
// while it stays online. A `last_seen` in the future counts as contact now.
void record_poll_failure(PeerTable& table, const MachineId& id, std::string_view display_name, std::string_view error);

// Why a request to the machine fails at once instead of dialling it: the
// record shows it offline after at least OFFLINE_AFTER_FAILURES failed polls
// in a row, and nothing was heard from it for OFFLINE_AFTER_SILENCE (Unix
// time `now`): "{display_name} is offline (last seen {age} ago)", or "(not
// seen since this daemon started)". Nothing otherwise: a machine that was
// never polled, or that polls failed only once or twice, is dialled.
std::optional<std::string> offline_refusal(const PeerRecord& record, std::string_view display_name, std::uint64_t now);

// "{n} s", "{n} min", "{n} h" or "{n} days" (one "day") for an age in seconds.
std::string age_text(std::uint64_t seconds);

// A log line of the table.
struct PeerLogLine {
  PeerLogLevel level;
  std::string text;
};

// The rule of `record_poll_failure` applied to one record at Unix time `now`;
// returns the line to log, if any.
std::optional<PeerLogLine> apply_poll_failure(PeerRecord& record, std::uint64_t now, std::string_view display_name,
                                              std::string_view error);

// Kind of a transport path's remote address.
enum class PathAddrKind { ip, relay, other };

// One path of the transport to a machine.
struct PathInfo {
  PathAddrKind kind = PathAddrKind::other;
  bool active = false;
};

// "mixed" when the active paths include an IP and a relay path, "direct" for
// IP only, "relay" for relay only, none otherwise.
std::optional<std::string> connection_kind(std::span<const PathInfo> paths);

// The transport's current paths to a machine; none when the endpoint is
// closed, the transport keeps no state for the machine, or that state no
// longer answers.
using PathLookup = std::function<std::optional<std::vector<PathInfo>>(const MachineId&)>;

// What the names and the controller of the verified circle say.
struct CircleNames {
  MachineId controller;
  std::map<MachineId, std::string> members;  // id to its name in the circle log
};

// What a view needs besides the table: this machine and the circle.
struct ViewContext {
  MachineId self_id;
  std::string self_name;              // machine_name of the live settings
  std::string version;                // this program's version
  std::string platform;               // this machine's operating-system word
  std::optional<CircleNames> circle;  // none without a valid circle
};

// This machine's configured name, a member's circle name, else the short id.
std::string machine_display_name(const ViewContext& context, const MachineId& id);

// The view of machine `id`. The transport is asked for paths only for another
// machine whose record says online.
config::MachineView machine_view(const PeerTable& table, const ViewContext& context, const MachineId& id,
                                 const PathLookup& paths);

}  // namespace tervik::daemon
