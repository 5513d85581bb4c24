#include "core/agents/attach_async.hpp"

namespace tervik {

asio::awaitable<OutputReceiver::Received> async_receive(OutputReceiver& receiver) {
  for (;;) {
    auto got = receiver.try_recv();
    if (got.outcome != OutputReceiver::Outcome::empty) co_return got;
    auto ex = co_await asio::this_coro::executor;
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [&receiver, ex](auto handler) {
          auto held = std::make_shared<decltype(handler)>(std::move(handler));
          auto wake = [held, ex] { asio::post(ex, [held]() mutable { std::move(*held)(); }); };
          // Something arrived between try_recv and here: resume at once.
          if (!receiver.wait_async(wake)) wake();
        },
        asio::use_awaitable);
  }
}

// The blocking job is posted by hand rather than through run_blocking: g++ 12
// destroys a lambda's init-captured coroutine parameter twice there.
asio::awaitable<void> async_write_pty(asio::thread_pool& pool, std::shared_ptr<Session> session,
                                      std::string bytes) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
      [&pool](auto handler, std::shared_ptr<Session> s, std::string b) {
        auto ex = asio::get_associated_executor(handler);
        asio::post(pool, [s = std::move(s), b = std::move(b), handler = std::move(handler),
                          ex]() mutable {
          std::exception_ptr error;
          try {
            s->write_pty(b);
          } catch (...) {
            error = std::current_exception();
          }
          asio::dispatch(ex, [handler = std::move(handler), error]() mutable {
            std::move(handler)(error);
          });
        });
      },
      asio::use_awaitable, std::move(session), std::move(bytes));
}

asio::awaitable<void> async_write_pty(std::shared_ptr<Session> session, std::string bytes) {
  return async_write_pty(Runtime::current().blocking_pool(), std::move(session), std::move(bytes));
}

}  // namespace tervik
