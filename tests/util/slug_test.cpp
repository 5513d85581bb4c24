#include "core/util/slug.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/util/error.hpp"
#include "tests/support/error_text.hpp"

namespace tervik {
namespace {

using tervik::testing::error_text;

TEST(Slug, Table) {
  struct Case {
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {"Studio Mac", "studio-mac"},
      {"  --Zażółć gęślą jaźń!!", "zazolc-gesla-jazn"},
      {"Kate\u2019s MacBook Pro", "kates-macbook-pro"},
      {"Anna's Mac", "annas-mac"},
      {"'quoted'", "quoted"},
      {"a ' b", "a-b"},  // an apostrophe does not end a run
      {"!!!", "machine"},
      {"", "machine"},
      {"\u65e5\u672c\u8a9e", "machine"},  // Japanese only
      {"Mac\u65e5mini", "mac-mini"},      // letters outside the table are separators
      {"ÀÃÚý", "machine"},                // not in the table
      {"Ąą Ćć Čč Ęę Łł Ńń Óó Öö Śś Šš Źź Żż Žž", "aa-cc-cc-ee-ll-nn-oo-oo-ss-ss-zz-zz-zz"},
      {"àáâäå çćč èéêëęě ñńň òóôö ßśš ùúûü", "aaaaa-ccc-eeeeee-nnn-oooo-sss-uuuu"},
      {"ÁÄ É Ü", "aa-e"},  // Ü is not folded
      {"a__b..c  d", "a-b-c-d"},
      {"MAC-01", "mac-01"},
      {"bad\xff"
       "byte",
       "bad-byte"},
      {std::string(45, 'x'), std::string(40, 'x')},
      {std::string(39, 'y') + " more", std::string(39, 'y') + "-"},  // the cut is not trimmed again
      {std::string(40, 'z') + "!!!", std::string(40, 'z')},
  };
  for (const auto& c : cases) EXPECT_EQ(slug(c.name), c.expected) << c.name;
}

class ResolveMachine : public ::testing::Test {
 protected:
  // This machine is "Laptop"; the circle also lists it under another name,
  // which must not match.
  MachineCandidate self_{"aaaaaa" + std::string(58, '1'), "Laptop"};
  std::vector<MachineCandidate> members_{
      {"aaaaaa" + std::string(58, '1'), "Old Laptop Name"},
      {"abcdef" + std::string(58, '2'), "Studio"},
      {"abcde0" + std::string(58, '3'), "self"},
      {"12345f" + std::string(58, '4'), "Anna\u2019s Mac"},
      {"fedcba" + std::string(58, '5'), "Ærø"},
  };
  std::string resolve(std::string_view ref) const { return resolve_machine(ref, self_, members_); }
};

TEST_F(ResolveMachine, References) {
  const std::string studio = members_[1].id;
  std::string studio_upper = studio;
  for (char& c : studio_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string reference;
    std::string expected;
  };
  const Case cases[] = {
      {"", self_.id},
      {"   ", self_.id},
      {"me", self_.id},
      {"self", self_.id},  // even though a member is named self
      {" this\t", self_.id},
      {"local", self_.id},
      {"laptop", self_.id},
      {"LAPTOP", self_.id},
      {"studio", studio},
      {"STUDIO", studio},
      {" Studio ", studio},
      {studio, studio},
      {studio_upper, studio},
      {"abcdef", studio},  // six-character prefix
      {studio.substr(0, 20), studio},
      {"annas-mac", members_[3].id},  // slug
      {"anna\u2019s mac", members_[3].id},
      {"ANNA\u2019S MAC", members_[3].id},
      {"ærø", members_[4].id},  // Unicode lowercase of the name
      {"ÆRØ", members_[4].id},
      {"Self", members_[2].id},  // not a keyword: the member named self
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.reference), c.expected) << c.reference;
}

TEST_F(ResolveMachine, Failures) {
  struct Case {
    std::string reference;
    std::string message;
  };
  const Case cases[] = {
      {"abcde", "no machine 'abcde' in the circle"},  // five characters are not a prefix
      {"abcd", "no machine 'abcd' in the circle"},
      {"old laptop name", "no machine 'old laptop name' in the circle"},  // this machine's circle name
      {"  Nowhere ", "no machine 'Nowhere' in the circle"},
  };
  EXPECT_EQ(resolve("abcde0"), members_[2].id);  // six characters: member 2's prefix
  for (const auto& c : cases) {
    EXPECT_EQ(error_text([&] { resolve(c.reference); }), c.message) << c.reference;
  }
  // "abcde" is shared by two ids but too short; "abcde" + one more is unique.
  EXPECT_EQ(resolve("abcdef2"), members_[1].id);
}

TEST_F(ResolveMachine, AmbiguousAndWithoutCircle) {
  std::vector<MachineCandidate> members = members_;
  members.push_back({"999999" + std::string(58, '6'), "laptop"});  // same name as this machine
  EXPECT_EQ(error_text([&] { resolve_machine("Laptop", self_, members); }),
            "'Laptop' matches several machines; use its id");
  EXPECT_EQ(resolve_machine(self_.id, self_, members), self_.id);
  EXPECT_EQ(resolve_machine(members.back().id, self_, members), members.back().id);

  // Two ids sharing a six-character prefix.
  members.push_back({"abcdef" + std::string(58, '7'), "Other"});
  EXPECT_EQ(error_text([&] { resolve_machine(" abcdef ", self_, members); }),
            "'abcdef' matches several machines; use its id");

  // Without a circle only this machine is known.
  EXPECT_EQ(resolve_machine("laptop", self_, {}), self_.id);
  EXPECT_EQ(error_text([&] { resolve_machine(members_[1].id, self_, {}); }),
            "no machine '" + members_[1].id + "' in the circle");
  EXPECT_EQ(error_text([&] { resolve_machine(" SELF ", self_, {}); }), "no machine 'SELF' in the circle");
}

TEST(MachineMatches, Rules) {
  const std::string id = "0123456789" + std::string(54, 'a');
  EXPECT_TRUE(machine_matches("studio mac", id, "Studio Mac"));
  EXPECT_TRUE(machine_matches("studio-mac", id, "Studio Mac"));
  EXPECT_TRUE(machine_matches(id, id, "x"));
  EXPECT_TRUE(machine_matches("012345", id, "x"));
  EXPECT_FALSE(machine_matches("01234", id, "x"));
  EXPECT_FALSE(machine_matches("12345", id, "x"));  // not a prefix
  EXPECT_FALSE(machine_matches("", id, "x"));
  EXPECT_FALSE(machine_matches(id + "0", id, "x"));  // longer than the id
}

}  // namespace
}  // namespace tervik
