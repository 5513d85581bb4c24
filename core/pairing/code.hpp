// Pairing codes: the one-time code a joining machine shows and the user types
// on the controller, "4821-amber-tiger".
//
// The number is the nameplate of the rendezvous mailbox where the two
// daemons meet; the whole code, normalised, is the SPAKE2 password, so only
// someone who saw the code can complete the pairing. The joining machine
// finds a free nameplate by opening mailboxes, then draws the two words:
//
//     auto code = co_await allocate_pairing_code(rendezvous_url);  // code.text, code.connection
//     auto parsed = parse_pairing_code("4821 Amber  TIGER");       // {"4821", "4821-amber-tiger"}
//
// A code is good for one try: the mailbox refuses a nameplate that was used
// or has expired.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/pairing/rendezvous.hpp"

namespace tervik::pairing {

// Nameplates are the numbers from NAMEPLATE_MIN to NAMEPLATE_MAX.
inline constexpr unsigned NAMEPLATE_MIN = 1000;
inline constexpr unsigned NAMEPLATE_MAX = 9999;
// Nameplates tried before the allocation gives up.
inline constexpr int CODE_ALLOCATION_ATTEMPTS = 8;
// How long a shown code stays valid.
inline constexpr std::chrono::seconds PAIRING_CODE_LIFETIME{600};
// Digits a typed code's first piece may have.
inline constexpr std::size_t TYPED_NAMEPLATE_MIN_DIGITS = 2;
inline constexpr std::size_t TYPED_NAMEPLATE_MAX_DIGITS = 8;
// Entries of the word table.
inline constexpr std::size_t PAIRING_WORD_COUNT = 246;

// The words of pairing codes, in alphabetical order.
extern const std::array<std::string_view, PAIRING_WORD_COUNT> pairing_words;

// A uniformly drawn index into pairing_words, from the system's
// cryptographic random source.
std::size_t random_word_index();

// A code allocated on a free nameplate, with its open mailbox (side host).
struct AllocatedCode {
  std::string text;       // "4821-amber-tiger"
  std::string nameplate;  // "4821"
  MailboxConnection connection;
};

// Opens a mailbox on a random free nameplate (up to CODE_ALLOCATION_ATTEMPTS,
// trying again after "in use" and "used" refusals only) and then draws the
// words. Throws "could not allocate a pairing code, try again" or the
// mailbox's own failure.
boost::asio::awaitable<AllocatedCode> allocate_pairing_code(std::string rendezvous_url);

// A typed code as the controller uses it.
struct ParsedCode {
  std::string nameplate;  // the first piece, digits as typed
  std::string password;   // all pieces, lowercased, joined by "-"
};

// Splits at hyphens and Unicode white space, drops empty pieces and
// lowercases. Throws "a pairing code looks like 4821-amber-tiger" for fewer
// than three pieces and "a pairing code must start with digits, e.g.
// 4821-amber-tiger" unless the first piece is 2 to 8 ASCII digits. The words
// are not checked against the table.
ParsedCode parse_pairing_code(std::string_view typed);

}  // namespace tervik::pairing
