// The --json printers: exact indented text of the shared records, and the
// compact member writers of request bodies.
#include <gtest/gtest.h>

#include <string>

#include "cli/json_output.hpp"
#include "tests/cli/read_helpers.hpp"

using tervik::config::MachineView;

using tervik::pairing::JoinRequest;
using tervik::pairing::PairingAwaitingConfirmation;
using tervik::pairing::PairingConnecting;
using tervik::pairing::PairingFailed;
using tervik::pairing::PairingShowingCode;
using tervik::pairing::PairingView;

using tervik::services::DesktopShareView;
using tervik::services::ForwardView;

using tervik::updates::InstallView;
using tervik::updates::ReleaseInfo;
using tervik::updates::UpdateDownloading;
using tervik::updates::UpdateIdle;
using tervik::updates::UpdateView;

namespace tervik::cli {
namespace {

using namespace readers_test;

// `text` with every "<A>" replaced by the sample machine id A.
std::string with_ids(std::string text) {
  // Each search starts again at the front, which ends only because ID_A does not contain the
  // marker itself. The 3 is the length of "<A>", and text without a marker comes back unchanged.
  for (std::size_t at; (at = text.find("<A>")) != std::string::npos;) text.replace(at, 3, ID_A);
  return text;
}

// Sets only the id, name and slug. The other members keep the defaults of MachineView, which the
// expected text shows as false or null, so a changed default fails the tests built on this sample.
MachineView never_seen() {
  MachineView v;
  v.id = id_a();
  v.name = "3b6a27bcce";
  v.slug = "3b6a27bcce";
  return v;
}

// Unset optional members are printed as null, not left out. The literal has no final newline and
// must pass through with_ids before it is compared.
const char* NEVER_SEEN_TEXT = R"({
  "id": "<A>",
  "name": "3b6a27bcce",
  "slug": "3b6a27bcce",
  "is_self": false,
  "is_controller": false,
  "online": false,
  "last_seen": null,
  "platform": null,
  "version": null,
  "connection": null,
  "latency_ms": null,
  "last_error": null
})";

// Takes the printer as a function pointer, so it fits those with exactly this signature. The true
// passed to the writer selects indented output; CompactRequestMembers passes false.
std::string object_text(void (*write)(json::Writer&, const MachineView&), const MachineView& v) {
  json::Writer w(true);
  write(w, v);
  return w.take();
}

TEST(JsonOutput, MachineViewNeverSeen) {
  EXPECT_EQ(object_text(write_machine_view_pretty, never_seen()), with_ids(NEVER_SEEN_TEXT));
  // json_output must give the same object as the direct printer plus one newline at the end.
  EXPECT_EQ(json_output(never_seen()), with_ids(NEVER_SEEN_TEXT) + "\n");
}

TEST(JsonOutput, MachineViewSeen) {
  MachineView v = never_seen();
  v.name = "Studio \"Mac\"";
  v.slug = "studio-mac";
  v.is_self = true;
  v.online = true;
  v.last_seen = 1766112000;
  v.platform = "macos";
  v.version = "0.3.3";
  v.connection = "direct";
  // Zero must print as 0 and not as null: what counts is whether the optional holds a value, not
  // whether that value is zero.
  v.latency_ms = 0;
  v.last_error = "line\nbreak\x1b";
  EXPECT_EQ(object_text(write_machine_view_pretty, v), with_ids(R"({
  "id": "<A>",
  "name": "Studio \"Mac\"",
  "slug": "studio-mac",
  "is_self": true,
  "is_controller": false,
  "online": true,
  "last_seen": 1766112000,
  "platform": "macos",
  "version": "0.3.3",
  "connection": "direct",
  "latency_ms": 0,
  "last_error": "line\nbreak\u001b"
})"));
}

// The state's tag and its data sit directly in the view's object, after id and role. Connecting
// adds nothing, showing_code adds two members and failed adds its message as "error".
TEST(JsonOutput, PairingViews) {
  EXPECT_EQ(write_pairing_view_pretty(PairingView{"4f1c0a9e2b7d", "guest", PairingConnecting{}}), R"({
  "id": "4f1c0a9e2b7d",
  "role": "guest",
  "state": "connecting"
})");
  EXPECT_EQ(write_pairing_view_pretty(
                PairingView{"4f1c0a9e2b7d", "guest", PairingShowingCode{"4821-tulip-orbit", 1766112000}}),
            R"({
  "id": "4f1c0a9e2b7d",
  "role": "guest",
  "state": "showing_code",
  "code": "4821-tulip-orbit",
  "expires_at": 1766112000
})");
  EXPECT_EQ(write_pairing_view_pretty(PairingView{"j", "host", PairingFailed{"code expired"}}), R"({
  "id": "j",
  "role": "host",
  "state": "failed",
  "error": "code expired"
})");

  // Each address becomes an object with a single key naming its kind, in list order. The same id
  // appears in the request and in its address, so with_ids has two markers to replace.
  EndpointAddr addr{id_a(), {RelayUrl{"https://relay.example/"}, SocketAddr::parse("192.168.1.20:7842")}};
  JoinRequest req{id_a(), "Laptop", "macos", "0.3.3", addr};
  EXPECT_EQ(write_pairing_view_pretty(PairingView{"j", "host", PairingAwaitingConfirmation{req}}), with_ids(R"({
  "id": "j",
  "role": "host",
  "state": "awaiting_confirmation",
  "request": {
    "id": "<A>",
    "name": "Laptop",
    "platform": "macos",
    "version": "0.3.3",
    "addr": {
      "id": "<A>",
      "addrs": [
        {
          "Relay": "https://relay.example/"
        },
        {
          "Ip": "192.168.1.20:7842"
        }
      ]
    }
  }
})"));
}

