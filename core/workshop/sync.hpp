// Workshop sync: how one machine takes over another's newer workshop files.
//
// Machines only pull. A pull asks a peer for its manifest, keeps each entry
// that is valid (a good path, signed by a member of the circle) and newer
// than this machine's, then fetches each such file from that peer, one
// after another, and applies it; a deletion entry removes the local file.
// The peer answers from `clone_manifest` and `read_file_for_peer`.
//
//     PullSource source{
//         [&]() -> awaitable<Manifest> { ... workshop_manifest request ... },
//         [&](std::string path, std::string hash) -> awaitable<FileReply> { ... workshop_file ... }};
//     co_await pull_workshop(ws, source, is_member);
//
// Received files are written through real folders of the workshop only
// (workshop tree), with mode 0644 unless this machine wrote that version or
// the user approved exactly its content here (then 0755 when the author's
// copy was executable). A received file is checked against its entry's hash
// and against the secret guard before anything is written, and again for
// being newer under the state lock, since another pull or a scan may have
// moved the path on meanwhile. Every accepted file or deletion keeps a
// history copy of what it replaces.
//
// A peer gets MANIFEST_FETCH_LIMIT to send its manifest (else the pull
// fails) and FILE_FETCH_LIMIT for each file, counted from its request (else
// that file fails and is logged with the peer's name). After such a
// timeout the pull asks that peer for no further file: it puts in place what
// the requests already on the way bring, and the rest waits for the next
// pull. So a peer that keeps its connection open but never answers holds a
// pull, and the sync lock, for about one limit at most.
//
// A pull keeps up to FETCH_WINDOW_FILES file requests (at most
// FETCH_WINDOW_BYTES of announced content) on the way at once, since each
// request costs a round trip, and handles the replies in path order. It
// puts what it received in place in batches (at most
// BATCH_MAX_FILES files, BATCH_MAX_BYTES bytes or BATCH_MAX_AGE of waiting):
// the batch's bytes are flushed to disk together, then each file is renamed
// into place and recorded, and workshop-state.json is written once per
// batch. A file is never recorded before its bytes are on disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/util/error.hpp"
#include "core/util/machine_id.hpp"
#include "core/workshop/workshop.hpp"

namespace tervik::workshop {

// Most bytes read for one received file: the size limit and one byte more,
// so that a longer file arrives cut and fails its hash check.
inline constexpr std::uint64_t MAX_RECEIVED_BYTES = MAX_FILE_BYTES + 1;  // bytes

// File requests of one pull that may be on the way at once.
inline constexpr std::size_t FETCH_WINDOW_FILES = 8;
inline constexpr std::uint64_t FETCH_WINDOW_BYTES = 32ull * 1024 * 1024;  // bytes of announced sizes

// Longest wait for a peer's manifest.
inline constexpr std::chrono::seconds MANIFEST_FETCH_LIMIT{120};
// Longest wait for one file, from its request to its last byte: room for a
// full fetch window (FETCH_WINDOW_BYTES) at about 55 KB/s.
inline constexpr std::chrono::seconds FILE_FETCH_LIMIT{600};

// Limits of one batch of received updates.
inline constexpr std::size_t BATCH_MAX_FILES = 256;
inline constexpr std::uint64_t BATCH_MAX_BYTES = 64ull * 1024 * 1024;  // bytes
inline constexpr std::chrono::milliseconds BATCH_MAX_AGE{500};

// Whether a machine id is a member of the current circle.
using IsMember = std::function<bool(const MachineId&)>;

// One entry to take over.
struct SelectedUpdate {
  bool deletion = false;
  std::string path;
  FileEntry entry;

