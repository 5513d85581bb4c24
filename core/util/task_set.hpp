// TaskSet: background tasks that run until they end by themselves or the
// set aborts them.
//
// Nothing waits on a task or reads its result: a task that returns or fails
// is simply finished. `abort_all()` asks every task to stop at its next
// suspension point and does not wait; destroying the set aborts too. A task
// may take a while to wind down after an abort (a timed wait first waits out
// what it raced); what it needs of the set lives until it has ended.
// `close()` aborts and waits until every task has ended. The tasks live in
// a TaskScope (task_scope.hpp), so a set still open when the runtime shuts
// down has its tasks closed first.
//
//     TaskSet tasks(executor);
//     tasks.spawn([d] { return gossip_loop(d); });
//     ...
//     tasks.abort_all();
#pragma once

#include <atomic>
#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/util/task_scope.hpp"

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

  // Aborts every task and waits until all have ended.
  boost::asio::awaitable<void> close();

  // How many tasks were started.
  std::size_t size() const;

 private:
  TaskScope scope_;
  std::atomic<std::size_t> started_{0};
};

}  // namespace tervik
