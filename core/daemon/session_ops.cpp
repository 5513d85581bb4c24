// GCC 12 wrongly reports Asio's coroutine frame deallocation as mismatched
// with its allocation in larger coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/daemon/session_ops.hpp"

#include <utility>
#include <variant>

#include "core/daemon/peer_attach.hpp"
#include "core/net/node.hpp"
#include "core/net/protocol.hpp"
#include "core/util/runtime.hpp"

using tervik::net::RequestAgentInput;
using tervik::net::RequestAgentStop;
using tervik::net::unexpected_response;

using tervik::agents::async_write_pty;
using tervik::agents::AttachChannels;
using tervik::agents::Session;
using tervik::agents::SessionInfo;
using tervik::agents::SessionManager;
using tervik::agents::SessionPeek;
using tervik::agents::StartAgent;
using tervik::agents::subscribe_session;

namespace tervik::daemon {

namespace asio = boost::asio;

// Blocking jobs capture the coroutine's locals by reference: g++ 12 destroys
// closure temporaries of a co_await operand twice, so closures there must
// own nothing.

namespace {

bool is_here(const Daemon& daemon, const MachineId& machine) { return machine == daemon.id(); }

}  // namespace

boost::asio::awaitable<SessionInfo> start_session_on(std::shared_ptr<Daemon> daemon, const MachineId& machine,
                                                     const StartAgent& start, const MachineId& started_by) {
  if (is_here(*daemon, machine)) {
    std::shared_ptr<SessionManager> manager = daemon->sessions;
    co_return co_await run_blocking([&] { return manager->start_session(start, started_by); });
  }
  net::Request ask{start};
  net::Response reply = co_await daemon->node->peer_request(machine, ask);
  auto* info = std::get_if<SessionInfo>(&reply);
  if (!info) throw unexpected_response(reply);
  co_return std::move(*info);
}

boost::asio::awaitable<void> send_session_input(std::shared_ptr<Daemon> daemon, const MachineId& machine,
                                                const std::string& id, std::string bytes) {
  if (is_here(*daemon, machine)) {
    // The session's writer finishes what the terminal cannot take at once;
    // the caller waits for it without holding a thread.
    std::shared_ptr<Session> session = daemon->sessions->find_session(id);
    co_await async_write_pty(std::move(session), std::move(bytes));
    co_return;
  }
  net::Request ask{RequestAgentInput{id, std::move(bytes)}};
  co_await daemon->node->peer_request(machine, ask);
}

boost::asio::awaitable<void> stop_session_on(std::shared_ptr<Daemon> daemon, const MachineId& machine,
                                             const std::string& id) {
  if (is_here(*daemon, machine)) {
    daemon->sessions->stop_session(id);
    co_return;
  }
  net::Request ask{RequestAgentStop{id}};
  co_await daemon->node->peer_request(machine, ask);
}

boost::asio::awaitable<SessionPeek> peek_session_on(std::shared_ptr<Daemon> daemon, const MachineId& machine,
                                                    const std::string& id, std::size_t tail) {
  if (!is_here(*daemon, machine)) co_return co_await peek_remote_session(daemon, machine, id, tail);
  std::shared_ptr<SessionManager> manager = daemon->sessions;
  // Fails before the wait when there is no such session.
  (void)manager->find_session(id);
  co_return co_await run_blocking([&] { return manager->peek_session(id, tail); });
}

boost::asio::awaitable<AttachChannels> attach_session_on(std::shared_ptr<Daemon> daemon, asio::any_io_executor ex,
                                                         const MachineId& machine, const std::string& id,
                                                         std::uint16_t cols, std::uint16_t rows,
                                                         std::optional<std::size_t> tail) {
  if (!is_here(*daemon, machine)) {
    co_return co_await attach_remote_session(daemon, std::move(ex), machine, id, cols, rows, tail);
  }
  co_return subscribe_session(*daemon->sessions, std::move(ex), id, cols, rows, tail);
}

}  // namespace tervik::daemon
