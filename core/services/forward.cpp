#include "core/services/forward.hpp"

namespace tervik::services {

boost::asio::awaitable<void> restore_forwards(ForwardTable&) {
  // Forwards need tunnels over the peer network; with none, nothing is
  // re-created and forwards.json stays as it is.
  co_return;
}

boost::asio::awaitable<void> stop_forwards_to_machine(ForwardTable&, const MachineId&) { co_return; }

}  // namespace tervik::services
