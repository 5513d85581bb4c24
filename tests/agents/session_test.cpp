/*
 * Runs shell scripts as agents in real terminals and follows a session through start, input,
 * resize, viewing, stop, exit and pruning. Input goes through the manager to the child; its output
 * comes back through the scrollback, which the tests poll, and through a broadcast that attached
 * viewers receive. Sessions work on threads of their own, so a test waits for a text or an exit
 * before it relies on it or types the next input. The fixture sets HOME, SHELL and the wall clock,
 * so tests move time themselves. The last two tests start no session.
 */
#include "core/agents/session.hpp"

#include <atomic>
#include <csignal>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>

#include "core/agents/attach_async.hpp"
#include "core/util/error.hpp"
#include "support.hpp"
#include "tests/support/error_text.hpp"

using tervik::agents::AgentRuntimePtr;
using tervik::agents::AttachChannels;
using tervik::agents::AttachClientMessage;
using tervik::agents::AttachDetach;
using tervik::agents::AttachExit;
using tervik::agents::AttachInput;
using tervik::agents::Attachment;
using tervik::agents::AttachOutput;
using tervik::agents::AttachResize;
using tervik::agents::AttachServerMessage;
using tervik::agents::Attention;
using tervik::agents::builtin_adapters;
using tervik::agents::clamp_peek_bytes;
using tervik::agents::ContainerRuntime;
using tervik::agents::NativeRuntime;
using tervik::agents::new_session_id;
using tervik::agents::OUTPUT_BROADCAST_SLOTS;
using tervik::agents::OutputReceiver;
using tervik::agents::PTY_READ_CHUNK;
using tervik::agents::SCROLLBACK_LIMIT;
using tervik::agents::ScrollbackRing;
using tervik::agents::SessionExited;
using tervik::agents::SessionInfo;
using tervik::agents::SessionManager;
using tervik::agents::SessionManagerOptions;
using tervik::agents::SessionPeek;
using tervik::agents::SessionRunning;
using tervik::agents::SessionStatus;
using tervik::agents::StartAgent;
using tervik::agents::subscribe_session;

namespace tervik {
namespace {

using tervik::testing::error_text;
using namespace std::chrono_literals;
using testing::eventually;
using testing::ScopedEnv;
using testing::TempDir;

// Passed as the machine that starts each session; the tests only compare it with started_by, so
// any well-formed id would do.
const MachineId MY_ID = MachineId::parse(std::string(64, 'a'));

// A viewer attached the way the daemon attaches one (`subscribe_session`),
// its two tasks run on a loop of the test's own until they wait: once
// attached and after each message it is sent. `replay` is the output it was
// given so far, `status` whether that ended with the exit.
class TaskViewer {
 public:
  // No tail is given, so this viewer gets the whole scrollback as its replay and is counted among
  // the session's viewers. Settling here means replay() is already filled when the constructor
  // returns.
  TaskViewer(SessionManager& manager, const std::string& id, std::uint16_t cols, std::uint16_t rows)
      : channels_(subscribe_session(manager, loop_.get_executor(), id, cols, rows, std::nullopt)) {
    settle();
  }
  // Lets go of both channels first, then runs the loop so that the tasks can finish while it still
  // exists. restart is needed because a loop that ran out of work does not run again without it.
  // run_for returns early once no work is left, so five seconds is only the upper limit.
  ~TaskViewer() {
    channels_.input.reset();
    channels_.output.reset();
    loop_.restart();
    loop_.run_for(5s);
  }
  TaskViewer(const TaskViewer&) = delete;
  TaskViewer& operator=(const TaskViewer&) = delete;

  // The result of try_send is dropped because a viewer may have detached already: one test sends a
  // second detach after the first.
  void send(AttachClientMessage message) {
    (void)channels_.input.try_send(message);
    settle();
  }
  const std::string& replay() const { return replay_; }
  const SessionStatus& status() const { return status_; }

 private:
  // Polls until a round runs no handler, since one handler can make another ready, then empties
  // the output channel. Output is appended to the replay and an exit sets the status. It does not
  // wait, so whatever other threads deliver later is picked up by the next send.
  void settle() {
    for (;;) {
      loop_.restart();
      if (loop_.poll() == 0) break;
    }
    while (auto m = channels_.output.try_recv()) {
      if (auto* out = std::get_if<AttachOutput>(&*m)) {
        replay_ += *out->data;
      } else {
        status_ = SessionExited{std::get<AttachExit>(*m).code};
      }
    }
  }

