#include "core/util/runtime.hpp"

#include <atomic>
#include <stdexcept>

namespace tervik {

namespace {
std::atomic<Runtime*> current_runtime{nullptr};
}

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)), blocking_(blocking_threads == 0 ? 1 : blocking_threads) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
  Runtime* expected = nullptr;
  current_runtime.compare_exchange_strong(expected, this);
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  blocking_.join();
  Runtime* self = this;
  current_runtime.compare_exchange_strong(self, nullptr);
}

Runtime& Runtime::current() {
  Runtime* rt = current_runtime.load();
  if (!rt) throw std::logic_error("no runtime in this process");
  return *rt;
}

}  // namespace tervik
