// GCC 12 wrongly reports Asio's coroutine frame deallocation as mismatched
// with its allocation in larger coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/tunnels/forward.hpp"

#include <algorithm>
#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/tunnels/tunnel.hpp"
#include "core/util/error.hpp"
#include "core/util/json_files.hpp"
#include "core/util/log.hpp"
#include "core/util/run_on.hpp"
#include "core/util/runtime.hpp"

using tervik::services::ForwardSpec;
using tervik::services::ServiceRegistry;

namespace tervik::tunnels {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view LOG_TARGET = "tervik_core::services::forward";
// Failures come back as the first element of a tuple instead of being thrown, so the loops below
// can look at the error and carry on.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// The listener of one forward and the task that owns it. Everything but the
// strand is used on the strand only.
struct ForwardListener {
  // Members are built in declaration order, so the strand has to stay declared before the acceptor
  // and the timer that are made from it. Their completions then run on that strand.
  explicit ForwardListener(asio::any_io_executor ex)
      : strand(asio::make_strand(std::move(ex))), acceptor(strand), timer(strand) {}

  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  asio::steady_timer timer;  // accept back-off and bind retries
  // Set before the acceptor is closed and the timer cancelled, so a task woken by either one can
  // tell a stop from an ordinary error or an elapsed delay.
  bool stopped = false;
  // Set while a restored forward waits for its port; read from any thread.
  std::atomic<bool> waiting{false};
};

namespace {

// Opens `acceptor` on 127.0.0.1:`port`; throws "binding 127.0.0.1:{}" over
// the system error, leaving the acceptor closed.
void bind_listener(tcp::acceptor& acceptor, std::uint16_t port) {
  // Bound to loopback only, so other machines cannot connect to the port directly. Port 0 lets the
  // system pick a free one.
  tcp::endpoint where(asio::ip::address_v4::loopback(), port);
  error_code ec;
  acceptor.open(where.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so ec ends up holding the first failure.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // A separate error code keeps the close from overwriting the one to be reported. The close
    // also matters for retries: opening an acceptor that is still open would fail.
    error_code ignored;
    acceptor.close(ignored);
    throw error_from(ec).context(fmt::format("binding 127.0.0.1:{}", port));
  }
}

void log_forwarding(std::uint16_t port, const ForwardSpec& spec) {
  log_info(LOG_TARGET, "forwarding 127.0.0.1:{} -> {}.{}", port, spec.service, spec.machine.short_id());
}

std::string endpoint_text(const tcp::endpoint& e) {
  if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

// Runs detached from the accept loop, so everything is taken by value; a reference into the
// listener's task could dangle once that task ends.
boost::asio::awaitable<void> forward_connection(tcp::socket client, std::shared_ptr<ServiceRegistry> registry,
                                                std::string service, MachineId machine) {
  error_code ignored;
  std::string from = endpoint_text(client.remote_endpoint(ignored));
  TunnelPtr tunnel;
  try {
    // The client is accepted before the tunnel exists. If opening it fails, returning destroys the
    // socket, so the client sees its connection close without any data.
    tunnel = co_await open_tunnel(*registry, machine, service);
  } catch (const std::exception&) {
    log_warn(LOG_TARGET, "tunnel to {} failed: {}", service, current_error().text());
    co_return;
  }
  try {
    SpliceCounts n = co_await splice_tunnel(std::move(client), std::move(tunnel));
    log_debug(LOG_TARGET, "{} -> {}: {} bytes up, {} bytes down", from, service, n.up, n.down);
  } catch (const std::exception&) {
    // The connection ends; a failed copy is not worth a log line.
  }
}

// Waits `delay` on the listener's timer; false once the forward is stopped.
boost::asio::awaitable<bool> pause(ForwardListener& l, std::chrono::milliseconds delay) {
  // The wait's own result is ignored, because a cancelled wait and an elapsed one both resume
  // here; only the flag decides whether the caller goes on.
  l.timer.expires_after(delay);
  co_await l.timer.async_wait(use_tuple);
  co_return !l.stopped;
}

// The task of one forward, on its listener's strand: binds the port first
// when it is not bound yet (retrying), then accepts until stopped.
boost::asio::awaitable<void> run_listener(std::shared_ptr<ForwardListener> l, std::shared_ptr<ServiceRegistry> registry,
                                          ForwardSpec spec, bool bound, asio::any_io_executor io) {
  if (!bound) {
    while (!bound) {
      // The wait comes before the first attempt because the caller has just failed to bind this
      // port.
      if (!co_await pause(*l, FORWARD_RETRY_INTERVAL)) co_return;
      try {
        // There is no suspension between the check in pause and this bind, so a stop, which also
        // runs on the strand, cannot slip in between and leave a stopped forward listening.
        bind_listener(l->acceptor, spec.local_port);
        bound = true;
        // Cleared only after the bind, so waits_for_port does not report the port as obtained too
        // early.
        l->waiting = false;
      } catch (const Error&) {
        // Still taken; the next round tries again.
      }
    }
    error_code ignored;
    log_forwarding(l->acceptor.local_endpoint(ignored).port(), spec);
  }

  std::chrono::milliseconds backoff{0};
  while (!l->stopped) {
    // Each accepted socket gets a strand of its own on the runtime's executor, so connections run
    // independently of each other and of this listener.
    auto [ec, socket] = co_await l->acceptor.async_accept(asio::make_strand(io), use_tuple);
    // Closing the acceptor completes the pending accept with an error. Checking the flag before
    // the error ends the task without logging an ordinary stop as a failure.
    if (l->stopped) co_return;
    if (ec) {
      log_warn(LOG_TARGET, "forward accept failed: {}", error_from(ec).text());
      // Failures in a row wait 100, 200, 400, 800 and then 1000 ms, since doubling 800 is capped
      // at the maximum. One successful accept starts the series again.
      backoff = backoff.count() == 0 ? FORWARD_ACCEPT_BACKOFF_MIN : std::min(backoff * 2, FORWARD_ACCEPT_BACKOFF_MAX);
      if (!co_await pause(*l, backoff)) co_return;
      continue;
    }
    backoff = std::chrono::milliseconds{0};
    error_code ignored;
    // Turns off Nagle's algorithm, so small writes to the client are not held back to be merged.
    socket.set_option(tcp::no_delay(true), ignored);
    // Fetched before the socket is moved, so the result does not hang on the order in which
    // co_spawn's arguments are evaluated.
    auto ex = socket.get_executor();
    asio::co_spawn(ex, forward_connection(std::move(socket), registry, spec.service, spec.machine), asio::detached);
  }
}

// Closes the listener on its strand and waits until it is closed.
boost::asio::awaitable<void> close_listener(const std::shared_ptr<ForwardListener>& listener) {
  // An own reference keeps the listener alive across the suspension, whatever happens to the
  // caller's pointer.
  std::shared_ptr<ForwardListener> l = listener;
  // A lambda coroutine reaches its captures through the lambda object, so job must outlive the
  // coroutine. It does, as a local of this frame, which waits for the coroutine below.
  auto job = [l]() -> boost::asio::awaitable<void> {
    l->stopped = true;
    error_code ignored;
    l->acceptor.close(ignored);
    l->timer.cancel();
    co_return;
  };
  auto closing = job();
  co_await run_on(l->strand, closing);
}

}  // namespace

// A destructor cannot await, so the closing is only posted and may happen after the table is gone.
// Each handler therefore holds its own reference to the listener and touches nothing of the table.
ForwardTable::~ForwardTable() {
  std::lock_guard lock(mutex_);
  for (auto& [port, entry] : entries_) {
    auto l = entry.listener;
    asio::post(l->strand, [l] {
      l->stopped = true;
      error_code ignored;
      l->acceptor.close(ignored);
      l->timer.cancel();
    });
  }
}

boost::asio::awaitable<ForwardSpec> ForwardTable::start_forward(const MachineId& machine, const std::string& service,
                                                                std::optional<std::uint16_t> local_port) {
  asio::any_io_executor io = Runtime::current().executor();
  auto listener = std::make_shared<ForwardListener>(io);
  // Without a requested port this binds port 0, and the endpoint read back next tells which port
  // the system chose; that number becomes the table key.
  bind_listener(listener->acceptor, local_port.value_or(0));
  error_code ec;
  std::uint16_t port = listener->acceptor.local_endpoint(ec).port();
  if (ec) throw error_from(ec);

  ForwardSpec spec{machine, service, port};
  log_forwarding(port, spec);
  // The task gets copies of all it needs and no pointer to the table, so it does not depend on the
  // table's lifetime.
  asio::co_spawn(listener->strand, run_listener(listener, registry_, spec, true, io), asio::detached);

  Entry entry{spec, listener};
  // Insert comes before save, because save writes what the table holds. The listener replaced here
  // can be, for example, a restored forward still waiting for this port.
  co_await insert(std::move(entry));
  co_await save_forwards();
  co_return spec;
}

// The swap happens under the lock and the closing after it. A std::mutex must not be held across
// co_await, as the coroutine may resume on another thread and unlock it there.
boost::asio::awaitable<void> ForwardTable::insert(Entry&& entry) {
  std::shared_ptr<ForwardListener> replaced;
  {
    std::lock_guard lock(mutex_);
    auto& slot = entries_[entry.spec.local_port];
    // Taken out before the slot is overwritten. For a new port the map has just created an empty
    // entry, so the pointer is null and nothing is closed.
    replaced = std::move(slot.listener);
    slot = std::move(entry);
  }
  if (replaced) co_await close_listener(replaced);
}

std::vector<ForwardSpec> ForwardTable::list_forwards() const {
  std::lock_guard lock(mutex_);
  std::vector<ForwardSpec> out;
  out.reserve(entries_.size());
  for (const auto& [port, entry] : entries_) out.push_back(entry.spec);
  return out;
}

bool ForwardTable::waits_for_port(std::uint16_t local_port) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(local_port);
  return it != entries_.end() && it->second.listener && it->second.listener->waiting;
}

boost::asio::awaitable<bool> ForwardTable::stop_forward(std::uint16_t local_port) {
  std::shared_ptr<ForwardListener> removed;
  {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(local_port); it != entries_.end()) {
      removed = std::move(it->second.listener);
      entries_.erase(it);
    }
  }
  // The entry is already out of the table, so a save that throws below leaves the forward stopped
  // but the file unchanged by this call.
  if (removed) co_await close_listener(removed);
  co_await save_forwards();
  co_return removed != nullptr;
}