  // Must stay declared before channels_: the channels are built from this loop's executor, and
  // members are destroyed in reverse order, so the loop outlives them.
  boost::asio::io_context loop_;
  AttachChannels channels_;
  std::string replay_;
  // Changes only when an exit message arrives through the channel. It is not read from the
  // session, so it shows what a viewer is told.
  SessionStatus status_ = SessionRunning{};
};

// Every session runs a fake agent: claude-code's program is overridden by a
// script in a temp dir, the login shell is /bin/sh and HOME the temp dir.
class SessionTest : public ::testing::Test {
 protected:
  SessionTest() : home_("HOME", dir_.str()), shell_("SHELL", "/bin/sh") {}

  // The script has the same file name on each call, so a second manager in one test also replaces
  // the program the first one runs. The native runtime comes first in the list and any extra ones
  // follow it.
  std::shared_ptr<SessionManager> manager_for(const std::string& agent_body, std::vector<AgentRuntimePtr> extra = {}) {
    std::string agent = dir_.script("agent", "#!/bin/sh\n" + agent_body);
    std::vector<AgentRuntimePtr> runtimes = {std::make_shared<NativeRuntime>()};
    runtimes.insert(runtimes.end(), extra.begin(), extra.end());
    SessionManagerOptions options;
    options.wall_clock = [clock = clock_] { return clock->load(); };
    return SessionManager::create(builtin_adapters(), {{"claude-code", agent}}, runtimes, options);
  }

  StartAgent request(std::vector<std::string> args = {}) {
    StartAgent r;
    r.adapter = "claude-code";
    r.cwd = dir_.str();
    r.args = std::move(args);
    // Columns and rows differ so that swapping them would show: stty prints rows first, "30 100".
    r.cols = 100;
    r.rows = 30;
    return r;
  }

  // Searches the output as the terminal delivered it, escape sequences included and with CR LF at
  // line ends. An id that is no longer known makes find_session throw.
  static bool output_contains(SessionManager& m, const std::string& id, const std::string& text) {
    return m.find_session(id)->scrollback_tail(SCROLLBACK_LIMIT).find(text) != std::string::npos;
  }

  // Returns the exit code, or no value if the wait ran out or the exit carries none. A failed wait
  // is recorded without ending the test, so callers go on with an empty result. The status is
  // copied into a local because get_if needs an object to point into.
  static std::optional<std::int32_t> wait_exit(SessionManager& m, const std::string& id) {
    auto s = m.find_session(id);
    EXPECT_TRUE(eventually([&] { return std::holds_alternative<SessionExited>(s->status()); }));
    SessionStatus status = s->status();
    auto* e = std::get_if<SessionExited>(&status);
    return e ? e->code : std::nullopt;
  }

