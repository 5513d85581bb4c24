// ForwardTable: services of the circle made reachable on local ports of
// 127.0.0.1, kept in forwards.json across restarts.
//
// A forward listens on one local port; every connection accepted there gets
// its own tunnel to the service (`open_tunnel`) and is spliced with it, so
// one forward carries any number of concurrent connections. The table is
// keyed by local port, at most one forward per port, and lists in ascending
// port order, which is also the order of forwards.json.
//
//     auto forwards = std::make_shared<ForwardTable>(registry, dir / "forwards.json");
//     co_await restore_forwards(*forwards);                       // at daemon start
//     ForwardSpec f = co_await forwards->start_forward(id, "web", std::nullopt);  // any free port
//     co_await forwards->stop_forward(f.local_port);              // frees the port at once
//
// Listeners and their connections run in tasks of their own that end with
// the process; stopping a forward closes its listener, while connections
// already spliced go on until they end. A listener whose accept fails waits
// (FORWARD_ACCEPT_BACKOFF_MIN, doubling up to FORWARD_ACCEPT_BACKOFF_MAX)
// before it accepts again. A saved forward whose port cannot be bound at
// start stays in the table and in forwards.json and tries to bind again every
// FORWARD_RETRY_INTERVAL until it succeeds or is stopped.
//
// The table's lock is held only while entries are inserted, removed or
// copied, never across a bind, a save or a tunnel.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/services/records.hpp"
#include "core/services/registry.hpp"
#include "core/util/machine_id.hpp"

namespace tervik::tunnels {

inline constexpr const char* FORWARDS_FILE = "forwards.json";

// First pause of a listener after a failed accept.
inline constexpr std::chrono::milliseconds FORWARD_ACCEPT_BACKOFF_MIN{100};
// Longest pause after failed accepts in a row.
inline constexpr std::chrono::milliseconds FORWARD_ACCEPT_BACKOFF_MAX{1000};
// Pause between attempts to bind the port of a restored forward.
inline constexpr std::chrono::milliseconds FORWARD_RETRY_INTERVAL{5000};

struct ForwardListener;

class ForwardTable {
 public:
  ForwardTable(std::shared_ptr<services::ServiceRegistry> registry, std::filesystem::path path)
      : registry_(std::move(registry)), path_(std::move(path)) {}
  ~ForwardTable();
  ForwardTable(const ForwardTable&) = delete;
  ForwardTable& operator=(const ForwardTable&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }

  // Listens on 127.0.0.1:`local_port` (nothing: a free port the system
  // picks) for `service` on `machine`, replacing a forward on the bound port,
  // and saves forwards.json. A failed bind throws "binding 127.0.0.1:{}" (the
  // requested port) over the system error; a failed save throws its error
  // while the forward stays and runs. Neither the service nor its visibility
  // is checked here.
  boost::asio::awaitable<services::ForwardSpec> start_forward(const MachineId& machine, const std::string& service,
                                                              std::optional<std::uint16_t> local_port);

  // Every forward, in ascending port order.
  std::vector<services::ForwardSpec> list_forwards() const;

  // Whether the forward on `local_port` is a restored one that still waits
  // for its port (another program holds it); false when there is none.
  bool waits_for_port(std::uint16_t local_port) const;

  // Stops the forward on `local_port`: its listener is closed before this
  // returns. Saves forwards.json also when there was none; whether one was
  // removed.
  boost::asio::awaitable<bool> stop_forward(std::uint16_t local_port);

  // Stops every forward to `machine`, in ascending port order; the first
  // failure (of saving) ends it.
  boost::asio::awaitable<void> stop_forwards_to_machine(const MachineId& machine);

  // Writes the table to forwards.json.
  boost::asio::awaitable<void> save_forwards() const;

  // Re-creates the forwards of forwards.json (see restore_forwards).
  boost::asio::awaitable<void> restore();

 private:
  struct Entry {
    services::ForwardSpec spec;
    std::shared_ptr<ForwardListener> listener;
  };

  // Puts `entry` in the table and closes the listener it replaces.
  boost::asio::awaitable<void> insert(Entry&& entry);

  std::shared_ptr<services::ServiceRegistry> registry_;
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::map<std::uint16_t, Entry> entries_;
};

// Writes `forwards` to `path` as a pretty JSON array, atomically.
void write_forwards_json(const std::filesystem::path& path, const std::vector<services::ForwardSpec>& forwards);

// Re-creates every forward saved in the table's forwards.json, in file order,
// with the stored machine, service and port; never fails. A missing or
// malformed file restores nothing and is left as it is. A forward whose port
// cannot be bound is logged ("could not restore forward {}:{}: {}", then
// "forward {}:{} is kept; its port is tried again every {} s") and kept,
// trying its port again every FORWARD_RETRY_INTERVAL; it logs "forwarding
// 127.0.0.1:{} -> {}.{}" once it has the port.
boost::asio::awaitable<void> restore_forwards(ForwardTable& table);

// Stops every forward to a service of machine `id` (ForwardTable's
// stop_forwards_to_machine), for the circle's removals.
boost::asio::awaitable<void> stop_forwards_to_machine(ForwardTable& table, const MachineId& id);

}  // namespace tervik::tunnels
