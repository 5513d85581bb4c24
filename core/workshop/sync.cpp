#include "core/workshop/sync.hpp"

#include <deque>
#include <utility>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/util/error.hpp"
#include "core/util/hash.hpp"
#include "core/util/log.hpp"
#include "core/util/runtime.hpp"
#include "core/util/task_scope.hpp"
#include "core/util/timeout.hpp"
#include "core/workshop/history.hpp"

namespace tervik::workshop {

namespace {

constexpr const char* LOG_TARGET = "tervik_core::workshop";

const FileEntry* find_entry(const State& s, std::string_view path) {
  auto it = s.manifest.entries.find(std::string(path));
  return it == s.manifest.entries.end() ? nullptr : &it->second;
}

}  // namespace

void check_received_entry(std::string_view path, const FileEntry& entry, const IsMember& is_member) {
  validate_workshop_path(path);
  if (!is_member || !is_member(entry.author)) fail("{} is not a member of the circle", entry.author.short_id());
  verify_workshop_entry(path, entry);
}

std::vector<SelectedUpdate> select_manifest_updates(const Workshop& ws, const Manifest& theirs,
                                                    const IsMember& is_member) {
  // Only the entries that would replace this machine's are checked: a
  // manifest of many files mostly repeats what this machine has, and each
  // check verifies a signature. The lock guards only the comparison.
  auto newer = ws.with_state([&](const State& s) {
    std::vector<SelectedUpdate> out;
    for (const auto& [path, entry] : theirs.entries) {
      if (is_newer_entry(entry, find_entry(s, path))) out.push_back({entry.deleted, path, entry});
    }
    return out;
  });
  std::vector<SelectedUpdate> valid;
  for (auto& u : newer) {
    try {
      check_received_entry(u.path, u.entry, is_member);
    } catch (const Error&) {
      log_warn(LOG_TARGET, "workshop: ignoring invalid entry {} from {}", u.path, u.entry.author.short_id());
      continue;
    }
    valid.push_back(std::move(u));
  }
  return valid;
}

mode_t received_file_mode(bool exec, bool may_run) { return exec && may_run ? 0755 : 0644; }

ReadyUpdate prepare_received_file(const Workshop& ws, std::string_view path, const FileEntry& entry,
                                  std::string_view bytes) {
  validate_workshop_path(path);
  if (sha256_hex(bytes) != entry.hash) fail("content hash mismatch for {}", path);
  if (auto reason = ws.guard().credential_refusal_reason(path, bytes)) {
    fail("refusing {} from {}: {}", path, entry.author.short_id(), *reason);
  }
  // The staged file is made before the record: g++ 12 destroys the members
  // already built twice when a later initialiser of a braced aggregate
  // throws, and staging fails whenever the folder or the disk does.
  StagedFile staged = with_context(fmt::format("receiving {}", path), [&] { return ws.tree().stage(bytes); });
  ReadyUpdate ready;
  ready.update = SelectedUpdate{false, std::string(path), entry};
  ready.staged = std::move(staged);
  ready.size = bytes.size();
  return ready;
}

ReadyUpdate prepare_received_deletion(std::string_view path, const FileEntry& entry) {
  validate_workshop_path(path);
  ReadyUpdate ready;
  ready.update = SelectedUpdate{true, std::string(path), entry};
  return ready;
}

namespace {

// Puts one update in place under the state lock; throws its failure.
void commit_one(Workshop& ws, State& s, ReadyUpdate& r) {
  const std::string& key = r.update.path;
  const FileEntry& entry = r.update.entry;
  const FileEntry* present = find_entry(s, key);
  if (r.update.deletion) {
    if (present && !is_newer_entry(entry, present)) fail("stale deletion of {}", key);
    if (ws.tree().lstat(key)) {
      save_history_copy(ws, key, present);
      ws.tree().remove_file(key);
    }
    s.local.erase(key);
    s.manifest.entries[key] = entry;
    return;
  }
  if (present && !is_newer_entry(entry, present)) fail("stale version of {}", key);
  if (auto st = ws.tree().lstat(key); st && S_ISDIR(st->st_mode)) {
    // A file that took the place of a folder on its author's machine: the
    // folder that the deletions of its files left here gives way to it.
    if (!ws.tree().remove_empty_folder(key))
      fail("cannot put {} in place: a folder of that name here holds files", key);
  }
  save_history_copy(ws, key, present);
  bool may_run = entry.author == ws.id() || ws.with_approvals([&](const Approvals& a) {
    auto it = a.find(key);
    return it != a.end() && it->second == entry.hash;
  });
  struct stat written = ws.tree().commit_staged(r.staged, key, received_file_mode(entry.exec, may_run));
  s.local[key] = local_meta_of(written);
  s.blocked.erase(key);
  s.manifest.entries[key] = entry;
}

}  // namespace

CommitOutcome commit_received_updates(Workshop& ws, std::vector<ReadyUpdate>& batch) {
  CommitOutcome outcome;
  std::vector<Error>& failures = outcome.failures;
  std::vector<const StagedFile*> staged;
  for (const auto& r : batch) {
    if (r.staged) staged.push_back(&r.staged);
  }
  try {
    ws.tree().flush_staged(staged);
  } catch (const Error& e) {
    failures.push_back(e);
    return outcome;
  }
  ws.with_state([&](State& s) {
    bool changed = false;
    // Deletions first: a file that replaced a folder (or the other way
    // round) then finds the place free.
    std::vector<ReadyUpdate*> order;
    for (auto& r : batch) {
      if (r.update.deletion) order.push_back(&r);
    }
    for (auto& r : batch) {
      if (!r.update.deletion) order.push_back(&r);
    }
    for (ReadyUpdate* next : order) {
      ReadyUpdate& r = *next;
      try {
        commit_one(ws, s, r);
      } catch (const Error& e) {
        failures.push_back(e);
        continue;
      }
      changed = true;
      const auto& u = r.update;
      ++(u.deletion ? outcome.deletions : outcome.files);
      if (u.deletion) {
        log_info(LOG_TARGET, "workshop: {} deleted by {}", u.path, u.entry.author.short_id());
      } else {
        log_info(LOG_TARGET, "workshop: received {} v{} from {}", u.path, u.entry.version, u.entry.author.short_id());
      }
    }
    if (!changed) return;
    try {
      write_workshop_state(ws.state_path(), s);
    } catch (const Error& e) {
      failures.push_back(e);
    }
  });
  return outcome;
}

void apply_received_file(Workshop& ws, std::string_view path, const FileEntry& entry, std::string_view bytes) {
  std::vector<ReadyUpdate> batch;
  batch.push_back(prepare_received_file(ws, path, entry, bytes));
  auto done = commit_received_updates(ws, batch);
  if (!done.failures.empty()) done.failures.front().raise();
}

void apply_received_deletion(Workshop& ws, std::string_view path, const FileEntry& entry) {
  std::vector<ReadyUpdate> batch;
  batch.push_back(prepare_received_deletion(path, entry));
  auto done = commit_received_updates(ws, batch);
  if (!done.failures.empty()) done.failures.front().raise();
}

std::string read_file_for_peer(const Workshop& ws, std::string_view path, std::string_view hash) {
  validate_workshop_path(path);
  ws.with_state([&](const State& s) {
    const FileEntry* e = find_entry(s, path);
    if (!e) fail("unknown file {}", path);
    if (e->deleted || e->hash != hash) fail("{} has changed", path);
  });
  auto file = ws.tree().open_file(path);
  if (!file) throw system_error(ENOENT);
  std::string bytes = read_all(*file);
  if (sha256_hex(bytes) != hash) fail("{} has changed on disk", path);
  return bytes;
}

namespace {

// Whole seconds of a limit, for messages.
long long seconds_of(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// One file request on the way: its reply, or the failure of its exchange;
// neither when it outlived its limit.
struct Fetch {
  explicit Fetch(boost::asio::any_io_executor ex) : done(ex, 1) {}
  std::optional<FileReply> reply;
  std::exception_ptr error;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
};

// Runs the coroutine that `make` gives, keeping `make` (its captures) alive.
template <class F>
boost::asio::awaitable<void> call(F make) {
  co_await make();
}

std::shared_ptr<Fetch> start_fetch(TaskScope& jobs, const PullSource& source, const SelectedUpdate& u) {
  auto fetch = std::make_shared<Fetch>(jobs.executor());
  auto job = [fetch, file = source.file, limit = source.file_limit, path = u.path,
              hash = u.entry.hash]() -> boost::asio::awaitable<void> {
    try {
      auto op = file(path, hash);
      fetch->reply = co_await with_timeout(op, limit);
    } catch (...) {
      fetch->error = std::current_exception();
    }
    fetch->done.try_send(boost::system::error_code{});
  };
  jobs.spawn_uncancelled(jobs.executor(), call(std::move(job)));
  return fetch;
}

// One batch being put in place.
struct CommitJob {
  CommitJob(boost::asio::any_io_executor ex, std::vector<ReadyUpdate> b) : batch(std::move(b)), done(ex, 1) {}
  std::vector<ReadyUpdate> batch;
  CommitOutcome outcome;
  std::exception_ptr error;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
};

std::shared_ptr<CommitJob> start_commit(TaskScope& jobs, std::shared_ptr<Workshop> ws, std::vector<ReadyUpdate> batch) {
  auto job = std::make_shared<CommitJob>(jobs.executor(), std::move(batch));
  auto run = [job, ws]() -> boost::asio::awaitable<void> {
    try {
      job->outcome = co_await run_blocking([&] { return commit_received_updates(*ws, job->batch); });
    } catch (...) {
      job->error = std::current_exception();
    }
    job->done.try_send(boost::system::error_code{});
  };
  jobs.spawn_uncancelled(jobs.executor(), call(std::move(run)));
  return job;
}

}  // namespace

boost::asio::awaitable<PullOutcome> pull_workshop(std::shared_ptr<Workshop> ws, PullSource source, IsMember is_member) {
  using Clock = std::chrono::steady_clock;
  // The file requests (each within its own limit) and the batches being
  // put in place; a pull that fails leaves them to end by themselves.
  TaskScope jobs(co_await boost::asio::this_coro::executor);
  PullOutcome outcome;
  auto ask_manifest = source.manifest();
  std::optional<Manifest> answered = co_await with_timeout(ask_manifest, source.manifest_limit);
  if (!answered) {
    fail("timed out after {} s waiting for the workshop manifest of {}", seconds_of(source.manifest_limit),
         source.peer);
  }
  Manifest theirs = std::move(*answered);
  auto updates = co_await run_blocking([&] { return select_manifest_updates(*ws, theirs, is_member); });

  // Batches are put in place on the blocking pool while the next one is
  // received; one batch at a time, in order.
  std::vector<ReadyUpdate> batch;
  std::uint64_t batch_bytes = 0;
  Clock::time_point batch_start;
  std::shared_ptr<CommitJob> running;
  auto finish_running = [&]() -> boost::asio::awaitable<void> {
    if (!running) co_return;
    co_await running->done.async_receive(boost::asio::use_awaitable);
    auto job = std::exchange(running, nullptr);
    if (job->error) std::rethrow_exception(job->error);
    for (const auto& e : job->outcome.failures) log_warn(LOG_TARGET, "workshop: {}", e.text());
    outcome.failed += job->outcome.failures.size();
    outcome.files += job->outcome.files;
    outcome.deletions += job->outcome.deletions;
  };
  auto commit = [&]() -> boost::asio::awaitable<void> {
    if (batch.empty()) co_return;
    co_await finish_running();
    running = start_commit(jobs, ws, std::exchange(batch, {}));
    batch_bytes = 0;
  };

  // Requests on the way, by index into `updates`, in order.
  std::deque<std::pair<std::size_t, std::shared_ptr<Fetch>>> window;
  std::uint64_t window_bytes = 0;
  std::size_t next = 0;  // the next update whose file is not yet asked for
  // Set when a file request outlived its limit: the peer asks for nothing
  // more, so that one that stopped answering holds the pull for about one
  // limit, not one per file.
  bool stalled = false;
  std::size_t left = 0;  // files not asked for since
  auto fill = [&] {
    while (!stalled && next < updates.size()) {
      const auto& u = updates[next];
      if (u.deletion) {
        ++next;
        continue;
      }
      if (!window.empty() &&
          (window.size() >= FETCH_WINDOW_FILES || window_bytes + u.entry.size > FETCH_WINDOW_BYTES)) {
        break;
      }
      window.emplace_back(next, start_fetch(jobs, source, u));
      window_bytes += u.entry.size;
      ++next;
    }
  };

  for (std::size_t i = 0; i < updates.size(); ++i) {
    const auto& u = updates[i];
    if (batch.empty()) batch_start = Clock::now();
    if (u.deletion) {
      batch.push_back(prepare_received_deletion(u.path, u.entry));
    } else {
      fill();
      if (i >= next) {
        ++left;
        continue;
      }
      auto [index, fetch] = window.front();
      window.pop_front();
      window_bytes -= u.entry.size;
      if (index != i) fail("workshop pull: replies out of order");
      co_await fetch->done.async_receive(boost::asio::use_awaitable);
      if (fetch->error) std::rethrow_exception(fetch->error);
      if (!fetch->reply) stalled = true;
      fill();
      if (!fetch->reply) {
        log_warn(LOG_TARGET, "workshop: timed out after {} s fetching {} from {}", seconds_of(source.file_limit),
                 u.path, source.peer);
        ++outcome.failed;
        continue;
      }
      if (auto* refused = std::get_if<FileRefused>(&*fetch->reply)) {
        log_warn(LOG_TARGET, "workshop: {}: {}", u.path, refused->message);
        ++outcome.failed;
        continue;
      }
      const std::string& bytes = std::get<std::string>(*fetch->reply);
      std::optional<ReadyUpdate> ready;
      std::optional<Error> failure;
      try {
        ready = co_await run_blocking([&] { return prepare_received_file(*ws, u.path, u.entry, bytes); });
      } catch (const Error& e) {
        failure = e;
      }
      if (failure) {
        log_warn(LOG_TARGET, "workshop: {}", failure->text());
        ++outcome.failed;
        continue;
      }
      batch_bytes += ready->size;
      batch.push_back(std::move(*ready));
    }
    if (batch.size() >= BATCH_MAX_FILES || batch_bytes >= BATCH_MAX_BYTES ||
        Clock::now() - batch_start >= BATCH_MAX_AGE) {
      co_await commit();
    }
  }
  if (left > 0)
    log_warn(LOG_TARGET, "workshop: {} stopped answering: {} file(s) left for the next pull", source.peer, left);
  outcome.failed += left;
  co_await commit();
  co_await finish_running();
  co_return outcome;
}

}  // namespace tervik::workshop
