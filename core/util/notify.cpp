#include "core/util/notify.hpp"

#include <atomic>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tervik {

namespace asio = boost::asio;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Notify::Slot {
  std::atomic<bool> fired{false};
  std::mutex mutex;
  std::shared_ptr<Channel> channel;  // made by the first wait()

  void fire() {
    std::lock_guard lock(mutex);
    if (fired.exchange(true)) return;
    if (channel) channel->try_send(boost::system::error_code{});
  }
};

boost::asio::awaitable<void> Notify::Waiter::wait() {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Channel> channel;
  {
    std::lock_guard lock(slot_->mutex);
    if (slot_->fired) co_return;
    if (!slot_->channel) slot_->channel = std::make_shared<Channel>(ex, 1);
    channel = slot_->channel;
  }
  co_await channel->async_receive(asio::use_awaitable);
}

bool Notify::Waiter::notified() const { return slot_->fired; }

Notify::Waiter Notify::subscribe() {
  auto slot = std::make_shared<Slot>();
  std::lock_guard lock(mutex_);
  std::erase_if(slots_, [](const auto& w) { return w.expired(); });
  slots_.push_back(slot);
  return Waiter(std::move(slot));
}

boost::asio::awaitable<void> Notify::wait() {
  auto waiter = subscribe();
  co_await waiter.wait();
}

void Notify::notify_waiters() {
  std::vector<std::weak_ptr<Slot>> slots;
  {
    std::lock_guard lock(mutex_);
    slots.swap(slots_);
  }
  for (auto& w : slots) {
    if (auto s = w.lock()) s->fire();
  }
}

}  // namespace tervik
