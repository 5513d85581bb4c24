#include "core/circle/circle_state.hpp"

#include <chrono>
#include <optional>

#include "core/util/error.hpp"
#include "core/util/slug.hpp"
#include "core/util/text.hpp"

namespace tervik::circle {

namespace {

std::uint64_t wall_clock_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

void apply_op(CircleState& state, const Op& op, std::size_t index) {
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, Genesis>) {
          fail("duplicate genesis at entry {}", index);
        } else if constexpr (std::is_same_v<T, AddMember>) {
          // A member is a machine that can answer as itself: its id must be
          // a key that signatures can be checked against.
          if (!o.id.is_public_key()) {
            fail("entry {} adds {}, which is not an Ed25519 public key", index, o.id.short_id());
          }
          state.members.insert_or_assign(o.id, o.name);
        } else if constexpr (std::is_same_v<T, RemoveMember>) {
          if (o.id == state.controller) fail("the controller cannot be removed");
          state.members.erase(o.id);
        } else {
          static_assert(std::is_same_v<T, RenameMember>);
          if (auto it = state.members.find(o.id); it != state.members.end()) it->second = o.name;
        }
      },
      op);
}

// The slug that `name` earns by its own letters and digits; none when it has
// none and would only get the stand-in slug every such name shares.
std::optional<std::string> own_slug(std::string_view name) {
  // A name without letters or digits adds nothing in front of a final "x".
  if (slug(std::string(name) + " x") == "x") return std::nullopt;
  return slug(name);
}

}  // namespace

void verify_circle_entry(const SignedEntry& signed_entry) {
  verify_signature(signed_entry.signer.bytes(), CIRCLE_ENTRY_DOMAIN, entry_compact(signed_entry.entry),
                   signed_entry.sig);
}

CircleState validate_circle_log(std::span<const SignedEntry> entries) {
  if (entries.empty()) fail("empty circle log");
  const SignedEntry& first = entries.front();
  const auto* genesis = std::get_if<Genesis>(&first.entry.op);
  if (!genesis) fail("circle log must start with genesis");
  if (first.entry.seq != 0 || !first.entry.prev.empty()) fail("malformed genesis");
  if (first.signer != genesis->controller) fail("genesis must be signed by the controller");
  verify_circle_entry(first);

  CircleState state{genesis->circle_id, genesis->name, genesis->controller, {}};
  state.members.emplace(genesis->controller, genesis->controller_name);
  std::string hash = entry_hash(first);
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const SignedEntry& e = entries[i];
    if (e.entry.seq != i) fail("entry {} has wrong sequence number", i);
    if (e.entry.prev != hash) fail("entry {} breaks the hash chain", i);
    if (e.signer != state.controller) fail("entry {} not signed by the controller", i);
    verify_circle_entry(e);
    apply_op(state, e.entry.op, i);
    hash = entry_hash(e);
  }
  return state;
}

CircleState append_circle_op(CircleLog& log, const SecretKey& key, Op op, std::uint64_t ts) {
  CircleState state = validate_circle_log(log.entries);
  if (MachineId(key.public_key()) != state.controller) fail("only the circle controller can change membership");
  if (std::holds_alternative<Genesis>(op)) fail("genesis can only be the first entry");
  const SignedEntry& last = log.entries.back();
  Entry next{last.entry.seq + 1, entry_hash(last), ts, std::move(op)};
  std::vector<SignedEntry> entries = clone_circle_entries(log.entries);
  entries.push_back(sign_circle_entry(key, std::move(next)));
  CircleState after = validate_circle_log(entries);
  log.entries = std::move(entries);
  return after;
}

CircleState append_circle_op(CircleLog& log, const SecretKey& key, Op op) {
  return append_circle_op(log, key, std::move(op), wall_clock_secs());
}

std::vector<SignedEntry> clone_circle_entries(std::span<const SignedEntry> entries) {
  return std::vector<SignedEntry>(entries.begin(), entries.end());
}

void check_member_name_free(const CircleState& state, const MachineId& id, std::string_view name) {
  const std::string lower = to_lowercase(name);
  const std::optional<std::string> name_slug = own_slug(name);
  for (const auto& [other, other_name] : state.members) {
    if (other == id) continue;
    const std::string other_lower = to_lowercase(other_name);
    const std::optional<std::string> other_slug = own_slug(other_name);
    // Any reference that would then pick both machines: a lowercased name or
    // a slug of the one equal to a lowercased name or a slug of the other.
    bool clash = lower == other_lower || (other_slug && lower == *other_slug) ||
                 (name_slug && (*name_slug == other_lower || (other_slug && *name_slug == *other_slug)));
    if (clash) fail("another machine in the circle is already called '{}'", other_name);
  }
}

void check_machine_name(std::string_view name) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto byte = static_cast<unsigned char>(name[i]);
    // C0 controls and DEL, then C1 controls (U+0080 to U+009F, C2 80 to C2 9F).
    bool control = byte < 0x20 || byte == 0x7f ||
                   (byte == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(name[i + 1]) <= 0x9f);
    if (control) fail("machine name cannot contain control characters");
    if ((byte & 0xc0) != 0x80) ++chars;
  }
  if (chars > MAX_MACHINE_NAME_CHARS) fail("machine name is too long (at most {} characters)", MAX_MACHINE_NAME_CHARS);
}

}  // namespace tervik::circle
