// Reading AgentsView and StartedAgent: machines with their adapters and
// sessions, session statuses with the tag after the fields, pending
// questions and the positional defaults of SessionInfo.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "core/agents/views.hpp"
#include "core/services/records.hpp"
#include "core/updates/views.hpp"
#include "tests/cli/read_helpers.hpp"

using tervik::agents::AdapterInfo;
using tervik::agents::AgentsView;
using tervik::agents::Choice;
using tervik::agents::MachineAgents;
using tervik::agents::SessionExited;
using tervik::agents::SessionInfo;
using tervik::agents::SessionPeek;
using tervik::agents::SessionRunning;
using tervik::agents::SessionStatus;
using tervik::agents::StartedAgent;

using tervik::services::Visibility;

using tervik::updates::UpdateState;

namespace tervik {
namespace {

using namespace readers_test;

// What a type error of `viewers` names: "usize" for json::Usize, else "u64".
constexpr const char* VIEWERS_EXPECTED = std::is_same_v<decltype(SessionInfo::viewers), json::Usize> ? "usize" : "u64";

// The object form of the machine, with id ID_B. It is spliced into larger texts, so it carries no
// separator of its own.
std::string machine_json() {
  return std::string(R"({"id":")") + ID_B +
         R"(","name":"Studio","slug":"studio","is_self":false,"is_controller":false,"online":true})";
}

// A session object in the daemon's key order; `tail` replaces the keys
// after "viewers".
std::string session_json(const std::string& status = R"({"state":"running"})",
                         const std::string& tail = R"(,"attention":null,"last_output_at":null)") {
  // The tail is pasted right after the viewers value, so it must bring its own leading comma; an
  // empty tail closes the object there. The status is raw JSON, which lets a test pass any form of
  // it.
  return std::string(R"({"id":"0a1b2c3d","adapter":"claude-code","adapter_name":"Claude Code",)") +
         R"("runtime":"native","cwd":"~/code/app","title":"Claude Code · app","started_at":1766112000,)"
         R"("started_by":")" +
         ID_A + R"(","status":)" + status + R"(,"viewers":1)" + tail + "}";
}

// The first ten fields in array form.
std::string session_array_head() {
  // Left without its closing bracket so that a caller can end it after ten elements or append an
  // eleventh and twelfth. The status sits inside it in array form as well.
  return std::string(R"(["0a1b2c3d","claude-code","Claude Code","native","~/code/app","Claude Code · app",)") +
         R"(1766112000,")" + ID_A + R"(",["running"],1)";
}

TEST(AgentsViewReader, MachinesAdaptersAndSessions) {
  EXPECT_TRUE(json::from_json<AgentsView>(R"({"machines":[]})").machines.empty());

  // The first machine entry is an object and the second an array, and the second mixes both forms
  // again among its adapters. This shows that the form is chosen anew at each level and not once
  // for the whole text.
  std::string text = R"({"machines":[{"machine":)" + machine_json() +
                     R"(,"accepts_remote_agents":true,"adapters":[],"sessions":[]},)"
                     R"([)" +
                     machine_json() +
                     R"(,false,[{"id":"codex","name":"Codex","program":"codex","installed":false,)"
                     R"("runtimes":["native","container"]},)"
                     R"(["claude-code","Claude Code","claude","/usr/local/bin/claude",true,["native"]]],[)" +
                     session_json() + "]]]}";
  AgentsView v = json::from_json<AgentsView>(text);
  ASSERT_EQ(v.machines.size(), 2u);
  EXPECT_TRUE(v.machines[0].accepts_remote_agents);
  EXPECT_TRUE(v.machines[0].adapters.empty());
  EXPECT_TRUE(v.machines[0].sessions.empty());
  const MachineAgents& m = v.machines[1];
  EXPECT_EQ(m.machine.name, "Studio");
  ASSERT_EQ(m.adapters.size(), 2u);
  // The object form of this adapter has no path key at all, which reads as an empty optional. The
  // array form below it holds its path in the fourth place.
  EXPECT_FALSE(m.adapters[0].path);
  EXPECT_EQ(m.adapters[0].runtimes, (std::vector<std::string>{"native", "container"}));
  EXPECT_EQ(m.adapters[1].path, "/usr/local/bin/claude");
  EXPECT_TRUE(m.adapters[1].installed);
  ASSERT_EQ(m.sessions.size(), 1u);
  EXPECT_EQ(m.sessions[0].id, "0a1b2c3d");
  // The cast allows the comparison whether viewers is a plain integer or json::Usize.
  EXPECT_EQ(static_cast<std::size_t>(m.sessions[0].viewers), 1u);
  // Writing and reading again must lose nothing, whichever mix of forms the text came in.
  EXPECT_EQ(json::from_json<AgentsView>(json::to_json_compact(v)), v);
}

