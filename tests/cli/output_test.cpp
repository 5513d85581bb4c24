// The human texts of the printers and command steps, character for
// character, and the small text helpers they rest on.
#include <gtest/gtest.h>

#include "cli/agents_output.hpp"
#include "cli/commands.hpp"
#include "cli/human_output.hpp"
#include "cli/output.hpp"
#include "tests/support/error_text.hpp"

using tervik::config::MachineView;

using tervik::control::CircleView;

using tervik::models::BackendLocal;
using tervik::models::DetectedServer;
using tervik::models::ModelRoute;

using tervik::services::RemoteServices;
using tervik::services::VisibilityMachines;

using tervik::updates::ReleaseInfo;
using tervik::updates::UpdateAvailable;
using tervik::updates::UpdateDownloading;
using tervik::updates::UpdateInstalling;

namespace tervik::cli {
namespace {

using tervik::testing::error_text;

// Needs a hex digit, because the id is parsed from 64 copies of it. The printers show the first
// ten digits, so 'a' appears as aaaaaaaaaa and ids made from different digits can be told apart in
// the expected texts.
MachineId id_of(char c) { return MachineId::parse(std::string(64, c)); }

// Sets only the identity. The machine stays offline, with no connection, latency or last_seen,
// until a test turns those on, which is why many listings below say "(offline)".
MachineView machine(std::string name, std::string slug, char id = 'a') {
  MachineView m;
  m.id = id_of(id);
  m.name = std::move(name);
  m.slug = std::move(slug);
  return m;
}

// The star takes three bytes in UTF-8, so "Studio ★" is 8 characters but 10 bytes. Padding to 10
// must add two spaces; a byte count would add none and push the columns out of line. Text longer
// than the width is returned whole, not cut.
TEST(TextHelpers, PaddingCountsCharactersNotBytes) {
  EXPECT_EQ(pad_right("Studio ★", 10), "Studio ★  ");
  EXPECT_EQ(pad_right("élan", 6), "élan  ");
  EXPECT_EQ(pad_right("much-too-long", 4), "much-too-long");
  EXPECT_EQ(pad_left("42", 8), "      42");
  EXPECT_EQ(char_count("✓ ok"), 4u);
}

// Form encoding turns a space into a plus and escapes the tilde, while the star, hyphen, dot and
// underscore stay. Characters outside ASCII are escaped byte by byte, so é gives two escapes.
TEST(TextHelpers, FormEncoding) {
  EXPECT_EQ(form_encode("old mac"), "old+mac");
  EXPECT_EQ(form_encode("tools/x.sh"), "tools%2Fx.sh");
  EXPECT_EQ(form_encode("a*b-c._~"), "a*b-c._%7E");
  EXPECT_EQ(form_encode("é"), "%C3%A9");
  EXPECT_EQ(form_encode(""), "");
  // Path segments keep the rest but spell a space so that it survives the
  // daemon's percent decoding.
  EXPECT_EQ(path_encode("old mac+1/x"), "old%20mac%2B1%2Fx");
}

// The result is for a single line, so line feeds and tabs are escaped like the other control
// characters. DEL (0x7f) counts as one of them although it lies above the printable range.
TEST(TextHelpers, TerminalSafeEscapesControlCharacters) {
  EXPECT_EQ(terminal_safe("Studio"), "Studio");
  EXPECT_EQ(terminal_safe("\x1b]0;owned\x07mac"), "\\x1b]0;owned\\x07mac");
  EXPECT_EQ(terminal_safe("a\nb\tc\x7f"), "a\\x0ab\\x09c\\x7f");
  // The literal is in two pieces because a hex escape takes in every hex digit that follows, so
  // "31" would become part of it. The two bytes are the UTF-8 form of U+009B, which is why the
  // result names a code point and not a byte.
  EXPECT_EQ(terminal_safe("\xc2\x9b"
                          "31m"),
            "\\u{9b}31m");  // C1 CSI
  // 0xff can never occur in UTF-8. It is replaced by U+FFFD, the three bytes expected here, so the
  // output is valid UTF-8 even for malformed input.
  EXPECT_EQ(terminal_safe("bad\xff"), "bad\xef\xbf\xbd");
  EXPECT_EQ(terminal_safe("★ é"), "★ é");
  // Bidirectional overrides and isolates cannot reorder a prompt.
  EXPECT_EQ(terminal_safe("Mac\u202E\u2066gpj.exe\u2069\u202C"), "Mac\\u{202e}\\u{2066}gpj.exe\\u{2069}\\u{202c}");
  EXPECT_EQ(terminal_safe("\u202A\u202B\u202D\u2067\u2068"), "\\u{202a}\\u{202b}\\u{202d}\\u{2067}\\u{2068}");
  // Their neighbours stay as they are.
  EXPECT_EQ(terminal_safe("\u2029\u202F\u2065\u206A"), "\u2029\u202F\u2065\u206A");
  // The variant for multi-line text differs in letting line feeds through; direction overrides and
  // escape characters are still spelled out.
  EXPECT_EQ(terminal_safe_lines("one\n\u202Etwo"), "one\n\\u{202e}two");
  EXPECT_EQ(terminal_safe_lines("one\ntwo\x1b[2J"), "one\ntwo\\x1b[2J");
}

// Ages are rounded down to the largest whole unit: 3599 seconds are 59 minutes and 59 seconds and
// print as 59m. Each pair of cases sits on both sides of a change of unit. Days are the largest
// unit tested, so 864000 seconds give 10d.
TEST(StatusReport, SeenAgeBoundaries) {
  const std::uint64_t now = 1'000'000;
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0s ago"},    {59, "59s ago"},    {60, "1m ago"},    {3599, "59m ago"},
      {3600, "1h ago"}, {86399, "23h ago"}, {86400, "1d ago"}, {864000, "10d ago"},
  };
  for (const auto& [age, text] : cases) EXPECT_EQ(seen_age(now - age, now), text) << age;
  // A time 50 seconds in the future can come from another machine's clock. Both values are
  // unsigned, so a plain subtraction would wrap around to an enormous age; the result has to stop
  // at zero.
  EXPECT_EQ(seen_age(now + 50, now), "0s ago");
}

// Describes this machine outside any circle, without a relay and with the ports at their defaults.
// Each test adds what it needs, so a change here alters the expected header and Workshop lines of
// several tests.
StatusView base_status() {
  StatusView view;
  view.version = "0.9.0";
  view.me = machine("Laptop", "laptop", 'a');
  view.me.is_self = true;
  view.workshop_dir = "/Users/me/Tervik Workshop";
  return view;
}

// Both ports are set, which brings in the Models and Services lines; CircleMembers leaves them
// alone and expects neither line. The current time can be 0 because no member's age is printed.
TEST(StatusReport, OutsideACircle) {
  StatusView view = base_status();
  view.proxy_port = 7780;
  view.models_port = 7781;
  EXPECT_EQ(format_status(view, 0),
            "Laptop  (aaaaaaaaaa)  tervik 0.9.0\n"
            "\n"
            "Not in a circle yet.\n"
            "  • To add another Mac:   run `tervik pair` there, then `tervik add <code>` here.\n"
            "  • To join a circle:     run `tervik pair` here.\n"
            "\n"
            "Workshop:  /Users/me/Tervik Workshop\n"
            "Relay:     none (only direct connections right now)\n"
            "Models:    http://127.0.0.1:7781/v1\n"
            "Services:  http://<service>.<machine>.localhost:7780\n"
            "Remote agents on this machine: not allowed (tervik config set allow-remote-agents true)\n");
}

// Each member takes a different path through the last column: this machine, online with connection
// and latency, offline with an age, offline without one, online with latency only, and online with
// nothing known. Members appear in the order given, not sorted by name or state.
TEST(StatusReport, CircleMembers) {
  const std::uint64_t now = 2'000'000;
  StatusView view = base_status();
  view.relay_url = "https://relay.example/";
  view.allow_remote_agents = true;
  CircleView circle;
  circle.name = "home";
  circle.is_controller = false;
  // The copy has is_self set but online still false. It must print as "this machine", so that flag
  // is looked at before the online state.
  MachineView self = view.me;
  MachineView studio = machine("Studio", "studio", 'b');
  // The controller's star is added inside the name column and counts as one character of its
  // padding, so the column after it stays aligned.
  studio.is_controller = true;
  studio.online = true;
  studio.connection = "direct";
  studio.latency_ms = 12;
  MachineView mini = machine("Mini", "mini", 'c');
  // One hour before now, which seen_age turns into "1h ago".
  mini.last_seen = now - 3600;
  // At 31 characters the name is wider than its column. It is kept whole and followed by a single
  // space, so only this row shifts to the right.
  MachineView old = machine("An extremely long machine name!", "old", 'd');
  MachineView fast = machine("Fast", "fast", 'e');
  fast.online = true;
  fast.latency_ms = 3;
  MachineView plain = machine("Plain", "plain", 'f');
  plain.online = true;
  circle.members = {self, studio, mini, old, fast, plain};
  view.circle = circle;
  EXPECT_EQ(format_status(view, now),
            "Laptop  (aaaaaaaaaa)  tervik 0.9.0\n"
            "\n"
            "Circle 'home' — this machine is the member\n"
            "  laptop     Laptop                       this machine\n"
            "  studio     Studio ★                     online (direct, 12 ms)\n"
            "  mini       Mini                         offline, seen 1h ago\n"
            "  old        An extremely long machine name! offline\n"
            "  fast       Fast                         online (3 ms)\n"
            "  plain      Plain                        online\n"
            "\n"
            "Workshop:  /Users/me/Tervik Workshop\n"
            "Relay:     https://relay.example/\n"
            "Remote agents on this machine: allowed\n");
}

// The circle name and the member name both carry control characters, since both are printed in the
// same report. First the raw bytes must be gone, then their visible spelling must be in place.
TEST(StatusReport, NamesFromOtherMachinesCannotDriveTheTerminal) {
  StatusView view = base_status();
  CircleView circle;
  circle.name = "home\x1b[2J";
  circle.is_controller = true;
  MachineView evil = machine("evil\x1b]0;title\x07", "evil", 'b');
  circle.members = {evil};
  view.circle = circle;
  std::string text = format_status(view, 0);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\x07'), std::string::npos);
  EXPECT_NE(text.find("Circle 'home\\x1b[2J' — this machine is the controller\n"), std::string::npos);
  // The padding is worked out from the escaped name, which is 20 characters long, and not from the
  // shorter raw one. Escaping after padding would push the last column to the right.
  EXPECT_NE(text.find("  evil       evil\\x1b]0;title\\x07         offline\n"), std::string::npos);
}

// Visibility keeps its default, which the listing prints as the whole circle. Tests that need a
// narrower one assign it afterwards.
ServiceInfo service(std::string name, std::uint16_t port, std::string protocol) {
  ServiceInfo s;
  s.name = std::move(name);
  s.host = "127.0.0.1";
  s.port = port;
  s.protocol = std::move(protocol);
  return s;
}

// Covers the three sections in one view: own services, those of other machines, and forwards. A
// machine that shares nothing still gets its heading, so it can be told from one that is not known
// at all.
TEST(ServicesListing, LocalRemoteAndForwards) {
  ServicesView view;
  view.proxy_port = 7780;
  ServiceInfo restricted = service("db", 5432, "tcp");
  // The listing gives only the number of machines allowed, not their names or ids, so two ids
  // become "2 machine(s)".
  restricted.visibility = VisibilityMachines{{id_of('b'), id_of('c')}};
  view.local = {service("web", 3000, "http"), restricted};
  MachineView studio = machine("Studio", "studio", 'b');
  studio.online = true;
  MachineView mini = machine("Mini", "mini", 'c');
  // The protocol decides the last column. With the proxy running, the http service gets a
  // host-name URL built from service, machine slug and proxy port; the tcp service cannot be
  // reached that way and gets the forward command instead. The heading uses the display name, the
  // addresses use the slug.
  view.remote = {RemoteServices{studio, {service("web", 8080, "http"), service("ssh", 22, "tcp")}},
                 RemoteServices{mini, {}}};
  view.forwards = {ForwardView{studio, "ssh", 2222, "tcp://127.0.0.1:2222"}};
  EXPECT_EQ(format_services(view),
            "Exposed by this machine:\n"
            "  web              127.0.0.1:3000   http   → circle\n"
            "  db               127.0.0.1:5432   tcp    → 2 machine(s)\n"
            "\n"
            "On Studio:\n"
            "  web              http   http://web.studio.localhost:7780\n"
            "  ssh              tcp    tervik forward ssh.studio\n"
            "\n"
            "On Mini (offline):\n"
            "  (nothing shared with you)\n"
            "\n"
            "Forwards:\n"
            "  127.0.0.1:2222   → ssh.studio\n");
  EXPECT_EQ(format_services(ServicesView{}), "Exposed by this machine:\n  (nothing — `tervik expose <name> <port>`)\n");
}

// Without a proxy port the http service loses its URL and is offered the forward command, the same
// as the openai one. The machine is offline here, and its services are listed all the same.
TEST(ServicesListing, ProxyOffAndForwardsWaitingForTheirPort) {
  MachineView studio = machine("Studio", "studio", 'b');
  ServicesView view;
  view.proxy_port = 0;  // the host-name proxy is off: no proxy URL to offer
  view.remote = {RemoteServices{studio, {service("web", 8080, "http"), service("llm", 1234, "openai")}}};
  view.forwards = {ForwardView{studio, "ssh", 2222, "127.0.0.1:2222"}, ForwardView{studio, "web", 8080, ""}};
  EXPECT_EQ(format_services(view),
            "Exposed by this machine:\n"
            "  (nothing — `tervik expose <name> <port>`)\n"
            "\n"
            "On Studio (offline):\n"
            "  web              http   tervik forward web.studio\n"
            "  llm              openai tervik forward llm.studio\n"
            "\n"
            "Forwards:\n"
            "  127.0.0.1:2222   → ssh.studio\n"
            "  127.0.0.1:8080   → web.studio  (waiting: another program holds the port)\n");
}

// The suggested command depends on the protocol: an openai server is shared with "tervik models
// share", anything else gets a full expose command with port and protocol. A candidate without a
// description keeps that column blank, so the commands stay aligned.
TEST(ServicesListing, CandidatesExposedAndForward) {
  EXPECT_EQ(format_candidates({}),
            "Nothing new to expose (no running Docker containers with published ports or model servers).\n");
  ServiceInfo web = service("web", 8080, "http");
  web.description = "docker: nginx";
  ServiceInfo ollama = service("ollama", 11434, "openai");
  EXPECT_EQ(
      format_candidates({web, ollama}),
      "Worth exposing (nothing is shared until you do):\n"
      "  web                      docker: nginx                            tervik expose web 8080 --protocol http\n"
      "  ollama                                                            tervik models share ollama\n"
      "\n");
  EXPECT_EQ(format_exposed_service(web), "exposed 'web' (127.0.0.1:8080) to the whole circle\n");
  // Changes the same service from the default visibility to a list with one id, and the sentence
  // switches from the whole circle to a count.
  web.visibility = VisibilityMachines{{id_of('b')}};
  EXPECT_EQ(format_exposed_service(web), "exposed 'web' (127.0.0.1:8080) to 1 machine(s)\n");
  // The message names the service by slug and gives host and port without the URL's scheme.
  EXPECT_EQ(format_forward(ForwardView{machine("Studio", "studio"), "web", 8080, "http://127.0.0.1:8080"}),
            "web.studio is now on 127.0.0.1:8080\n");
}

// A server that is not shared shows the command that would share it, built from its id and not its
// display name. The second half checks that in an empty view each section has its own fallback
// text and none disappears.
TEST(ModelsListing, GatewayServersAndModels) {
  ModelsView view;
  view.gateway_url = "http://127.0.0.1:7781/v1";
  view.servers = {DetectedServer{"ollama", "Ollama", 11434, {"llama3", "qwen"}, true},
                  DetectedServer{"lmstudio", "LM Studio", 1234, {}, false}};
  // The model's own id leads the line, followed by the machine, and the alias closes it. Two
  // machines can offer the same model, so the alias is a separate value and need not equal the id.
  view.models = {ModelRoute{"llama3:8b", "llama3", "studio", BackendLocal{11434, "Ollama"}}};
  EXPECT_EQ(format_models(view),
            "OpenAI-compatible gateway: http://127.0.0.1:7781/v1  (any model below, from any machine)\n"
            "\n"
            "Model servers on this machine:\n"
            "  ollama     :11434  2 model(s)  shared with the circle\n"
            "  lmstudio   :1234   0 model(s)  not shared — tervik models share lmstudio\n"
            "\n"
            "Models:\n"
            "  llama3:8b                                studio       alias llama3\n");
  EXPECT_EQ(format_models(ModelsView{}),
            "Model gateway disabled (models_port = 0)\n"
            "\n"
            "Model servers on this machine:\n"
            "  none detected (LM Studio :1234, Ollama :11434, MLX :8080, or add model_servers to config)\n"
            "\n"
            "Models:\n"
            "  none reachable yet\n");
}

// One object is reused and only its connection changes. An unknown connection and a direct one
// give the same single line; only "relay" adds the note.
TEST(DesktopOpen, RelayAddsANote) {
  DesktopOpened opened{machine("Studio", "studio"), "vnc://127.0.0.1:5901", 5901};
  EXPECT_EQ(format_desktop_opened(opened), "opening Studio (vnc://127.0.0.1:5901)\n");
  opened.machine.connection = "direct";
  EXPECT_EQ(format_desktop_opened(opened), "opening Studio (vnc://127.0.0.1:5901)\n");
  opened.machine.connection = "relay";
  EXPECT_EQ(format_desktop_opened(opened),
            "opening Studio (vnc://127.0.0.1:5901)\n"
            "note: no direct connection to Studio — the screen goes through the relay, so expect a slower picture "
            "than on a direct connection\n");
}

// Anything other than "ok" and "warn" gets the failure mark, so a status the printer does not know
// can't pass as good news. A report without checks still prints one newline.
TEST(DoctorReportText, MarksByStatus) {
  DoctorReport report{
      {{"control", "ok", "listening"}, {"relay", "warn", "slow"}, {"screen", "fail", "off"}, {"odd", "unknown", "?"}}};
  EXPECT_EQ(format_doctor_report(report),
            "✓ control              listening\n"
            "! relay                slow\n"
            "✗ screen               off\n"
            "✗ odd                  ?\n");
  EXPECT_EQ(format_doctor_report(DoctorReport{}), "\n");
}

// The last flag of each item decides the ending: true prints no remark, false sends the user to
// the other machine. Sender names are padded even at the end of the line, so the first row keeps
// its trailing spaces, and the expected text must keep them too.
TEST(ApprovalsText, Items) {
  EXPECT_EQ(format_approvals(ApprovalsView{}), "nothing waits for approval\n");
  workshop::ApprovalItem here{machine("Laptop", "laptop"), "tools/x.sh", id_of('b'), "Studio", 2, 10, true};
  workshop::ApprovalItem there{machine("Mini", "mini"), "run.sh", id_of('b'), "Studio", 1, 5, false};
  EXPECT_EQ(
      format_approvals(ApprovalsView{{here, there}}),
      "  laptop       tools/x.sh                               from Studio          \n"
      "  mini         run.sh                                   from Studio            (approve on that machine)\n");
}

// An empty workshop prints its hint alone, without the section on files kept local or the line on
// approving.
TEST(WorkshopText, EntriesBlockedAndHint) {
  WorkshopView view;
  view.dir = "/w";
  EXPECT_EQ(format_workshop(view),
            "Workshop: /w\n  (empty — drop scripts, tools and skills here; they sync to every machine)\n");
  // One entry for each label. The first is both executable and waiting for approval, and the
  // waiting state wins; the second is only executable; the third is neither and leaves the column
  // blank, with trailing spaces in the expected text.
  workshop::WorkshopEntryView a, b, c;
  a.file.path = "tools/x.sh";
  a.file.version = 3;
  a.file.exec = true;
  a.file.needs_approval = true;
  a.author_name = "Studio";
  b.file.path = "bin/run";
  b.file.version = 12;
  b.file.exec = true;
  b.author_name = "Laptop";
  c.file.path = "notes.md";
  c.file.version = 1;
  c.author_name = "Laptop";
  view.entries = {a, b, c};
  view.blocked = {{"secrets.env", "looks like a secret"}};
  EXPECT_EQ(format_workshop(view),
            "Workshop: /w\n"
            "  tools/x.sh                               v3   Studio               needs approval\n"
            "  bin/run                                  v12  Laptop               executable\n"
            "  notes.md                                 v1   Laptop               \n"
            "\n"
            "Kept local (not synced):\n"
            "  secrets.env                              looks like a secret\n"
            "\n"
            "Approve a script from another machine with: tervik workshop approve <path>\n");
}

// The two arguments pick the branches of format_update_view: the notes add a paragraph, and
// can_install chooses between the install command and the download page. install.reason is left
// for the caller to set.
UpdateView update_with_latest(std::string notes, bool can_install) {
  UpdateView view;
  view.current_version = "0.9.0";
  view.channel = "stable";
  view.download_page = "https://tervik.example/download";
  view.install.can_install = can_install;
  view.latest = ReleaseInfo{"1.0.0", 0, std::move(notes), std::nullopt};
  return view;
}

TEST(UpdateText, FormatUpdateView) {
  // Without a latest release there is nothing to say, and the result is an empty text rather than
  // a message.
  EXPECT_EQ(format_update_view(UpdateView{}), "");
  // The notes are trimmed and set between blank lines. The text ends without a newline, unlike
  // most listings in these tests.
  EXPECT_EQ(format_update_view(update_with_latest("  Faster sync.\n", true)),
            "Tervik 1.0.0 is available (you have 0.9.0)\n\nFaster sync.\n\ninstall it with: tervik update");
  // Notes made only of blanks, a line feed and a tab count as no notes, so no empty paragraph is
  // left behind.
  EXPECT_EQ(format_update_view(update_with_latest(" \n\t", false)),
            "Tervik 1.0.0 is available (you have 0.9.0)\ndownload: https://tervik.example/download");
  UpdateView reason = update_with_latest("", false);
  // A reason takes the place of the "download:" label: it is printed on its own line, with the
  // bare page address below.
  reason.install.reason = "installed by a package manager";
  EXPECT_EQ(format_update_view(reason),
            "Tervik 1.0.0 is available (you have 0.9.0)\ninstalled by a package manager\n"
            "https://tervik.example/download");
}

TEST(UpdateText, Progress) {
  // The same flag is passed to every call. Downloading and installing must leave it false; it
  // turns true when the installed state is printed, and a caller can end its loop on that.
  bool finished = false;
  UpdateView view = update_with_latest("", true);
  // 5 of 20 MiB is a quarter, hence 25%. The leading carriage return makes each text overwrite the
  // previous one on the same terminal line.
  view.state = UpdateDownloading{5 * 1024 * 1024, 20 * 1024 * 1024};
  EXPECT_EQ(format_update_progress(view, finished), "\r  downloading  25%");
  // With no total there is no percentage, so the amount is printed: 1536 / 1024 is 1.5, cut down
  // to 1 KB.
  view.state = UpdateDownloading{1536, std::nullopt};
  EXPECT_EQ(format_update_progress(view, finished), "\r  downloading 1 KB");
  // A total of 0 is handled like an unknown one, because a percentage would mean dividing by zero.
  view.state = UpdateDownloading{1536, 0};
  EXPECT_EQ(format_update_progress(view, finished), "\r  downloading 1 KB");
  view.state = UpdateInstalling{};
  // A carriage return moves the cursor but erases nothing. The trailing spaces cover what is left
  // of a longer progress text.
  EXPECT_EQ(format_update_progress(view, finished), "\r  installing…" + std::string(8, ' '));
  EXPECT_FALSE(finished);
  view.state = UpdateInstalled{"1.0.0"};
  // With sessions still running the restart is put off, and the message gives their number and the
  // command that forces it. At zero, below, the restart happens at once.
  view.running_sessions = 2;
  EXPECT_EQ(format_update_progress(view, finished),
            "\r✓ installed Tervik 1.0.0" + std::string(12, ' ') +
                "\n  the daemon restarts once the 2 running session(s) end (or now: tervik update --restart "
                "--force)\n");
  EXPECT_TRUE(finished);
  view.running_sessions = 0;
  EXPECT_EQ(format_update_progress(view, finished),
            "\r✓ installed Tervik 1.0.0" + std::string(12, ' ') + "\n  the daemon restarts into the new version now\n");
  // Being available is not a step of the installation, so it prints nothing, not even a carriage
  // return.
  view.state = UpdateAvailable{};
  EXPECT_EQ(format_update_progress(view, finished), "");
}

TEST(WorkshopText, HistoryLinkAndInstructions) {
  EXPECT_EQ(format_history("tools/x.sh", {}), "no earlier versions of tools/x.sh\n");
  // An id of 44 characters must come out whole. Sizes are aligned to the right, so the one-digit
  // size here has more blanks before it than the four-digit one above.
  std::string long_id(44, 'f');
  EXPECT_EQ(format_history("x", {{"1766000000-3", 1766000000, "before restore", 1234}, {long_id, 0, "v1", 5}}),
            "  1766000000-3                                 1234 bytes  before restore\n"
            "  " +
                long_id + "        5 bytes  v1\n");
  // The first list holds the files that were changed. When it is empty, as in the next check, the
  // text says so instead of printing a bare heading; the MCP line follows in both cases.
  EXPECT_EQ(format_link_result({{"/p/CLAUDE.md", "/p/AGENTS.md"}, "tervik mcp"}),
            "updated:\n  /p/CLAUDE.md\n  /p/AGENTS.md\nFor MCP tools as well: tervik mcp\n");
  EXPECT_EQ(format_link_result({{}, "hint"}), "already up to date\nFor MCP tools as well: hint\n");
  // Checks only the fixed points of a longer text: the heading and the blank line after it, the
  // directory in backquotes, the MCP bullet, and a last character that is a full stop and not a
  // newline. The wording in between can change without touching this test.
  std::string text = workshop_instructions("/w");
  EXPECT_EQ(text.substr(0, 20), "## Tervik workshop\n\n");
  EXPECT_NE(text.find("live in `/w`.\n- Before"), std::string::npos);
  EXPECT_EQ(text.back(), '.');
  EXPECT_NE(text.find("\n- If the `tervik` MCP server is available, prefer its `workshop_*` tools."),
            std::string::npos);
}

// The code appears twice, inside the command to copy and alone for typing into the app, so both
// places have to use the same value.
TEST(PairingText, CodeDisplayAndPrompt) {
  EXPECT_EQ(format_pair_code("4821-amber-tiger"),
            "\n"
            "  On your controller, run:   tervik add 4821-amber-tiger\n"
            "  or type this code in the Tervik app:\n"
            "\n"
            "      4821-amber-tiger\n"
            "\n"
            "  The code works once and expires in 10 minutes. Waiting...\n");
  JoinRequest request;
  // The prompt shows the first ten digits of the id next to the name. The joining machine chooses
  // its own name, so the id is what lets the user compare it with the other screen.
  request.id = id_of('c');
  request.name = "Mini\x1b[1m";
  request.platform = "macos";
  EXPECT_EQ(format_add_prompt(request), "Add \"Mini\\x1b[1m\" (macos, cccccccccc) to your circle? [y/N] ");
  // A name that would turn the rest of the prompt around shows its overrides.
  request.name = "Mini\u202E\" (linux, 0000000000) ";
  request.platform = "macos";
  EXPECT_EQ(format_add_prompt(request),
            "Add \"Mini\\u{202e}\" (linux, 0000000000) \" (macos, cccccccccc) to your circle? [y/N] ");
  // Surrounding blanks and letter case are ignored, but the word itself must be exactly y or yes.
  // "yeah" is refused, so a matching first letter is not enough, and whatever is not accepted
  // counts as no.
  for (const char* yes : {"y", "Y", "yes", "  YES \t"}) EXPECT_TRUE(accepts_answer(yes)) << yes;
  for (const char* no : {"yeah", "n", "", "no"}) EXPECT_FALSE(accepts_answer(no)) << no;
  // The arguments are the expiry time and the current time in seconds: 1600 - 1000 leaves 600,
  // printed as 10:00. Below, 65 seconds give 1:05, with the seconds filled up to two digits.
  EXPECT_EQ(format_code_validity(1600, 1000), "  Waiting for the controller... the code is valid for another 10:00.");
  EXPECT_EQ(format_code_validity(1065, 1000), "  Waiting for the controller... the code is valid for another 1:05.");
  // The code is already expired in the second its time is reached, so 0:00 is never shown. A
  // deadline far in the past, as in the next line, reads the same instead of giving a negative or
  // wrapped time.
  EXPECT_EQ(format_code_validity(1000, 1000), "  Waiting for the controller... the code has expired.");
  EXPECT_EQ(format_code_validity(10, 1000), "  Waiting for the controller... the code has expired.");
}

// A stand-in of the agents listing with the shape the printer reads.
struct Exited {
  // Empty when the session ended without a known exit code; the listing then prints a question
  // mark, while -1 is a real code and is printed as such.
  std::optional<std::int32_t> code;
};
struct Running {};
// The test fills these structs by position, so the order of the members matters here, while
// format_agents finds them by name. Reordering breaks the test's initializers; renaming breaks the
// printer's use of the type.
struct TestSession {
  std::string id, title, cwd;
  // Running comes first, so a session built without a status counts as running.
  std::variant<Running, Exited> status;
  std::uint64_t viewers = 0;
};
struct TestAdapter {
  std::string id;
  // An adapter with no runtimes is known but can't be started on that machine, and the listing
  // leaves it out.
  std::vector<std::string> runtimes;
};
struct TestMachineAgents {
  MachineView machine;
  bool accepts_remote_agents = false;
  std::vector<TestAdapter> adapters;
  std::vector<TestSession> sessions;
};
struct TestAgentsView {
  std::vector<TestMachineAgents> machines;
};

// A view without machines prints nothing at all. Session lines join the machine slug and the
// session id with a slash, while the machine headings use the display name.
TEST(AgentsText, MachinesAdaptersSessions) {
  EXPECT_EQ(format_agents(TestAgentsView{}), "");
  MachineView self = machine("Laptop", "laptop");
  self.is_self = true;
  self.online = true;
  MachineView studio = machine("Studio", "studio", 'b');
  // Both machines have accepts_remote_agents set to false, but the remark about remote sessions
  // appears only for the other machine. "codex" has no runtimes on either: on the laptop it is
  // skipped between two listed adapters, and on the studio, where it is the only one, the line
  // becomes "none detected".
  TestAgentsView view{{
      {self,
       false,
       {{"claude-code", {"native", "container"}}, {"codex", {}}, {"opencode", {"native"}}},
       {{"0badf00d", "Claude Code · app", "~/code/app", Running{}, 1}}},
      {studio,
       false,
       {{"codex", {}}},
       {{"12345678", "Codex · x", "~", Exited{-1}, 0}, {"9abcdef0", "t", "/", Exited{}, 0}}},
  }};
  EXPECT_EQ(format_agents(view),
            "Laptop\n"
            "  agents:   claude-code [native,container]  opencode [native]\n"
            "  session  laptop/0badf00d  Claude Code · app  ~/code/app  [running, 1 viewer(s)]\n"
            "Studio (offline) — does not accept remote sessions\n"
            "  agents:   none detected\n"
            "  session  studio/12345678  Codex · x  ~  [exited (-1)]\n"
            "  session  studio/9abcdef0  t  /  [exited (?)]\n");
}

// The split is at the last dot, so a service name may contain dots but a machine name can't:
// "api.web.studio" is service "api.web" on "studio". A dot at either end still splits; only a text
// without any dot is refused.
TEST(CommandSteps, ForwardTarget) {
  EXPECT_EQ(split_forward_target("web.studio"), std::make_pair(std::string("web"), std::string("studio")));
  EXPECT_EQ(split_forward_target("api.web.studio"), std::make_pair(std::string("api.web"), std::string("studio")));
  EXPECT_EQ(split_forward_target(".studio"), std::make_pair(std::string(""), std::string("studio")));
  EXPECT_EQ(split_forward_target("web."), std::make_pair(std::string("web"), std::string("")));
  try {
    split_forward_target("web");
    // Reached only if nothing was thrown. FAIL() records the failure and returns from the test, so
    // the missing exception does not go unnoticed.
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "use <service>.<machine>, e.g. web.studio");
  }
}

