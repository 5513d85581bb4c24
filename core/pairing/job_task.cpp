#include "core/pairing/job_task.hpp"

#include <boost/asio/post.hpp>

#include "core/util/spawn.hpp"

namespace tervik::pairing {

namespace asio = boost::asio;

JobTask::JobTask(asio::any_io_executor executor) : strand_(asio::make_strand(std::move(executor))) {}

void JobTask::start(boost::asio::awaitable<void> work) {
  auto self = shared_from_this();
  auto holder = std::make_shared<boost::asio::awaitable<void>>(std::move(work));
  asio::post(strand_, [self, holder] { spawn_cancellable(self->strand_, std::move(*holder), self->signal_, self); });
}

void JobTask::cancel() {
  cancelled_ = true;
  auto self = shared_from_this();
  asio::post(strand_, [self] { self->signal_.emit(asio::cancellation_type::terminal); });
}

}  // namespace tervik::pairing
