/*
 * Keeps one workshop folder's signed manifest and approvals map in memory, loads both when the
 * workshop opens, and answers questions about them under their locks. Signing and verifying build
 * the same canonical text, which ties an entry to its path and its author's key. Trust is not
 * stored: a snapshot works it out from the entry's author and the approved hash. An approval
 * checks the hashes, saves the map and only then changes the file's mode.
 */
#include "core/workshop/workshop.hpp"

#include <sys/stat.h>

#include <chrono>

#include <fmt/format.h>

#include "core/util/error.hpp"
#include "core/util/files.hpp"
#include "core/util/hash.hpp"
#include "core/util/json_files.hpp"

namespace tervik::workshop {

namespace {

std::uint64_t unix_now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// The id is made from the public key itself, so verify_workshop_entry can use an entry's author as
// the verifying key.
MachineId id_of(const SecretKey& key) { return MachineId(key.public_key()); }

// Takes no approvals lock; the caller holds it. An approval counts only for the hash it names:
// with "aa" approved, an entry whose hash becomes "bb" is no longer trusted, while a new version
// with the same content still is.
bool is_trusted(const Workshop& ws, const Approvals& approvals, const std::string& path, const FileEntry& e) {
  if (e.author == ws.id()) return true;
  auto it = approvals.find(path);
  return it != approvals.end() && it->second == e.hash;
}

WorkshopSnapshotRecord record_of(const Workshop& ws, const Approvals& approvals, const std::string& path,
                                 const FileEntry& e) {
  bool trusted = is_trusted(ws, approvals, path, e);
  // The values are positional: ts fills updated, ahead of exec.
  return {path, e.size, e.version, e.author, e.ts, e.exec, trusted, e.exec && !trusted, e.hash};
}

}  // namespace

// Members are built in their declared order, and id_ reads key_ and tree_ reads dir_, because the
// parameters have been moved from by then. The guard must not be null, since guard() dereferences
// it.
Workshop::Workshop(std::filesystem::path dir, std::filesystem::path data_dir, SecretKey key,
                   std::shared_ptr<const SecretGuard> guard, State state, Approvals approvals)
    : dir_(std::move(dir)),
      state_path_(data_dir / STATE_FILE),
      approvals_path_(data_dir / APPROVALS_FILE),
      history_dir_(data_dir / HISTORY_DIR),
      key_(std::move(key)),
      id_(id_of(key_)),
      guard_(std::move(guard)),
      tree_(dir_),
      state_(std::move(state)),
      approvals_(std::move(approvals)) {}

State Workshop::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

Approvals Workshop::approvals() const {
  std::lock_guard lock(approvals_mutex_);
  return approvals_;
}

std::shared_ptr<Workshop> open_workshop(const std::filesystem::path& dir, const std::filesystem::path& data_dir,
                                        const SecretKey& key, std::shared_ptr<const SecretGuard> guard) {
  if (!guard) guard = make_secret_guard();
  try {
    // Only its owner may add files: whatever lands in it is signed and sent
    // to every machine of the circle.
    create_private_dirs(dir);
  } catch (const Error& e) {
    // The failure names the directory itself; say that it is the workshop's.
    auto chain = e.chain();
    chain.front() = fmt::format("creating workshop {}", dir.string());
    throw Error(std::move(chain));
  }
  // Received files that a stopped daemon had not put in place yet.
  WorkshopTree(dir).clear_incoming();
  auto state = load_json_file<State>(data_dir / STATE_FILE);
  auto approvals = load_json_file<Approvals>(data_dir / APPROVALS_FILE);
  return std::make_shared<Workshop>(dir, data_dir, key.clone(), std::move(guard), state.value_or(State{}),
                                    approvals.value_or(Approvals{}));
}

void validate_workshop_path(std::string_view path) {
  if (path.empty() || path.size() > MAX_PATH_BYTES) fail("invalid path");
  bool bad =
      path.front() == '/' || path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos;
  std::size_t start = 0;
  while (!bad) {
    auto slash = path.find('/', start);
    // For "a/" the first round takes "a" and sets start to 2; the next finds no slash and takes
    // the empty rest, which is refused. The dot rule also covers "." and "..".
    auto segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment.front() == '.') bad = true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (bad) fail("invalid path {}", path);
}

// Signer and verifier must get this text byte for byte: another order, separator or spelling of a
// bool (true or false) makes existing signatures fail.
std::string canonical_entry_bytes(std::string_view path, std::string_view hash, std::uint64_t size, bool exec,
                                  std::uint64_t version, const MachineId& author, bool deleted, std::uint64_t ts) {
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}", path, hash, size, exec, version, author.to_hex(), deleted, ts);
}

FileEntry sign_workshop_entry(const SecretKey& key, std::string_view path, std::string_view hash, std::uint64_t size,
                              bool exec, std::uint64_t version, bool deleted) {
  FileEntry e;
  e.hash = std::string(hash);
  e.size = size;
  e.exec = exec;
  e.version = version;
  e.author = id_of(key);
  e.deleted = deleted;
  e.ts = unix_now();
  // Signed last, because the signature covers the fields set above together with the path.
  e.sig = sign_statement(key, WORKSHOP_ENTRY_DOMAIN,
                         canonical_entry_bytes(path, e.hash, e.size, e.exec, e.version, e.author, e.deleted, e.ts));
  return e;
}

