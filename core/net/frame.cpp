#include "core/net/frame.hpp"

#include <exception>

#include <boost/asio/use_awaitable.hpp>

#include "core/util/json.hpp"

namespace tervik::net {

namespace asio = boost::asio;

std::array<std::uint8_t, FRAME_HEADER_BYTES> frame_header(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

std::string encode_frame(std::string_view body) {
  auto header = frame_header(static_cast<std::uint32_t>(body.size()));
  std::string out;
  out.reserve(FRAME_HEADER_BYTES + body.size());
  out.append(reinterpret_cast<const char*>(header.data()), header.size());
  out.append(body);
  return out;
}

namespace detail {

void throw_read_failure(std::string_view step, std::exception_ptr cause) {
  try {
    std::rethrow_exception(cause);
  } catch (...) {
    current_error().context(std::string(step)).raise();
  }
}

}  // namespace detail

Request decode_peer_request(std::string_view body) {
  return with_context("decoding frame", [&] { return json::from_json<Request>(body); });
}

Response decode_peer_response(std::string_view body) {
  return with_context("decoding frame", [&] { return json::from_json<Response>(body); });
}

namespace {

// Serialises first, so that a failure leaves nothing on the stream; the
// frame goes out in one write.
template <class T>
boost::asio::awaitable<void> write_record_frame(transport::SendStream& send, const T& record) {
  std::string frame = encode_frame(json::to_json_compact(record));
  co_await send.write_all(std::string_view(frame));
}

}  // namespace

boost::asio::awaitable<void> write_frame(transport::SendStream& send, const Request& request) {
  co_await write_record_frame(send, request);
}

boost::asio::awaitable<void> write_response_frame(transport::SendStream& send, const Response& response) {
  co_await write_record_frame(send, response);
}

}  // namespace tervik::net
