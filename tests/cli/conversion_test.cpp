// Conversion of parser matches into Cli, including matches the parser
// never produces, and the generic parser's rules on a small tree.
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/args.hpp"
#include "cli/cli.hpp"
#include "core/util/error.hpp"
#include "tests/support/error_text.hpp"

namespace tervik::cli {
namespace {

// Builds the root node by hand, so a test can hand the conversion states that parse_args would not
// produce. A null `sub` stands for a missing subcommand. The "json" key is set even when false,
// because the conversion treats an absent flag key as an error.
ArgMatches top(std::unique_ptr<ArgMatches> sub, bool json = false) {
  ArgMatches m;
  m.name = "tervik";
  m.flags["json"] = json;
  m.subcommand = std::move(sub);
  return m;
}

// Starts with no flags, values or subcommand. A test fills in just the keys it wants present, and
// whatever it leaves out is what the conversion finds missing.
std::unique_ptr<ArgMatches> command(std::string name) {
  auto m = std::make_unique<ArgMatches>();
  m->name = std::move(name);
  return m;
}

// The converted Cli is dropped, since callers compare nothing but the message.
std::string conversion_error(const ArgMatches& m) {
  return tervik::testing::error_text([&] { cli_from_matches(m); }, "(converted)");
}

TEST(Conversion, InconsistentMatchesGiveTheThreeMessages) {
  EXPECT_EQ(conversion_error(top(nullptr)), "a subcommand is required but one was not provided");
  EXPECT_EQ(conversion_error(top(command("frob"))), "the subcommand 'frob' wasn't recognized");
  // The message names the key looked up in `values`, here "machine", and not a placeholder such as
  // <MACHINE> as the parser's own errors do.
  EXPECT_EQ(conversion_error(top(command("remove"))), "the following required argument was not provided: machine");

  // The same check one level down: "share" is a known name, so the conversion goes on to its
  // arguments and misses "server".
  auto models = command("models");
  models->subcommand = command("share");
  EXPECT_EQ(conversion_error(top(std::move(models))), "the following required argument was not provided: server");

  // A flag stored as false counts as present, so "check" passes and the message can be about
  // "force" alone.
  auto update = command("update");
  update->flags["check"] = false;
  update->flags["restart"] = true;  // "force" missing
  EXPECT_EQ(conversion_error(top(std::move(update))), "the following required argument was not provided: force");

  // Values are variants, and a port is expected in its numeric alternative. The text "80" is not
  // converted here; a wrong alternative gives the same message as an absent key.
  auto expose = command("expose");
  expose->values["name"] = {std::string("web")};
  expose->values["port"] = {std::string("80")};  // a port must already be a number
  EXPECT_EQ(conversion_error(top(std::move(expose))), "the following required argument was not provided: port");

  // desktop and agent need a nested command, so a missing or unknown one is an error, unlike the
  // optional group in the next test.
  auto desktop = command("desktop");
  EXPECT_EQ(conversion_error(top(std::move(desktop))), "a subcommand is required but one was not provided");
  auto agent = command("agent");
  agent->subcommand = command("frob");
  EXPECT_EQ(conversion_error(top(std::move(agent))), "the subcommand 'frob' wasn't recognized");

  // Made without top(), which would have set "json". The status command takes no arguments of its
  // own, so the missing global flag is the one thing wrong.
  ArgMatches no_json;
  no_json.subcommand = command("status");
  EXPECT_EQ(conversion_error(no_json), "the following required argument was not provided: json");
}

// "frob" fails under agent but converts to nullopt under workshop, the same result as a bare
// `tervik workshop`. The true `json` shows that the rest of the Cli is still filled in.
TEST(Conversion, UnknownNameInAnOptionalGroupMeansNone) {
  auto workshop = command("workshop");
  workshop->subcommand = command("frob");
  Cli cli = cli_from_matches(top(std::move(workshop), true));
  EXPECT_TRUE(cli.json);
  EXPECT_EQ(cli.command, CliCommand{CliCommand::Workshop{std::nullopt}});
}

// A small tree shows the parser's rules apart from tervik's table.
CommandSpec toy_tree() {
  CommandSpec root;
  root.name = "toy";
  root.about = "A toy";
  root.subcommand_required = true;
  // Being global, this flag is also accepted after "run", although it is declared on the root.
  root.args.push_back(flag("verbose", "verbose").make_short('v').make_global());
  CommandSpec run;
  run.name = "run";
  run.about = "Run it";
  // The conflict is declared on "quiet" alone, which ConflictsAreSymmetric depends on: declaring
  // it on "all" as well would leave that test proving nothing. ValueKind::Count makes the parser
  // store "level" as a std::uint64_t.
  run.args = {
      flag("all", "all").make_short('a'),
      flag("quiet", "quiet").make_short('q').make_conflicts("all"),
      option("level", "level", "LEVEL").make_short('l').make_value(ValueKind::Count),
      positional("what", "WHAT"),
  };
  // push_back copies `run`, so its arguments have to be complete before this line.
  root.subcommands.push_back(run);
  return root;
}

// The tree is built on the first call and shared by the later ones; being const, it cannot carry
// changes from one test to the next.
std::variant<ArgMatches, ParseStop> toy(std::vector<std::string> words) {
  static const CommandSpec tree = toy_tree();
  return parse_args(tree, "toy", words);
}

TEST(Parser, ShortFormsClusterAndJoin) {
  // All four spellings must give the same matches. In "-al7", `a` takes no value, so `l` follows
  // in the cluster and takes the remaining "7"; in "-al=7" the equals sign is dropped from the
  // value.
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"run", "-al7"}, {"run", "-a", "-l", "7"}, {"run", "-al=7"}, {"run", "--all", "--level=7"}}) {
    auto outcome = toy(words);
    // The streamed std::get runs just when the assertion fails, so it does not throw on a
    // successful parse.
    ASSERT_TRUE(std::holds_alternative<ArgMatches>(outcome)) << std::get<ParseStop>(outcome).text;
    const ArgMatches& run = *std::get<ArgMatches>(outcome).subcommand;
    EXPECT_TRUE(run.flags.at("all"));
    // A flag that was not given is still recorded, as false, so at() finds the key.
    EXPECT_FALSE(run.flags.at("quiet"));
    EXPECT_EQ(std::get<std::uint64_t>(run.values.at("level").at(0)), 7u);
  }
}