void verify_workshop_entry(std::string_view path, const FileEntry& e) {
  verify_signature(e.author.bytes(), WORKSHOP_ENTRY_DOMAIN,
                   canonical_entry_bytes(path, e.hash, e.size, e.exec, e.version, e.author, e.deleted, e.ts), e.sig);
}

bool is_newer_entry(const FileEntry& candidate, const FileEntry* present) {
  if (!present) return true;
  if (candidate.version != present->version) return candidate.version > present->version;
  // The tie-break lets machines settle on one entry in whatever order they meet: at version 3 from
  // authors 3b.. and 7a.., the 7a.. entry wins on both. The same version and author is not newer,
  // so offering an entry again replaces nothing.
  return candidate.author.bytes() > present->author.bytes();
}

std::string manifest_digest(const Manifest& manifest) {
  std::string text;
  // Deleted entries count too, so a deletion changes the digest.
  for (const auto& [path, e] : manifest.entries) {
    text += fmt::format("{}:{}:{}:{}:{}\n", path, e.version, e.author.to_hex(), e.deleted, e.hash);
  }
  return sha256_hex(text);
}

std::string workshop_digest(const Workshop& ws) {
  return ws.with_state([](const State& s) { return manifest_digest(s.manifest); });
}

// Holds both locks at once, so the entries and approvals are of the same moment. It must not be
// called from inside with_state or with_approvals: the mutexes are not recursive.
std::vector<WorkshopSnapshotRecord> snapshot_workshop(const Workshop& ws) {
  return ws.with_state([&](const State& s) {
    return ws.with_approvals([&](const Approvals& approvals) {
      std::vector<WorkshopSnapshotRecord> out;
      for (const auto& [path, e] : s.manifest.entries) {
        if (!e.deleted) out.push_back(record_of(ws, approvals, path, e));
      }
      return out;
    });
  });
}

Manifest clone_manifest(const Workshop& ws) {
  return ws.with_state([](const State& s) { return s.manifest; });
}

std::vector<std::pair<std::string, std::string>> list_blocked_files(const Workshop& ws) {
  return ws.with_state([](const State& s) {
    return std::vector<std::pair<std::string, std::string>>(s.blocked.begin(), s.blocked.end());
  });
}

std::vector<PendingApproval> local_pending_approvals(const Workshop& ws) {
  std::vector<PendingApproval> out;
  for (const auto& r : snapshot_workshop(ws)) {
    if (r.needs_approval) out.push_back({r.path, r.author, r.version, r.size, r.hash});
  }
  return out;
}

WorkshopSnapshotRecord approve_workshop_file(Workshop& ws, std::string_view path,
                                             const std::optional<std::string>& expected_hash) {
  validate_workshop_path(path);
  const std::string key(path);
  // The entry is copied out so that the state lock is free during the hashing and the write below.
  auto entry = ws.with_state([&](const State& s) -> std::optional<FileEntry> {
    auto it = s.manifest.entries.find(key);
    if (it == s.manifest.entries.end() || it->second.deleted) return std::nullopt;
    return it->second;
  });
  if (!entry) fail("no workshop file {}", path);
  if (expected_hash && !expected_hash->empty() && *expected_hash != entry->hash) {
    fail("{} has changed since it was reviewed (now version {}); review it again", path, entry->version);
  }
  // An executable is made runnable only when the bytes on disk are the ones
  // approved; the open file is the one whose mode changes.
  std::optional<FileHandle> file;
  if (entry->exec) {
    file = ws.tree().open_file(path);
    if (!file) throw system_error(ENOENT);
    if (sha256_hex(read_all(*file)) != entry->hash) {
      fail("{} on disk differs from version {}; review it again", path, entry->version);
    }
  }
  ws.with_approvals([&](Approvals& a) {
    auto previous = a.find(key);
    // The old hash is copied before a[key] overwrites it. If the write throws, a previous "aa"
    // comes back and a key that was new is erased.
    std::optional<std::string> before;
    if (previous != a.end()) before = previous->second;
    a[key] = entry->hash;
    try {
      write_workshop_approvals(ws.approvals_path(), a);
    } catch (...) {
      if (before) {
        a[key] = *before;
      } else {
        a.erase(key);
      }
      throw;
    }
  });
  // Comes after the save, so a file is not made runnable for an approval that could not be
  // recorded.
  if (file && ::fchmod(file->get(), 0755) != 0) throw system_error(errno);
  // The state is read afresh, so the record may show a later version than the approved one; a path
  // deleted meanwhile ends in the failure below.
  for (auto& r : snapshot_workshop(ws)) {
    if (r.path == path) return r;
  }
  fail("vanished");
}

void write_workshop_state(const std::filesystem::path& path, const State& state) { write_json_pretty(path, state); }

void write_workshop_approvals(const std::filesystem::path& path, const Approvals& approvals) {
  write_json_pretty(path, approvals);
}

json::u128 mtime_ns_of(const struct stat& st) {
#if defined(__APPLE__)
  const auto& t = st.st_mtimespec;
#else
  const auto& t = st.st_mtim;
#endif
  if (t.tv_sec < 0) return 0;
  // Widened before multiplying, so the product is formed in 128 bits: 2 s and 5 ns give
  // 2000000005.
  return static_cast<json::u128>(t.tv_sec) * 1'000'000'000u + static_cast<json::u128>(t.tv_nsec);
}

LocalMeta local_meta_of(const struct stat& st) { return {mtime_ns_of(st), static_cast<std::uint64_t>(st.st_size)}; }

}  // namespace tervik::workshop
