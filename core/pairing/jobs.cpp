#include "core/pairing/jobs.hpp"

#include <sodium.h>

#include <array>

#include "core/util/hex.hpp"

namespace tervik::pairing {

std::string new_pairing_job_id() {
  if (sodium_init() < 0) throw Error("libsodium could not be initialised");
  std::array<std::uint8_t, PAIRING_JOB_ID_BYTES> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return to_hex(std::span<const std::uint8_t>(bytes));
}

void PairingJobTable::insert_locked(const std::function<PairingJob()>& make) {
  std::shared_ptr<PendingPairing> replaced;  // dropped after the lock is released
  std::lock_guard lock(mutex_);
  PairingJob job = make();
  auto& slot = jobs_[job.id];
  replaced = std::move(slot.pending);
  slot = std::move(job);
}

PairingView PairingJobTable::view(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) fail("no pairing {}", id);
  return PairingView{it->second.id, it->second.role, it->second.state};
}

void PairingJobTable::set_state(const std::string& id, PairingState state) {
  std::lock_guard lock(mutex_);
  if (auto it = jobs_.find(id); it != jobs_.end()) it->second.state = std::move(state);
}

void PairingJobTable::set_state_from(const std::string& id, const std::shared_ptr<JobTask>& task, PairingState state) {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(id);
  if (it == jobs_.end() || !task || it->second.task != task) return;
  it->second.state = std::move(state);
}

void PairingJobTable::park(const std::string& id, const std::shared_ptr<JobTask>& task,
                           std::shared_ptr<PendingPairing> pending) {
  std::shared_ptr<PendingPairing> dropped;
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(id);
  if (it == jobs_.end() || !task || it->second.task != task) {
    dropped = std::move(pending);
    return;
  }
  PairingJob& job = it->second;
  job.state = PairingAwaitingConfirmation{pending->request};
  dropped = std::move(job.pending);
  job.pending = std::move(pending);
  job.slot = PairingJob::Slot::Held;
}

std::shared_ptr<PendingPairing> PairingJobTable::take_pending(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) fail("no pairing {}", id);
  PairingJob& job = it->second;
  if (job.slot == PairingJob::Slot::None) throw Error("nothing to confirm on this side");
  if (job.slot == PairingJob::Slot::Empty || !job.pending) throw Error("nothing to confirm");
  job.slot = PairingJob::Slot::Empty;
  return std::move(job.pending);
}

void PairingJobTable::cancel(const std::string& id) {
  std::shared_ptr<PendingPairing> dropped;
  std::shared_ptr<JobTask> task;
  {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) fail("no pairing {}", id);
    PairingJob& job = it->second;
    task = std::move(job.task);
    if (task) task->cancel();
    dropped = std::move(job.pending);
    job.slot = PairingJob::Slot::None;
    job.state = PairingCancelled{};
  }
}

bool PairingJobTable::any_in_progress() const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, job] : jobs_) {
    if (std::holds_alternative<PairingShowingCode>(job.state) || std::holds_alternative<PairingConnecting>(job.state) ||
        std::holds_alternative<PairingAwaitingConfirmation>(job.state)) {
      return true;
    }
  }
  return false;
}

bool PairingJobTable::showing_nameplate(std::string_view nameplate) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, job] : jobs_) {
    const auto* shown = std::get_if<PairingShowingCode>(&job.state);
    if (shown && std::string_view(shown->code).substr(0, shown->code.find('-')) == nameplate) return true;
  }
  return false;
}

bool PairingJobTable::empty() const {
  std::lock_guard lock(mutex_);
  return jobs_.empty();
}

}  // namespace tervik::pairing
