/*
 * Builds signed circle logs in memory and runs them through validation, replay, appending, cloning
 * and the check for free member names. The fixture holds three fresh keys, one of them the
 * controller's, and its helpers chain each new entry to the last one by sequence number and hash.
 * A case starts from such a log, bends one thing, and compares the whole error text, so the
 * wording of errors is part of what is pinned. Where an entry is changed matters: before signing,
 * the signature still holds and a later rule must refuse it; after signing, the signature itself
 * is what fails.
 */
#include "core/circle/circle_state.hpp"

#include <array>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/util/error.hpp"

namespace tervik::circle {
namespace {

// Only an Error is turned into its message; an exception of another type passes through and fails
// the test. The text for a call that did not throw matches no expected error, so a missing refusal
// shows up as a plain text mismatch.
std::string outer_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "(no error)";
}

// Keys of a controller and two other machines, and a builder of logs whose
// entries are chained and signed correctly unless a case bends them.
class Logs : public ::testing::Test {
 protected:
  MachineId id(const SecretKey& k) const { return MachineId(k.public_key()); }

  // The signer is separate from the controller named inside the entry, so that a case can sign a
  // genesis with the wrong key.
  SignedEntry genesis(const SecretKey& signer, Entry e) const { return sign_circle_entry(signer, std::move(e)); }
  Entry genesis_entry() const { return Entry{0, "", 100, Genesis{"c1", "Home", id(ctl_), "Studio"}}; }

  // The entry that would follow `entries`, signed by `signer`.
  SignedEntry next(const std::vector<SignedEntry>& entries, Op op, const SecretKey& signer) const {
    // Sequence numbers count from zero, so the next one equals the current size: after three
    // entries it is 3. The hash is taken from the last entry, which means the log must not be
    // empty.
    Entry e{entries.size(), entry_hash(entries.back()), 100, std::move(op)};
    return sign_circle_entry(signer, std::move(e));
  }
  // Always signs as the controller. An entry by another key has to be made with next() and pushed
  // by hand.
  std::vector<SignedEntry>& push(std::vector<SignedEntry>& entries, Op op) const {
    entries.push_back(next(entries, std::move(op), ctl_));
    return entries;
  }
  // Genesis, add A, add B.
  std::vector<SignedEntry> three() const {
    // Leaves entries 0, 1 and 2, so whatever a case pushes afterwards is entry 3, the number seen
    // in the expected messages.
    std::vector<SignedEntry> log{genesis(ctl_, genesis_entry())};
    push(log, AddMember{id(a_), "Laptop"});
    push(log, AddMember{id(b_), "Mini"});
    return log;
  }

