#include "core/agents/pty_writer.hpp"

#include <cerrno>
#include <future>
#include <system_error>
#include <thread>

#include <poll.h>

#include <fmt/format.h>

#include "core/util/error.hpp"

namespace tervik::agents {

std::shared_ptr<PtyWriter> PtyWriter::create(std::shared_ptr<Pty> terminal, std::string id,
                                             std::chrono::milliseconds stall_limit) {
  return std::make_shared<PtyWriter>(std::move(terminal), std::move(id), stall_limit);
}

PtyWriter::PtyWriter(std::shared_ptr<Pty> terminal, std::string id, std::chrono::milliseconds stall_limit)
    : id_(std::move(id)), stall_limit_(stall_limit), terminal_(std::move(terminal)) {}

PtyWriter::Outcome PtyWriter::write(std::string_view bytes, Completion done) {
  std::lock_guard lock(mutex_);
  if (closed_) throw Error(*closed_);
  if (queue_.empty()) {
    std::size_t n = terminal_->write_now(bytes);
    if (n == bytes.size()) return Outcome::written;
    queue_.push_back(Pending{std::string(bytes.substr(n)), bytes.size(), std::move(done)});
    waiting_ = bytes.size() - n;
    progress_at_ = std::chrono::steady_clock::now();
  } else {
    // Behind a waiting write: nothing may overtake it.
    if (waiting_ + bytes.size() > INPUT_QUEUE_LIMIT) {
      fail("session {} is not reading its input: {} bytes are waiting already", id_, waiting_);
    }
    queue_.push_back(Pending{std::string(bytes), bytes.size(), std::move(done)});
    waiting_ += bytes.size();
  }
  if (!running_) {
    try {
      std::thread([self = shared_from_this(), terminal = terminal_] { self->run(terminal); }).detach();
    } catch (const std::system_error& e) {
      // Only this write waits (the thread runs whenever others do).
      queue_.clear();
      waiting_ = 0;
      throw system_error(e.code().value());
    }
    running_ = true;
  }
  return Outcome::queued;
}

void PtyWriter::write_blocking(std::string_view bytes) {
  auto ended = std::make_shared<std::promise<void>>();
  auto outcome = write(bytes, [ended](std::exception_ptr failure) {
    if (failure)
      ended->set_exception(failure);
    else
      ended->set_value();
  });
  if (outcome == Outcome::queued) ended->get_future().get();
}

void PtyWriter::close(const std::string& reason) {
  std::deque<Finished> ended;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = reason;
    terminal_.reset();
    fail_all(std::make_exception_ptr(Error(reason)), ended);
  }
  for (auto& f : ended) f.done(f.failure);
}

std::size_t PtyWriter::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void PtyWriter::fail_all(std::exception_ptr failure, std::deque<Finished>& out) {
  for (auto& p : queue_) out.push_back(Finished{std::move(p.done), failure});
  queue_.clear();
  waiting_ = 0;
}

void PtyWriter::write_waiting(Pty& terminal, std::deque<Finished>& out) {
  while (!queue_.empty()) {
    Pending& head = queue_.front();
    std::size_t n;
    try {
      n = terminal.write_now(head.bytes);
    } catch (...) {
      // That write is lost; the ones behind it may still go through.
      waiting_ -= head.bytes.size();
      out.push_back(Finished{std::move(head.done), std::current_exception()});
      queue_.pop_front();
      continue;
    }
    if (n > 0) progress_at_ = std::chrono::steady_clock::now();
    waiting_ -= n;
    if (n < head.bytes.size()) {
      head.bytes.erase(0, n);
      return;  // the terminal is full again
    }
    out.push_back(Finished{std::move(head.done), nullptr});
    queue_.pop_front();
  }
}

// The thread of a writer that has writes waiting. It never blocks on the
// terminal for longer than one tick, so a close, a hang-up or a stall is
// seen at once and nothing spins: poll(2) reports a hung-up terminal as
// POLLHUP, which ends the waiting writes instead of being polled again.
void PtyWriter::run(std::shared_ptr<Pty> terminal) {
  set_current_thread_name("tervik-in-" + id_);
  std::unique_lock lock(mutex_);
  for (;;) {
    std::deque<Finished> ended;
    if (closed_ || queue_.empty()) {
      running_ = false;
      return;
    }
    if (std::chrono::steady_clock::now() - progress_at_ >= stall_limit_) {
      // Every waiting write ends: the one begun and the ones behind it.
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(stall_limit_).count();
      for (auto& p : queue_) {
        auto stalled = Error(fmt::format("session {} has not read its input for {} s: {} of {} bytes were not typed",
                                         id_, seconds, p.bytes.size(), p.total));
        ended.push_back(Finished{std::move(p.done), std::make_exception_ptr(std::move(stalled))});
      }
      queue_.clear();
      waiting_ = 0;
    } else {
      pollfd p{terminal->master(), POLLOUT, 0};
      lock.unlock();
      int rc = ::poll(&p, 1, static_cast<int>(INPUT_POLL_TICK.count()));
      int err = errno;
      lock.lock();
      if (closed_ || queue_.empty()) continue;
      if (rc < 0 && err != EINTR) {
        fail_all(std::make_exception_ptr(system_error(err)), ended);
      } else if (rc > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        fail_all(std::make_exception_ptr(Error(fmt::format("session {} has closed its terminal", id_))), ended);
      } else if (rc > 0 && (p.revents & POLLOUT)) {
        write_waiting(*terminal, ended);
      }
    }
    if (!ended.empty()) {
      lock.unlock();
      for (auto& f : ended) f.done(f.failure);
      ended.clear();
      lock.lock();
    }
  }
}

}  // namespace tervik::agents
