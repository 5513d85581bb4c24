// libFuzzer target for the JSON reader: reads the input as a few of the
// system's record shapes and as a generic value. Whatever reads must write
// back and read again to the same text; whatever fails must fail with a
// JsonError and nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/util/endpoint_addr.hpp"
#include "core/util/json.hpp"
#include "core/util/json_error.hpp"
#include "core/util/json_value.hpp"
#include "core/util/machine_id.hpp"

namespace fuzzrec {

using namespace tervik;

struct FileEntry {
  std::string hash;
  std::uint64_t size = 0;
  bool exec = false;
  std::uint64_t version = 0;
  std::optional<MachineId> author;
  bool deleted = false;
  // Wider than 64 bits, so the number reader and writer also have to carry values beyond the usual
  // integer range.
  json::u128 ts = 0;
  std::optional<std::string> sig;
};
BOOST_DESCRIBE_STRUCT(FileEntry, (), (hash, size, exec, version, author, deleted, ts, sig))
TERVIK_JSON_DEFAULTS(FileEntry, deleted)

struct Manifest {
  std::map<std::string, FileEntry> entries;
};
BOOST_DESCRIBE_STRUCT(Manifest, (), (entries))

struct Running {};
BOOST_DESCRIBE_STRUCT(Running, (), ())
struct Exited {
  // An empty code and a code of 0 are different values, and the round trip has to keep them apart.
  std::optional<std::int32_t> code;
};
BOOST_DESCRIBE_STRUCT(Exited, (), (code))
using SessionStatus = std::variant<Running, Exited>;
TERVIK_JSON_ENUM(SessionStatus, state)

struct Choice {
  std::string key;
  std::string label;
  bool enter = false;
};
BOOST_DESCRIBE_STRUCT(Choice, (), (key, label, enter))
struct Attention {
  std::string prompt;
  std::vector<Choice> choices;
};
BOOST_DESCRIBE_STRUCT(Attention, (), (prompt, choices))

struct SessionInfo {
  std::string id;
  std::filesystem::path cwd;
  std::uint64_t started_at = 0;
  MachineId started_by;
  SessionStatus status;
  json::Usize viewers;
  std::optional<Attention> attention;
  std::uint16_t cols = 0;
};
BOOST_DESCRIBE_STRUCT(SessionInfo, (), (id, cwd, started_at, started_by, status, viewers, attention, cols))

struct ShowingCode {
  std::string code;
  std::uint64_t expires_at = 0;
};
BOOST_DESCRIBE_STRUCT(ShowingCode, (), (code, expires_at))
struct AwaitingConfirmation {
  EndpointAddr request;
};
BOOST_DESCRIBE_STRUCT(AwaitingConfirmation, (), (request))
struct Failed {
  std::string error;
};
BOOST_DESCRIBE_STRUCT(Failed, (), (error))
using PairingState = std::variant<ShowingCode, AwaitingConfirmation, Failed, Running>;
TERVIK_JSON_ENUM(PairingState, state, ShowingCode, AwaitingConfirmation, Failed, Cancelled)

struct PairingView {
  std::string id;
  // Flattened, so the keys of the chosen alternative stand beside id in one object and the variant
  // is read from an object that also holds a key not its own.
  PairingState state;
};
BOOST_DESCRIBE_STRUCT(PairingView, (), (id, state))
TERVIK_JSON_FLATTEN(PairingView, state)

struct Call {
  std::string method;
  json::Value params;
  // The keys are machine ids, not plain strings, so each object key has to be parsed and written
  // back as well.
  std::map<MachineId, EndpointAddr> peers;
};
BOOST_DESCRIBE_STRUCT(Call, (), (method, params, peers))
TERVIK_JSON_DEFAULTS(Call, params, peers)

}  // namespace fuzzrec

namespace {

// Runs one input through type T, which must be default-constructible. An input that is refused
// properly ends the check early; a broken rule aborts, which libFuzzer reports as a crash.
template <class T>
void check(std::string_view text) {
  T value;
  try {
    // Only this first read may fail. The later reads take text the writer produced, so they stand
    // outside the try block and an exception there ends the run.
    value = tervik::json::from_json<T>(text);
  } catch (const tervik::json::JsonError& e) {
    // A failure must be usable in a message: lines count from 1, and the reason may not be empty.
    if (e.line() == 0 || e.reason().empty()) std::abort();
    return;
  }
  // What was read writes back, and the written text reads to the same text.
  std::string compact = tervik::json::to_json_compact(value);
  std::string indented = tervik::json::to_json_indented(value);
  (void)tervik::json::debug_text(value);
  T again = tervik::json::from_json<T>(compact);
  // The written texts are compared, not the values, so T needs no equality operator. The input
  // itself is not compared, since its spacing may differ from the writer's.
  if (tervik::json::to_json_compact(again) != compact) std::abort();
  T from_indented = tervik::json::from_json<T>(indented);
  if (tervik::json::to_json_compact(from_indented) != compact) std::abort();
}

}  // namespace

// Each shape gets the same bytes, so one input can be refused by most and still exercise another.
// The bytes have no terminating NUL; the view carries their length.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check<tervik::json::Value>(text);
  check<fuzzrec::Manifest>(text);
  check<fuzzrec::SessionInfo>(text);
  check<fuzzrec::PairingView>(text);
  check<fuzzrec::Call>(text);
  check<tervik::EndpointAddr>(text);
  check<tervik::json::ErrorBody>(text);
  (void)tervik::json::error_body_message(text);
  return 0;
}