// A patch always writes all six keys, with a value for the one that was named and null for the
// others. Comparing the full text therefore also proves that no second setting was touched.
TEST(CommandSteps, ConfigPatches) {
  const std::string name_patch =
      R"({"machine_name":"studio","allow_remote_agents":null,"rendezvous_url":null,"remote_approvers":null,)"
      R"("auto_update":null,"update_channel":null})";
  // The short name and both spellings of the long one, with hyphen and with underscore, must give
  // the same patch.
  for (const char* key : {"name", "machine-name", "machine_name"}) {
    EXPECT_EQ(json::to_json_compact(config_patch(key, "studio")), name_patch) << key;
  }
  EXPECT_EQ(json::to_json_compact(config_patch("auto-update", "YES")),
            R"({"machine_name":null,"allow_remote_agents":null,"rendezvous_url":null,"remote_approvers":null,)"
            R"("auto_update":true,"update_channel":null})");
  // The list is split at commas, each piece is trimmed and blank pieces are dropped: " a , ,b,"
  // leaves a and b.
  EXPECT_NE(json::to_json_compact(config_patch("remote_approvers", " a , ,b,")).find(R"("remote_approvers":["a","b"])"),
            std::string::npos);
  EXPECT_NE(json::to_json_compact(config_patch("remote-approvers", "")).find(R"("remote_approvers":[])"),
            std::string::npos);
  EXPECT_NE(json::to_json_compact(config_patch("allow-remote-agents", "Off")).find(R"("allow_remote_agents":false)"),
            std::string::npos);
  // Names of settings are matched with their case, unlike the boolean values. Those are lowered
  // first, which is why MAYBE comes back as 'maybe' in the message, but they are not trimmed, so a
  // leading space makes " yes" invalid.
  EXPECT_EQ(error_text([] { config_patch("Machine-Name", "x"); }), "unknown setting 'Machine-Name'");
  EXPECT_EQ(error_text([] { config_patch("auto-update", " yes"); }), "expected true/false, got ' yes'");
  EXPECT_EQ(error_text([] { config_patch("auto_update", "MAYBE"); }), "expected true/false, got 'maybe'");
}