  // Declared before the two variables because their initialisers use its path.
  TempDir dir_;
  ScopedEnv home_, shell_;
  // Shared with the sessions' threads, which may outlive the test.
  std::shared_ptr<std::atomic<std::uint64_t>> clock_ = std::make_shared<std::atomic<std::uint64_t>>(1'700'000'000);
  // Refers to the same atomic, so adding to it moves the time for each manager this fixture has
  // made.
  std::atomic<std::uint64_t>& now_ = *clock_;
};

TEST_F(SessionTest, AnAgentAsksIsAnsweredAndExitsWithItsCode) {
  // The script shows its arguments, asks a question, waits for the answer and exits with its first
  // argument, so one run covers arguments, attention, input and the exit code.
  auto m = manager_for(
      "echo \"started with $# args: $1|$2\"\n"
      "printf 'Do you want to proceed?\\n\\342\\235\\257 1. Yes\\n2. No\\nEsc to cancel\\n'\n"
      "read answer\n"
      "echo \"answer=$answer\"\n"
      "exit \"$1\"\n");
  SessionInfo info = m->start_session(request({"7", "two words"}), MY_ID);
  EXPECT_EQ(info.id.size(), 8u);
  EXPECT_TRUE(std::regex_match(info.id, std::regex("[0-9a-f]{8}")));
  EXPECT_EQ(info.adapter, "claude-code");
  EXPECT_EQ(info.adapter_name, "Claude Code");
  EXPECT_EQ(info.runtime, "native");
  EXPECT_EQ(info.cwd, dir_.str());
  EXPECT_EQ(info.title, "Claude Code · " + dir_.path().filename().string());
  EXPECT_EQ(info.started_at, now_.load());
  EXPECT_EQ(info.started_by, MY_ID);
  EXPECT_EQ(info.status, SessionStatus(SessionRunning{}));
  // The info is a snapshot from the start, so both fields are unset even if the script has begun
  // to print.
  EXPECT_FALSE(info.attention);
  EXPECT_FALSE(info.last_output_at);

  // This is the last thing printed before the script blocks in read, so the earlier lines are in
  // the scrollback as well.
  ASSERT_TRUE(eventually([&] { return output_contains(*m, info.id, "Esc to cancel"); }));
  EXPECT_TRUE(output_contains(*m, info.id, "started with 2 args: 7|two words"));
  // Attention needs the output to be quiet for a while first.
  std::optional<Attention> attention;
  ASSERT_TRUE(eventually([&] {
    auto list = m->list_sessions();
    attention = list.at(0).attention;
    return attention.has_value();
  }));
  EXPECT_EQ(*attention, (Attention{"Do you want to proceed?", {{"1", "Yes", false}, {"2", "No", false}}}));
  EXPECT_EQ(m->list_sessions().at(0).last_output_at, now_.load());

  // Types the key the detection offered. The carriage return is what the Enter key sends, and the
  // terminal hands it to read as a newline.
  testing::write_session_input(*m, info.id, attention->choices[0].key + "\r");
  // Waits for "answer=1" because a bare "1" would already match the menu.
  ASSERT_TRUE(eventually([&] { return output_contains(*m, info.id, "answer=1"); }));
  EXPECT_EQ(wait_exit(*m, info.id), 7);
  auto listed = m->list_sessions();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].status, SessionStatus(SessionExited{7}));
  EXPECT_FALSE(listed[0].attention);
  // The exited session is still listed but no longer counts as running.
  EXPECT_EQ(m->count_running_sessions(), 0u);
}

TEST_F(SessionTest, TheChildStartsClean) {
  // A descriptor the daemon leaves open and SIGPIPE ignored must not reach it.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // An ignored signal stays ignored across exec, unlike one with a handler, so the start has to
  // reset it. The old setting is put back once the child has exited.
  auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  // The script examines itself: $$ is its own process, so /proc/$$ shows the descriptors and
  // signal mask it was started with. The descriptor's number is written into the script, as the
  // child has no other way to know which one to look for.
  auto m = manager_for(
      "echo \"env=$TERM,$COLORTERM,$TERVIK_SESSION pwd=$(pwd)\"\n"
      "if [ -e /proc/$$/fd/" +
      std::to_string(leaked) +
      " ]; then echo fd=leaked; else echo fd=clean; fi\n"
      "echo \"sigign=$(grep SigIgn /proc/$$/status | cut -f2)\"\n"
      "echo \"sid=$(ps -o sid= -p $$ | tr -d ' ') pid=$$\"\n"
      "echo \"tty=$(tty)\"\n");
  auto info = m->start_session(request(), MY_ID);
  wait_exit(*m, info.id);
  std::signal(SIGPIPE, old_pipe);
  ::close(leaked);
  std::string out = m->find_session(info.id)->scrollback_tail(SCROLLBACK_LIMIT);
  EXPECT_NE(out.find("env=xterm-256color,truecolor,1 pwd=" + dir_.str()), std::string::npos) << out;
  EXPECT_NE(out.find("fd=clean"), std::string::npos) << out;
  std::smatch sm;
  ASSERT_TRUE(std::regex_search(out, sm, std::regex("sigign=([0-9a-f]+)"))) << out;
  // SigIgn is a hexadecimal mask in which signal n has bit n - 1; SIGPIPE is 13 on Linux, so bit
  // 12 must be clear.
  unsigned long long ignored = std::stoull(sm[1], nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << out;
  ASSERT_TRUE(std::regex_search(out, sm, std::regex("sid=(\\d+) pid=(\\d+)"))) << out;
  EXPECT_EQ(sm[1], sm[2]) << "the agent leads a session of its own";
  EXPECT_NE(out.find("tty=/dev/pts/"), std::string::npos) << out;
}

TEST_F(SessionTest, StartFailures) {
  auto m = manager_for("exit 0\n");
  // This path exists but is no directory, and must be refused in the same words as a missing one.
  std::ofstream(dir_.path() / "file") << "x";
  struct Case {
    // Changes one field of a valid request, so the error can only come from that field.
    std::function<void(StartAgent&)> change;
    std::string error;
  };
  // An adapter is found by its id, so the display name is unknown. A leading "~/" is replaced by
  // the home directory, which is why the error shows the full path, while "~nobody-here" is
  // reported as typed.
  const std::vector<Case> cases = {
      {[](StartAgent& r) { r.adapter = "Claude Code"; }, "unknown agent 'Claude Code'"},
      {[](StartAgent& r) { r.runtime = ""; }, "unknown runtime ''"},
      {[](StartAgent& r) { r.runtime = "container"; }, "unknown runtime 'container'"},
      {[&](StartAgent& r) { r.cwd = (dir_.path() / "file").string(); },
       "working directory " + (dir_.path() / "file").string() + " does not exist on this machine"},
      {[](StartAgent& r) { r.cwd = "~/missing"; },
       "working directory " + dir_.str() + "/missing does not exist on this machine"},
      {[](StartAgent& r) { r.cwd = "~nobody-here"; }, "working directory ~nobody-here does not exist on this machine"},
  };
  for (const auto& c : cases) {
    StartAgent r = request();
    c.change(r);
    EXPECT_EQ(error_text([&] { m->start_session(r, MY_ID); }), c.error);
  }
  // A refused start must leave nothing behind in the list.
  EXPECT_TRUE(m->list_sessions().empty());
  EXPECT_EQ(error_text([&] { m->stop_session("00000000"); }), "no session '00000000'");
  EXPECT_EQ(error_text([&] { m->find_session("nope"); }), "no session 'nope'");

  // A program that cannot be executed fails the start with the adapter's name.
  ScopedEnv shell("SHELL", (dir_.path() / "no-such-shell").string());
  // The login shell is what is executed first, so its absence is what gets reported. The failure
  // comes out of start_session itself and not as a session that exited at once.
  EXPECT_EQ(error_text([&] { m->start_session(request(), MY_ID); }),
            "starting Claude Code: No such file or directory (os error 2)");
  EXPECT_TRUE(m->list_sessions().empty());
}

TEST_F(SessionTest, APromptIsTheLastArgumentUnlessBlank) {
  // Brackets around each argument make an empty one visible as <> and show where spaces belong.
  auto m = manager_for("for a in \"$@\"; do printf '<%s>' \"$a\"; done; echo; echo done\n");
  struct Case {
    std::optional<std::string> prompt;
    std::string expected;
  };
  // A prompt that is missing, empty or all spaces adds no argument. Otherwise it is passed
  // unchanged: the outer spaces stay and $(bug) is not expanded.
  const Case cases[] = {
      {std::nullopt, "<-x>\r\n"},
      {"   ", "<-x>\r\n"},
      {"", "<-x>\r\n"},
      {"  fix the $(bug) 'now'  ", "<-x><  fix the $(bug) 'now'  >\r\n"},
  };
  for (const auto& c : cases) {
    StartAgent r = request({"-x"});
    r.prompt = c.prompt;
    auto info = m->start_session(r, MY_ID);
    wait_exit(*m, info.id);
    // Compares the complete output, so one argument too many would fail. The terminal turns each
    // newline of the script into CR LF.
    EXPECT_EQ(m->find_session(info.id)->scrollback_tail(SCROLLBACK_LIMIT), c.expected + "done\r\n");
  }
}

TEST_F(SessionTest, WorkingDirectoryExpansionAndTitles) {
  std::filesystem::create_directories(dir_.path() / "src");
  auto m = manager_for("exit 0\n");
  auto start_in = [&](std::optional<std::string> cwd) {
    StartAgent r = request();
    r.cwd = cwd;
    return m->start_session(r, MY_ID);
  };
  // No directory, an empty one and a lone tilde all mean the home directory.
  EXPECT_EQ(start_in(std::nullopt).cwd, dir_.str());
  EXPECT_EQ(start_in("").cwd, dir_.str());
  EXPECT_EQ(start_in("~").cwd, dir_.str());
  auto src = start_in("~/src");
  EXPECT_EQ(src.cwd, dir_.str() + "/src");
  EXPECT_EQ(src.title, "Claude Code · src");
  {
    // Without HOME an unset directory falls back to the root, and the title shows ~ in place of a
    // directory name.
    ScopedEnv no_home("HOME", std::nullopt);
    auto root = start_in(std::nullopt);
    EXPECT_EQ(root.cwd, "/");
    EXPECT_EQ(root.title, "Claude Code · ~");
  }
}

TEST_F(SessionTest, ResizeReachesTheChild) {
  // The script reports the size on request, so the test sees what the child's side of the terminal
  // has and not what the manager believes.
  auto m = manager_for(
      "while read cmd; do\n"
      "  case \"$cmd\" in size) echo \"size=$(stty size)\";; quit) exit 0;; esac\n"
      "done\n");
  auto info = m->start_session(request(), MY_ID);
  auto session = m->find_session(info.id);
  testing::write_session_input(*m, info.id, "size\r");
  EXPECT_TRUE(eventually([&] { return output_contains(*m, info.id, "size=30 100"); }));
  // resize takes columns first while stty prints rows first, so 90, 40 comes back as "40 90". Each
  // step uses a new size because earlier answers stay in the scrollback and would match again.
  session->resize(90, 40);
  testing::write_session_input(*m, info.id, "size\r");
  EXPECT_TRUE(eventually([&] { return output_contains(*m, info.id, "size=40 90"); }));
  // A viewer's resize message is applied as given.
  TaskViewer viewer(*m, info.id, 0, 0);
  // Sent before the input, so the new size is in force when the child is asked for it.
  viewer.send(AttachResize{33, 11});
  viewer.send(AttachInput{"size\r"});
  EXPECT_TRUE(eventually([&] { return output_contains(*m, info.id, "size=11 33"); }));
  // Subscribing with a size resizes a running session.
  Attachment sized = m->subscribe(info.id, 70, 20, std::nullopt);
  testing::write_session_input(*m, info.id, "size\r");
  EXPECT_TRUE(eventually([&] { return output_contains(*m, info.id, "size=20 70"); }));
  testing::write_session_input(*m, info.id, "quit\r");
  EXPECT_EQ(wait_exit(*m, info.id), 0);

  // The smallest terminal a start opens.
  StartAgent tiny = request();
  // Zero is not refused but raised to the minimum of 20 columns and 5 rows.
  tiny.cols = 0;
  tiny.rows = 0;
  auto small = m->start_session(tiny, MY_ID);
  testing::write_session_input(*m, small.id, "size\r");
  EXPECT_TRUE(eventually([&] { return output_contains(*m, small.id, "size=5 20"); }));
  testing::write_session_input(*m, small.id, "quit\r");
  wait_exit(*m, small.id);
}

TEST_F(SessionTest, AResizeSignalsTheChild) {
  // The shell runs a trap only between commands, so it sleeps in steps of 0.1 s to report a resize
  // soon after the signal. The loop ends by itself after 100 steps, about 10 s.
  auto m = manager_for(
      "trap 'echo \"winch=$(stty size)\"' WINCH\n"
      "echo ready\n"
      "i=0; while [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done\n");
  auto info = m->start_session(request(), MY_ID);
  // "ready" is printed after the trap is set. An earlier resize would go unnoticed, since WINCH is
  // ignored by default.
  ASSERT_TRUE(eventually([&] { return output_contains(*m, info.id, "ready"); }));
  m->find_session(info.id)->resize(81, 25);
  EXPECT_TRUE(eventually([&] { return output_contains(*m, info.id, "winch=25 81"); }));
  m->stop_session(info.id);
  wait_exit(*m, info.id);
}

TEST_F(SessionTest, ReplayAndLiveOutputNeitherGapNorOverlap) {
  // Bursts of numbered lines; a viewer joins in the middle of the stream.
  auto m = manager_for(
      "i=0\n"
      "while [ $i -lt 3000 ]; do\n"
      "  echo \"line $i\"; i=$((i+1))\n"
      "  [ $((i % 200)) -eq 0 ] && sleep 0.02\n"
      "done\n"
      "exit 5\n");
  auto info = m->start_session(request(), MY_ID);
  ASSERT_TRUE(eventually([&] { return output_contains(*m, info.id, "line 600\r\n"); }));
  Attachment viewer = m->subscribe(info.id, 0, 0, std::nullopt);
  EXPECT_EQ(m->find_session(info.id)->viewers(), 1u);
  // Replay and live output are joined in one string. The comparison with all 3000 lines below
  // fails if a single byte is lost or doubled where they meet.
  std::string seen = viewer.replay();
  EXPECT_FALSE(seen.empty());
  int exits = 0, live = 0;
  std::optional<std::int32_t> code;
  // Each message may take up to ten seconds; a timeout fails the assertion and leaves the test, so
  // the loop cannot run on without end.
  for (;;) {
    auto r = viewer.output().recv_for(10s);
    ASSERT_EQ(r.outcome, OutputReceiver::Outcome::message);
    if (auto* out = std::get_if<AttachOutput>(&*r.message)) {
      ASSERT_EQ(exits, 0) << "output after the exit";
      seen += *out->data;
      ++live;
    } else {
      ++exits;
      code = std::get<AttachExit>(*r.message).code;
      break;
    }
  }
  EXPECT_EQ(code, 5);
  EXPECT_GT(live, 0) << "the viewer joined after the stream had ended";
  std::string expected;
  for (int i = 0; i < 3000; ++i) expected += "line " + std::to_string(i) + "\r\n";
  EXPECT_EQ(seen, expected);
  // The exit is the last message, but the broadcast is not closed after it, so the wait runs out
  // instead of reporting closed.
  EXPECT_EQ(viewer.output().recv_for(50ms).outcome, OutputReceiver::Outcome::timed_out);

  // Attaching after the exit: the whole replay and the exit status, no
  // further messages.
  TaskViewer late(*m, info.id, 80, 24);
  EXPECT_EQ(late.replay(), expected);
  EXPECT_EQ(late.status(), SessionStatus(SessionExited{5}));
  EXPECT_EQ(m->find_session(info.id)->viewers(), 2u);
  late.send(AttachDetach{});
  // The second detach must not lower the count again: of the two viewers exactly one is gone.
  late.send(AttachDetach{});
  EXPECT_EQ(m->find_session(info.id)->viewers(), 1u);
  { Attachment gone = std::move(viewer); }
  EXPECT_EQ(m->find_session(info.id)->viewers(), 0u);

  // Tails: 0 copies nothing, a large tail the whole scrollback; neither counts.
  EXPECT_EQ(m->subscribe(info.id, 0, 0, 0).replay(), "");
  // Six bytes are the four digits of the last line and its CR LF.
  EXPECT_EQ(m->subscribe(info.id, 0, 0, 6).replay(), "2999\r\n");
  EXPECT_EQ(m->subscribe(info.id, 0, 0, 10'000'000).replay(), expected);
  EXPECT_EQ(m->find_session(info.id)->viewers(), 0u);
}

TEST_F(SessionTest, StopHangsUpAndAStoppedSessionIsNotSignalledAgain) {
  // The script never ends by itself, so the exit must come from the stop.
  auto m = manager_for("echo ready\nwhile :; do sleep 1; done\n");
  auto info = m->start_session(request(), MY_ID);
  ASSERT_TRUE(eventually([&] { return output_contains(*m, info.id, "ready"); }));
  m->stop_session(info.id);
  EXPECT_EQ(wait_exit(*m, info.id), 1);  // ended by a signal
  EXPECT_TRUE(m->find_session(info.id)->exited_at());
  // Reaped: stopping again succeeds without signalling anything (a signal
  // to the gone pid would fail with "No such process").
  EXPECT_NO_THROW(m->stop_session(info.id));
}

TEST_F(SessionTest, AViewerThatNeverReadsDoesNotHoldTheSessionBack) {
  // If the session waited for its viewers, the terminal would fill, the writing would block and
  // "exit 2" would not be reached.
  auto m = manager_for("head -c 12000000 /dev/zero | tr '\\0' x\nexit 2\n");
  auto info = m->start_session(request(), MY_ID);
  Attachment idle = m->subscribe(info.id, 0, 0, std::nullopt);
  EXPECT_EQ(wait_exit(*m, info.id), 2);
  EXPECT_EQ(m->find_session(info.id)->scrollback_tail(SCROLLBACK_LIMIT), std::string(SCROLLBACK_LIMIT, 'x'));
  // The viewer finds the newest messages the broadcast kept, the exit last.
  std::size_t messages = 0, bytes = 0;
  std::optional<AttachServerMessage> last;
  // Reads without waiting, because the session has exited and what the broadcast kept is there
  // already.
  for (;;) {
    auto r = idle.output().try_recv();
    if (r.outcome != OutputReceiver::Outcome::message) break;
    ++messages;
    if (auto* out = std::get_if<AttachOutput>(&*r.message)) bytes += out->data->size();
    last = r.message;
  }
  EXPECT_LE(messages, OUTPUT_BROADCAST_SLOTS);
  // Part of the output is gone for this viewer, although the session itself read all of it.
  EXPECT_LT(bytes, 12000000u);
  ASSERT_TRUE(last);
  // Overwriting drops the oldest messages first, so even a viewer that fell far behind still
  // learns of the exit.
  EXPECT_EQ(*last, AttachServerMessage(AttachExit{2}));
}

TEST_F(SessionTest, ExitedSessionsArePrunedAfterAnHour) {
  auto m = manager_for("exit \"$1\"\n");
  auto quick = m->start_session(request({"3"}), MY_ID);
  EXPECT_EQ(wait_exit(*m, quick.id), 3);
  auto running = m->start_session(request({"0"}), MY_ID);  // exits too, later
  EXPECT_EQ(wait_exit(*m, running.id), 0);
  ASSERT_EQ(m->list_sessions().size(), 2u);

  // Move the clock: the exits were recorded at now_.
  now_ += 3599;
  // At 3599 seconds after the exits both sessions are still kept.
  auto still = m->list_sessions();
  ASSERT_EQ(still.size(), 2u);
  EXPECT_EQ(m->find_session(quick.id)->info().status, SessionStatus(SessionExited{3}));
  // Now exactly 3600 seconds have passed, and that is already enough: both records go, and a
  // lookup by id fails as for an id that never existed.
  now_ += 1;
  EXPECT_TRUE(m->list_sessions().empty());
  EXPECT_EQ(error_text([&] { m->find_session(quick.id); }), "no session '" + quick.id + "'");
}

// The count includes the descriptor the iterator itself holds open; as that is in each count,
// comparisons still hold.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(SessionTest, AnExitedSessionClosesItsTerminalAndKeepsItsRecord) {
  auto m = manager_for("echo \"bye $1\"\nexit \"$1\"\n");
  // Taken after the manager exists, so that whatever it opened for itself belongs to the baseline.
  const std::size_t before = open_descriptors();
  std::vector<std::string> ids;
  // The exit codes run from 0 to 4 and repeat, so ids[3] exits with 3, which is used below.
  for (int i = 0; i < 40; ++i) ids.push_back(m->start_session(request({std::to_string(i % 5)}), MY_ID).id);
  for (const auto& id : ids) wait_exit(*m, id);
  // Every terminal is closed once its process is reaped and its output
  // read: no descriptor is left behind by 40 sessions.
  EXPECT_TRUE(eventually([&] {
    for (const auto& id : ids) {
      if (m->find_session(id)->holds_terminal()) return false;
    }
    return true;
  }));
  // Polls as well, because descriptors are closed on other threads and may lag behind the exits.
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= before; })) << open_descriptors() << " > " << before;

  // The record, the exit and the output stay.
  ASSERT_EQ(m->list_sessions().size(), 40u);
  auto session = m->find_session(ids[3]);
  EXPECT_EQ(session->info().status, SessionStatus(SessionExited{3}));
  EXPECT_NE(session->scrollback_tail(100).find("bye 3"), std::string::npos);
  // With the terminal gone, the peek can only be served from the kept output.
  SessionPeek peek = m->peek_session(ids[3], 256);
  EXPECT_TRUE(peek.exited);
  EXPECT_EQ(peek.exit_code, 3);
  EXPECT_NE(peek.text.find("bye 3"), std::string::npos);
  Attachment late = m->subscribe(ids[3], 80, 24, std::nullopt);  // no resize of a closed terminal
  EXPECT_EQ(late.status(), SessionStatus(SessionExited{3}));
  // Input has nowhere to go.
  EXPECT_EQ(error_text([&] { testing::write_session_input(*m, ids[3], "hello\r"); }),
            "session " + ids[3] + " has ended");
}