TEST(JsonOutput, DesktopShareView) {
  // The two arguments differ on purpose, so swapping them would change the text.
  EXPECT_EQ(write_desktop_share_view_pretty(true, false), R"({
  "screen_sharing_enabled": true,
  "shared": false
})");
}

// Leaves latest and last_checked unset, which the first update test expects as null and the second
// fills in.
UpdateView sample_update() {
  UpdateView v;
  v.current_version = "0.3.3";
  v.channel = "stable";
  v.enabled = true;
  v.auto_update = false;
  v.feed_url = "https://updates.example/stable.json";
  v.download_page = "https://example/download";
  v.install = InstallView{"binary", "/usr/local/bin/tervik", true, std::nullopt};
  // A download whose total size is unknown: 1048576 bytes received, total printed as null.
  v.state = UpdateDownloading{1048576, std::nullopt};
  v.restart_pending = false;
  v.running_sessions = 2;
  return v;
}

// Here the state is an object of its own with a "state" tag inside, unlike the pairing views,
// where the tag lies flat.
TEST(JsonOutput, UpdateViewWithoutReleaseAndSize) {
  json::Writer w(true);
  write_update_view_pretty(w, sample_update());
  EXPECT_EQ(w.text(), R"({
  "current_version": "0.3.3",
  "channel": "stable",
  "enabled": true,
  "auto_update": false,
  "feed_url": "https://updates.example/stable.json",
  "download_page": "https://example/download",
  "install": {
    "kind": "binary",
    "path": "/usr/local/bin/tervik",
    "can_install": true,
    "reason": null
  },
  "state": {
    "state": "downloading",
    "received": 1048576,
    "total": null
  },
  "latest": null,
  "last_checked": null,
  "restart_pending": false,
  "running_sessions": 2
})");
}

TEST(JsonOutput, UpdateViewWithReleaseAndIdleState) {
  UpdateView v = sample_update();
  v.state = UpdateIdle{};
  v.latest = ReleaseInfo{"0.4.0", 1766112000, "Faster sync", "https://example/notes"};
  v.last_checked = 1766112100;
  std::string text = json::to_json_indented(v);
  // Compares only the part from state to last_checked, as the previous test covers the other
  // members. The indents and commas in the fragment still fix nesting and order, and a failure
  // prints the whole text.
  EXPECT_NE(text.find(R"(  "state": {
    "state": "idle"
  },
  "latest": {
    "version": "0.4.0",
    "released_at": 1766112000,
    "notes": "Faster sync",
    "notes_url": "https://example/notes"
  },
  "last_checked": 1766112100,
)"),
            std::string::npos)
      << text;
}

TEST(JsonOutput, ForwardView) {
  ForwardView f{never_seen(), "web", 8080, "http://127.0.0.1:8080"};
  json::Writer w(true);
  write_forward_view_pretty(w, f);
  std::string machine = with_ids(NEVER_SEEN_TEXT);
  // The machine object one level deeper.
  std::string nested;
  // Adds two spaces after each newline, so "id" moves from 2 to 4 spaces and the closing brace
  // from 0 to 2. The first line stays as it is because it follows the "machine" key.
  for (char c : machine) {
    nested += c;
    if (c == '\n') nested += "  ";
  }
  EXPECT_EQ(w.text(), "{\n  \"machine\": " + nested + R"(,
  "service": "web",
  "local_port": 8080,
  "url": "http://127.0.0.1:8080"
})");
  // The generic conversion must give the same text as the dedicated printer.
  EXPECT_EQ(w.text(), json::to_json_indented(f));
}

TEST(JsonOutput, MemberWriters) {
  json::Writer w(true);
  w.begin_object();
  write_json_field_opt_i32_pretty(w, "code", std::nullopt);
  write_json_field_opt_i32_pretty(w, "exit_code", -1);
  write_json_field_opt_u64_pretty(w, "last_output_at", std::nullopt);
  // The largest 64-bit unsigned value has to keep all its digits; going through a double would
  // round it to 18446744073709551616.
  write_json_field_opt_u64_pretty(w, "total", 18446744073709551615ull);
  write_json_field_u64_pretty(w, "viewers", 0);
  // This writer supplies the key "addr" itself, while the list below needs an explicit key call.
  // Both empty arrays print as [] on one line.
  write_json_field_addr_pretty(w, EndpointAddr{id_a(), {}});
  w.key("list");
  w.begin_array();
  w.end_array();
  w.end_object();
  EXPECT_EQ(w.text(), with_ids(R"({
  "code": null,
  "exit_code": -1,
  "last_output_at": null,
  "total": 18446744073709551615,
  "viewers": 0,
  "addr": {
    "id": "<A>",
    "addrs": []
  },
  "list": []
})"));
}

TEST(JsonOutput, CompactRequestMembers) {
  json::Writer first(false);
  first.begin_object();
  // An absent value is still written, as null, and being the first member it gets no comma before
  // it.
  write_json_field_auto_update(first, std::nullopt);
  first.end_object();
  EXPECT_EQ(first.text(), R"({"auto_update":null})");

  // Starts with another member, so the writers that follow must each be preceded by a comma.
  json::Writer later(false);
  later.begin_object();
  later.key("machine_name");
  later.string_value("Studio");
  write_json_field_auto_update(later, true);
  write_json_field_opt_u16(later, "cols", std::nullopt);
  write_json_field_opt_u16(later, "rows", 36);
  // Writes the key a second time to show that false stays distinct from null; the writer prints
  // members as they come, without merging equal keys.
  write_json_field_auto_update(later, false);
  later.end_object();
  EXPECT_EQ(later.text(), R"({"machine_name":"Studio","auto_update":true,"cols":null,"rows":36,"auto_update":false})");
}

}  // namespace
}  // namespace tervik::cli
