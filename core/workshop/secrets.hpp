// Secret guard: keeps credentials out of the workshop.
//
// Every file that the scan would sign, every file that arrives from another
// machine and every file that an agent writes through the MCP server is put
// to the guard first. It refuses a file by its name (".env", "id_rsa",
// "*.pem", ...) or, failing that, by its content, with ten fixed detectors
// tried in order (private keys, cloud and API tokens, JSON web tokens,
// passwords written into source):
//
//     auto guard = make_secret_guard();                       // compiles the ten patterns once
//     auto why = guard->credential_refusal_reason("deploy.PEM", bytes);
//     // "'deploy.pem' looks like a credentials file"
//     why = guard->credential_refusal_reason("a.sh", "token = 'ghp_...'");
//     // "contains what looks like a GitHub token"
//
// The guard is immutable once built and safe to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tervik::workshop {

// The decision whether a workshop file holds a credential.
class SecretGuard {
 public:
  virtual ~SecretGuard() = default;

  // Why `path` (a workshop path) with `content` must stay on this machine,
  // or nothing when it may be shared.
  virtual std::optional<std::string> credential_refusal_reason(std::string_view path,
                                                               std::string_view content) const = 0;
};

// One content detector: the label that names what it finds, and its
// compiled pattern.
struct SecretDetector {
  std::string label;
  std::shared_ptr<const void> pattern;  // the compiled expression (PCRE2, JIT when available)
  std::uint32_t match_limit = 0;        // PCRE2's match limit; 0 keeps its default

  // Whether the pattern matches anywhere in `text` (valid UTF-8). A match
  // that cannot be finished (a limit met, an internal error) throws PCRE2's
  // message: it is no "no".
  bool matches(std::string_view text) const;
};

// A detector for `expression` (PCRE2 syntax, UTF mode). Throws "valid secret
// regex" when it does not compile.
SecretDetector compile_secret_detector(std::string label, std::string_view expression, std::uint32_t match_limit = 0);

// The ten detectors in their fixed order. Each takes time linear in the
// text's length. Throws "valid secret regex" when a built-in pattern does
// not compile (a fault of this program).
std::vector<SecretDetector> secret_detectors();

// The guard built on `detectors`, tried in order: the first that matches
// gives "contains what looks like a {label}". A detector that cannot finish
// also keeps the file here, with "could not be checked for a {label}: {why}"
// when no later one matches.
std::unique_ptr<SecretGuard> make_secret_guard(std::vector<SecretDetector> detectors);
// The guard built on `secret_detectors`.
std::unique_ptr<SecretGuard> make_secret_guard();

// The name rule alone: the reason for a credentials file, or nothing. The
// name is the part of `path` after its last "/", lowercased (Unicode).
std::optional<std::string> credentials_file_reason(std::string_view path);

}  // namespace tervik::workshop
