// TaskSet: background tasks that run until they end by themselves or the
// set aborts them.
//
// Nothing waits on a task or reads its result: a task that returns or fails
// is simply finished. `abort_all()` asks every task to stop at its next
// suspension point and does not wait; destroying the set aborts too. A task
// may take a while to wind down after an abort (a timed wait first waits out
// what it raced); what it needs of the set lives until it has ended.
//
//     TaskSet tasks(executor);
//     tasks.spawn([d] { return gossip_loop(d); });
//     ...
//     tasks.abort_all();
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tervik {

class TaskSet {
 public:
  explicit TaskSet(boost::asio::any_io_executor executor);
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Starts the task that `make` gives, on a strand of its own.
  void spawn(std::function<boost::asio::awaitable<void>()> make);

  // Asks every task to stop; returns at once.
  void abort_all();

  // How many tasks were started.
  std::size_t size() const;

 private:
  struct Task;
  boost::asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Task>> tasks_;
};

}  // namespace tervik
