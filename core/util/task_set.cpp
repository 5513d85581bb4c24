#include "core/util/task_set.hpp"

namespace tervik {

namespace asio = boost::asio;

TaskSet::TaskSet(asio::any_io_executor executor) : scope_(std::move(executor)) {}

// The scope's own end cancels its tasks; they wind down after the set is
// gone, keeping what they need until they have ended.
TaskSet::~TaskSet() = default;

void TaskSet::spawn(std::function<boost::asio::awaitable<void>()> make) {
  ++started_;
  // A task that ends or fails is finished; it never ends the daemon.
  scope_.spawn(make());
}

void TaskSet::abort_all() { scope_.cancel(); }

boost::asio::awaitable<void> TaskSet::close() { co_await scope_.close(); }

std::size_t TaskSet::size() const { return started_; }

}  // namespace tervik
