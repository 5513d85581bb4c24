// Machine slugs and machine references.
//
// A machine is shown by its name ("Anna's Mac") and addressed in host names
// and on the command line by its slug ("annas-mac"): lowercase ASCII
// letters, digits and "-", at most 40 characters, never empty. Users name a
// machine by its name (any letter case), its slug, its full id or an id
// prefix of six or more hex characters; "me", "self", "this", "local" and
// the empty text mean this machine.
//
//     slug("Zażółć gęślą jaźń!!")                  // "zazolc-gesla-jazn"
//     MachineCandidate self{self_id_hex, config.machine_name};
//     std::string id = resolve_machine("studio", self, circle_members);
//
// Ids are handled here in their text form (64 lowercase hex characters), so
// these functions need nothing but strings; the daemon-level resolver builds
// the candidate list from the live settings and the verified circle.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tervik {

// Longest slug, in characters (all ASCII).
inline constexpr std::size_t SLUG_MAX_LEN = 40;
// Shortest id prefix that designates a machine, in hex characters.
inline constexpr std::size_t MIN_ID_PREFIX_LEN = 6;

// The slug of `name`: the accented Latin letters of a fixed table folded to
// ASCII, ASCII letters and digits kept in lower case, apostrophes (U+0027,
// U+2019) dropped, every run of other characters turned into one "-",
// dashes trimmed from both ends, cut to 40 characters (the cut may leave a
// trailing "-"), and "machine" when nothing is left.
std::string slug(std::string_view name);

// Whether `query` (already trimmed and lowercased) designates the machine
// with id text `id_hex` and name `name`: the lowercased name, the slug of
// the name, the id text, or a prefix of the id text of at least six bytes.
bool machine_matches(std::string_view query, std::string_view id_hex, std::string_view name);

// One machine that a reference may designate.
struct MachineCandidate {
  std::string id;    // 64 lowercase hex characters
  std::string name;  // this machine: its configured name; others: their circle name
};

// Resolves a machine reference to the id text of one machine.
//
// `self` is this machine with its configured name; `members` are the circle's
// members in ascending id order (empty without a valid circle); an entry
// with this machine's id is skipped, so this machine is matched by its
// configured name only. The reference is trimmed of Unicode white space;
// "", "me", "self", "this" and "local" (exactly, case-sensitive) give
// `self.id`. Otherwise throws "no machine '{}' in the circle" or "'{}'
// matches several machines; use its id", naming the trimmed reference.
std::string resolve_machine(std::string_view reference, const MachineCandidate& self,
                            std::span<const MachineCandidate> members);

}  // namespace tervik
