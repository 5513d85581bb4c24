#include "core/workshop/sync.hpp"

#include <fmt/format.h>

#include "core/util/error.hpp"
#include "core/util/hash.hpp"
#include "core/util/log.hpp"
#include "core/util/runtime.hpp"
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

void apply_received_file(Workshop& ws, std::string_view path, const FileEntry& entry, std::string_view bytes) {
  validate_workshop_path(path);
  if (sha256_hex(bytes) != entry.hash) fail("content hash mismatch for {}", path);
  if (auto reason = ws.guard().credential_refusal_reason(path, bytes)) {
    fail("refusing {} from {}: {}", path, entry.author.short_id(), *reason);
  }
  const std::string key(path);
  ws.with_state([&](State& s) {
    const FileEntry* present = find_entry(s, path);
    if (present && !is_newer_entry(entry, present)) fail("stale version of {}", path);
    save_history_copy(ws, path, present);
    bool may_run = entry.author == ws.id() || ws.with_approvals([&](const Approvals& a) {
                     auto it = a.find(key);
                     return it != a.end() && it->second == entry.hash;
                   });
    struct stat written = ws.tree().write_file(path, bytes, received_file_mode(entry.exec, may_run));
    s.local[key] = local_meta_of(written);
    s.blocked.erase(key);
    s.manifest.entries[key] = entry;
    write_workshop_state(ws.state_path(), s);
  });
  log_info(LOG_TARGET, "workshop: received {} v{} from {}", path, entry.version, entry.author.short_id());
}

void apply_received_deletion(Workshop& ws, std::string_view path, const FileEntry& entry) {
  validate_workshop_path(path);
  const std::string key(path);
  ws.with_state([&](State& s) {
    const FileEntry* present = find_entry(s, path);
    if (present && !is_newer_entry(entry, present)) fail("stale deletion of {}", path);
    if (ws.tree().lstat(path)) {
      save_history_copy(ws, path, present);
      ws.tree().remove_file(path);
    }
    s.local.erase(key);
    s.manifest.entries[key] = entry;
    write_workshop_state(ws.state_path(), s);
  });
  log_info(LOG_TARGET, "workshop: {} deleted by {}", path, entry.author.short_id());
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

boost::asio::awaitable<PullOutcome> pull_workshop(std::shared_ptr<Workshop> ws, PullSource source,
                                                  IsMember is_member) {
  PullOutcome outcome;
  Manifest theirs = co_await source.manifest();
  auto updates = co_await run_blocking([&] { return select_manifest_updates(*ws, theirs, is_member); });
  for (const auto& u : updates) {
    if (u.deletion) {
      try {
        co_await run_blocking([&] { apply_received_deletion(*ws, u.path, u.entry); });
        ++outcome.deletions;
      } catch (const Error& e) {
        log_warn(LOG_TARGET, "workshop: {}", e.text());
        ++outcome.failed;
      }
      continue;
    }
    FileReply reply = co_await source.file(u.path, u.entry.hash);
    if (auto* refused = std::get_if<FileRefused>(&reply)) {
      log_warn(LOG_TARGET, "workshop: {}: {}", u.path, refused->message);
      ++outcome.failed;
      continue;
    }
    const std::string& bytes = std::get<std::string>(reply);
    try {
      co_await run_blocking([&] { apply_received_file(*ws, u.path, u.entry, bytes); });
      ++outcome.files;
    } catch (const Error& e) {
      log_warn(LOG_TARGET, "workshop: {}", e.text());
      ++outcome.failed;
    }
  }
  co_return outcome;
}

}  // namespace tervik::workshop