TEST_F(SessionTest, PeekCollectsRecentOutputWithoutCountingAViewer) {
  // "read x" holds the agent until the test types, so the first peek finds it running.
  auto m = manager_for(
      "printf '\\033[1mbold\\033[0m and plain\\n'\n"
      "read x\n"
      "exit 3\n");
  auto info = m->start_session(request(), MY_ID);
  ASSERT_TRUE(eventually([&] { return output_contains(*m, info.id, "plain"); }));
  Attachment viewer = m->subscribe(info.id, 0, 0, std::nullopt);
  SessionPeek peek = m->peek_session(info.id, clamp_peek_bytes(std::nullopt));
  // A peek returns cleaned text: the bold codes are removed and CR LF becomes a plain newline,
  // unlike in scrollback_tail.
  EXPECT_EQ(peek.text, "bold and plain\n");
  EXPECT_FALSE(peek.exited);
  EXPECT_FALSE(peek.exit_code);
  // The one viewer is the attachment made above; the peek added none.
  EXPECT_EQ(m->find_session(info.id)->viewers(), 1u);

  testing::write_session_input(*m, info.id, "\r");
  wait_exit(*m, info.id);
  SessionPeek after = m->peek_session(info.id, 256);
  EXPECT_TRUE(after.exited);
  EXPECT_EQ(after.exit_code, 3);

  // Requests are held between 256 and 524288 bytes, a value in between passes unchanged, and no
  // value means 8192.
  EXPECT_EQ(clamp_peek_bytes(0), 256u);
  EXPECT_EQ(clamp_peek_bytes(100'000'000), 524288u);
  EXPECT_EQ(clamp_peek_bytes(300), 300u);
  EXPECT_EQ(clamp_peek_bytes(std::nullopt), 8192u);
}

