#include "core/util/task_set.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace tervik {

namespace asio = boost::asio;

struct TaskSet::Task {
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // used on the strand only
  explicit Task(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
};

TaskSet::TaskSet(asio::any_io_executor executor) : executor_(std::move(executor)) {}

TaskSet::~TaskSet() { abort_all(); }

void TaskSet::spawn(std::function<asio::awaitable<void>()> make) {
  auto task = std::make_shared<Task>(executor_);
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(task);
  }
  asio::post(task->strand, [task, make = std::move(make)] {
    // The completion handler keeps the task, and with it the signal whose
    // slot holds the coroutine's cancellation state, until the coroutine
    // has ended: a task may go on after an abort (to wind down) and even
    // after the set is gone.
    asio::co_spawn(task->strand, make(),
                   asio::bind_cancellation_slot(task->signal.slot(), [task](std::exception_ptr) {
                     // A task that ends or fails is finished; it never ends the daemon.
                   }));
  });
}

void TaskSet::abort_all() {
  std::vector<std::shared_ptr<Task>> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks = tasks_;
  }
  for (auto& task : tasks) {
    asio::post(task->strand, [task] { task->signal.emit(asio::cancellation_type::terminal); });
  }
}

std::size_t TaskSet::size() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

}  // namespace tervik
