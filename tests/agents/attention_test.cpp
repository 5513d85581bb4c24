/*
 * Feeds terminal text to the attention detector and compares the question and choices it finds, or
 * checks that it finds none. Most tests pass an empty pattern list and so exercise the global
 * question forms; the adapter test compiles one adapter's own patterns and passes them in as well.
 * The last two tests look at the regular expression wrapper and at how escape sequences, carriage
 * returns and broken characters are cleaned from the text.
 */
#include "core/agents/attention.hpp"

#include <gtest/gtest.h>

#include "core/agents/adapter.hpp"
#include "core/util/text.hpp"

using tervik::agents::Attention;
using tervik::agents::builtin_adapters;
using tervik::agents::compile_attention_patterns;
using tervik::agents::detect_attention;
using tervik::agents::Regex;

namespace tervik {
namespace {

// An unknown id gives an empty list, which leaves only the global patterns in force, so a misspelt
// id would not fail by itself.
std::vector<Regex> patterns_of(const std::string& adapter_id) {
  for (const auto& a : builtin_adapters())
    if (a->id() == adapter_id) return compile_attention_patterns(a->attention_patterns());
  return {};
}

// No expected value means no attention at all; an Attention with an empty choice list is a
// question whose answers were not recognised.
struct Case {
  const char* name;
  std::string output;
  std::optional<Attention> expected;
};

TEST(Attention, GlobalQuestionsMenusAndHints) {
  // Numbered lines become choices keyed by their number, and a repeated line counts once. What
  // stands below a question decides whether it is still open: "Reading 3 files" drops it, while
  // "Escaping paths" does not because it contains "esc". The line of 116 x and " esc" contains it
  // too, but is 120 characters long and drops the question.
  const std::vector<Case> cases = {
      {"numbered menu with marker and hint", "Reading files\nDo you want to proceed?\n❯ 1. Yes\n2. No\nEsc to cancel\n",
       Attention{"Do you want to proceed?", {{"1", "Yes", false}, {"2", "No", false}}}},
      {"y/N question", "Overwrite file? (y/N)",
       Attention{"Overwrite file? (y/N)", {{"y", "Yes", true}, {"n", "No", true}}}},
      {"framed press enter", "│ Press Enter to continue │\n",
       Attention{"Press Enter to continue", {{"", "Continue", true}}}},
      {"waiting without choices", "Waiting for approval", Attention{"Waiting for approval", {}}},
      {"fails the form check", "Still waiting for your input", std::nullopt},
      {"answered question followed by output", "Do you want to proceed?\nReading 3 files\n", std::nullopt},
      {"a line containing a hint word counts as hint", "Do you want to proceed?\nEscaping paths\n",
       Attention{"Do you want to proceed?", {}}},
      {"long non-choice line below", "Do you want to proceed?\n" + std::string(116, 'x') + " esc\n", std::nullopt},
      {"menu drawn twice", "Pick one?\n1. A\n1. A\n2. B\n", std::nullopt},  // "Pick one?" matches no question pattern
      {"menu drawn twice under a question", "Do you want to pick?\n1. A\n1. A\n2. B\n",
       Attention{"Do you want to pick?", {{"1", "A", false}, {"2", "B", false}}}},
      {"escape sequences and CR LF", "\x1b[1mDo you want to \x1b[32mproceed?\x1b[0m\r\n\x1b]0;title\x07 1) Yes\r\n",
       Attention{"Do you want to proceed?", {{"1", "Yes", false}}}},
      {"trust with trailing space", "Do you trust the files in this folder?   \n",
       Attention{"Do you trust the files in this folder?", {}}},
      {"yes/no brackets", "Continue [y/n]:", Attention{"Continue [y/n]:", {{"y", "Yes", true}, {"n", "No", true}}}},
      {"no question at all", "compiling...\ndone\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_attention(c.output, {}), c.expected) << c.name;
  }
}

TEST(Attention, OnlyTheLast25LinesAreSeen) {
  std::string seen = "Do you want to proceed?\n";
  std::string unseen = seen;
  // One question and 24 hints make exactly 25 lines, so the question is the oldest line still
  // seen; with 29 hints it is the 30th from the end. Hints serve as filler because they do not
  // close the question, so only the window can hide it.
  for (int i = 0; i < 24; ++i) seen += "Esc to cancel\n";
  for (int i = 0; i < 29; ++i) unseen += "Esc to cancel\n";
  EXPECT_TRUE(detect_attention(seen, {}));
  EXPECT_FALSE(detect_attention(unseen, {}));
}

TEST(Attention, AdapterPatterns) {
  struct AdapterCase {
    const char* adapter;
    const char* line;
    bool attention;
  };
  // Wording that one adapter recognises must mean nothing for another: the claude-code phrase
  // fails for codex and antigravity, and the opencode one for antigravity. Upper and lower case
  // are treated alike.
  const AdapterCase cases[] = {
      {"claude-code", "Would you like to continue?", true},
      {"claude-code", "WOULD YOU LIKE TO run it:", true},
      {"codex", "Would you like to continue?", false},
      {"codex", "Allow command `rm -rf build`:", true},
      {"codex", "allow this edit ]", true},
      {"codex", "Approve the patch:", true},
      {"codex", "Approved:", false},        // \b after approve
      {"codex", "Please approve:", false},  // ^ anchors at the line's start
      {"opencode", "Permission needed for bash:", true},
      {"opencode", "PERMISSION:", true},
      {"antigravity", "Would you like to continue?", false},
      {"antigravity", "Permission needed:", false},
  };
  for (const auto& c : cases) {
    // The ordinary first line puts the candidate at the start of a line but not at the start of
    // the output.
    auto found = detect_attention(std::string("working\n") + c.line + "\n", patterns_of(c.adapter));
    EXPECT_EQ(found.has_value(), c.attention) << c.adapter << ": " << c.line;
  }
}

TEST(Attention, PatternsFollowUnicode) {
  // \b and (?i) on non-ASCII letters; a pattern that does not compile is left out.
  auto p = compile_attention_patterns({"(?i)^ÉCRIRE\\b", "(unclosed"});
  // Stops the test here if the first pattern was left out too, since p[0] would then be out of
  // range.
  ASSERT_EQ(p.size(), 1u);
  EXPECT_TRUE(p[0].search("écrire le fichier?"));
  // The z continues the word, so there is no word boundary after the last e.
  EXPECT_FALSE(p[0].search("écrirez"));
  Regex digits("^\\d+\\s+x$");
  EXPECT_TRUE(digits.search("١٢\u3000x"));  // Arabic-Indic digits, ideographic space
}

TEST(Attention, TheDefaultCleanerReadsTheScreenAsAPersonWould) {
  // Colours, a hyperlink and a progress line redrawn with carriage returns
  // around the question; a character cut at the start of the window.
  auto found = detect_attention(
      "\x82 working 10%\rworking 100%\r\n"
      "\x1b[1mDo you want to \x1b]8;;http://x\x1b\\edit\x1b]8;;\x1b\\ the file?\x1b[0m\r\n",
      {});
  ASSERT_TRUE(found);
  // The hyperlink's address is dropped with its escape sequences, but its visible text "edit"
  // stays in the sentence.
  EXPECT_EQ(found->prompt, "Do you want to edit the file?");
  // The stray byte becomes U+FFFD. A lone carriage return discards what the line held before it,
  // so 100% replaces 50%, while CR LF is kept as a line end.
  EXPECT_EQ(strip_ansi(to_valid_utf8("\x94ok\x1b[31m\r\n50%\r100%")), "\uFFFDok\n100%");
}

}  // namespace
}  // namespace tervik
