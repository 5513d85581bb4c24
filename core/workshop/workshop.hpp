// Workshop: the folder of scripts, tools and notes that every machine of the
// circle keeps a copy of, with its signed manifest, what the last scan saw,
// the files kept on this machine only, and the user's approvals.
//
// Each workshop path has one `FileEntry` in the manifest: the content's
// SHA-256, size, execute flag, a per-path version, the author machine and its
// Ed25519 signature over the entry and the path. Machines take over every
// valid entry that is newer than their own (`is_newer_entry`); the scan signs
// a new version for each local change; `workshop_digest` lets two machines
// see without a manifest exchange whether they agree.
//
//     auto ws = open_workshop(config.workshop_dir, data_dir, machine_key);
//     validate_workshop_path("tools/run.sh");             // or "invalid path {}"
//     auto entry = sign_workshop_entry(key, "tools/run.sh", hash, size, true, 1, false);
//     std::string digest = workshop_digest(*ws);
//     for (auto& r : snapshot_workshop(*ws)) if (r.needs_approval) ...;
//     approve_workshop_file(*ws, "tools/run.sh", hash);   // the user approved that content
//
// Locking: the state lock guards the `State` (manifest, local, blocked), the
// approvals lock the approvals map (workshop path -> approved content hash).
// Whoever needs both takes the state lock first; nobody takes the state lock
// while holding the approvals lock. The scan lock keeps scans apart and is
// taken before either. No file is read for a scan and no secret check runs
// under the state lock. `with_state` and `with_approvals` run a
// function under one lock; the operations below take the locks themselves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/machine_id.hpp"
#include "core/util/signing.hpp"
#include "core/workshop/records.hpp"
#include "core/workshop/secrets.hpp"
#include "core/workshop/tree.hpp"

namespace tervik::workshop {

inline constexpr const char* STATE_FILE = "workshop-state.json";
inline constexpr const char* APPROVALS_FILE = "workshop-approvals.json";
inline constexpr const char* HISTORY_DIR = "workshop-history";

// Longest workshop path accepted.
inline constexpr std::size_t MAX_PATH_BYTES = 1023;  // bytes
// Largest file that is synced; larger ones stay on this machine.
inline constexpr std::uint64_t MAX_FILE_BYTES = 26'214'400;  // bytes (25 MiB)
// The size limit as it appears in the blocked reason "larger than {} MB".
inline constexpr unsigned MAX_FILE_MB = 25;

// Workshop path -> the content hash the user approved on this machine.
using Approvals = std::map<std::string, std::string>;

// One live workshop file with its trust state on this machine.
struct WorkshopSnapshotRecord {
  std::string path;
  std::uint64_t size = 0;  // bytes
  std::uint64_t version = 0;
  MachineId author;
  std::uint64_t updated = 0;  // the entry's signing time, Unix seconds
  bool exec = false;
  bool trusted = false;         // written here, or this exact content approved here
  bool needs_approval = false;  // executable and not trusted
  std::string hash;             // the entry's content hash

  friend bool operator==(const WorkshopSnapshotRecord&, const WorkshopSnapshotRecord&) = default;
};

class Workshop {
 public:
  Workshop(std::filesystem::path dir, std::filesystem::path data_dir, SecretKey key,
           std::shared_ptr<const SecretGuard> guard, State state, Approvals approvals);

  const std::filesystem::path& dir() const noexcept { return dir_; }
  const std::filesystem::path& state_path() const noexcept { return state_path_; }
  const std::filesystem::path& approvals_path() const noexcept { return approvals_path_; }
  const std::filesystem::path& history_dir() const noexcept { return history_dir_; }
  // This machine's signing key and id (the author of its entries).
  const SecretKey& key() const noexcept { return key_; }
  const MachineId& id() const noexcept { return id_; }
  const SecretGuard& guard() const noexcept { return *guard_; }
  // File operations confined to the workshop folder.
  const WorkshopTree& tree() const noexcept { return tree_; }

  // Runs `f(State&)` under the state lock.
  template <class F>
  decltype(auto) with_state(F&& f) {
    std::lock_guard lock(state_mutex_);
    return std::forward<F>(f)(state_);
  }
  template <class F>
  decltype(auto) with_state(F&& f) const {
    std::lock_guard lock(state_mutex_);
    return std::forward<F>(f)(static_cast<const State&>(state_));
  }
  // Runs `f(Approvals&)` under the approvals lock.
  template <class F>
  decltype(auto) with_approvals(F&& f) {
    std::lock_guard lock(approvals_mutex_);
    return std::forward<F>(f)(approvals_);
  }
  template <class F>
  decltype(auto) with_approvals(F&& f) const {
    std::lock_guard lock(approvals_mutex_);
    return std::forward<F>(f)(static_cast<const Approvals&>(approvals_));
  }

