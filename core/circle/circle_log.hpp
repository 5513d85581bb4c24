// The circle membership log: its records, their canonical bytes, signing,
// hashing and the file circle.json.
//
// A circle's membership is an append-only list of entries. Each entry holds
// one membership operation (`Op`), its position (`seq`), the hash of the
// entry before it (`prev`) and the time it was made, and is signed by the
// circle's controller under the domain tag "tervik/circle-entry/v1".
// Signatures and hashes are computed over one canonical compact JSON text
// rebuilt from the values (keys in declaration order, no white space, the
// JSON layer's escaping), never over the bytes a log was read from, so a log
// read from circle.json, from a peer or from a pairing message gives the same
// hashes.
//
//     SignedEntry genesis = make_genesis(key, "Studio", unix_time_secs());
//     CircleLog log{{genesis}};
//     auto [count, head] = circle_log_head(log.entries);   // 1, entry_hash(genesis)
//     write_circle_file(data_dir / CIRCLE_FILE, log);        // pretty JSON, atomic
//     std::optional<CircleLog> back = load_circle_file(data_dir / CIRCLE_FILE);
//
// Reading checks the shape only (every key required, ids parse, numbers are
// unsigned 64-bit); order, hashes and signatures are checked by
// `validate_circle_log` (circle_state.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/util/json_record.hpp"
#include "core/util/machine_id.hpp"
#include "core/util/signing.hpp"

namespace tervik::circle {

// The file of the stored log in the data directory.
inline constexpr const char* CIRCLE_FILE = "circle.json";
// Random bytes of a new circle's id (written as twice as many hex characters).
inline constexpr std::size_t CIRCLE_ID_BYTES = 16;

// The first entry: founds the circle. `controller` signs every entry of the
// circle for its whole life.
struct Genesis {
  std::string circle_id;  // 32 lowercase hex characters for circles made here
  std::string name;       // the circle's display name
  MachineId controller;
  std::string controller_name;  // the controller's display name at creation

  friend bool operator==(const Genesis&, const Genesis&) = default;
};
BOOST_DESCRIBE_STRUCT(Genesis, (), (circle_id, name, controller, controller_name))

// Adds a member, or renames one that is already in.
struct AddMember {
  MachineId id;
  std::string name;

  friend bool operator==(const AddMember&, const AddMember&) = default;
};
BOOST_DESCRIBE_STRUCT(AddMember, (), (id, name))

// Removes a member (never the controller).
struct RemoveMember {
  MachineId id;

  friend bool operator==(const RemoveMember&, const RemoveMember&) = default;
};
BOOST_DESCRIBE_STRUCT(RemoveMember, (), (id))

// Gives a member a new display name.
struct RenameMember {
  MachineId id;
  std::string name;

  friend bool operator==(const RenameMember&, const RenameMember&) = default;
};
BOOST_DESCRIBE_STRUCT(RenameMember, (), (id, name))

// One membership operation, tagged "op": "genesis", "add_member",
// "remove_member" or "rename_member".
using Op = std::variant<Genesis, AddMember, RemoveMember, RenameMember>;
TERVIK_JSON_ENUM(Op, op, Genesis, AddMember, RemoveMember, RenameMember)

// The signed content of one log entry.
struct Entry {
  std::uint64_t seq = 0;  // position in the log; 0 for the genesis
  std::string prev;       // entry_hash of the entry before; empty for the genesis
  std::uint64_t ts = 0;   // Unix seconds when it was made; carried and signed, never checked
  Op op;

  friend bool operator==(const Entry&, const Entry&) = default;
};
BOOST_DESCRIBE_STRUCT(Entry, (), (seq, prev, ts, op))

// An entry with the signer's id and its Ed25519 signature.
struct SignedEntry {
  Entry entry;
  MachineId signer;  // in a valid log always the controller
  std::string sig;   // 128 lowercase hex characters

  friend bool operator==(const SignedEntry&, const SignedEntry&) = default;
};
BOOST_DESCRIBE_STRUCT(SignedEntry, (), (entry, signer, sig))

// The whole log, oldest first: the entry at index i has seq i.
struct CircleLog {
  std::vector<SignedEntry> entries;

  friend bool operator==(const CircleLog&, const CircleLog&) = default;
};
BOOST_DESCRIBE_STRUCT(CircleLog, (), (entries))

// Appends the canonical text of `entry` to `out`:
// {"seq":N,"prev":"..","ts":N,"op":{"op":"<tag>",<the variant's fields>}}.
void write_entry_compact(const Entry& entry, std::string& out);

// Appends the canonical text of `signed_entry` to `out`:
// {"entry":<canonical entry>,"signer":"<64 hex>","sig":".."}.
void write_signed_entry_compact(const SignedEntry& signed_entry, std::string& out);

// The canonical text of a list of entries: "[" the entries joined by "," "]".
void write_entries_compact(std::span<const SignedEntry> entries, std::string& out);

// The canonical text of `entry` alone (what is signed).
std::string entry_compact(const Entry& entry);

// SHA-256 of the canonical text of the whole signed entry (entry, signer and
// signature) as 64 lowercase hex characters.
std::string entry_hash(const SignedEntry& signed_entry);

// The number of entries and the hash of the last one; (0, "") for none.
std::pair<std::uint64_t, std::string> circle_log_head(std::span<const SignedEntry> entries);

// Signs `entry` with `key`: the signature over the canonical entry text under
// CIRCLE_ENTRY_DOMAIN, with the key's public key as the signer.
SignedEntry sign_circle_entry(const SecretKey& key, Entry entry);

// A fresh circle founded by `key`'s machine named `machine_name`: seq 0,
// empty prev, time `ts`, a random 16-byte circle id in hex, the name
// "{machine_name}'s circle", signed by `key`.
SignedEntry make_genesis(const SecretKey& key, std::string_view machine_name, std::uint64_t ts);

// Reads a log from JSON text (an object with "entries", or its positional
// form). Throws json::JsonError: "missing field `{}`", "duplicate field
// `{}`", an unknown op tag, an id that is not a machine id.
CircleLog parse_circle_log(std::string_view text);

// The log as circle.json holds it: indented JSON, no final line feed.
std::string circle_file_text(const CircleLog& log);

// Reads circle.json at `path`: nothing when the file does not exist; fails
// with "reading {}" or "parsing {}" (the path).
std::optional<CircleLog> load_circle_file(const std::filesystem::path& path);

// Replaces circle.json at `path` with `log` atomically; fails with "writing
// {}" or "renaming into {}".
void write_circle_file(const std::filesystem::path& path, const CircleLog& log);

// Removes circle.json at `path`; a missing file or a failing removal is
// ignored.
void remove_circle_file(const std::filesystem::path& path) noexcept;

}  // namespace tervik::circle
