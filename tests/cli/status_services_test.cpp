// Reading StatusView with its circle and defaults, and ServicesView with its
// remote machines and forwards.
#include <gtest/gtest.h>

#include <string>

#include "core/control/status_view.hpp"
#include "core/services/views.hpp"
#include "tests/cli/read_helpers.hpp"

using tervik::control::StatusView;

using tervik::services::DesktopOpened;
using tervik::services::DesktopShareView;
using tervik::services::ForwardView;
using tervik::services::ServicesView;

namespace tervik {
namespace {

using namespace readers_test;

// Only six keys are written, though MachineView holds twelve, so whatever is absent must be
// optional when read from an object. The name doubles as the slug, and both arguments are spliced
// in without escaping, so they must not contain quotes or backslashes.
std::string machine_json(const char* id, const char* name) {
  return std::string(R"({"id":")") + id + R"(","name":")" + name + R"(","slug":")" + name +
         R"(","is_self":false,"is_controller":false,"online":true})";
}

// The id is fixed to ID_A, the same one the status reply gives its own machine, so `me` and `addr`
// agree.
std::string addr_json() { return std::string(R"({"id":")") + ID_A + R"(","addrs":[{"Ip":"192.168.1.20:7842"}]})"; }

// The seven required keys of a status reply, and `extra` after them.
std::string status_json(const std::string& extra = "") {
  // `extra` goes in straight before the closing brace, so it must bring its own leading comma, as
  // in `,"models_port":7781`. Left empty, it still gives a valid object.
  return R"({"version":"0.3.3","me":)" + machine_json(ID_A, "laptop") + R"(,"addr":)" + addr_json() +
         R"(,"rendezvous_url":"https://rv.example","workshop_dir":"/Users/a/Tervik/Workshop",)"
         R"("proxy_port":7780,"allow_remote_agents":true)" +
         extra + "}";
}

TEST(StatusViewReader, DefaultsAndNulls) {
  // The keys that may be absent read as an empty optional, or as 0 for models_port.
  StatusView bare = json::from_json<StatusView>(status_json());
  EXPECT_EQ(bare.version, "0.3.3");
  EXPECT_EQ(bare.me.id, id_a());
  EXPECT_EQ(bare.addr.id, id_a());
  EXPECT_FALSE(bare.circle);
  EXPECT_FALSE(bare.relay_url);
  EXPECT_EQ(bare.models_port, 0);
  EXPECT_FALSE(bare.update);
  EXPECT_EQ(bare.proxy_port, 7780);
  EXPECT_TRUE(bare.allow_remote_agents);
  // An explicit null must read the same as an absent key, and comparing with `bare` covers the
  // other fields as well.
  EXPECT_EQ(json::from_json<StatusView>(status_json(R"(,"circle":null,"relay_url":null,"update":null)")), bare);

  StatusView full = json::from_json<StatusView>(status_json(
      R"(,"circle":{"id":"c1","name":"Home","controller":")" + std::string(ID_B) +
      R"(","is_controller":false,"members":[)" + machine_json(ID_A, "laptop") + "," + machine_json(ID_B, "studio") +
      R"(]},"relay_url":"https://relay.example/","models_port":7781,"update":null)"));
  ASSERT_TRUE(full.circle);
  EXPECT_EQ(full.circle->controller, id_b());
  // The size is asserted, not just expected, because members[1] below would read past the end of a
  // shorter list.
  ASSERT_EQ(full.circle->members.size(), 2u);
  EXPECT_EQ(full.circle->members[1].name, "studio");
  EXPECT_EQ(full.relay_url, "https://relay.example/");
  EXPECT_EQ(full.models_port, 7781);
  // Writing the view and reading it back must lose nothing, with the nested circle and its two
  // members included.
  EXPECT_EQ(json::from_json<StatusView>(json::to_json_compact(full)), full);
}

// In the array form the place decides the field. The optional circle stands fourth, in the middle,
// so it needs a null there, while relay_url, models_port and update come last and may be cut off.
TEST(StatusViewReader, PositionalForm) {
  std::string eight = R"(["0.3.3",)" + machine_json(ID_A, "laptop") + "," + addr_json() +
                      R"(,null,"https://rv.example","/w",7780,false])";
  StatusView v = json::from_json<StatusView>(eight);
  EXPECT_FALSE(v.circle);
  EXPECT_FALSE(v.relay_url);
  EXPECT_EQ(v.models_port, 0);
  EXPECT_FALSE(v.update);
  std::string ten = eight;
  // The index size() - 1 is that of the closing bracket, so the two values land inside the array
  // as its ninth and tenth elements.
  ten.insert(ten.size() - 1, R"(,"https://relay.example/",7781)");
  StatusView t = json::from_json<StatusView>(ten);
  EXPECT_EQ(t.relay_url, "https://relay.example/");
  EXPECT_EQ(t.models_port, 7781);

  std::string three = R"(["0.3.3",)" + machine_json(ID_A, "laptop") + "," + addr_json() + "]";
  // The expected text is exactly 61 characters long, so the cut drops what error_text adds after
  // it, such as the position. Changing the struct name or the count means changing this number.
  EXPECT_EQ(error_text<StatusView>(three).substr(0, 61),
            "invalid length 3, expected struct StatusView with 11 elements");
  std::string twelve = ten;
  // The null fills the eleventh place, update, and the 1 is one element too many. Excess elements
  // are reported as trailing characters and not as an invalid length.
  twelve.insert(twelve.size() - 1, ",null,1");
  EXPECT_EQ(reason<StatusView>(twelve), "trailing characters");
}

TEST(StatusViewReader, Failures) {
  std::string no_addr = status_json();
  // `,"addr":` is 8 characters long, so key, value and leading comma go together and the rest
  // stays valid JSON.
  no_addr.erase(no_addr.find(R"(,"addr":)"), 8 + addr_json().size());
  // The circle object is left open on purpose: each case that uses it adds the closing brace, with
  // or without a members key before it.
  std::string members =
      R"(,"circle":{"id":"c","name":"n","controller":")" + std::string(ID_B) + R"(","is_controller":true)";
  // Each case gives a label, the input and the expected reason. Absent keys are reported in field
  // order, so `{}` names version and a lone version names me. A bad value is reported when it is
  // met, ahead of absent keys: the controller case has no id or name either. A repeated key is
  // refused before its value is looked at, so `"me":[]` gives a duplicate there but an invalid
  // length when it comes first.
  expect_failures<StatusView>({
      {"no addr", no_addr, "missing field `addr`"},
      {"nothing", "{}", "missing field `version`"},
      {"only version", R"({"version":"1"})", "missing field `me`"},
      {"circle without members", status_json(members + "}"), "missing field `members`"},
      {"members as object", status_json(members + R"(,"members":{}})"), "invalid type: map, expected a sequence"},
      {"controller not an id", status_json(R"(,"circle":{"controller":"studio"})"), machine_id_error("studio")},
      {"circle of four", status_json(R"(,"circle":["c","n",")" + std::string(ID_B) + R"(",true])"),
       "invalid length 4, expected struct CircleView with 5 elements"},
      {"models_port 70000", status_json(R"(,"models_port":70000)"), "invalid value: integer `70000`, expected u16"},
      {"update as text", status_json(R"(,"update":"idle")"),
       R"(invalid type: string "idle", expected struct UpdateView)"},
      {"me twice", status_json(R"(,"me":[])"), "duplicate field `me`"},
      {"me short", R"({"version":"1","me":[]})", "invalid length 0, expected struct MachineView with 12 elements"},
  });
}

TEST(ServicesViewReader, ListsAndForms) {
  // The lists may be empty but must be present, as the failure cases below show for remote.
  ServicesView empty = json::from_json<ServicesView>(R"({"local":[],"remote":[],"forwards":[],"proxy_port":7780})");
  EXPECT_TRUE(empty.local.empty());
  EXPECT_TRUE(empty.remote.empty());
  EXPECT_TRUE(empty.forwards.empty());
  EXPECT_EQ(empty.proxy_port, 7780);
  // The array form takes the fields in the order local, remote, forwards, proxy_port.
  EXPECT_EQ(json::from_json<ServicesView>(R"([[],[],[],7780])"), empty);

  // There is no protocol key here, which lets the check below see the default, "tcp".
  std::string service =
      R"({"name":"web","host":"127.0.0.1","port":3000,"visibility":{"type":"circle"},"provider":"manual"})";
  // Forms and orders are mixed in one text: proxy_port comes first, the first remote is an array
  // of machine and services, and the second is an object with services ahead of machine.
  std::string text = R"({"proxy_port":0,"local":[)" + service + R"(],"remote":[[)" + machine_json(ID_B, "studio") +
                     R"(,[]],{"services":[)" + service + R"(],"machine":)" + machine_json(ID_B, "studio") +
                     R"(}],"forwards":[{"machine":)" + machine_json(ID_B, "studio") +
                     R"(,"service":"web","local_port":8080,"url":"http://127.0.0.1:8080"}]})";
  ServicesView v = json::from_json<ServicesView>(text);
  ASSERT_EQ(v.local.size(), 1u);
  EXPECT_EQ(v.local[0].protocol, "tcp");
  ASSERT_EQ(v.remote.size(), 2u);
  EXPECT_TRUE(v.remote[0].services.empty());
  EXPECT_EQ(v.remote[1].services.size(), 1u);
  EXPECT_EQ(v.remote[1].machine.id, id_b());
  ASSERT_EQ(v.forwards.size(), 1u);
  EXPECT_EQ(v.forwards[0].local_port, 8080);
  EXPECT_EQ(v.forwards[0].url, "http://127.0.0.1:8080");
  // The writer has a single form, so the mixed input must come back equal after one pass through
  // it.
  EXPECT_EQ(json::from_json<ServicesView>(json::to_json_compact(v)), v);

  // The places are machine, service, local_port and url.
  ForwardView f = json::from_json<ForwardView>("[" + machine_json(ID_B, "studio") + R"(,"web",8080,"u"])");
  EXPECT_EQ(f.service, "web");
  EXPECT_EQ(f.machine.name, "studio");
}

TEST(ServicesViewReader, Failures) {
  // Several inputs lack outer keys as well, yet the inner error is the one expected, because a
  // list is read as soon as its key is met and absent outer keys are looked for at the end.
  // `{"port":70000}` likewise fails on the number before its absent name counts.
  expect_failures<ServicesView>({
      {"no proxy_port", R"({"local":[],"remote":[],"forwards":[]})", "missing field `proxy_port`"},
      {"no remote", R"({"local":[],"forwards":[],"proxy_port":1})", "missing field `remote`"},
      {"remote of one", R"({"remote":[[)" + machine_json(ID_B, "s") + "]]}",
       "invalid length 1, expected struct RemoteServices with 2 elements"},
      {"local as object", R"({"local":{}})", "invalid type: map, expected a sequence"},
      {"bad service", R"({"local":[{"port":70000}]})", "invalid value: integer `70000`, expected u16"},
      {"forward without url",
       R"({"forwards":[{"machine":)" + machine_json(ID_B, "s") + R"(,"service":"web","local_port":1}]})",
       "missing field `url`"},
  });
  // Read on its own, a forward follows the same rules: the port must fit in 16 bits, and the array
  // form needs its four elements.
  expect_failures<ForwardView>({
      {"local_port 70000", R"({"local_port":70000})", "invalid value: integer `70000`, expected u16"},
      {"array of three", "[" + machine_json(ID_B, "s") + R"(,"web",8080])",
       "invalid length 3, expected struct ForwardView with 4 elements"},
      {"machine as text", R"({"machine":"studio"})", R"(invalid type: string "studio", expected struct MachineView)"},
  });
}

TEST(DesktopViewsReader, BothRecords) {
  // The two flags have different values and the JSON names them in the opposite order to the
  // struct's members, so a swapped pair would show.
  EXPECT_EQ(json::from_json<DesktopShareView>(R"({"shared":true,"screen_sharing_enabled":false})"),
            (DesktopShareView{false, true}));
  DesktopOpened o = json::from_json<DesktopOpened>(R"({"machine":)" + machine_json(ID_B, "studio") +
                                                   R"(,"url":"vnc://127.0.0.1:5901","local_port":5901})");
  EXPECT_EQ(o.local_port, 5901);
  EXPECT_EQ(o.url, "vnc://127.0.0.1:5901");
  // An absent flag is an error and does not read as false.
  EXPECT_EQ(reason<DesktopShareView>(R"({"shared":true})"), "missing field `screen_sharing_enabled`");
}

}  // namespace
}  // namespace tervik
