#include "core/pairing/code.hpp"

#include <sodium.h>

#include <optional>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/util/text.hpp"

namespace tervik::pairing {

const std::array<std::string_view, PAIRING_WORD_COUNT> pairing_words = {
    "acid",   "acorn",   "agent",   "alarm",   "album",   "alpha",   "amber",   "angle",   "apple",   "april",
    "arena",  "arrow",   "atlas",   "audio",   "autumn",  "avocado", "badge",   "bagel",   "baker",   "bamboo",
    "banjo",  "barrel",  "basil",   "beach",   "beacon",  "berry",   "bison",   "blade",   "blaze",   "bloom",
    "bonus",  "boulder", "brave",   "bread",   "breeze",  "brick",   "bridge",  "bronze",  "brook",   "bubble",
    "cabin",  "cactus",  "camel",   "candle",  "canyon",  "cargo",   "carrot",  "castle",  "cedar",   "cello",
    "chalk",  "cherry",  "chess",   "cider",   "cinema",  "circle",  "citrus",  "clover",  "cobalt",  "cocoa",
    "comet",  "copper",  "coral",   "cotton",  "crane",   "crayon",  "cricket", "crystal", "cubic",   "cumin",
    "daisy",  "dance",   "delta",   "denim",   "desert",  "diesel",  "dingo",   "disco",   "dolphin", "domino",
    "donut",  "dragon",  "drift",   "drum",    "dune",    "eagle",   "earth",   "echo",    "eclipse", "elbow",
    "ember",  "emerald", "engine",  "falcon",  "fennel",  "fern",    "fiber",   "fiddle",  "figure",  "flame",
    "flint",  "flute",   "forest",  "fossil",  "frost",   "fudge",   "galaxy",  "garden",  "garlic",  "gecko",
    "ginger", "glacier", "globe",   "granite", "grape",   "gravel",  "guitar",  "hammer",  "harbor",  "hazel",
    "helium", "heron",   "honey",   "horizon", "hotel",   "husky",   "igloo",   "indigo",  "island",  "ivory",
    "jacket", "jade",    "jaguar",  "jasmine", "jelly",   "jet",     "jungle",  "kayak",   "kernel",  "kettle",
    "kiwi",   "koala",   "ladder",  "lagoon",  "lantern", "laser",   "lava",    "lemon",   "lilac",   "lime",
    "linen",  "lion",    "lizard",  "lobster", "lotus",   "lunar",   "magnet",  "mango",   "maple",   "marble",
    "meadow", "melon",   "meteor",  "mint",    "mirror",  "mocha",   "monsoon", "moss",    "mural",   "nectar",
    "needle", "neon",    "nickel",  "noodle",  "nova",    "nutmeg",  "oasis",   "ocean",   "olive",   "onyx",
    "opal",   "orbit",   "orchid",  "otter",   "oxygen",  "paddle",  "panda",   "paper",   "pearl",   "pebble",
    "pepper", "piano",   "pilot",   "pine",    "pixel",   "planet",  "plaza",   "plum",    "polar",   "pollen",
    "poppy",  "prism",   "pumpkin", "puzzle",  "quartz",  "quill",   "rabbit",  "radar",   "radio",   "raven",
    "reef",   "ribbon",  "river",   "robin",   "rocket",  "ruby",    "saffron", "salmon",  "satin",   "sierra",
    "silver", "sketch",  "sonar",   "spark",   "spice",   "spruce",  "squid",   "stone",   "storm",   "sugar",
    "summit", "sunset",  "tango",   "temple",  "thunder", "tiger",   "timber",  "toast",   "topaz",   "tulip",
    "tundra", "turtle",  "velvet",  "violet",  "walnut",  "willow",
};

namespace {

void ensure_sodium() {
  if (sodium_init() < 0) throw Error("libsodium could not be initialised");
}

bool is_separator(char32_t cp) { return cp == U'-' || is_unicode_whitespace(cp); }

bool all_ascii_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::size_t random_word_index() {
  ensure_sodium();
  return randombytes_uniform(static_cast<std::uint32_t>(PAIRING_WORD_COUNT));
}

boost::asio::awaitable<AllocatedCode> allocate_pairing_code(std::string rendezvous_url) {
  ensure_sodium();
  for (int attempt = 1; attempt <= CODE_ALLOCATION_ATTEMPTS; ++attempt) {
    unsigned n = NAMEPLATE_MIN + randombytes_uniform(NAMEPLATE_MAX - NAMEPLATE_MIN + 1);
    std::string nameplate = std::to_string(n);
    std::optional<MailboxConnection> connection;
    try {
      connection.emplace(co_await connect_rendezvous(rendezvous_url, nameplate, MailboxSide::Host));
    } catch (const RendezvousError& e) {
      if (e.kind() != RendezvousError::Kind::InUse && e.kind() != RendezvousError::Kind::Used) throw;
      continue;
    }
    std::string_view first = pairing_words[random_word_index()];
    std::string_view second = pairing_words[random_word_index()];
    co_return AllocatedCode{fmt::format("{}-{}-{}", nameplate, first, second), nameplate, std::move(*connection)};
  }
  throw Error("could not allocate a pairing code, try again");
}

ParsedCode parse_pairing_code(std::string_view typed) {
  std::vector<std::string> pieces;
  std::string piece;
  std::string lowered = to_lowercase(typed);
  // Lowercasing never turns a separator into a letter or back, so splitting
  // the lowercased text gives the lowercased pieces.
  for (std::size_t pos = 0; pos < lowered.size();) {
    std::size_t start = pos;
    char32_t cp = decode_utf8(lowered, pos);
    if (is_separator(cp)) {
      if (!piece.empty()) pieces.push_back(std::move(piece));
      piece.clear();
    } else {
      piece.append(lowered, start, pos - start);
    }
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  if (pieces.size() < 3) throw Error("a pairing code looks like 4821-amber-tiger");
  const std::string& first = pieces.front();
  if (first.size() < TYPED_NAMEPLATE_MIN_DIGITS || first.size() > TYPED_NAMEPLATE_MAX_DIGITS ||
      !all_ascii_digits(first)) {
    throw Error("a pairing code must start with digits, e.g. 4821-amber-tiger");
  }
  ParsedCode parsed;
  parsed.nameplate = first;
  parsed.password = fmt::format("{}", fmt::join(pieces, "-"));
  return parsed;
}

}  // namespace tervik::pairing