// A rendezvous URL that is no http(s) base would only fail later, at
// pairing, with a misleading text.
TEST(CommandSteps, RendezvousUrlMustBeAnHttpBase) {
  // A port, a path and a trailing slash are all allowed, and the URL must appear in the patch just
  // as it was typed.
  for (const char* good : {"https://rv.example.com", "http://127.0.0.1:8080", "https://rv.example/base/"}) {
    EXPECT_NE(json::to_json_compact(config_patch("rendezvous-url", good)).find(good), std::string::npos) << good;
  }
  // Refused are a missing or different scheme, a scheme without a host, and a query or fragment,
  // which could not serve as a base for further paths. The scheme must be in lower case.
  for (const char* bad : {"rv.example.com", "ftp://rv.example.com", "https://", "https://rv.example/?x=1",
                          "http://rv.example#top", "", "HTTPS://rv.example"}) {
    // Only the start of the message is compared, so the rest of its wording stays free to change.
    EXPECT_TRUE(error_text([&] { config_patch("rendezvous-url", bad); }).starts_with("rendezvous-url must be an http"))
        << bad;
  }
}

// Digits and words are both accepted, in any letter case. The two lists have to stay apart from
// each other, as parse_bool_setting is what turns the text into the value of a boolean setting.
TEST(CommandSteps, BoolSettings) {
  for (const char* t : {"1", "on", "yes", "true", "TRUE", "On"}) EXPECT_TRUE(parse_bool_setting(t)) << t;
  for (const char* f : {"0", "off", "no", "false", "NO"}) EXPECT_FALSE(parse_bool_setting(f)) << f;
}

