// Typed requests of the command line to the local daemon.
//
// The control client carries bytes; these helpers write request bodies as
// compact JSON and read a 2xx reply as the record that the route returns.
// A body that does not read as that record fails with "decoding daemon
// response" over the JSON reader's message and position, so the user sees
// for example
//
//     error: decoding daemon response: missing field `me` at line 1 column 57
//
//     auto status = co_await get_as<StatusView>(client, "/v1/status");
//     co_await post_as<json::Value>(client, "/v1/shutdown", json::Value::Object{});
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/control/client.hpp"
#include "core/util/json.hpp"
#include "core/util/json_value.hpp"

namespace tervik::cli {

// Reads a 2xx reply body as `T`.
template <typename T>
T decode_reply(std::string_view body) {
  return control::decode_daemon_response(body, [](std::string_view text) { return json::from_json<T>(text); });
}

template <typename T>
boost::asio::awaitable<T> get_as(const control::ControlClient& client, std::string path) {
  auto reply = co_await client.get(std::move(path));
  co_return decode_reply<T>(reply.body);
}

template <typename T, typename Body>
boost::asio::awaitable<T> post_as(const control::ControlClient& client, std::string path, const Body& body) {
  auto reply = co_await client.post(std::move(path), json::to_json_compact(body));
  co_return decode_reply<T>(reply.body);
}

template <typename T, typename Body>
boost::asio::awaitable<T> patch_as(const control::ControlClient& client, std::string path, const Body& body) {
  auto reply = co_await client.patch(std::move(path), json::to_json_compact(body));
  co_return decode_reply<T>(reply.body);
}

template <typename T>
boost::asio::awaitable<T> delete_as(const control::ControlClient& client, std::string path) {
  auto reply = co_await client.del(std::move(path));
  co_return decode_reply<T>(reply.body);
}

// The empty object "{}", the body of several POST routes.
inline json::Value empty_body() { return json::Value::Object{}; }

}  // namespace tervik::cli
