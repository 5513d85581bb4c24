// The secret guard: credentials files by name, then the ten content
// detectors in their order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/util/error.hpp"

#include "core/workshop/secrets.hpp"

namespace tervik {
namespace {

using namespace workshop;

std::string reason(const std::string& path, const std::string& content) {
  static auto guard = make_secret_guard();
  return guard->credential_refusal_reason(path, content).value_or("");
}

TEST(SecretGuard, CredentialsFilesByName) {
  struct Case {
    std::string path;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"keys/deploy.PEM", "'deploy.pem' looks like a credentials file"},
      {"DÉPLOY.Key", "'déploy.key' looks like a credentials file"},
      {"a/.env", "'.env' looks like a credentials file"},
      {".env.production", "'.env.production' looks like a credentials file"},
      {".envrc", "'.envrc' looks like a credentials file"},
      {"ssh/id_rsa", "'id_rsa' looks like a credentials file"},
      {"id_ED25519", "'id_ed25519' looks like a credentials file"},
      {"aws/credentials", "'credentials' looks like a credentials file"},
      {"x/.netrc", "'.netrc' looks like a credentials file"},
      {"cert.p12", "'cert.p12' looks like a credentials file"},
      {"login.keychain", "'login.keychain' looks like a credentials file"},
      {"app.keystore", "'app.keystore' looks like a credentials file"},
      {"id_rsa.pub", ""},
      {"credentials.md", ""},
      {"notes/env.txt", ""},
      {"pem/readme", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(reason(c.path, "harmless text"), c.reason) << c.path;
  // A credentials name is refused whatever it holds.
  EXPECT_EQ(reason("empty.pem", ""), "'empty.pem' looks like a credentials file");
}

TEST(SecretGuard, ContentDetectors) {
  const std::string a36(36, 'a'), a60(60, 'b'), a20(20, 'c'), a32(32, 'd');
  struct Case {
    std::string content;
    std::string label;  // "" when nothing is found
  };
  const std::vector<Case> cases = {
      {"-----BEGIN PRIVATE KEY-----\nMIIE", "private key"},
      {"x -----BEGIN RSA PRIVATE KEY----- y", "private key"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----", "private key"},
      {"-----BEGIN PGP PRIVATE KEY BLOCK-----", "private key"},
      {"-----BEGIN EC PRIVATE KEY BLOCK-----", "private key"},
      {"-----BEGIN PUBLIC KEY-----", ""},
      {"key=AKIAIOSFODNN7EXAMPLE\n", "AWS access key"},
      {"ASIAIOSFODNN7EXAMPLE", "AWS access key"},
      {"AKIAIOSFODNN7EXAMPL", ""},
      {"AKIAIOSFODNN7EXAMPLEX", ""},
      {"token: ghp_" + a36, "GitHub token"},
      {"gho_" + a36 + "Z9", "GitHub token"},
      {"ghp_" + a36.substr(1), ""},
      {"github_pat_" + a60, "GitHub token"},
      {"sk-ant-api03-" + a20, "Anthropic API key"},
      {"sk-ant-" + a20.substr(1), ""},
      {"sk-" + a32, "OpenAI API key"},
      {"OPENAI=sk-proj-" + a32, "OpenAI API key"},
      {"sk-" + a32.substr(1), ""},
      {"xoxb-1234567890-abc", "Slack token"},
      {"xoxz-1234567890", ""},
      {"AIza" + std::string(35, 'Q'), "Google API key"},
      {"AIza" + std::string(36, 'Q'), ""},
      {"sk_live_" + a20, "Stripe secret key"},
      {"rk_live_" + a20, "Stripe secret key"},
      {"sk_test_" + a20, ""},
      {"Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N", "JSON web token"},
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIx.short", ""},
      {"password = \"hunter2hunter2\"", "hard-coded credential"},
      {"PASSWORD:'abcdefghijkl'", "hard-coded credential"},
      {"api_key=\"0123456789abcdef\"", "hard-coded credential"},
      {"Auth-Token = 'zzzzzzzzzzzzzz\"", "hard-coded credential"},
      {"passwd: \"abcdefghijklmnop\"", "hard-coded credential"},
      {"password = \"$FROM_THE_ENVIRONMENT\"", ""},
      {"password = \"too short\"", ""},
      {"password = \"elevenchars\"", ""},
      {"my_password = \"hunter2hunter2\"", ""},
      {"password = os.environ['PASSWORD']", ""},
      {"#!/bin/sh\necho hello\n", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reason("tools/x.sh", c.content), c.label.empty() ? "" : "contains what looks like a " + c.label)
        << c.content;
  }
}

TEST(SecretGuard, FirstDetectorInOrderNamesTheReason) {
  EXPECT_EQ(reason("a.txt", "password = \"hunter2hunter2\"\n-----BEGIN PRIVATE KEY-----\n"),
            "contains what looks like a private key");
  // An Anthropic key also has the OpenAI form; the Anthropic detector comes first.
  EXPECT_EQ(reason("a.txt", "sk-ant-" + std::string(40, 'x')), "contains what looks like a Anthropic API key");
}

TEST(SecretGuard, InvalidUtf8DoesNotHideASecret) {
  EXPECT_EQ(reason("blob.bin", std::string("\xff\xfe\x00", 3) + "AKIAIOSFODNN7EXAMPLE\xc3"),
            "contains what looks like a AWS access key");
}

TEST(SecretGuard, DetectorsAreTheTenInOrder) {
  std::vector<std::string> labels;
  for (const auto& d : secret_detectors()) labels.push_back(d.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"private key", "AWS access key", "GitHub token", "Anthropic API key",
                                              "OpenAI API key", "Slack token", "Google API key", "Stripe secret key",
                                              "JSON web token", "hard-coded credential"}));
}

// Texts that nearly match one detector or another, over and over: each
// check takes time linear in the text. A run of "eyJ-" took the JSON web
// token detector time quadratic in its length (minutes for 1 MB).
TEST(SecretGuard, EveryCheckIsLinearInTheTextsLength) {
  constexpr std::size_t SIZE = 2 << 20;  // bytes
  const std::vector<std::string> units = {
      "eyJ-",        "eyJ",       "eyJa.",     "eyJaaaaaaaaaaaa.eyJ-",
      "-----BEGIN ", "AKIA-",     "ghp_",      "-ghp_",
      "github_pat_", "-sk-",      "sk-proj-",  "xoxa",
      "-AIza",       "sk_live",   "-sk_live_", "password=",
      "password ",   "api_key:'", "a",         " ",
  };
  std::vector<std::string> texts;
  for (const auto& unit : units) {
    std::string text;
    while (text.size() < SIZE) text += unit;
    texts.push_back(std::move(text));
  }
  // One long run after a start that then fails, in each part of a token.
  auto after = [&](std::string head, char fill, std::string tail) { return head + std::string(SIZE, fill) + tail; };
  texts.push_back(after("eyJ", 'a', ""));
  texts.push_back(after("eyJaaaaaaaaaaaa.eyJ", 'a', ""));
  texts.push_back(after("ghp_", 'a', "_"));
  texts.push_back(after("password = '", 'x', ""));
  for (const auto& text : texts) {
    auto started = std::chrono::steady_clock::now();
    std::string why = reason("notes/long.txt", text);
    auto took = std::chrono::steady_clock::now() - started;
    // Milliseconds here; the quadratic check took minutes.
    EXPECT_LT(took, std::chrono::seconds(3)) << text.substr(0, 40) << " -> " << why;
  }
  // A run that does hold a token is still found after the repeats.
  std::string jwt = texts[0] + " eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NSJ9.c2lnbmF0dXJlLXZhbHVl";
  EXPECT_EQ(reason("a.txt", jwt), "contains what looks like a JSON web token");
}

// A detector that cannot finish its match (here a match limit) counts as
// a secret found: the file stays on this machine. A later detector that
// matches names the reason instead.
TEST(SecretGuard, AMatchThatCannotFinishKeepsTheFileHere) {
  const std::string text = std::string(40, 'a') + "b AKIAABCDEFGHIJKLMNOP";
  SecretDetector slow = compile_secret_detector("slow pattern", "^(?:a|aa)+$", 1000);
  EXPECT_THROW(slow.matches(text), Error);

  std::vector<SecretDetector> alone;
  alone.push_back(slow);
  auto guard = make_secret_guard(std::move(alone));
  auto why = guard->credential_refusal_reason("notes/a.txt", text);
  ASSERT_TRUE(why);
  EXPECT_THAT(*why, ::testing::StartsWith("could not be checked for a slow pattern: "));
  EXPECT_THAT(*why, ::testing::HasSubstr("limit"));

  std::vector<SecretDetector> both;
  both.push_back(slow);
  both.push_back(compile_secret_detector("AWS access key", R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)"));
  EXPECT_EQ(make_secret_guard(std::move(both))->credential_refusal_reason("notes/a.txt", text),
            "contains what looks like a AWS access key");
}

}  // namespace
}  // namespace tervik
