// The control client's parts that need no HTTP library: creation, the URL and
// the failure texts of replies.
#include "core/control/client.hpp"

#include "core/util/json_value.hpp"

#include <cctype>

#include "core/util/error_kind.hpp"
#include "core/util/json.hpp"
#include "core/util/runtime.hpp"
#include "core/util/timeout.hpp"

namespace tervik::control {

DaemonNotAnswering::DaemonNotAnswering(std::string message)
    : Error(ErrorKind::daemon_not_answering, &raise_as, std::move(message)) {}
DaemonNotAnswering::DaemonNotAnswering(std::vector<std::string> chain)
    : Error(ErrorKind::daemon_not_answering, &raise_as, std::move(chain)) {}

ConnectionClosedUnanswered::ConnectionClosedUnanswered(std::string message)
    : Error(ErrorKind::connection_closed_unanswered, &raise_as, std::move(message)) {}
ConnectionClosedUnanswered::ConnectionClosedUnanswered(std::vector<std::string> chain)
    : Error(ErrorKind::connection_closed_unanswered, &raise_as, std::move(chain)) {}

DaemonBusy::DaemonBusy(std::string message)
    : DaemonNotAnswering(ErrorKind::daemon_busy, &raise_as, std::vector<std::string>{std::move(message)}) {}
DaemonBusy::DaemonBusy(std::vector<std::string> chain)
    : DaemonNotAnswering(ErrorKind::daemon_busy, &raise_as, std::move(chain)) {}

std::string ControlClient::control_url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", info_.port, path);
}

boost::asio::awaitable<Reply> ControlClient::get(std::string path) const {
  co_return co_await send("GET", std::move(path), std::nullopt);
}

boost::asio::awaitable<Reply> ControlClient::post(std::string path, std::string json_body) const {
  co_return co_await send("POST", std::move(path), std::move(json_body));
}

boost::asio::awaitable<Reply> ControlClient::patch(std::string path, std::string json_body) const {
  co_return co_await send("PATCH", std::move(path), std::move(json_body));
}

boost::asio::awaitable<Reply> ControlClient::del(std::string path) const {
  co_return co_await send("DELETE", std::move(path), std::nullopt);
}

boost::asio::awaitable<std::unique_ptr<WebSocket>> ControlClient::websocket(std::string path) const {
  co_return co_await connect_websocket(info_.port, std::move(path), info_.token);
}

boost::asio::awaitable<ControlClient> control_client_new(std::optional<ControlInfo> info) {
  if (!info) throw Error("the Tervik daemon is not running");
  ControlClient client(std::move(*info));
  std::optional<Reply> reply;
  try {
    auto probe = client.get("/v1/status");
    reply = co_await with_timeout(probe, CONTROL_PROBE_TIMEOUT);
    // The content is not looked at, but it must be one JSON document.
    if (reply) {
      (void)decode_daemon_response(reply->body,
                                   [](std::string_view body) { return json::from_json<json::Value>(body); });
    }
  } catch (const ConnectionClosedUnanswered&) {
    throw DaemonBusy(std::vector<std::string>{
        "the Tervik daemon is busy",
        "it closed the connection without an answer (too many connections to it may be open)"});
  } catch (...) {
    current_error().context("the Tervik daemon is not responding").raise();
  }
  if (!reply) {
    throw DaemonNotAnswering(std::vector<std::string>{
        "the Tervik daemon is not responding", fmt::format("no reply within {} s", CONTROL_PROBE_TIMEOUT.count())});
  }
  co_return client;
}

boost::asio::awaitable<ControlClient> control_client_new(const std::filesystem::path& data_dir,
                                                         ControlInfoReader read) {
  auto info = co_await run_blocking([&] { return read(data_dir); });
  co_return co_await control_client_new(std::move(info));
}

std::string reply_failure_text(std::string_view body) { return json::error_body_message(body); }

}  // namespace tervik::control
