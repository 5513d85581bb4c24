// Diagnostics: each check's status and detail text, over probes that the
// tests control.
#include "core/daemon/doctor.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/util/json.hpp"

using tervik::config::MachineView;

using tervik::models::DetectedServer;

using tervik::updates::ReleaseInfo;
using tervik::updates::UpdateView;

namespace tervik::daemon {
namespace {

// Repeats one byte over the whole id, so ids sort by that byte: 0x11 for this machine, then 0x22,
// then 0x33. The order of the peer lines rests on this.
MachineId id_of(std::uint8_t b) {
  std::array<std::uint8_t, MachineId::SIZE> bytes{};
  bytes.fill(b);
  return MachineId(bytes);
}

// Holds a healthy machine with one connected peer. A test swaps a single probe or setting and runs
// the report again; nothing is cached between runs, so the change shows in the next check().
struct DoctorFixture : ::testing::Test {
  MachineId self = id_of(0x11);
  MachineId studio = id_of(0x22);
  MachineId mini = id_of(0x33);
  // The two slashes at the end are deliberate: the report shows the address as configured, while
  // the probed URL has them trimmed.
  DoctorSettings settings{"https://rv.example//", false, true, true, true};
  std::vector<std::string> urls;
  std::map<MachineId, MachineView> views;
  DoctorProbes probes;
  UpdateView update;

  DoctorFixture() {
    update.current_version = "0.3.3";
    update.channel = "stable";
    update.feed_url = "https://updates.example/feed.json";
    // Waiting for the endpoint fails in all these tests, yet the relay line can still be "ok": the
    // wait's failure is ignored and the addresses are read anyway. The port_mapping probe is left
    // unset, which reads as unused.
    probes.wait_until_online = [] { fail("endpoint closed"); };
    probes.http_get_succeeds = [this](const std::string& url) {
      urls.push_back(url);
      return true;
    };
    // The probes capture the fixture and not copies of its values, so a test may change views or
    // update after construction and the next run sees it.
    probes.endpoint_addr = [this] {
      return EndpointAddr{self,
                          {RelayUrl{"https://relay.example./"}, SocketAddr::parse("192.168.1.20:7842"),
                           SocketAddr::parse("[fe80::1]:7842")}};
    };
    probes.circle = [this] { return std::optional<DoctorCircle>(DoctorCircle{"home", {self, studio}}); };
    // There is no view for this machine itself, and at() would throw for it; the report leaves its
    // own id out of the peer lines.
    probes.machine_view = [this](const MachineId& id) { return views.at(id); };
    probes.workshop = [] { return WorkshopCounts{"/Users/me/Tervik/Workshop", 4, 0, 0}; };
    probes.adapters = [] {
      // Codex is known but has no way to run here, so the Agent CLIs line omits it.
      return std::vector<DoctorAdapter>{
          {"Claude Code", {"native", "container"}}, {"Codex", {}}, {"OpenCode", {"container"}}};
    };
    probes.model_servers = [] {
      return std::vector<DetectedServer>{{"lmstudio", "LM Studio", 1234, {"a", "b"}, true},
                                         {"ollama", "Ollama", 11434, {}, false}};
    };
    probes.screen_sharing = [] { return ScreenSharing::on_not_shared; };
    probes.updates_enabled = [] { return true; };
    // The second value is the error of a failed check; empty means that the check succeeded.
    probes.check_for_update = [this] { return UpdateCheck{update, std::nullopt}; };
    views[studio] = view("Studio", true, "direct", 12, "0.3.3");
    views[mini] = view("Mini", false, std::nullopt, std::nullopt, std::nullopt);
  }

  static MachineView view(std::string name, bool online, std::optional<std::string> connection,
                          std::optional<std::uint64_t> latency, std::optional<std::string> version) {
    MachineView v;
    v.name = std::move(name);
    v.online = online;
    v.connection = std::move(connection);
    v.latency_ms = latency;
    v.version = std::move(version);
    return v;
  }

  DoctorReport run() { return run_doctor(settings, self, "0.3.3", probes); }

  // Runs the whole report and picks one line by name. The loop binds to a member of the returned
  // temporary, which keeps the report alive until the loop ends.
  DoctorCheck check(const std::string& name) {
    for (const DoctorCheck& c : run().checks) {
      if (c.name == name) return c;
    }
    // An absent line gives a marker with its name, so a failed comparison says what was missing.
    return {"<missing " + name + ">", "", ""};
  }

  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const DoctorCheck& c : run().checks) out.push_back(c.name);
    return out;
  }
};