boost::asio::awaitable<void> ForwardTable::stop_forwards_to_machine(const MachineId& machine) {
  // Ports are collected first because stop_forward takes the same non-recursive lock and erases
  // entries, which would deadlock or invalidate the iteration.
  std::vector<std::uint16_t> ports;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [port, entry] : entries_) {
      if (entry.spec.machine == machine) ports.push_back(port);
    }
  }
  for (std::uint16_t port : ports) co_await stop_forward(port);
}

boost::asio::awaitable<void> ForwardTable::save_forwards() const {
  // The snapshot lives in this frame and the blocking job refers to it, so the job has to be
  // awaited to its end.
  std::vector<ForwardSpec> list = list_forwards();
  co_await run_blocking([&] { write_forwards_json(path_, list); });
}

boost::asio::awaitable<void> ForwardTable::restore() {
  std::vector<ForwardSpec> saved = co_await run_blocking([&] {
    try {
      return load_json_file<std::vector<ForwardSpec>>(path_).value_or(std::vector<ForwardSpec>{});
    } catch (const std::exception&) {
      // An unreadable file restores nothing and stays as it is.
      return std::vector<ForwardSpec>{};
    }
  });

  asio::any_io_executor io = Runtime::current().executor();
  bool restored = false, kept_waiting = false;
  for (const ForwardSpec& spec : saved) {
    auto listener = std::make_shared<ForwardListener>(io);
    // The error is stored because co_await is not allowed inside a catch handler, and the waiting
    // path below has to await insert.
    std::optional<Error> bind_failure;
    std::uint16_t port = spec.local_port;
    try {
      bind_listener(listener->acceptor, spec.local_port);
      error_code ec;
      port = listener->acceptor.local_endpoint(ec).port();
      if (ec) throw error_from(ec);
    } catch (const std::exception&) {
      bind_failure = current_error();
    }

    ForwardSpec entry_spec{spec.machine, spec.service, port};
    if (bind_failure) {
      // Kept, so that it is neither lost from forwards.json nor given up:
      // its task binds the port as soon as it is free.
      log_warn(LOG_TARGET, "could not restore forward {}:{}: {}", spec.service, spec.local_port, bind_failure->text());
      log_info(LOG_TARGET, "forward {}:{} is kept; its port is tried again every {} s", spec.service, spec.local_port,
               std::chrono::duration_cast<std::chrono::seconds>(FORWARD_RETRY_INTERVAL).count());
      // Set before the task starts and the entry becomes visible, so readers see the waiting state
      // at once and the task's later reset is not overwritten.
      listener->waiting = true;
      asio::co_spawn(listener->strand, run_listener(listener, registry_, entry_spec, false, io), asio::detached);
      Entry pending{entry_spec, listener};
      co_await insert(std::move(pending));
      kept_waiting = true;
      continue;
    }

    log_forwarding(port, entry_spec);
    asio::co_spawn(listener->strand, run_listener(listener, registry_, entry_spec, true, io), asio::detached);
    Entry entry{entry_spec, listener};
    co_await insert(std::move(entry));
    restored = true;
    try {
      co_await save_forwards();
    } catch (const std::exception&) {
      log_warn(LOG_TARGET, "could not restore forward {}:{}: {}", spec.service, spec.local_port,
               current_error().text());
    }
  }
  // A forward still waiting for its port that came after the last saved one
  // is in the file only with this save.
  if (restored && kept_waiting) {
    // With A bound and then B waiting, A's save writes only A, and this one writes both. If
    // nothing was bound no save has run, and the file still lists them.
    try {
      co_await save_forwards();
    } catch (const std::exception&) {
      log_warn(LOG_TARGET, "saving forwards: {}", current_error().text());
    }
  }
}

void write_forwards_json(const std::filesystem::path& path, const std::vector<ForwardSpec>& forwards) {
  write_json_pretty(path, forwards);
}

boost::asio::awaitable<void> restore_forwards(ForwardTable& table) { co_await table.restore(); }

boost::asio::awaitable<void> stop_forwards_to_machine(ForwardTable& table, const MachineId& id) {
  co_await table.stop_forwards_to_machine(id);
}

}  // namespace tervik::tunnels
