// The path a JsonError names: where in the document the reader was when it
// failed.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/util/json.hpp"
#include "core/util/json_error.hpp"

namespace tervik::pathrec {

// The order port, host matters: the array form fills the members by position, so in `[1,2]` the 2
// is read as the host and fails.
struct Port {
  std::uint16_t port = 0;
  std::string host;
};
BOOST_DESCRIBE_STRUCT(Port, (), (port, host))

struct Running {};
BOOST_DESCRIBE_STRUCT(Running, (), ())
struct Exited {
  // Being optional, it may be left out of the object; reason may not.
  std::optional<std::int32_t> code;
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(Exited, (), (code, reason))
using Status = std::variant<Running, Exited>;
// The tag key is `state`, and in the text the variants are named `running` and `exited`.
TERVIK_JSON_ENUM(Status, state, Running, Exited)

struct Session {
  std::string id;
  Status status;
};
BOOST_DESCRIBE_STRUCT(Session, (), (id, status))

struct Machine {
  std::string name;
  std::vector<Session> sessions;
};
BOOST_DESCRIBE_STRUCT(Machine, (), (name, sessions))

// An enum whose keys stand in its record's object.
struct Job {
  std::string id;
  // These keys lie directly in the job's object, so a bad code is reported at `jobs.0.code`,
  // without a `status` step.
  Status status;
};
BOOST_DESCRIBE_STRUCT(Job, (), (id, status))
TERVIK_JSON_FLATTEN(Job, status)

struct Top {
  std::string name;
  std::optional<Port> control;
  std::vector<Port> model_servers;
  std::map<std::string, std::uint32_t> limits;
  std::map<std::string, Port> hosts;
  std::vector<Machine> machines;
  std::vector<Job> jobs;
};
// Only name has to be given: control is optional and the other members have defaults. That lets
// each case below hold just the part it is about.
BOOST_DESCRIBE_STRUCT(Top, (), (name, control, model_servers, limits, hosts, machines, jobs))
TERVIK_JSON_DEFAULTS(Top, model_servers, limits, hosts, machines, jobs)

}  // namespace tervik::pathrec

namespace {

using namespace tervik;

// Reads `text` as a Top and returns the error it must fail with.
json::JsonError read_failure(const std::string& text) {
  try {
    (void)json::from_json<pathrec::Top>(text);
  } catch (const json::JsonError& e) {
    return e;
  }
  // FAIL() cannot be used in a function that returns a value. The failure is recorded here and an
  // empty error goes back, so the caller's comparisons still run.
  ADD_FAILURE() << "read without error: " << text;
  return json::JsonError("", 0, 0);
}

// Puts the status into the first session of the second machine. The first machine has no sessions,
// so a correct path starts with `machines.1.sessions.0.status`, which shows that the array index
// moved on.
std::string session_with(const std::string& status) {
  return R"({"name":"n","machines":[{"name":"a","sessions":[]},{"name":"b","sessions":[{"id":"s","status":)" + status +
         "}]}]}";
}

TEST(JsonPath, NamesTheKeyOrIndexWhereTheReaderFailed) {
  struct Case {
    std::string text, path, reason;
  };
  // A path joins keys and zero-based indexes with dots, and `.` alone is the whole document. In
  // `{"reason":7,"state":"exited"}` the reason comes before the tag, so its type is not yet known
  // and it has to be held; the path must still name it. In `["exited",1,2]` the tag is element 0
  // and code element 1, so the bad reason is `status.2`.
  const std::vector<Case> cases = {
      // The document itself.
      {R"("x")", ".", "invalid type: string \"x\", expected struct Top"},
      {R"({"name":"n"} x)", ".", "trailing characters"},
      {R"({"control":null})", ".", "missing field `name`"},
      {R"({"name":"n","name":"m"})", ".", "duplicate field `name`"},
      // Record members, array elements, map values.
      {R"({"name":1})", "name", "invalid type: integer `1`, expected a string"},
      {R"({"name":"n","control":{"port":"x","host":"h"}})", "control.port", "invalid type: string \"x\", expected u16"},
      {R"({"name":"n","model_servers":[{"port":1,"host":"a"},{"port":70000,"host":"b"}]})", "model_servers.1.port",
       "invalid value: integer `70000`, expected u16"},
      {R"({"name":"n","model_servers":[{"port":1,"host":"a"},7]})", "model_servers.1",
       "invalid type: integer `7`, expected struct Port"},
      {R"({"name":"n","control":[1,2]})", "control.1", "invalid type: integer `2`, expected a string"},
      {R"({"name":"n","limits":{"cpu":1,"mem":"x"}})", "limits.mem", "invalid type: string \"x\", expected u32"},
      // An escaped key is kept while the value's own keys are read.
      {R"({"name":"n","hosts":{"h\u0031":{"a\u0062c":1,"port":"x","host":"h"}}})", "hosts.h1.port",
       "invalid type: string \"x\", expected u16"},
      // Missing and duplicate fields: the path of the record that holds them.
      {R"({"name":"n","control":{"port":1}})", "control", "missing field `host`"},
      {R"({"name":"n","control":{"port":1,"port":2,"host":"h"}})", "control", "duplicate field `port`"},
      {R"({"name":"n","machines":[{"name":"a"}]})", "machines.0", "missing field `sessions`"},
      // A finished member leaves the path.
      {R"({"name":"n","control":{"port":1,"host":"h"},"limits":5})", "limits",
       "invalid type: integer `5`, expected a map"},
      // Internally tagged enums: the tag, held keys, the array form.
      {session_with(R"({"state":"exited","code":"x","reason":""})"), "machines.1.sessions.0.status.code",
       "invalid type: string \"x\", expected i32"},
      {session_with(R"({"reason":7,"state":"exited"})"), "machines.1.sessions.0.status.reason",
       "invalid type: integer `7`, expected a string"},
      {session_with(R"({"state":"paused"})"), "machines.1.sessions.0.status.state",
       "unknown variant `paused`, expected `running` or `exited`"},
      {session_with(R"({"code":1})"), "machines.1.sessions.0.status", "missing field `state`"},
      {session_with(R"({"state":"exited","code":1})"), "machines.1.sessions.0.status", "missing field `reason`"},
      {session_with(R"(["exited",1,2])"), "machines.1.sessions.0.status.2",
       "invalid type: integer `2`, expected a string"},
      {R"({"name":"n","jobs":[{"id":"j","state":"exited","code":"x","reason":""}]})", "jobs.0.code",
       "invalid type: string \"x\", expected i32"},
      {R"({"name":"n","jobs":[{"id":"j","code":1}]})", "jobs.0", "missing field `state`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    json::JsonError e = read_failure(c.text);
    EXPECT_EQ(e.path(), c.path);
    EXPECT_EQ(e.reason(), c.reason);
    // The path is not part of the error's text.
    EXPECT_EQ(e.text(), c.reason + " at line " + std::to_string(e.line()) + " column " + std::to_string(e.column()));
  }
}

TEST(JsonPath, ReaderIsBackAtTheTopAfterAValue) {
  // read_value stops at the end of the value and leaves the ` x` for finish() to reject.
  json::Reader r(R"({"name":"n","control":{"port":1,"host":"h"}} x)");
  pathrec::Top top;
  json::read_value(r, top);
  // The reader went down into control and its members; a null path shows that each of those steps
  // was taken off again. The error raised from this state reports `.`.
  EXPECT_EQ(r.path(), nullptr);
  try {
    r.finish();
    FAIL() << "trailing characters accepted";
  } catch (const json::JsonError& e) {
    EXPECT_EQ(e.path(), ".");
  }
}

}  // namespace
