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
constexpr std::array<Pattern, 10> PATTERNS = {{
    {"private key", R"(-----BEGIN (?:(?:RSA|EC|DSA|OPENSSH|PGP) )?PRIVATE KEY(?: BLOCK)?-----)"},
    {"AWS access key", R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)"},
    {"GitHub token", R"(\b(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{36,}\b|\bgithub_pat_[A-Za-z0-9_]{60,})"},
    {"Anthropic API key", R"(\bsk-ant-[A-Za-z0-9_-]{20,})"},
    {"OpenAI API key", R"(\bsk-(?:proj-)?[A-Za-z0-9_-]{32,})"},
    {"Slack token", R"(\bxox[abposr]-[A-Za-z0-9-]{10,})"},
    {"Google API key", R"(\bAIza[A-Za-z0-9_-]{35}\b)"},
    {"Stripe secret key", R"(\b(?:sk|rk)_live_[A-Za-z0-9]{20,})"},
    {"JSON web token", R"(\beyJ[A-Za-z0-9_-]{10,}\.eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,})"},
    {"hard-coded credential",
     R"((?i)\b(?:api[_-]?key|secret[_-]?key|access[_-]?token|auth[_-]?token|password|passwd)\b)"
     R"(\s*[:=]\s*["'][^"'\s$]{12,}["'])"},
}};

// Exact names of credentials files, and the suffixes that mark one.
constexpr std::array<std::string_view, 7> CREDENTIAL_NAMES = {
    "id_rsa", ".netrc", ".npmrc", ".pypirc", "id_ecdsa", "id_ed25519", "credentials"};
constexpr std::array<std::string_view, 6> CREDENTIAL_SUFFIXES = {".pem", ".key",      ".p12",
                                                                 ".pfx", ".keychain", ".keystore"};

const pcre2_code* code_of(const std::shared_ptr<const void>& p) { return static_cast<const pcre2_code*>(p.get()); }

std::shared_ptr<const void> compile(const char* expression) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression), PCRE2_ZERO_TERMINATED, PCRE2_UTF,
                                   &error, &offset, nullptr);
  if (!code) fail("valid secret regex");
  // JIT makes a 25 MB file a matter of milliseconds; without it the
  // interpreter gives the same answers.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return std::shared_ptr<const void>(code, [](const void* c) { pcre2_code_free(static_cast<pcre2_code*>(const_cast<void*>(c))); });
}

class DetectorGuard : public SecretGuard {
 public:
  explicit DetectorGuard(std::vector<SecretDetector> detectors) : detectors_(std::move(detectors)) {}

  std::optional<std::string> credential_refusal_reason(std::string_view path,
                                                       std::string_view content) const override {
    if (auto reason = credentials_file_reason(path)) return reason;
    std::string repaired;
    std::string_view text = content;
    if (!is_valid_utf8(content)) {
      repaired = to_valid_utf8(content);
      text = repaired;
    }
    for (const auto& d : detectors_) {
      if (d.matches(text)) return fmt::format("contains what looks like a {}", d.label);
    }
    return std::nullopt;
  }

 private:
  std::vector<SecretDetector> detectors_;
};

}  // namespace

bool SecretDetector::matches(std::string_view text) const {
  const pcre2_code* code = code_of(pattern);
  if (!code) return false;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, PCRE2_NO_UTF_CHECK, md,
                       nullptr);
  pcre2_match_data_free(md);
  return rc >= 0;
}

std::vector<SecretDetector> secret_detectors() {
  std::vector<SecretDetector> out;
  out.reserve(PATTERNS.size());
  for (const auto& p : PATTERNS) out.push_back({p.label, compile(p.expression)});
  return out;
}

std::unique_ptr<SecretGuard> make_secret_guard() { return std::make_unique<DetectorGuard>(secret_detectors()); }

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
