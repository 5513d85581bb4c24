// ForwardTable: the running forwards of other machines' services to local
// ports, keyed by local port, and the path of forwards.json that saves them.
//
// The table starts empty; the run loop re-creates the saved forwards from
// forwards.json (`restore_forwards`) before it opens the control API.
//
//     auto forwards = std::make_shared<ForwardTable>(registry, node, dir / "forwards.json");
//     co_await restore_forwards(*forwards);
//
// Until tunnels over the peer network exist, nothing can be forwarded: the
// table stays empty, and forwards.json is neither read nor changed.
#pragma once

#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/net/node.hpp"
#include "core/services/registry.hpp"

namespace tervik::services {

inline constexpr const char* FORWARDS_FILE = "forwards.json";

class ForwardTable {
 public:
  ForwardTable(std::shared_ptr<ServiceRegistry> registry, std::shared_ptr<net::PeerNode> node,
               std::filesystem::path path)
      : registry_(std::move(registry)), node_(std::move(node)), path_(std::move(path)) {}

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::shared_ptr<ServiceRegistry> registry_;
  std::shared_ptr<net::PeerNode> node_;
  std::filesystem::path path_;
};

// Re-creates the forwards saved in the table's forwards.json. Never fails.
boost::asio::awaitable<void> restore_forwards(ForwardTable& table);

// Stops every forward to a service of machine `id` and saves forwards.json;
// fails with the save's failure. Without forwards there is nothing to stop.
boost::asio::awaitable<void> stop_forwards_to_machine(ForwardTable& table, const MachineId& id);

}  // namespace tervik::services