  // The keys are new for each test, since gtest builds a fixture object per test. No test can
  // therefore count on which of the three ids sorts first.
  SecretKey ctl_ = SecretKey::generate();
  SecretKey a_ = SecretKey::generate();
  SecretKey b_ = SecretKey::generate();
};

TEST_F(Logs, EveryValidationFailureInItsOwnWords) {
  struct Case {
    const char* name;
    std::function<std::vector<SignedEntry>()> make;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty", [&] { return std::vector<SignedEntry>{}; }, "empty circle log"},
      {"first op is not a genesis",
       [&] {
         // Signed properly and numbered 0, so the kind of operation is the only thing left to
         // refuse.
         return std::vector<SignedEntry>{sign_circle_entry(ctl_, Entry{0, "", 1, AddMember{id(a_), "x"}})};
       },
       "circle log must start with genesis"},
      {"genesis with seq 1",
       [&] {
         // The number is changed before signing, so the signature is valid and the refusal comes
         // from the shape of the genesis.
         Entry e = genesis_entry();
         e.seq = 1;
         return std::vector<SignedEntry>{genesis(ctl_, e)};
       },
       "malformed genesis"},
      {"genesis with a prev",
       [&] {
         Entry e = genesis_entry();
         // A prev of the right length is still wrong here: the first entry has nothing to point to
         // and must leave it empty.
         e.prev = std::string(64, '0');
         return std::vector<SignedEntry>{genesis(ctl_, e)};
       },
       "malformed genesis"},
      {"genesis signed by another key", [&] { return std::vector<SignedEntry>{genesis(a_, genesis_entry())}; },
       "genesis must be signed by the controller"},
      {"odd signature length",
       [&] {
         auto log = three();
         // A signature is 64 bytes written as 128 hex digits; dropping one leaves 127, which
         // cannot be paired into bytes.
         log[0].sig.pop_back();
         return log;
       },
       "signature is not hex"},
      {"signature not hex",
       [&] {
         auto log = three();
         // The length stays even and only one character falls outside the hex digits, which
         // separates this case from the one above.
         log[0].sig[3] = 'g';
         return log;
       },
       "signature is not hex"},
      {"126-character signature",
       [&] {
         auto log = three();
         // 126 digits decode cleanly to 63 bytes, so the text passes as hex and only the length
         // check can refuse it.
         log[0].sig.resize(126);
         return log;
       },
       "signature must be 64 bytes"},
      {"genesis renamed after signing",
       [&] {
         auto log = three();
         std::get<Genesis>(log[0].entry.op).name = "Work";
         return log;
       },
       "invalid signature"},
      {"second entry with seq 2",
       [&] {
         std::vector<SignedEntry> log{genesis(ctl_, genesis_entry())};
         // The hash and the signature are right and only the number is off. The message names the
         // position in the log, 1, and not the number the entry claims, 2.
         Entry e{2, entry_hash(log[0]), 1, AddMember{id(a_), "x"}};
         log.push_back(sign_circle_entry(ctl_, e));
         return log;
       },
       "entry 1 has wrong sequence number"},
      {"second entry with a foreign prev",
       [&] {
         std::vector<SignedEntry> log{genesis(ctl_, genesis_entry())};
         // The number and the signature are right, so the link to the previous entry is the only
         // thing broken.
         log.push_back(sign_circle_entry(ctl_, Entry{1, std::string(64, 'f'), 1, AddMember{id(a_), "x"}}));
         return log;
       },
       "entry 1 breaks the hash chain"},
      {"prev in upper case",
       [&] {
         std::vector<SignedEntry> log{genesis(ctl_, genesis_entry())};
         std::string prev = entry_hash(log[0]);
         // The cast to unsigned char is needed because toupper is undefined for negative values.
         // The result spells the same hash, yet it is refused: prev is compared as text, in lower
         // case.
         for (char& c : prev) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         log.push_back(sign_circle_entry(ctl_, Entry{1, prev, 1, AddMember{id(a_), "x"}}));
         return log;
       },
       "entry 1 breaks the hash chain"},
      {"third entry signed by a member",
       [&] {
         std::vector<SignedEntry> log{genesis(ctl_, genesis_entry())};
         push(log, AddMember{id(a_), "Laptop"});
         // The signer is already a member and its signature is genuine. Membership alone gives no
         // right to extend the log.
         log.push_back(next(log, AddMember{id(b_), "Mini"}, a_));
         return log;
       },
       "entry 2 not signed by the controller"},
      {"later entry changed after signing",
       [&] {
         auto log = three();
         // This is the last entry, so no later prev could reveal the change; the signature has to.
         std::get<AddMember>(log[2].entry.op).name = "Mallory";
         return log;
       },
       "invalid signature"},
      {"later entry with a cut signature",
       [&] {
         auto log = three();
         // 64 characters are only 32 bytes. The limit counts decoded bytes and not hex digits.
         log[1].sig = log[1].sig.substr(0, 64);
         return log;
       },
       "signature must be 64 bytes"},
      {"second genesis at index 3",
       [&] {
         auto log = three();
         // It names the same controller and is signed by it, so its position is the only reason
         // for the refusal.
         push(log, Genesis{"c2", "Other", id(ctl_), "Studio"});
         return log;
       },
       "duplicate genesis at entry 3"},
      {"removing the controller",
       [&] {
         auto log = three();
         push(log, RemoveMember{id(ctl_)});
         return log;
       },
       "the controller cannot be removed"},
      {"adding 32 bytes that are no public key",
       [&] {
         auto log = three();
         std::array<std::uint8_t, 32> ff{};
         // Any 32 bytes fit into a MachineId, so building one proves nothing about the key;
         // validation has to check that the bytes are a usable public key. The message shows the
         // first ten hex digits of the id.
         ff.fill(0xff);
         push(log, AddMember{MachineId(ff), "ghost"});
         return log;
       },
       "entry 3 adds ffffffffff, which is not an Ed25519 public key"},
      {"adding the all-zero id",
       [&] {
         auto log = three();
         push(log, AddMember{MachineId(), "nobody"});
         return log;
       },
       "entry 3 adds 0000000000, which is not an Ed25519 public key"},
  };
  for (const auto& c : cases) {
    // The log is built outside outer_message, so an Error thrown while preparing a case is not
    // mistaken for the refusal under test.
    std::vector<SignedEntry> log = c.make();
    EXPECT_EQ(outer_message([&] { validate_circle_log(log); }), c.message) << c.name;
  }
}

TEST_F(Logs, ReplayBuildsMembersInIdOrder) {
  auto log = three();
  CircleState s = validate_circle_log(log);
  EXPECT_EQ(s.circle_id, "c1");
  EXPECT_EQ(s.name, "Home");
  EXPECT_EQ(s.controller, id(ctl_));
  // The controller is a member from the genesis on, under the machine name given there, without an
  // AddMember of its own.
  std::map<MachineId, std::string> expected{{id(ctl_), "Studio"}, {id(a_), "Laptop"}, {id(b_), "Mini"}};
  EXPECT_EQ(s.members, expected);
  auto it = s.members.begin();
  // Walks neighbouring pairs: prev takes the first member while it moves on to the second, so
  // three members give two comparisons. The order is that of the raw id bytes.
  for (auto prev = it++; it != s.members.end(); prev = it++) EXPECT_LT(prev->first.bytes(), it->first.bytes());
}

TEST_F(Logs, ReplayRulesForRepeatsAndStrangers) {
  SecretKey stranger = SecretKey::generate();
  auto log = three();
  // Operations without effect are still valid entries: they take a sequence number and a place in
  // the hash chain like the others.
  push(log, RemoveMember{id(stranger)});            // not a member: nothing happens
  push(log, RenameMember{id(stranger), "Ghost"});   // not a member: nothing happens
  push(log, AddMember{id(a_), "Laptop 2"});         // a repeat renames
  push(log, RenameMember{id(ctl_), "Big Studio"});  // the controller keeps control
  push(log, RemoveMember{id(b_)});
  push(log, RemoveMember{id(b_)});  // twice is fine
  CircleState s = validate_circle_log(log);
  std::map<MachineId, std::string> expected{{id(ctl_), "Big Studio"}, {id(a_), "Laptop 2"}};
  EXPECT_EQ(s.members, expected);
  EXPECT_EQ(s.controller, id(ctl_));
}

TEST_F(Logs, TimestampsAreNeverExamined) {
  std::vector<SignedEntry> log{genesis(ctl_, genesis_entry())};
  // Includes a repeated time and one that runs backwards, from 100 to 5. Adding the same id three
  // times is no obstacle, because a repeat only renames.
  for (std::uint64_t ts : {100u, 100u, 5u}) {
    // Built by hand because next() stamps 100 on every entry.
    Entry e{log.size(), entry_hash(log.back()), ts, AddMember{id(a_), "x"}};
    log.push_back(sign_circle_entry(ctl_, e));
  }
  EXPECT_NO_THROW(validate_circle_log(log));
}

TEST_F(Logs, AppendByTheControllerExtendsTheChain) {
  CircleLog log{three()};
  // Must be a copy: the append grows the vector and may move its entries, which would leave a
  // reference dangling.
  SignedEntry last = log.entries.back();
  CircleState s = append_circle_op(log, ctl_, RenameMember{id(a_), "Air"}, 77);
  ASSERT_EQ(log.entries.size(), 4u);
  const SignedEntry& added = log.entries.back();
  EXPECT_EQ(added.entry.seq, 3u);
  EXPECT_EQ(added.entry.prev, entry_hash(last));
  EXPECT_EQ(added.entry.ts, 77u);
  EXPECT_EQ(added.signer, id(ctl_));
  EXPECT_EQ(s.members.at(id(a_)), "Air");
  // The state returned by the append has to equal a full replay of the grown log.
  EXPECT_EQ(validate_circle_log(log.entries), s);
}

TEST_F(Logs, AppendRefusalsLeaveTheLogAsItWas) {
  CircleLog log{three()};
  const CircleLog before = log;
  EXPECT_EQ(outer_message([&] { append_circle_op(log, a_, RemoveMember{id(b_)}); }),
            "only the circle controller can change membership");
  EXPECT_EQ(outer_message([&] {
              // A genesis from a non-controller breaks two rules, and the message shows that the
              // signer is checked first. The same operation from the controller, below, gets as
              // far as the genesis rule.
              append_circle_op(log, a_, Genesis{"x", "y", id(a_), "z"});
            }),
            "only the circle controller can change membership");
  EXPECT_EQ(outer_message([&] {
              append_circle_op(log, ctl_, Genesis{"x", "y", id(ctl_), "z"});
            }),
            "genesis can only be the first entry");
  EXPECT_EQ(outer_message([&] { append_circle_op(log, ctl_, RemoveMember{id(ctl_)}); }),
            "the controller cannot be removed");
  EXPECT_EQ(log, before);

  CircleLog broken = before;
  // One byte of valid hex in an older entry. The new operation is fine in itself, but the existing
  // log is validated before anything is added to it.
  broken.entries[1].sig = "00";
  const CircleLog broken_before = broken;
  EXPECT_EQ(outer_message([&] {
              append_circle_op(broken, ctl_, AddMember{id(b_), "x"});
            }),
            "signature must be 64 bytes");
  EXPECT_EQ(broken, broken_before);
  CircleLog empty;
  EXPECT_EQ(outer_message([&] { append_circle_op(empty, ctl_, AddMember{id(b_), "x"}); }), "empty circle log");
}

TEST_F(Logs, AppendsWithinOneSecondShareTheTimeAndValidate) {
  CircleLog log{three()};
  append_circle_op(log, ctl_, RenameMember{id(a_), "1"}, 500);
  append_circle_op(log, ctl_, RenameMember{id(a_), "2"}, 500);
  // three() fills indexes 0 to 2, so the two appends are entries 3 and 4.
  EXPECT_EQ(log.entries[3].entry.ts, log.entries[4].entry.ts);
  EXPECT_NO_THROW(validate_circle_log(log.entries));
  // Without a given time the wall clock is used.
  append_circle_op(log, ctl_, RenameMember{id(a_), "3"});
  // A lower bound is enough to tell a real clock reading from a zero or a small fixed value.
  EXPECT_GT(log.entries.back().entry.ts, 1'600'000'000u);
}

TEST_F(Logs, CopiesAreIndependent) {
  auto log = three();
  auto copy = clone_circle_entries(log);
  copy[1].sig = "changed";
  EXPECT_NE(log[1].sig, "changed");
  EXPECT_EQ(clone_circle_entries(log), log);
}

TEST_F(Logs, NamesAnotherMemberAnswersToAreTaken) {
  std::vector<SignedEntry> entries{genesis(ctl_, genesis_entry())};  // controller "Studio"
  push(entries, AddMember{id(a_), "Anna's Laptop"});
  push(entries, AddMember{id(b_), "東京"});
  CircleState s = validate_circle_log(entries);
  struct Case {
    std::string name;
    bool free;
  };
  const Case cases[] = {
      {"studio", false},                                 // another's name in another case
      {"STUDIO", false},       {"annas-laptop", false},  // another's slug
      {"Annas Laptop", false},                           // the same slug
      {"東京", false},                                   // the same name, without a slug of its own
      {"大阪", true},                                    // shares only the stand-in slug
      {"Machine", true},       {"Studio 2", true},      {"", true},
  };
  // This id is not in the circle, so no existing name can be excused as its own.
  const MachineId newcomer(SecretKey::generate().public_key());
  for (const auto& c : cases) {
    std::string message = outer_message([&] { check_member_name_free(s, newcomer, c.name); });
    if (c.free) {
      EXPECT_EQ(message, "(no error)") << c.name;
    } else {
      // rfind with position 0 looks only at the start of the text, which makes this a prefix test.
      // The name quoted after the prefix is left open.
      EXPECT_EQ(message.rfind("another machine in the circle is already called '", 0), 0u) << c.name << ": " << message;
    }
  }
  // A member keeps or changes the case of its own name.
  EXPECT_NO_THROW(check_member_name_free(s, id(a_), "anna's laptop"));
  // Being a member excuses only the member's own name; the controller's is still taken.
  EXPECT_EQ(outer_message([&] { check_member_name_free(s, id(b_), "Studio"); }),
            "another machine in the circle is already called 'Studio'");
}

}  // namespace
}  // namespace tervik::circle
