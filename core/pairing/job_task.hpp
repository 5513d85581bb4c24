// JobTask: the background task of one pairing job, with a handle that asks
// it to stop.
//
// The task runs on a strand of its own. Cancelling emits Asio's terminal
// cancellation into whatever the task is waiting for (a mailbox read, a
// timer), so it stops at its next suspension point; the task looks at
// `cancelled()` before it records anything.
//
//     auto task = std::make_shared<JobTask>(executor);
//     task->start(run_host_pairing(daemon, id, std::move(conn), std::move(spake), task));
//     task->cancel();   // from any thread
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

namespace tervik::pairing {

class JobTask : public std::enable_shared_from_this<JobTask> {
 public:
  explicit JobTask(boost::asio::any_io_executor executor);

  // The strand the task runs on.
  const boost::asio::strand<boost::asio::any_io_executor>& strand() const { return strand_; }

  // Starts `work` on the strand; its end or failure is the task's end.
  void start(boost::asio::awaitable<void> work);

  // Asks the task to stop; returns at once. Safe from any thread.
  void cancel();

  // Whether cancel() was called.
  bool cancelled() const noexcept { return cancelled_; }

 private:
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::cancellation_signal signal_;  // used on the strand only
  std::atomic<bool> cancelled_{false};
};

}  // namespace tervik::pairing