TEST_F(DoctorFixture, FullReportInOrder) {
  DoctorReport r = run();
  const std::vector<DoctorCheck> want = {
      {"Rendezvous", "ok", "https://rv.example// reachable"},
      {"Relay", "ok", "home relay https://relay.example"},
      {"Direct addresses", "ok", "192.168.1.20:7842, [fe80::1]:7842"},
      {"Port mapping", "ok", "not used: the peer endpoint is bound to one address"},
      {"Circle", "ok", "'home' with 2 machine(s)"},
      {"Peer Studio", "ok", "direct, 12 ms"},
      {"Workshop", "ok", "/Users/me/Tervik/Workshop — 4 file(s), 0 awaiting approval, 0 kept local"},
      {"Agent CLIs", "ok", "Claude Code [native,container], OpenCode [container]"},
      {"Remote agents", "ok", "other machines may start sessions here"},
      {"Model servers", "ok", "LM Studio :1234 (2 models, shared), Ollama :11434 (0 models)"},
      {"Screen Sharing", "ok", "on, not shared (tervik desktop share)"},
      {"Updates", "ok", "0.3.3 is the latest on the stable channel"},
  };
  EXPECT_EQ(r.checks, want);
  // Exactly one request is made in a full run, to the health address without the doubled slash.
  EXPECT_EQ(urls, std::vector<std::string>{"https://rv.example/healthz"});
  // Fixes the JSON form too: the order of the keys, and slashes that are not escaped.
  EXPECT_EQ(json::to_json_compact(DoctorReport{{want[0]}}),
            R"({"checks":[{"name":"Rendezvous","status":"ok","detail":"https://rv.example// reachable"}]})");
}

TEST_F(DoctorFixture, UnreachableRendezvousWarns) {
  // A probe that answers false, one that throws and one that is not set must all give the same
  // line. The throwing lambda needs its stated return type, as its body returns nothing to deduce
  // bool from.
  for (auto probe : std::vector<std::function<bool(const std::string&)>>{
           [](const std::string&) { return false; }, [](const std::string&) -> bool { fail("connection refused"); },
           nullptr}) {
    probes.http_get_succeeds = probe;
    EXPECT_EQ(check("Rendezvous"), (DoctorCheck{"Rendezvous", "warn",
                                                "https://rv.example// not reachable — pairing will fail, existing "
                                                "circles still work"}));
  }
}

TEST_F(DoctorFixture, RelayAndDirectAddressesWithoutAddresses) {
  probes.endpoint_addr = [this] { return EndpointAddr{self, {}}; };
  // Having no relay is a failure only when one was wanted. With relays disabled by choice the same
  // empty address list gives a mere warning.
  EXPECT_EQ(check("Relay"), (DoctorCheck{"Relay", "fail",
                                         "no home relay — machines behind strict NATs won't reach "
                                         "this one"}));
  EXPECT_EQ(check("Direct addresses"), (DoctorCheck{"Direct addresses", "warn", "none known yet"}));
  settings.disable_relay = true;
  EXPECT_EQ(check("Relay"), (DoctorCheck{"Relay", "warn", "relays disabled; only direct connections"}));
  // An address probe that fails counts as no address.
  probes.endpoint_addr = []() -> EndpointAddr { fail("endpoint closed"); };
  // disable_relay is still set from above, hence "warn" and not "fail".
  EXPECT_EQ(check("Relay").status, "warn");
  EXPECT_EQ(check("Direct addresses").detail, "none known yet");
}

TEST_F(DoctorFixture, PortMappingLine) {
  using Kind = DoctorPortMapping::Kind;
  struct Case {
    bool disabled;
    DoctorPortMapping state;
    std::string detail;
  };
  // The setting is looked at before the state: the first case has a working mapping and still
  // reads "off". In the trying and unavailable states an empty gateway changes the wording, from
  // "answered neither" to "no default gateway to ask". All cases stay "ok", as a mapping is
  // optional.
  const std::vector<Case> cases = {
      {true, {Kind::mapped, "PCP", "203.0.113.7:41641", "192.168.1.1"}, "off (disable_port_mapping)"},
      {false, {Kind::unused, "", "", ""}, "not used: the peer endpoint is bound to one address"},
      {false, {Kind::trying, "", "", ""}, "asking the gateway"},
      {false, {Kind::trying, "", "", "192.168.1.1"}, "asking the gateway 192.168.1.1"},
      {false,
       {Kind::mapped, "NAT-PMP", "203.0.113.7:41641", "192.168.1.1"},
       "NAT-PMP maps 203.0.113.7:41641 to this machine (gateway 192.168.1.1)"},
      {false, {Kind::unavailable, "", "", ""}, "none: no default gateway to ask"},
      {false,
       {Kind::unavailable, "", "", "192.168.1.1"},
       "none: the gateway 192.168.1.1 answered neither PCP, NAT-PMP nor UPnP IGD"},
  };
  for (const Case& c : cases) {
    settings.disable_port_mapping = c.disabled;
    // Captures the loop's case by reference, which is fine because the probe is called only within
    // this pass and replaced in the next.
    probes.port_mapping = [&] { return c.state; };
    EXPECT_EQ(check("Port mapping"), (DoctorCheck{"Port mapping", "ok", c.detail}));
  }
  // A probe that fails counts as nothing to map.
  settings.disable_port_mapping = false;
  probes.port_mapping = []() -> DoctorPortMapping { fail("node closed"); };
  EXPECT_EQ(check("Port mapping").detail, "not used: the peer endpoint is bound to one address");
}

TEST_F(DoctorFixture, CircleChecks) {
  probes.circle = [] { return std::optional<DoctorCircle>(); };
  EXPECT_EQ(check("Circle"), (DoctorCheck{"Circle", "warn", "not in a circle yet (tervik pair / tervik add)"}));
  probes.circle = [this] { return std::optional<DoctorCircle>(DoctorCircle{"solo", {self}}); };
  // The count includes this machine, but it gets no peer line, so a circle of one has none.
  EXPECT_EQ(check("Circle").detail, "'solo' with 1 machine(s)");
  auto n = names();
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(std::count_if(n.begin(), n.end(), [](auto& s) { return s.rfind("Peer ", 0) == 0; }), 0);
}

TEST_F(DoctorFixture, MemberChecks) {
  probes.circle = [this] { return std::optional<DoctorCircle>(DoctorCircle{"home", {self, studio, mini}}); };
  struct Case {
    MachineView view;
    DoctorCheck want;
  };
  // Being offline outranks the rest: the old version 0.2.0 is not mentioned, and a recorded error
  // replaces the word "offline" while the 9 ms latency is dropped. When online, a relay connection
  // or a differing version warns. An unknown version counts as no difference, and an unknown
  // connection reads "connected".
  const Case cases[] = {
      {view("Mini", false, std::nullopt, std::nullopt, "0.2.0"), {"Peer Mini", "fail", "offline"}},
      {[] {
         auto v = view("Mini", false, std::nullopt, 9, std::nullopt);
         v.last_error = "timed out";
         return v;
       }(),
       {"Peer Mini", "fail", "timed out"}},
      {view("Mini", true, "relay", 120, "0.3.3"), {"Peer Mini", "warn", "relay, 120 ms"}},
      {view("Mini", true, std::nullopt, std::nullopt, std::nullopt), {"Peer Mini", "ok", "connected"}},
      {view("Mini", true, "mixed", 7, "0.3.3"), {"Peer Mini", "ok", "mixed, 7 ms"}},
      {view("Mini", true, "direct", 3, "0.3.1"),
       {"Peer Mini", "warn", "direct, 3 ms, runs Tervik 0.3.1 (this Mac: 0.3.3)"}},
  };
  for (const Case& c : cases) {
    views[mini] = c.view;
    EXPECT_EQ(check("Peer Mini"), c.want);
  }
  // Members in id order, this machine left out.
  auto n = names();
  auto studio_at = std::find(n.begin(), n.end(), "Peer Studio");
  auto mini_at = std::find(n.begin(), n.end(), "Peer Mini");
  EXPECT_LT(studio_at, mini_at);
  // The peer lines come directly before Workshop, with the highest id last.
  EXPECT_EQ(mini_at + 1, std::find(n.begin(), n.end(), "Workshop"));
}

TEST_F(DoctorFixture, LocalFeatureChecks) {
  // Either count above zero is enough to warn: 2 awaiting approval here, only 1 kept local in the
  // next case.
  probes.workshop = [] { return WorkshopCounts{"/w", 5, 2, 1}; };
  EXPECT_EQ(check("Workshop"), (DoctorCheck{"Workshop", "warn", "/w — 5 file(s), 2 awaiting approval, 1 kept local"}));
  probes.workshop = [] { return WorkshopCounts{"/w", 5, 0, 1}; };
  EXPECT_EQ(check("Workshop").status, "warn");
  // A failing workshop probe shows its own error text, unlike the model server probe below, whose
  // failure reads the same as finding none.
  probes.workshop = []() -> WorkshopCounts { fail("reading /w/state: denied"); };
  EXPECT_EQ(check("Workshop"), (DoctorCheck{"Workshop", "warn", "reading /w/state: denied"}));

  // An adapter with no way to run counts as not found, so a list holding only such entries warns.
  probes.adapters = [] { return std::vector<DoctorAdapter>{{"Codex", {}}}; };
  EXPECT_EQ(check("Agent CLIs"),
            (DoctorCheck{"Agent CLIs", "warn", "none found in the login-shell PATH (set agent_programs in config)"}));

  // Refusing remote agents is a choice, so only the text changes.
  settings.allow_remote_agents = false;
  EXPECT_EQ(check("Remote agents").detail, "off (only this machine starts sessions here)");

  probes.model_servers = [] { return std::vector<DetectedServer>{}; };
  EXPECT_EQ(check("Model servers"), (DoctorCheck{"Model servers", "ok", "none running locally"}));
  probes.model_servers = []() -> std::vector<DetectedServer> { fail("probe failed"); };
  EXPECT_EQ(check("Model servers").detail, "none running locally");

  probes.screen_sharing = [] { return ScreenSharing::on_shared; };
  EXPECT_EQ(check("Screen Sharing").detail, "on and shared with the circle");
  probes.screen_sharing = [] { return ScreenSharing::off; };
  EXPECT_EQ(check("Screen Sharing").detail, "off in System Settings");
}

TEST_F(DoctorFixture, LocalChecksNeedWorkshopOrAgents) {
  // With the workshop off and agents still on, the Workshop line stays and is "ok". The local
  // lines, from Workshop to Screen Sharing, go only when both are off; peers and updates are
  // reported regardless.
  settings.workshop_enabled = false;
  EXPECT_EQ(check("Workshop").status, "ok");
  settings.agents_enabled = false;
  EXPECT_EQ(names(), (std::vector<std::string>{"Rendezvous", "Relay", "Direct addresses", "Port mapping", "Circle",
                                               "Peer Studio", "Updates"}));
}

TEST_F(DoctorFixture, UpdateChecks) {
  // Counts calls to show that with updates off the check is not merely hidden from the report but
  // never made.
  int checks = 0;
  probes.check_for_update = [&] {
    ++checks;
    return UpdateCheck{update, std::nullopt};
  };
  probes.updates_enabled = [] { return false; };
  EXPECT_EQ(names().back(), "Screen Sharing");
  EXPECT_EQ(checks, 0);
  probes.updates_enabled = [] { return true; };

  // The fields set from here on pile up, so each step also tests precedence. The ending of the
  // text goes from the command to run, to automatic installation, to the reason why this copy
  // cannot update itself.
  update.latest = ReleaseInfo{"0.4.0", 0, "", std::nullopt};
  EXPECT_EQ(check("Updates"),
            (DoctorCheck{"Updates", "warn", "Tervik 0.4.0 is available (this is 0.3.3) — tervik update"}));
  update.auto_update = true;
  EXPECT_EQ(check("Updates").detail, "Tervik 0.4.0 is available (this is 0.3.3) — installs automatically");
  update.install.reason = "installed by a package manager";
  EXPECT_EQ(check("Updates").detail, "Tervik 0.4.0 is available (this is 0.3.3) — installed by a package manager");

  // A failed check wins over an available release, a pending restart over both.
  probes.check_for_update = [this] {
    return UpdateCheck{update, Error("connection refused").context("fetching feed")};
  };
  // The context comes before the cause, and the feed address is taken from the update view.
  EXPECT_EQ(check("Updates"), (DoctorCheck{"Updates", "warn",
                                           "could not check https://updates.example/feed.json: fetching feed: "
                                           "connection refused"}));
  update.restart_pending = true;
  // The number in brackets is this count, the sessions the restart is waiting for.
  update.running_sessions = 2;
  EXPECT_EQ(
      check("Updates"),
      (DoctorCheck{"Updates", "warn", "a new version is installed; it starts when no session is running (2 now)"}));
}

TEST_F(DoctorFixture, HealthUrlDropsTrailingSlashes) {
  EXPECT_EQ(rendezvous_health_url("https://rv.example"), "https://rv.example/healthz");
  EXPECT_EQ(rendezvous_health_url("https://rv.example/"), "https://rv.example/healthz");
  // Only the slashes at the end go; the path before them is kept, so a rendezvous served below a
  // path still works.
  EXPECT_EQ(rendezvous_health_url("https://rv.example/x//"), "https://rv.example/x/healthz");
}

}  // namespace
}  // namespace tervik::daemon
