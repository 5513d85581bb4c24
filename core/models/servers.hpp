// Model servers: the local OpenAI-compatible servers this machine may run,
// and whether each one is running.
//
// Three servers are known by default, LM Studio (port 1234), Ollama (11434)
// and the MLX server (8080); the `model_servers` setting adds more. A server
// counts as running when GET http://127.0.0.1:{port}/v1/models answers, all
// within MODEL_PROBE_TIMEOUT, with a 2xx status and a JSON body whose "data"
// is an array; its models are the string ids of that array.
//
//     auto known = known_model_servers(config.model_servers);
//     std::vector<DetectedServer> running = co_await probe_model_servers(known);
//     // [{"id":"ollama","name":"Ollama","port":11434,"models":["llama3"],"shared":false}]
//
// Every probe of one call runs at once, so a call takes about
// MODEL_PROBE_TIMEOUT at most however many servers are listed. A probe never
// fails: whatever goes wrong means that the server is not running.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/config/config.hpp"
#include "core/models/views.hpp"

namespace tervik::models {

// The whole limit of one probe: connecting, sending, the reply head and its body.
inline constexpr std::chrono::milliseconds MODEL_PROBE_TIMEOUT{1500};

// The built-in servers, then `configured` in its order (repeats included).
std::vector<config::KnownServer> known_model_servers(const std::vector<config::KnownServer>& configured);

// The models of a probe's reply body: the string ids of its "data" array in
// order; nothing when the body is not JSON or has no "data" array.
std::optional<std::vector<std::string>> probed_models(std::string_view body);

// The server as running, with `shared` false, or nothing.
boost::asio::awaitable<std::optional<DetectedServer>> probe_model_server(const config::KnownServer& server);

// The running servers among `servers`, in their order, each with `shared`
// false; all probed at once.
boost::asio::awaitable<std::vector<DetectedServer>> probe_model_servers(
    const std::vector<config::KnownServer>& servers);

}  // namespace tervik::models