// The objects to sort are nested in each other and inside an array, so a sort that stopped at the
// top level, or did not look into array elements, would leave y before x.
TEST(CommandSteps, SortedKeysIsDeep) {
  auto v = json::from_json<json::Value>(R"({"b":1,"a":{"z":[{"y":1,"x":2}],"c":null}})");
  EXPECT_EQ(json::to_json_compact(sorted_keys(v)), R"({"a":{"c":null,"z":[{"x":2,"y":1}]},"b":1})");
}

// Only name and port are set at first, so the rest shows the defaults: protocol tcp, null for host
// and description, and an empty list in allow. Absent values are written out rather than dropped.
TEST(CommandSteps, RequestBodies) {
  CliCommand::Expose expose;
  expose.name = "web";
  expose.port = 3000;
  EXPECT_EQ(json::to_json_compact(expose_body(expose)),
            R"({"name":"web","port":3000,"host":null,"protocol":"tcp","description":null,"allow":[]})");
  // The command's "to" list becomes the "allow" key of the request, in the order given.
  expose.to = {"a", "b", "c"};
  expose.description = "site";
  EXPECT_EQ(json::to_json_compact(expose_body(expose)),
            R"({"name":"web","port":3000,"host":null,"protocol":"tcp","description":"site","allow":["a","b","c"]})");
  // Machine comes before service, the reverse of the <service>.<machine> spelling on the command
  // line and of the pair that split_forward_target returns. Without a port, local_port is sent as
  // null and not as 0.
  EXPECT_EQ(json::to_json_compact(forward_body("studio", "web", std::nullopt)),
            R"({"machine":"studio","service":"web","local_port":null})");
  EXPECT_EQ(json::to_json_compact(forward_body("studio", "web", 8080)),
            R"({"machine":"studio","service":"web","local_port":8080})");
}

}  // namespace
}  // namespace tervik::cli
