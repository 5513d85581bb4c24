/*
 * Turns a machine's name into a lowercase ASCII slug and finds the one machine that a typed
 * reference means. resolve_machine settles empty references and the self words first, then
 * lowercases the rest and tests it with machine_matches against this machine and the members.
 * Exactly one match yields an id; none or several fail.
 */
#include "core/util/slug.hpp"

#include <vector>

#include <fmt/format.h>

#include "core/util/error.hpp"
#include "core/util/text.hpp"

namespace tervik {

namespace {

struct Fold {
  char32_t from;
  char to;
};

// Accented Latin letters folded to ASCII, compared by exact code point.
constexpr Fold FOLDS[] = {
    {U'à', 'a'}, {U'á', 'a'}, {U'â', 'a'}, {U'ä', 'a'}, {U'å', 'a'}, {U'ą', 'a'}, {U'Á', 'A'}, {U'Ä', 'A'}, {U'Ą', 'A'},
    {U'ç', 'c'}, {U'ć', 'c'}, {U'č', 'c'}, {U'Ć', 'C'}, {U'Č', 'C'}, {U'è', 'e'}, {U'é', 'e'}, {U'ê', 'e'}, {U'ë', 'e'},
    {U'ę', 'e'}, {U'ě', 'e'}, {U'É', 'E'}, {U'Ę', 'E'}, {U'ł', 'l'}, {U'Ł', 'L'}, {U'ñ', 'n'}, {U'ń', 'n'}, {U'ň', 'n'},
    {U'Ń', 'N'}, {U'ò', 'o'}, {U'ó', 'o'}, {U'ô', 'o'}, {U'ö', 'o'}, {U'Ó', 'O'}, {U'Ö', 'O'}, {U'ß', 's'}, {U'ś', 's'},
    {U'š', 's'}, {U'Ś', 'S'}, {U'Š', 'S'}, {U'ù', 'u'}, {U'ú', 'u'}, {U'û', 'u'}, {U'ü', 'u'}, {U'ź', 'z'}, {U'ż', 'z'},
    {U'ž', 'z'}, {U'Ź', 'Z'}, {U'Ż', 'Z'}, {U'Ž', 'Z'},
};
// A row added to the table needs this count raised with it.
static_assert(std::size(FOLDS) == 49);

char32_t fold(char32_t cp) {
  for (const Fold& f : FOLDS) {
    if (f.from == cp) return static_cast<char32_t>(f.to);
  }
  return cp;
}

bool is_ascii_alnum(char32_t cp) {
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
}

// References that mean this machine.
constexpr std::string_view SELF_WORDS[] = {"me", "self", "this", "local"};

}  // namespace

std::string slug(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t pos = 0;
  while (pos < name.size()) {
    // decode_utf8 moves pos past the character it read, which is what ends the loop. "Łódź (PC)"
    // gives "lodz", one dash for the space and bracket together, then "pc" and a trailing dash
    // that is trimmed: "lodz-pc".
    const char32_t cp = fold(decode_utf8(name, pos));
    if (is_ascii_alnum(cp)) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp);
    } else if (cp == U'\'' || cp == U'\u2019') {
      // dropped: "Anna's" is one word
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  // Only a trailing dash can be left; no dash is ever added at the start.
  while (!out.empty() && out.back() == '-') out.pop_back();
  // Reached when no character folds to an ASCII letter or digit, so the query "machine" matches
  // such a name too.
  if (out.empty()) return "machine";
  if (out.size() > SLUG_MAX_LEN) out.resize(SLUG_MAX_LEN);
  return out;
}

// The query must already be lowercase, because only the name's side is lowercased here.
bool machine_matches(std::string_view query, std::string_view id_hex, std::string_view name) {
  if (to_lowercase(name) == query) return true;
  if (slug(name) == query) return true;
  if (id_hex == query) return true;
  return query.size() >= MIN_ID_PREFIX_LEN && id_hex.starts_with(query);
}

std::string resolve_machine(std::string_view reference, const MachineCandidate& self,
                            std::span<const MachineCandidate> members) {
  const std::string_view trimmed = trim_whitespace(reference);
  if (trimmed.empty()) return self.id;
  for (std::string_view word : SELF_WORDS) {
    if (trimmed == word) return self.id;
  }

  const std::string query = to_lowercase(trimmed);
  std::vector<const std::string*> found;
  if (machine_matches(query, self.id, self.name)) found.push_back(&self.id);
  for (const MachineCandidate& m : members) {
    // The members may include this machine; counted twice, it would look ambiguous.
    if (m.id == self.id) continue;
    if (machine_matches(query, m.id, m.name)) found.push_back(&m.id);
  }
  // All kinds of match weigh the same: a full id does not outrank another machine's name.
  if (found.size() == 1) return *found.front();
  if (found.empty()) fail("no machine '{}' in the circle", trimmed);
  fail("'{}' matches several machines; use its id", trimmed);
}

}  // namespace tervik