  // Copies taken under the locks.
  State state() const;
  Approvals approvals() const;

  // Held by a scan from start to end, so that two scans never overlap. It
  // comes before the state lock.
  std::mutex& scan_mutex() const noexcept { return scan_mutex_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path state_path_;
  std::filesystem::path approvals_path_;
  std::filesystem::path history_dir_;
  SecretKey key_;
  MachineId id_;
  std::shared_ptr<const SecretGuard> guard_;
  WorkshopTree tree_;
  mutable std::mutex scan_mutex_;
  mutable std::mutex state_mutex_;
  State state_;
  mutable std::mutex approvals_mutex_;
  Approvals approvals_;
};

// Creates the workshop folder with its parents ("creating workshop {}") and
// reads workshop-state.json and workshop-approvals.json from `data_dir`
// ("reading {}", "parsing {}"); a missing file is an empty state or no
// approvals. `guard` defaults to the built-in detectors. Blocking.
std::shared_ptr<Workshop> open_workshop(const std::filesystem::path& dir, const std::filesystem::path& data_dir,
                                        const SecretKey& key, std::shared_ptr<const SecretGuard> guard = nullptr);

// The path rule: 1 to 1023 bytes ("invalid path" otherwise); relative, "/"
// between segments, no backslash or NUL, no empty segment and none that
// begins with "." ("invalid path {}" naming the path otherwise).
void validate_workshop_path(std::string_view path);

// The signed text of an entry: path, hash, size, exec, version, author,
// deleted and ts, one line feed between each two, none at the end.
std::string canonical_entry_bytes(std::string_view path, std::string_view hash, std::uint64_t size, bool exec,
                                  std::uint64_t version, const MachineId& author, bool deleted, std::uint64_t ts);

// A new entry by `key`'s machine, signed now.
FileEntry sign_workshop_entry(const SecretKey& key, std::string_view path, std::string_view hash, std::uint64_t size,
                              bool exec, std::uint64_t version, bool deleted);

// Checks the author's signature of `entry` for `path`; throws the signature
// check's failure ("signature is not hex", "signature must be 64 bytes",
// "invalid signature").
void verify_workshop_entry(std::string_view path, const FileEntry& entry);

// Whether `candidate` replaces `present` (none: always): a greater version,
// or an equal version by a greater author id (bytes compared unsigned).
bool is_newer_entry(const FileEntry& candidate, const FileEntry* present);

// The SHA-256 (hex) of one line per entry in path order:
// "path:version:author:deleted:hash\n".
std::string manifest_digest(const Manifest& manifest);
// The digest of the workshop's manifest, under the state lock.
std::string workshop_digest(const Workshop& ws);

// The live files in path order, with their trust state.
std::vector<WorkshopSnapshotRecord> snapshot_workshop(const Workshop& ws);

// A copy of the manifest.
Manifest clone_manifest(const Workshop& ws);

// The files kept on this machine only, (path, reason) in path order.
std::vector<std::pair<std::string, std::string>> list_blocked_files(const Workshop& ws);

// The live files that wait for the user's approval here, in path order.
std::vector<PendingApproval> local_pending_approvals(const Workshop& ws);

// Approves the content of `path` on this machine and, for an executable
// entry, sets the file's mode to 0755. `expected_hash`, when given and not
// empty, names the content the user reviewed: when the current entry has
// another hash the approval fails with "{} has changed since it was reviewed
// (now version {}); review it again". Before the mode changes, the file's
// bytes on disk are hashed: when they differ from the entry, it fails with
// "{} on disk differs from version {}; review it again". A failure changes
// nothing. Fails also with the path rule, "no workshop file {}", the
// approvals file's write error, a system error, or "vanished".
WorkshopSnapshotRecord approve_workshop_file(Workshop& ws, std::string_view path,
                                             const std::optional<std::string>& expected_hash = std::nullopt);

// Writes `state` as pretty JSON (atomic write).
void write_workshop_state(const std::filesystem::path& path, const State& state);

// Writes the approvals map as pretty JSON (atomic write).
void write_workshop_approvals(const std::filesystem::path& path, const Approvals& approvals);

// The modification time of `st` in nanoseconds since the Unix epoch; 0 before it.
json::u128 mtime_ns_of(const struct stat& st);

// What the scan records of a file with metadata `st`.
LocalMeta local_meta_of(const struct stat& st);

}  // namespace tervik::workshop