  friend bool operator==(const SelectedUpdate&, const SelectedUpdate&) = default;
};

// Whether `entry` for `path` may be taken over at all: the path rule, an
// author who is a member, a good signature. Throws the first failure.
void check_received_entry(std::string_view path, const FileEntry& entry, const IsMember& is_member);

// The entries of `theirs` that are valid and newer than this machine's, in
// path order; invalid ones are logged ("workshop: ignoring invalid entry {}
// from {}") and left out. Takes the state lock. Blocking.
std::vector<SelectedUpdate> select_manifest_updates(const Workshop& ws, const Manifest& theirs,
                                                    const IsMember& is_member);

// An update checked and, for a file, staged: ready to be put in place.
struct ReadyUpdate {
  SelectedUpdate update;
  StagedFile staged;       // files only
  std::uint64_t size = 0;  // bytes of a file
};

// Checks a received file (path rule, "content hash mismatch for {}",
// "refusing {} from {}: {}") and stages its bytes ("receiving {}" and the
// system error when the folder or the disk refuses them). Blocking.
ReadyUpdate prepare_received_file(const Workshop& ws, std::string_view path, const FileEntry& entry,
                                  std::string_view bytes);

// Checks a received deletion (the path rule).
ReadyUpdate prepare_received_deletion(std::string_view path, const FileEntry& entry);

// Puts a batch in place, in order, under one state lock: the staged bytes are
// flushed first; each update that is no longer newer fails ("stale version of
// {}", "stale deletion of {}"), as does one refused by the workshop tree; the
// others are recorded and logged, and the state file is written once.
// Blocking.
struct CommitOutcome {
  std::size_t files = 0;        // files put in place
  std::size_t deletions = 0;    // deletions applied
  std::vector<Error> failures;  // of single updates, then of the state file's write
};
CommitOutcome commit_received_updates(Workshop& ws, std::vector<ReadyUpdate>& batch);

// Stores a file received from a peer (see above). Fails with the path rule,
// "content hash mismatch for {}", "refusing {} from {}: {}" (secret guard),
// "stale version of {}", the workshop tree's refusals, or a system or write
// error. Blocking.
void apply_received_file(Workshop& ws, std::string_view path, const FileEntry& entry, std::string_view bytes);

// Applies a deletion entry received from a peer: the local file (if any)
// goes to the history and is removed; the entry is recorded. Fails with the
// path rule, "stale deletion of {}", the tree's refusals or a system or
// write error. Blocking.
void apply_received_deletion(Workshop& ws, std::string_view path, const FileEntry& entry);

// The mode a received file gets: 0755 when the entry is executable and may
// run here, else 0644.
mode_t received_file_mode(bool exec, bool may_run);

// The bytes of `path` for a peer that asked for content `hash`: "unknown
// file {}" without a live entry, "{} has changed" when the entry has another
// hash, "{} has changed on disk" when the file's bytes differ; the path rule
// and system errors otherwise. Blocking.
std::string read_file_for_peer(const Workshop& ws, std::string_view path, std::string_view hash);

// A peer's answer to a file request: the bytes, or its refusal text.
struct FileRefused {
  std::string message;
};
using FileReply = std::variant<std::string, FileRefused>;

// Where a pull reads from. `manifest` and `file` fail when the exchange
// itself fails (that ends the pull); both must honour cancellation, which
// is how a request that outlives its limit is ended.
struct PullSource {
  std::function<boost::asio::awaitable<Manifest>()> manifest;
  std::function<boost::asio::awaitable<FileReply>(std::string path, std::string hash)> file;
  std::string peer;  // who answers, as messages name it (a short id)
  std::chrono::steady_clock::duration manifest_limit = MANIFEST_FETCH_LIMIT;
  std::chrono::steady_clock::duration file_limit = FILE_FETCH_LIMIT;
};

// What one pull did.
struct PullOutcome {
  std::size_t files = 0;      // files received and stored
  std::size_t deletions = 0;  // deletions applied
  std::size_t failed = 0;     // updates refused, failed or left for later (logged)
};

// One pull from `source` (see above): per-update failures are logged
// ("workshop: {}" with the chain, or "workshop: {}: {}" with the path and the
// peer's refusal; "workshop: timed out after {} s fetching {} from {}", then
// "workshop: {} stopped answering: {} file(s) left for the next pull") and
// the pull goes on; a failed exchange ends it with its error, as does a
// manifest that does not arrive in time ("timed out after {} s waiting for
// the workshop manifest of {}"). Blocking steps run on the blocking pool.
boost::asio::awaitable<PullOutcome> pull_workshop(std::shared_ptr<Workshop> ws, PullSource source, IsMember is_member);

}  // namespace tervik::workshop
