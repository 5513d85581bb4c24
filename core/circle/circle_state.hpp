// CircleState: the membership that a circle log proves, and the one way the
// log grows.
//
// A log is trusted only after `validate_circle_log` has replayed it from its
// genesis, checking every position, hash link, signer and signature; the
// result names the circle, its controller and its members. Nothing keeps a
// CircleState: every reader replays the log again, so nobody ever acts on a
// log that does not validate.
//
//     CircleState state = validate_circle_log(log.entries);   // or throws
//     state.members.at(state.controller);                     // the controller's name
//     append_circle_op(log, controller_key, AddMember{id, "Laptop"});
//     append_circle_op(log, member_key, RemoveMember{id});
//         // throws "only the circle controller can change membership"
//
// The controller is fixed by the genesis: it is always a member, may be
// renamed, and can never be removed or replaced.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/circle/circle_log.hpp"
#include "core/util/machine_id.hpp"
#include "core/util/signing.hpp"

namespace tervik::circle {

// The replayed view of a valid log.
struct CircleState {
  std::string circle_id;  // the genesis's circle_id
  std::string name;       // the circle's name (no operation changes it)
  MachineId controller;   // the genesis's controller
  // Every member with its display name (the latest add or rename), in
  // ascending order of the id bytes; the controller included.
  std::map<MachineId, std::string> members;

  friend bool operator==(const CircleState&, const CircleState&) = default;
};

// Replays `entries` into the membership they prove. The first failing check
// throws, in this order: "empty circle log", "circle log must start with
// genesis", "malformed genesis", "genesis must be signed by the controller",
// the genesis's signature failure; then for entry i: "entry {i} has wrong
// sequence number", "entry {i} breaks the hash chain", "entry {i} not signed
// by the controller", its signature failure, "duplicate genesis at entry
// {i}", "entry {i} adds {short id}, which is not an Ed25519 public key",
// "the controller cannot be removed". Signature failures are those of
// verify_signature ("signature is not hex", "signature must be 64 bytes",
// "invalid signature") and name no entry. Pure.
CircleState validate_circle_log(std::span<const SignedEntry> entries);

// Checks the signature of one entry against its signer. Throws the
// signature failure.
void verify_circle_entry(const SignedEntry& signed_entry);

// Appends `op` to `log` as the controller whose key is `key`, at time `ts`
// (Unix seconds): validates the log (its failure unchanged), refuses a key
// that is not the controller's ("only the circle controller can change
// membership") and a second genesis ("genesis can only be the first entry"),
// signs the next entry and validates the result. `log` changes only when
// everything succeeded. Adding an existing member, or removing or renaming
// one that is not in, is appended like any other entry.
CircleState append_circle_op(CircleLog& log, const SecretKey& key, Op op, std::uint64_t ts);

// Same at the current wall-clock time.
CircleState append_circle_op(CircleLog& log, const SecretKey& key, Op op);

// An independent copy of the entries.
std::vector<SignedEntry> clone_circle_entries(std::span<const SignedEntry> entries);

// Refuses to give member `id` the name `name` when another member of `state`
// already answers to it: the same name in any letter case or the same slug.
// Throws "another machine in the circle is already called '{}'" with that
// member's name.
void check_member_name_free(const CircleState& state, const MachineId& id, std::string_view name);

// The longest machine name, in characters (code points).
inline constexpr std::size_t MAX_MACHINE_NAME_CHARS = 64;

// Refuses a machine name that no listing could show on one line: longer
// than MAX_MACHINE_NAME_CHARS ("machine name is too long (at most 64
// characters)") or holding a control character, NUL and line breaks
// included ("machine name cannot contain control characters"). An empty
// name passes; callers that refuse it say so themselves.
void check_machine_name(std::string_view name);

}  // namespace tervik::circle
