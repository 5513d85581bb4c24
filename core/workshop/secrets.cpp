#include "core/workshop/secrets.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>

#include <fmt/format.h>

#include "core/util/error.hpp"
#include "core/util/text.hpp"

namespace tervik::workshop {

namespace {

struct Pattern {
  const char* label;
  const char* expression;
};

// Letters and digits are the ASCII ones; \b is PCRE2's ASCII word boundary.
// Every pattern takes time linear in the text: no two tries that start in
// one run of a part's characters scan that run again to its end, and a run
// followed by what it cannot hold is taken whole ("+": giving characters
// back could not make the rest match), so that even without JIT no long
// run meets PCRE2's match limit.
constexpr std::array<Pattern, 10> PATTERNS = {{
    {"private key", R"(-----BEGIN (?:(?:RSA|EC|DSA|OPENSSH|PGP) )?PRIVATE KEY(?: BLOCK)?-----)"},
    {"AWS access key", R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)"},
    {"GitHub token", R"(\b(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{36,}+\b|\bgithub_pat_[A-Za-z0-9_]{60,})"},
    {"Anthropic API key", R"(\bsk-ant-[A-Za-z0-9_-]{20,})"},
    {"OpenAI API key", R"(\bsk-(?:proj-)?[A-Za-z0-9_-]{32,})"},
    {"Slack token", R"(\bxox[abposr]-[A-Za-z0-9-]{10,})"},
    {"Google API key", R"(\bAIza[A-Za-z0-9_-]{35}\b)"},
    {"Stripe secret key", R"(\b(?:sk|rk)_live_[A-Za-z0-9]{20,})"},
    // Each part is taken whole ("{10,}+": the dot that follows is not in its
    // class), and a try that fails after the first part goes on after it
    // ((*SKIP)): a later "eyJ" in the same part meets the same end. Without
    // that, a long run of "eyJ-" costs time quadratic in its length.
    {"JSON web token", R"(\beyJ[A-Za-z0-9_-]{10,}+(*SKIP)\.eyJ[A-Za-z0-9_-]{10,}+\.[A-Za-z0-9_-]{10,})"},
    {"hard-coded credential",
     R"((?i)\b(?:api[_-]?key|secret[_-]?key|access[_-]?token|auth[_-]?token|password|passwd)\b)"
     R"(\s*+[:=]\s*+["'][^"'\s$]{12,}+["'])"},
}};

// Exact names of credentials files, and the suffixes that mark one.
constexpr std::array<std::string_view, 7> CREDENTIAL_NAMES = {"id_rsa",   ".netrc",     ".npmrc",     ".pypirc",
                                                              "id_ecdsa", "id_ed25519", "credentials"};
constexpr std::array<std::string_view, 6> CREDENTIAL_SUFFIXES = {".pem", ".key",      ".p12",
                                                                 ".pfx", ".keychain", ".keystore"};

const pcre2_code* code_of(const std::shared_ptr<const void>& p) { return static_cast<const pcre2_code*>(p.get()); }

std::shared_ptr<const void> compile(std::string_view expression) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(), PCRE2_UTF,
                                   &error, &offset, nullptr);
  if (!code) fail("valid secret regex");
  // JIT makes a 25 MB file a matter of milliseconds; without it the
  // interpreter gives the same answers.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return std::shared_ptr<const void>(
      code, [](const void* c) { pcre2_code_free(static_cast<pcre2_code*>(const_cast<void*>(c))); });
}

std::string pcre2_message(int rc) {
  PCRE2_UCHAR buffer[256];
  int n = pcre2_get_error_message(rc, buffer, sizeof buffer);
  if (n < 0) return fmt::format("PCRE2 error {}", rc);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

class DetectorGuard : public SecretGuard {
 public:
  explicit DetectorGuard(std::vector<SecretDetector> detectors) : detectors_(std::move(detectors)) {}

  std::optional<std::string> credential_refusal_reason(std::string_view path, std::string_view content) const override {
    if (auto reason = credentials_file_reason(path)) return reason;
    std::string repaired;
    std::string_view text = content;
    if (!is_valid_utf8(content)) {
      repaired = to_valid_utf8(content);
      text = repaired;
    }
    // A check that could not finish keeps the file here too, unless a later
    // detector names what it holds.
    std::optional<std::string> unchecked;
    for (const auto& d : detectors_) {
      try {
        if (d.matches(text)) return fmt::format("contains what looks like a {}", d.label);
      } catch (const Error& e) {
        if (!unchecked) unchecked = fmt::format("could not be checked for a {}: {}", d.label, e.text());
      }
    }
    return unchecked;
  }

 private:
  std::vector<SecretDetector> detectors_;
};

}  // namespace

bool SecretDetector::matches(std::string_view text) const {
  const pcre2_code* code = code_of(pattern);
  if (!code) fail("the {} pattern is missing", label);
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  if (!md) fail("out of memory");
  pcre2_match_context* context = nullptr;
  if (match_limit != 0) {
    context = pcre2_match_context_create(nullptr);
    if (!context) {
      pcre2_match_data_free(md);
      fail("out of memory");
    }
    pcre2_set_match_limit(context, match_limit);
  }
  int rc =
      pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, PCRE2_NO_UTF_CHECK, md, context);
  pcre2_match_context_free(context);
  pcre2_match_data_free(md);
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  // A limit met or any other failure is no answer: never "no secret".
  fail("{}", pcre2_message(rc));
}

SecretDetector compile_secret_detector(std::string label, std::string_view expression, std::uint32_t match_limit) {
  return SecretDetector{std::move(label), compile(expression), match_limit};
}

std::vector<SecretDetector> secret_detectors() {
  std::vector<SecretDetector> out;
  out.reserve(PATTERNS.size());
  for (const auto& p : PATTERNS) out.push_back(compile_secret_detector(p.label, p.expression));
  return out;
}

std::unique_ptr<SecretGuard> make_secret_guard(std::vector<SecretDetector> detectors) {
  return std::make_unique<DetectorGuard>(std::move(detectors));
}

std::unique_ptr<SecretGuard> make_secret_guard() { return make_secret_guard(secret_detectors()); }

std::optional<std::string> credentials_file_reason(std::string_view path) {
  auto slash = path.rfind('/');
  std::string name = to_lowercase(slash == std::string_view::npos ? path : path.substr(slash + 1));
  bool credentials = name.starts_with(".env");
  for (auto exact : CREDENTIAL_NAMES) credentials = credentials || name == exact;
  for (auto suffix : CREDENTIAL_SUFFIXES) credentials = credentials || name.ends_with(suffix);
  if (!credentials) return std::nullopt;
  return fmt::format("'{}' looks like a credentials file", name);
}

}  // namespace tervik::workshop
