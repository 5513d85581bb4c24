// Workshop sync records: the signed file list that machines exchange and the
// sync state that this machine keeps in workshop-state.json.
//
// A `Manifest` maps each workshop path to its `FileEntry` (content hash,
// size, mode, version, author, deletion mark, time and the author's
// signature). The state file holds this machine's manifest, what the last
// scan saw of every local file (`LocalMeta`) and the paths kept out of the
// sync with the reason. Maps are JSON objects ordered by path; a path given
// twice keeps the later value.
//
//     auto state = json::from_json<workshop::State>(text);   // at start-up
//     const FileEntry& e = state.manifest.entries.at("bin/deploy.sh");
//
// `mtime_ns` is an unsigned 128-bit count of nanoseconds, read digit for
// digit without loss.
//
// A `PendingApproval` is one file that waits for the user's approval on the
// machine that reports it (in its peer status). It names the content that
// waits by its hash, so that an approval given from another machine can say
// which content it approves; a reader that finds no hash reads "".
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/util/json_record.hpp"
#include "core/util/machine_id.hpp"

namespace tervik::workshop {

// One file of the manifest, as its author signed it.
struct FileEntry {
  std::string hash;        // SHA-256 of the content, lowercase hex
  std::uint64_t size = 0;  // bytes
  bool exec = false;       // executable
  std::uint64_t version = 0;
  MachineId author;
  bool deleted = false;
  std::uint64_t ts = 0;  // Unix seconds
  std::string sig;       // the author's signature, hex

  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};
BOOST_DESCRIBE_STRUCT(FileEntry, (), (hash, size, exec, version, author, deleted, ts, sig))

// The workshop's file list: workshop path to entry, ordered by path.
struct Manifest {
  std::map<std::string, FileEntry> entries;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};
BOOST_DESCRIBE_STRUCT(Manifest, (), (entries))

// What the last scan saw of a local file.
struct LocalMeta {
  json::u128 mtime_ns = 0;  // modification time, nanoseconds
  std::uint64_t size = 0;   // bytes

  friend bool operator==(const LocalMeta&, const LocalMeta&) = default;
};
BOOST_DESCRIBE_STRUCT(LocalMeta, (), (mtime_ns, size))

// The content of workshop-state.json.
struct State {
  Manifest manifest;
  std::map<std::string, LocalMeta> local;      // workshop path to what the scan saw
  std::map<std::string, std::string> blocked;  // workshop path to why it stays local

  friend bool operator==(const State&, const State&) = default;
};
BOOST_DESCRIBE_STRUCT(State, (), (manifest, local, blocked))

// A workshop file that waits for the user's approval on some machine.
struct PendingApproval {
  std::string path;  // workshop path
  MachineId author;  // the machine that wrote this version
  std::uint64_t version = 0;
  std::uint64_t size = 0;  // bytes
  std::string hash;        // SHA-256 of the waiting content; "" when not known

  friend bool operator==(const PendingApproval&, const PendingApproval&) = default;
};
BOOST_DESCRIBE_STRUCT(PendingApproval, (), (path, author, version, size, hash))
TERVIK_JSON_DEFAULTS(PendingApproval, hash)

}  // namespace tervik::workshop
