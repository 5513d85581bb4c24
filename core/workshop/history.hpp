// Workshop history: earlier contents of workshop files, kept on this machine.
//
// A copy is saved when the scan records a new local version (the new
// content), and before a sync or a restore overwrites or removes a file (the
// content that is about to go). Copies live in workshop-history/<path>/ in
// the data directory, one file per copy, named by its history id: the Unix
// second of saving, "-", and a label ("v3-1a2b3c4d": the version and the
// first 8 hash characters of the entry it belongs to; "local" for a file that
// had no entry). Nothing ever removes them, and they never leave this machine.
//
//     save_history_copy(ws, "tools/run.sh", present_entry);   // before overwriting
//     auto versions = list_history(ws, "tools/run.sh");       // newest first
//     restore_history_copy(ws, "tools/run.sh", versions[0].id);
//
// All of it blocks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json_record.hpp"
#include "core/workshop/workshop.hpp"

namespace tervik::workshop {

// One saved copy as GET /v1/workshop/history shows it.
struct HistoryEntry {
  std::string id;              // the copy's file name
  std::uint64_t saved_at = 0;  // Unix seconds, read back from the id
  std::string label;           // read back from the id
  std::uint64_t size = 0;      // bytes

  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};
BOOST_DESCRIBE_STRUCT(HistoryEntry, (), (id, saved_at, label, size))

// The body of POST /v1/workshop/restore.
struct WorkshopRestoreRequest {
  std::string path;
  std::string id;
};
BOOST_DESCRIBE_STRUCT(WorkshopRestoreRequest, (), (path, id))

// The label of a copy of `entry`'s content ("v{version}-{first 8 hash
// characters}"), or "local" without an entry.
std::string history_label(const FileEntry* entry);

// The history folder of a workshop path.
std::filesystem::path history_folder(const Workshop& ws, std::string_view path);

// Writes `bytes` as a history copy of `path` named "{now}-{label}", with
// `mode` as its permission bits; creates the folders. Fails with the bare
// system error.
void write_history_copy(const Workshop& ws, std::string_view path, std::string_view label, std::string_view bytes,
                        mode_t mode);

// Saves a copy of the file now at `path` in the workshop (contents and
// permission bits), labelled with `present` (this machine's entry for the
// path, or none). No file there: nothing is saved. Fails with the bare
// system error or the workshop tree's refusal of a symbolic link.
void save_history_copy(const Workshop& ws, std::string_view path, const FileEntry* present);

// The copies of `path`, newest first (by saved_at, then id, descending); an
// empty list when there are none. Checks the path rule. Takes no lock.
std::vector<HistoryEntry> list_history(const Workshop& ws, std::string_view path);

// Reads a history id's time: the decimal number before the first "-" (an
// optional "+" first); 0 for anything else.
std::uint64_t parse_history_time(std::string_view text);

// Puts the copy `id` of `path` back into the workshop: checks the path rule
// and the id ("invalid history id" for an empty id, one with "/" or one
// beginning with "."), fails with "no such version of {}" when there is no
// such copy, saves a history copy of the current file under the state lock,
// then writes the bytes (default permissions). The manifest is not changed:
// the next scan records the restored content as a new version.
void restore_history_copy(Workshop& ws, std::string_view path, std::string_view id);

}  // namespace tervik::workshop