TEST_F(SessionTest, ContainerSessionsRunTheToolWithTheExactCommandLine) {
  // Plays the container tool: it answers the availability check with success and otherwise prints
  // its arguments one per line, so the session's output is the command line it was given.
  std::string tool = dir_.script("docker",
                                 "#!/bin/sh\n"
                                 "[ \"$1\" = version ] && exit 0\n"
                                 "for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\n");
  auto container =
      std::make_shared<ContainerRuntime>(tool, "node:22-alpine", std::vector<std::string>{"OPENAI_API_KEY"});
  auto m = manager_for("exit 0\n", {container});
  StartAgent r = request({"it's"});
  r.adapter = "codex";
  r.runtime = "container";
  auto info = m->start_session(r, MY_ID);
  EXPECT_EQ(info.runtime, "container");
  wait_exit(*m, info.id);
  std::string out = m->find_session(info.id)->scrollback_tail(SCROLLBACK_LIMIT);
  std::string expected;
  for (std::string a : {"run", "--rm", "-it", "-e", "TERM=xterm-256color", "-e", "OPENAI_API_KEY", "-v"})
    expected += "<" + a + ">\r\n";
  // The session's directory is mounted at /workspace, which is also where the container starts.
  expected += "<" + dir_.str() + ":/workspace>\r\n<-w>\r\n</workspace>\r\n<node:22-alpine>\r\n<sh>\r\n<-c>\r\n";
  // The whole script sits in one pair of brackets, which shows that it arrived as a single
  // argument.
  expected +=
      "<command -v codex >/dev/null 2>&1 || { echo 'tervik: installing codex...'; npm install -g "
      "@openai/codex >/dev/null; }; exec codex 'it'\\''s'>\r\n";
  EXPECT_EQ(out, expected);

  // A tool that is down makes the runtime unavailable.
  auto down = std::make_shared<ContainerRuntime>(dir_.script("docker-down", "#!/bin/sh\nexit 1\n"), "img",
                                                 std::vector<std::string>{});
  auto m2 = manager_for("exit 0\n", {down});
  // The runtime is registered here but its check fails, so the error differs from the one for an
  // unknown runtime.
  EXPECT_EQ(error_text([&] { m2->start_session(r, MY_ID); }), "the container runtime is not available on this machine");
}

