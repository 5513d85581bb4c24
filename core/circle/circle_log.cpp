#include "core/circle/circle_log.hpp"

#include <array>
#include <charconv>

#include <fmt/format.h>
#include <sodium.h>

#include "core/util/error.hpp"
#include "core/util/files.hpp"
#include "core/util/hash.hpp"
#include "core/util/hex.hpp"
#include "core/util/json_files.hpp"

namespace tervik::circle {

namespace {

void put_key(std::string& out, std::string_view key) {
  json::append_escaped(out, key);
  out += ':';
}

void put_u64(std::string& out, std::uint64_t v) {
  std::array<char, 24> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), res.ptr);
}

void put_id(std::string& out, const MachineId& id) { json::append_escaped(out, id.to_hex()); }

// The variant's own fields, each after a ",".
void put_op_fields(std::string& out, const Genesis& g) {
  out += ',';
  put_key(out, "circle_id");
  json::append_escaped(out, g.circle_id);
  out += ',';
  put_key(out, "name");
  json::append_escaped(out, g.name);
  out += ',';
  put_key(out, "controller");
  put_id(out, g.controller);
  out += ',';
  put_key(out, "controller_name");
  json::append_escaped(out, g.controller_name);
}

void put_op_fields(std::string& out, const AddMember& a) {
  out += ',';
  put_key(out, "id");
  put_id(out, a.id);
  out += ',';
  put_key(out, "name");
  json::append_escaped(out, a.name);
}

void put_op_fields(std::string& out, const RemoveMember& r) {
  out += ',';
  put_key(out, "id");
  put_id(out, r.id);
}

void put_op_fields(std::string& out, const RenameMember& r) {
  out += ',';
  put_key(out, "id");
  put_id(out, r.id);
  out += ',';
  put_key(out, "name");
  json::append_escaped(out, r.name);
}

constexpr std::array<std::string_view, 4> OP_TAGS = {"genesis", "add_member", "remove_member", "rename_member"};
static_assert(std::variant_size_v<Op> == OP_TAGS.size());

}  // namespace

void write_entry_compact(const Entry& entry, std::string& out) {
  out += '{';
  put_key(out, "seq");
  put_u64(out, entry.seq);
  out += ',';
  put_key(out, "prev");
  json::append_escaped(out, entry.prev);
  out += ',';
  put_key(out, "ts");
  put_u64(out, entry.ts);
  out += ',';
  put_key(out, "op");
  out += '{';
  put_key(out, "op");
  json::append_escaped(out, OP_TAGS[entry.op.index()]);
  std::visit([&](const auto& op) { put_op_fields(out, op); }, entry.op);
  out += '}';
  out += '}';
}

void write_signed_entry_compact(const SignedEntry& signed_entry, std::string& out) {
  out += '{';
  put_key(out, "entry");
  write_entry_compact(signed_entry.entry, out);
  out += ',';
  put_key(out, "signer");
  put_id(out, signed_entry.signer);
  out += ',';
  put_key(out, "sig");
  json::append_escaped(out, signed_entry.sig);
  out += '}';
}

void write_entries_compact(std::span<const SignedEntry> entries, std::string& out) {
  out += '[';
  bool first = true;
  for (const auto& e : entries) {
    if (!first) out += ',';
    first = false;
    write_signed_entry_compact(e, out);
  }
  out += ']';
}

std::string entry_compact(const Entry& entry) {
  std::string out;
  write_entry_compact(entry, out);
  return out;
}

std::string entry_hash(const SignedEntry& signed_entry) {
  std::string text;
  write_signed_entry_compact(signed_entry, text);
  return sha256_hex(text);
}

std::pair<std::uint64_t, std::string> circle_log_head(std::span<const SignedEntry> entries) {
  if (entries.empty()) return {0, ""};
  return {entries.size(), entry_hash(entries.back())};
}

SignedEntry sign_circle_entry(const SecretKey& key, Entry entry) {
  std::string sig = sign_statement(key, CIRCLE_ENTRY_DOMAIN, entry_compact(entry));
  return SignedEntry{std::move(entry), MachineId(key.public_key()), std::move(sig)};
}

SignedEntry make_genesis(const SecretKey& key, std::string_view machine_name, std::uint64_t ts) {
  if (sodium_init() < 0) fail("libsodium could not be initialised");
  std::array<std::uint8_t, CIRCLE_ID_BYTES> id{};
  randombytes_buf(id.data(), id.size());
  Genesis g{to_hex(std::span<const std::uint8_t>(id.data(), id.size())), fmt::format("{}'s circle", machine_name),
            MachineId(key.public_key()), std::string(machine_name)};
  return sign_circle_entry(key, Entry{0, "", ts, std::move(g)});
}

CircleLog parse_circle_log(std::string_view text) { return json::from_json<CircleLog>(text); }

std::string circle_file_text(const CircleLog& log) { return json::to_json_indented(log); }

std::optional<CircleLog> load_circle_file(const std::filesystem::path& path) { return load_json_file<CircleLog>(path); }

void write_circle_file(const std::filesystem::path& path, const CircleLog& log) {
  write_atomic(path, circle_file_text(log));
}

void remove_circle_file(const std::filesystem::path& path) noexcept {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace tervik::circle