// One cluster feeds two nodes: `v` is recorded in the root that declares it and `a` in "run". Code
// that reads a global flag must therefore look in the declaring node, not in the subcommand's.
TEST(Parser, GlobalFlagsAreRecordedWhereDeclared) {
  auto outcome = toy({"run", "-va"});
  const ArgMatches& m = std::get<ArgMatches>(outcome);
  EXPECT_TRUE(m.flags.at("verbose"));
  EXPECT_FALSE(m.subcommand->flags.contains("verbose"));
}

TEST(Parser, ConflictsAreSymmetric) {
  // "-qa" meets the declaring flag first and "-aq" meets it last; both orders must be refused.
  for (const auto& words : std::vector<std::vector<std::string>>{{"run", "-qa"}, {"run", "-aq"}}) {
    auto outcome = toy(words);
    ASSERT_TRUE(std::holds_alternative<ParseStop>(outcome));
    EXPECT_THAT(std::get<ParseStop>(outcome).text, ::testing::HasSubstr("cannot be used with"));
  }
}

// Unlike flags, values that were not given leave no key, so readers must test contains() before
// at().
TEST(Parser, OptionalPositionalCanBeLeftOut) {
  auto outcome = toy({"run"});
  const ArgMatches& run = *std::get<ArgMatches>(outcome).subcommand;
  EXPECT_FALSE(run.values.contains("what"));
  EXPECT_FALSE(run.values.contains("level"));
}

}  // namespace
}  // namespace tervik::cli