TEST(SessionInfoReader, PendingQuestionAndPositionalDefaults) {
  // The baseline for the next three checks: explicit nulls, missing keys, an array that stops
  // after ten elements and one with a null in eleventh place all mean the same session.
  SessionInfo none = json::from_json<SessionInfo>(session_json());
  EXPECT_FALSE(none.attention);
  EXPECT_FALSE(none.last_output_at);
  EXPECT_EQ(json::from_json<SessionInfo>(session_json(R"({"state":"running"})", "")), none);
  EXPECT_EQ(json::from_json<SessionInfo>(session_array_head() + "]"), none);
  EXPECT_EQ(json::from_json<SessionInfo>(session_array_head() + ",null]"), none);
  // The last two positions are the pending question and the time of the last output. The question
  // is itself an array of a prompt and a list of choices, and so is each choice.
  SessionInfo twelve = json::from_json<SessionInfo>(session_array_head() + R"(,["Proceed?",[["1","Yes",true]]],5])");
  ASSERT_TRUE(twelve.attention);
  EXPECT_EQ(twelve.attention->prompt, "Proceed?");
  ASSERT_EQ(twelve.attention->choices.size(), 1u);
  EXPECT_EQ(twelve.attention->choices[0], (Choice{"1", "Yes", true}));
  EXPECT_EQ(twelve.last_output_at, 5u);

  SessionInfo asked = json::from_json<SessionInfo>(
      session_json(R"({"state":"running"})", R"(,"attention":{"prompt":"Continue?","choices":[]},"last_output_at":7)"));
  ASSERT_TRUE(asked.attention);
  // An empty list of choices is a valid question. Leaving the key out is an error, as the failure
  // cases show.
  EXPECT_TRUE(asked.attention->choices.empty());
}

TEST(SessionStatusReader, Forms) {
  using S = SessionStatus;
  // A missing code and a null code both mean that the exit code is unknown, which is kept apart
  // from exit code 0.
  EXPECT_EQ(json::from_json<S>(R"({"state":"exited"})"), S{SessionExited{std::nullopt}});
  EXPECT_EQ(json::from_json<S>(R"({"state":"exited","code":-1})"), S{SessionExited{-1}});
  // The tag may come after the fields, so the reader cannot settle on a variant until it has found
  // the state.
  EXPECT_EQ(json::from_json<S>(R"({"code":0,"state":"exited"})"), S{SessionExited{0}});
  EXPECT_EQ(json::from_json<S>(R"({"state":"exited","code":0})"), S{SessionExited{0}});
  EXPECT_EQ(json::from_json<S>(R"(["exited",0])"), S{SessionExited{0}});
  EXPECT_EQ(json::from_json<S>(R"(["exited",null])"), S{SessionExited{std::nullopt}});
  // A key that the running state does not use is ignored in the object form, even when its name
  // belongs to the other state.
  EXPECT_EQ(json::from_json<S>(R"({"state":"running","code":3})"), S{SessionRunning{}});
  // Writing is stricter than reading: an unknown code is written out as null and not omitted.
  EXPECT_EQ(json::to_json_compact(S{SessionExited{std::nullopt}}), R"({"state":"exited","code":null})");
  EXPECT_EQ(json::debug_text(std::optional<std::int32_t>(0)), "Some(0)");
  EXPECT_EQ(json::debug_text(S{SessionExited{0}}), "Exited { code: Some(0) }");
  EXPECT_EQ(json::debug_text(S{SessionRunning{}}), "Running");
}