TEST(Scrollback, RingKeepsTheNewestBytesAcrossWrapArounds) {
  ScrollbackRing ring(10);
  ring.append("abc");
  EXPECT_EQ(ring.contents(), "abc");
  // 3 + 7 bytes fill the ring exactly, so nothing is dropped yet.
  ring.append("defghij");
  EXPECT_EQ(ring.contents(), "abcdefghij");
  // Two bytes too many push out the two oldest, a and b.
  ring.append("kl");
  EXPECT_EQ(ring.contents(), "cdefghijkl");
  EXPECT_EQ(ring.tail(4), "ijkl");
  ring.append("mnopqrst");  // wraps across the end of the buffer
  EXPECT_EQ(ring.contents(), "klmnopqrst");
  EXPECT_EQ(ring.tail(0), "");
  // Asking for more than the ring holds gives everything it has.
  EXPECT_EQ(ring.tail(99), "klmnopqrst");
  // Of these 13 bytes only the last ten can stay: 0, 1 and 2 are dropped along with all the older
  // content.
  ring.append("0123456789ABC");  // more than the whole ring at once
  EXPECT_EQ(ring.contents(), "3456789ABC");
  EXPECT_EQ(ring.size(), 10u);

  // The real limit with 600000 bytes in chunks of the read size.
  ScrollbackRing big;
  std::string all;
  // Each chunk repeats one letter and ends in its index, so its length is not the plain read size
  // and a misplaced piece would show. The string all keeps everything, and its last
  // SCROLLBACK_LIMIT bytes are what the ring must hold.
  for (int i = 0; all.size() < 600000; ++i) {
    std::string chunk(PTY_READ_CHUNK, static_cast<char>('a' + i % 26));
    chunk += std::to_string(i);
    all += chunk;
    big.append(chunk);
  }
  EXPECT_EQ(big.size(), SCROLLBACK_LIMIT);
  EXPECT_EQ(big.contents(), all.substr(all.size() - SCROLLBACK_LIMIT));
}

TEST(SessionIds, AreEightLowercaseHexDigits) {
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    std::string id = new_session_id();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}"))) << id;
    ids.insert(id);
  }
  // Eight hex digits allow about 4.3 billion ids, so 200 draws should hardly repeat. The bound
  // tolerates a few repeats but catches a generator that keeps returning the same values.
  EXPECT_GT(ids.size(), 190u);
}

}  // namespace
}  // namespace tervik
