// Pairing jobs: one pairing on this machine, as the control API shows it and
// the command line follows it.
//
// A job is created by POST /v1/circle/pair/host (role "host": this machine
// shows a code and joins) or /v1/circle/pair/guest (role "guest": this
// machine typed the code and takes the other one in). Its background task
// moves its state on; a controller job parks its live exchange in the job
// until the user confirms. Jobs are never removed while the daemon runs.
//
//     PairingJobTable jobs;
//     jobs.insert_locked([&] { task->start(...); return PairingJob{id, "host", state, ...}; });
//     PairingView v = jobs.view(id);                   // throws "no pairing {}"
//     jobs.set_state_from(id, task, PairingFailed{"..."});
//     PendingPairing p = jobs.take_pending(id);        // for the confirmation
//     jobs.cancel(id);                                 // DELETE
//
// The table's mutex is held only while the table is read or changed, never
// across network or file work.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/pairing/exchange.hpp"
#include "core/pairing/job_task.hpp"
#include "core/pairing/rendezvous.hpp"
#include "core/pairing/views.hpp"

namespace tervik::pairing {

// Random bytes of a job id (written as twice as many hex characters).
inline constexpr std::size_t PAIRING_JOB_ID_BYTES = 6;

inline constexpr std::string_view HOST_ROLE = "host";
inline constexpr std::string_view GUEST_ROLE = "guest";

// A job's state: the same variants the view shows.
using PairingState = RequestPairingState;

// The controller's live exchange, parked while its user decides: the open
// mailbox, the keys and the joining machine's details. Dropping it closes
// the mailbox without a close message and wipes the keys.
struct PendingPairing {
  MailboxConnection connection;
  PairingKeys keys;
  JoinRequest request;
};

struct PairingJob {
  // What the slot for a parked exchange holds.
  enum class Slot {
    None,   // a host job, or a cancelled one: never holds an exchange
    Empty,  // a guest job still connecting, or whose exchange was taken
    Held,   // a guest job awaiting confirmation
  };

  std::string id;
  std::string role;
  PairingState state;
  Slot slot = Slot::None;
  std::shared_ptr<PendingPairing> pending;  // set when slot is Held
  std::shared_ptr<JobTask> task;            // absent once cancelled
};

// 6 random bytes as 12 lowercase hex characters.
std::string new_pairing_job_id();

class PairingJobTable {
 public:
  // Inserts the job that `make` gives, with the table locked while `make`
  // runs: a task that `make` starts cannot record its outcome before its
  // job is in the table. A job with the same id is replaced.
  void insert_locked(const std::function<PairingJob()>& make);

  // The view of job `id`; throws "no pairing {}".
  PairingView view(const std::string& id) const;

  // Replaces the state of job `id` if it still exists.
  void set_state(const std::string& id, PairingState state);

  // The same for the job's own task: nothing happens once the job was
  // cancelled (its task taken out) or replaced.
  void set_state_from(const std::string& id, const std::shared_ptr<JobTask>& task, PairingState state);

  // Parks a controller exchange: the state awaiting_confirmation with a copy
  // of the request, the exchange in the slot. Dropped when the job is gone
  // or is no longer `task`'s.
  void park(const std::string& id, const std::shared_ptr<JobTask>& task, std::shared_ptr<PendingPairing> pending);

  // Takes the parked exchange for a confirmation. Throws "no pairing {}",
  // "nothing to confirm on this side" (slot none) or "nothing to confirm"
  // (slot empty).
  std::shared_ptr<PendingPairing> take_pending(const std::string& id);

  // Cancels job `id`: stops its task, drops a parked exchange, sets the
  // state cancelled (whatever it was). Throws "no pairing {}".
  void cancel(const std::string& id);

  // Whether a host job shows a code on `nameplate` now.
  bool showing_nameplate(std::string_view nameplate) const;

  // Whether no job was ever made.
  bool empty() const;

  // Whether a job is still under way: showing its code, connecting or
  // awaiting confirmation.
  bool any_in_progress() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, PairingJob, std::less<>> jobs_;
};

}  // namespace tervik::pairing