TEST(AgentsReaders, Failures) {
  // Each row is a label, the input and the full error text. The length in the first row counts
  // only what follows the tag, hence 0 for an array that holds the tag alone. The code 2147483648
  // is one more than the largest i32, 2147483647.
  expect_failures<SessionStatus>({
      {"exited alone", R"(["exited"])",
       "invalid length 0, expected struct variant SessionStatus::Exited with 1 element"},
      {"unknown state", R"({"state":"paused"})", "unknown variant `paused`, expected `running` or `exited`"},
      {"no state", R"({"code":1})", "missing field `state`"},
      {"code out of range", R"({"state":"exited","code":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {"a string", R"("running")", R"(invalid type: string "running", expected internally tagged enum SessionStatus)"},
  });
  // The first row cuts the array text at its last comma, which drops the viewers value and leaves
  // nine elements. The second replaces exactly the 11 characters of "viewers":1, so that length
  // has to change if the sample's count ever gets more digits. Though twelve elements are named in
  // the message, ten are enough, because the last two have defaults.
  expect_failures<SessionInfo>({
      {"nine elements", session_array_head().substr(0, session_array_head().rfind(',')) + "]",
       "invalid length 9, expected struct SessionInfo with 12 elements"},
      {"viewers as text", session_json().replace(session_json().find(R"("viewers":1)"), 11, R"("viewers":"1")"),
       R"(invalid type: string "1", expected )" + std::string(VIEWERS_EXPECTED)},
      {"no status",
       R"({"id":"a","adapter":"b","adapter_name":"c","runtime":"d","cwd":"e","title":"f",)"
       R"("started_at":1,"started_by":")" +
           std::string(ID_A) + R"("})",
       "missing field `status`"},
      {"a number", "1", "invalid type: integer `1`, expected struct SessionInfo"},
      {"attention without choices", session_json(R"({"state":"running"})", R"(,"attention":{"prompt":"?"})"),
       "missing field `choices`"},
      {"choice of two",
       session_json(R"({"state":"running"})", R"(,"attention":{"prompt":"?","choices":[["1","Yes"]]})"),
       "invalid length 2, expected struct Choice with 3 elements"},
      {"attention of one", session_json(R"({"state":"running"})", R"(,"attention":["?"])"),
       "invalid length 1, expected struct Attention with 2 elements"},
  });
  // In the last row the other required keys are missing too, yet the wrong type is what gets
  // reported: a value is checked when it is read, missing keys only once the object has ended. The
  // array form needs all six positions, so an absent path is written there as null.
  expect_failures<AdapterInfo>({
      {"no installed", R"({"id":"a","name":"A","program":"a","runtimes":[]})", "missing field `installed`"},
      {"array of five", R"(["a","A","a",null,true])", "invalid length 5, expected struct AdapterInfo with 6 elements"},
      {"runtimes as text", R"({"runtimes":"native"})", R"(invalid type: string "native", expected a sequence)"},
  });
  // An error deep inside the listing is reported in the words of the innermost type, as with the
  // array of three, which names MachineAgents and not AgentsView.
  expect_failures<AgentsView>({
      {"no sessions",
       R"({"machines":[{"machine":)" + machine_json() + R"(,"accepts_remote_agents":true,"adapters":[]}]})",
       "missing field `sessions`"},
      {"machines as object", R"({"machines":{}})", "invalid type: map, expected a sequence"},
      {"machine agents of three", R"({"machines":[[)" + machine_json() + R"(,true,[]]]})",
       "invalid length 3, expected struct MachineAgents with 4 elements"},
      {"empty array", "[]", "invalid length 0, expected struct AgentsView with 1 element"},
  });
  // The array of one holds only the machine, which comes first by position, so the session is what
  // it lacks.
  expect_failures<StartedAgent>({
      {"no session", R"({"machine":)" + machine_json() + "}", "missing field `session`"},
      {"array of one", "[" + machine_json() + "]", "invalid length 1, expected struct StartedAgent with 2 elements"},
  });
}

// `started_by` is checked as a machine id and `viewers` is named "usize" in
// errors once the session record declares them as MachineId and json::Usize;
// it holds them as text and a plain u64 for now.
TEST(SessionInfoReader, StartedByAndViewersKinds) {
  expect_failures<SessionInfo>({
      {"bad started_by", session_json().replace(session_json().find(ID_A), 64, "studio"), machine_id_error("studio")},
      {"negative viewers", session_json().replace(session_json().find(R"("viewers":1)"), 11, R"("viewers":-1)"),
       "invalid value: integer `-1`, expected usize"},
  });
}

// A variant without fields takes no element after its tag in the array form;
// the JSON layer does not check surplus elements for such variants yet.
TEST(ExpectedTexts, DatalessVariantsRefuseSurplusElements) {
  EXPECT_EQ(reason<SessionStatus>(R"(["running",3])"), "invalid length 1, expected 0 elements in sequence");
  EXPECT_EQ(reason<UpdateState>(R"(["idle",1])"), "invalid length 1, expected 0 elements in sequence");
  EXPECT_EQ(reason<Visibility>(R"(["circle",[]])"), "invalid length 1, expected 0 elements in sequence");
}

TEST(StartedAgentReader, BothForms) {
  // The object gives the session before the machine, since keys may come in either order. The
  // array below has no names to go by and must put the machine first.
  StartedAgent o =
      json::from_json<StartedAgent>(R"({"session":)" + session_json() + R"(,"machine":)" + machine_json() + "}");
  StartedAgent a = json::from_json<StartedAgent>("[" + machine_json() + "," + session_json() + "]");
  EXPECT_EQ(o, a);
  EXPECT_EQ(o.session.adapter, "claude-code");
  EXPECT_EQ(o.machine.id, id_b());
}

TEST(SessionPeekReader, Forms) {
  // The exit code may be left out of the object, which reads as unknown; in the array form it is
  // given as null.
  EXPECT_EQ(json::from_json<SessionPeek>(R"({"text":"","exited":false})"), (SessionPeek{"", false, std::nullopt}));
  // Inside the raw string the backslash and n reach the JSON reader as an escape, which turns them
  // into a real line break.
  EXPECT_EQ(json::from_json<SessionPeek>(R"({"text":"done\n","exited":true,"exit_code":-1})"),
            (SessionPeek{"done\n", true, -1}));
  EXPECT_EQ(json::from_json<SessionPeek>(R"(["x",false,null])"), (SessionPeek{"x", false, std::nullopt}));
  // Two elements are too few even though the missing third may be null: unlike the last two fields
  // of SessionInfo, this one has no positional default.
  expect_failures<SessionPeek>({
      {"exit code beyond i32", R"({"text":"","exited":true,"exit_code":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {"no exited", R"({"text":""})", "missing field `exited`"},
      {"array of two", R"(["x",false])", "invalid length 2, expected struct SessionPeek with 3 elements"},
  });
}

}  // namespace
}  // namespace tervik
