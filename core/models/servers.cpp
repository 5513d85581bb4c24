// GCC 12 wrongly reports Asio's coroutine frame deallocation as mismatched
// with its allocation in larger coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/models/servers.hpp"

#include <atomic>
#include <exception>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/models/gateway.hpp"
#include "core/util/json.hpp"
#include "core/util/json_value.hpp"
#include "core/util/task_scope.hpp"

using tervik::config::KnownServer;

namespace tervik::models {

namespace asio = boost::asio;

// Built-in entries come first and configured ones follow in their given order. Nothing is
// deduplicated, so a configured server on port 11434 is listed beside the built-in one and both
// get probed.
std::vector<KnownServer> known_model_servers(const std::vector<KnownServer>& configured) {
  std::vector<KnownServer> known = {
      {"lmstudio", "LM Studio", 1234},
      {"ollama", "Ollama", 11434},
      {"mlx", "MLX (mlx_lm.server)", 8080},
  };
  known.insert(known.end(), configured.begin(), configured.end());
  return known;
}

// An empty optional means the body is not JSON or has no "data" array, so a returned list, even an
// empty one, marks a recognised model listing.
std::optional<std::vector<std::string>> probed_models(std::string_view body) {
  json::Value listing;
  try {
    listing = json::from_json<json::Value>(body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const json::Value* data = listing.find("data");
  if (!data || !data->is_array()) return std::nullopt;
  return listing_model_ids(listing);
}

// Failed requests, statuses outside 200-299 and unrecognised bodies all give an empty optional, so
// one absent server does not fail the whole scan.
boost::asio::awaitable<std::optional<DetectedServer>> probe_model_server(const KnownServer& server) {
  std::optional<LocalReply> reply;
  try {
    reply = co_await local_http_get(server.port, "/v1/models", MODEL_PROBE_TIMEOUT);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  if (reply->status < 200 || reply->status > 299) co_return std::nullopt;
  auto models = probed_models(reply->body);
  if (!models) co_return std::nullopt;
  co_return DetectedServer{server.id, server.name, server.port, std::move(*models), false};
}

boost::asio::awaitable<std::vector<DetectedServer>> probe_model_servers(const std::vector<KnownServer>& servers) {
  auto ex = co_await asio::this_coro::executor;
  // One slot per server, sized up front: concurrent probes write to different elements and the
  // vector never reallocates under them.
  auto found = std::make_shared<std::vector<std::optional<DetectedServer>>>(servers.size());
  TaskScope probes(ex);
  for (std::size_t i = 0; i < servers.size(); ++i) {
    // Captures copy the server and share ownership of the slots, so the probe holds no reference
    // to the loop index or the caller's vector.
    auto probe = [server = servers[i], found, i]() -> boost::asio::awaitable<void> {
      (*found)[i] = co_await probe_model_server(server);
    };
    probes.spawn(std::move(probe));  // on a strand of its own
  }
  // The slots may be read only after every probe has finished writing.
  co_await probes.join();
  std::vector<DetectedServer> running;
  // Input order is kept whichever probe answers first: slots [empty, B, C] become [B, C].
  for (auto& server : *found) {
    if (server) running.push_back(std::move(*server));
  }
  co_return running;
}

}  // namespace tervik::models
