#include "core/pairing/job_task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

namespace tervik::pairing {

namespace asio = boost::asio;

JobTask::JobTask(asio::any_io_executor executor) : strand_(asio::make_strand(std::move(executor))) {}

void JobTask::start(asio::awaitable<void> work) {
  auto self = shared_from_this();
  auto holder = std::make_shared<asio::awaitable<void>>(std::move(work));
  asio::post(strand_, [self, holder] {
    asio::co_spawn(self->strand_, std::move(*holder),
                   asio::bind_cancellation_slot(self->signal_.slot(), [self](std::exception_ptr) {}));
  });
}

void JobTask::cancel() {
  cancelled_ = true;
  auto self = shared_from_this();
  asio::post(strand_, [self] { self->signal_.emit(asio::cancellation_type::terminal); });
}

}  // namespace tervik::pairing
