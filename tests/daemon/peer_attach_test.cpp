// Attachments over the peer transport, one side real and the other a fake
// peer: the asking side against a scripted serving member (frames it reads
// or refuses, what it writes, how it ends a member that never ends the
// stream and a viewer that takes nothing), and the serving side of a real
// daemon against a fake viewer that leaves.
#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "core/daemon/peer_attach.hpp"
#include "core/util/timeout.hpp"
#include "tests/agents/support.hpp"
#include "tests/daemon/peer_fixture.hpp"

using tervik::net::RequestAgentAttach;
using tervik::net::ResponseError;
using tervik::net::ResponseOk;

using tervik::agents::AttachChannels;
using tervik::agents::AttachClientMessage;
using tervik::agents::AttachDetach;
using tervik::agents::AttachExit;
using tervik::agents::AttachInput;
using tervik::agents::AttachResize;
using tervik::agents::AttachServerMessage;
using tervik::agents::make_output;
using tervik::agents::StartAgent;

namespace tervik::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tervik::testing::eventually;

// What a fake serving member does with one attach stream after reading its
// request.
using Script =
    std::function<boost::asio::awaitable<void>(const net::Request&, transport::SendStream&, transport::RecvStream&)>;

// Holds a stream open (and the task that owns it) for a long while.
boost::asio::awaitable<void> hold(std::chrono::seconds how_long) {
  asio::steady_timer t(co_await asio::this_coro::executor, how_long);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

std::string frame_header(std::uint32_t n) {
  auto h = net::frame_header(n);
  return std::string(h.begin(), h.end());
}

class RemoteAttachSide : public ::testing::Test {
 protected:
  void SetUp() override {
    circle_.emplace(e2e::make_circle_in({{"studio", t_.data}, {"laptop", t_.root / "laptop"}}));
    d_ = t_.start({{"TERVIK_NAME", "studio"}});
    laptop_ = t_.peer(t_.root / "laptop");
  }

  // The laptop answers every stream with `script`.
  void serve(Script script) {
    auto node = laptop_;
    auto loop = [node, script]() -> boost::asio::awaitable<void> {
      for (;;) {
        auto incoming = co_await node->accept();
        if (!incoming) co_return;
        auto conn = std::make_shared<transport::Connection>();
        try {
          *conn = co_await incoming->accept();
        } catch (...) {
          continue;
        }
        auto ex = co_await asio::this_coro::executor;
        auto streams = [conn, script, ex]() -> boost::asio::awaitable<void> {
          for (;;) {
            auto s = std::make_shared<transport::BiStream>();
            try {
              *s = co_await conn->accept_bi();
            } catch (...) {
              co_return;
            }
            auto one = [s, script]() -> boost::asio::awaitable<void> {
              try {
                net::Request request = co_await net::read_request_frame(s->recv);
                co_await script(request, s->send, s->recv);
              } catch (...) {
              }
            };
            asio::co_spawn(ex, one, asio::detached);
          }
        };
        asio::co_spawn(ex, streams, asio::detached);
      }
    };
    asio::co_spawn(t_.rt.executor(), loop, asio::detached);
  }

  AttachChannels attach(std::optional<std::size_t> tail = std::nullopt) {
    return t_.run([&]() -> boost::asio::awaitable<AttachChannels> {
      auto ex = co_await asio::this_coro::executor;
      co_return co_await attach_remote_session(d_, ex, laptop_->id(), "0badf00d", 80, 24, tail);
    });
  }

  // The viewer's messages until the end of its output (or `limit`); `ended`
  // tells whether the end came.
  std::vector<AttachServerMessage> drain(AttachChannels& ch, bool& ended, std::chrono::milliseconds limit = 10s) {
    std::vector<AttachServerMessage> got;
    ended = false;
    eventually(
        [&] {
          while (auto m = ch.output.try_recv(&ended)) got.push_back(std::move(*m));
          return ended;
        },
        limit);
    return got;
  }

  PeerDaemon t_;
  std::optional<e2e::TestCircle> circle_;
  std::shared_ptr<Daemon> d_;
  std::shared_ptr<net::PeerNode> laptop_;
};

boost::asio::awaitable<void> reply_ok(transport::SendStream& send) {
  net::Response ok{ResponseOk{}};
  co_await net::write_response_frame(send, ok);
}

TEST_F(RemoteAttachSide, FramesUpToTheLimitAreReadAndAnythingElseEndsTheOutput) {
  struct Case {
    std::string name, bytes;
    std::vector<AttachServerMessage> messages;
  };
  std::string largest(net::ATTACH_FRAME_LIMIT - 1, 'z');
  const std::vector<Case> cases = {
      {"largest frame, then one too large",
       attach_frame("\x01" + largest) + frame_header(net::ATTACH_FRAME_LIMIT + 1),
       {make_output(largest)}},
      {"an empty frame",
       attach_frame("\x01"
                    "a") +
           frame_header(0) +
           attach_frame("\x01"
                        "b"),
       {make_output("a")}},
      {"an unknown message",
       attach_frame("\x09") + attach_frame("\x01"
                                           "b"),
       {}},
      {"a frame cut short",
       frame_header(10) + "\x01"
                          "abc",
       {}},
      {"the exit",
       attach_frame("\x01"
                    "hi") +
           attach_frame("\x02"
                        "7") +
           attach_frame("\x01"
                        "late"),
       {make_output("hi"), AttachExit{7}}},
  };
  std::atomic<std::size_t> current{0};
  serve([&](const net::Request&, transport::SendStream& send, transport::RecvStream&) -> boost::asio::awaitable<void> {
    co_await reply_ok(send);
    const std::string& bytes = cases[current].bytes;
    if (cases[current].name == "a frame cut short") {
      co_await send.write_all(std::string_view(bytes));
      co_await send.finish();
    } else {
      co_await send.write_all(std::string_view(bytes));
    }
    co_await hold(30s);  // the stream stays open: the viewer's side ends it
  });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    current = i;
    AttachChannels ch = attach();
    bool ended = false;
    auto got = drain(ch, ended);
    EXPECT_TRUE(ended);
    EXPECT_EQ(got, cases[i].messages);
  }
}

TEST_F(RemoteAttachSide, TheRequestAndTheViewersMessagesGoOutAsFrames) {
  struct Seen {
    std::mutex mutex;
    std::vector<net::Request> requests;
    std::vector<std::string> frames;
    bool stream_ended = false;
  };
  auto seen = std::make_shared<Seen>();
  serve([seen](const net::Request& r, transport::SendStream& send,
               transport::RecvStream& recv) -> boost::asio::awaitable<void> {
    {
      std::lock_guard lock(seen->mutex);
      seen->requests.push_back(r);
    }
    co_await reply_ok(send);
    for (;;) {
      auto frame = co_await net::read_attach_frame(recv);
      std::lock_guard lock(seen->mutex);
      if (!frame) {
        seen->stream_ended = true;
        break;
      }
      seen->frames.push_back(*frame);
    }
  });

  AttachChannels ch = attach();
  for (AttachClientMessage m :
       std::vector<AttachClientMessage>{AttachInput{"x"}, AttachResize{80, 24}, AttachDetach{}}) {
    ASSERT_TRUE(ch.input.try_send(m));
  }
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(seen->mutex);
    return seen->stream_ended;
  }));
  {
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->frames, (std::vector<std::string>{"\x01x", std::string("\x02\x00\x50\x00\x18", 5), "\x03"}));
  }
  // A peek's tail is carried as u32: a larger one asks for everything.
  AttachChannels peek = attach(std::size_t{1} << 33);
  peek.input.reset();  // as good as a detach
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(seen->mutex);
    return seen->requests.size() == 2 && seen->frames.size() == 3;
  }));
  std::lock_guard lock(seen->mutex);
  ASSERT_EQ(seen->requests.size(), 2u);
  EXPECT_EQ(seen->requests[0], net::Request(RequestAgentAttach{"0badf00d", 80, 24, std::nullopt}));
  EXPECT_EQ(seen->requests[1], net::Request(RequestAgentAttach{"0badf00d", 80, 24, 4294967295u}));
}

TEST_F(RemoteAttachSide, ARefusalIsTheFailureWithTheMembersText) {
  serve([](const net::Request&, transport::SendStream& send, transport::RecvStream&) -> boost::asio::awaitable<void> {
    net::Response no{ResponseError{"no session '0badf00d'"}};
    co_await net::write_response_frame(send, no);
  });
  try {
    attach();
    FAIL() << "attached";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "no session '0badf00d'");
  }
}

TEST_F(RemoteAttachSide, AMemberThatKeepsTheStreamOpenIsLeftSoonAfterTheDetach) {
  serve([](const net::Request&, transport::SendStream& send,
           transport::RecvStream& recv) -> boost::asio::awaitable<void> {
    co_await reply_ok(send);
    std::string hello = attach_frame("\x01hello");
    co_await send.write_all(std::string_view(hello));
    while (co_await net::read_attach_frame(recv)) {
    }
    co_await hold(60s);  // never finishes its half
  });
  AttachChannels ch = attach();
  AttachClientMessage detach = AttachDetach{};
  ASSERT_TRUE(ch.input.try_send(detach));
  auto left = std::chrono::steady_clock::now();
  bool ended = false;
  auto got = drain(ch, ended, REMOTE_ATTACH_DRAIN_LIMIT + 10s);
  EXPECT_TRUE(ended);
  EXPECT_LT(std::chrono::steady_clock::now() - left, REMOTE_ATTACH_DRAIN_LIMIT + 5s);
  EXPECT_EQ(got, (std::vector<AttachServerMessage>{make_output("hello")}));
}

TEST_F(RemoteAttachSide, AViewerThatTakesNothingLosesOutputButTheStreamIsStillRead) {
  // More than the stream's receive window and the sender's buffer together:
  // the member can write it all only if the asking side keeps reading.
  constexpr int FRAMES = 1300;
  const std::string chunk = "\x01" + std::string(16 * 1024 - 1, 'o');
  auto written = std::make_shared<std::atomic<bool>>(false);
  serve([&, written](const net::Request&, transport::SendStream& send,
                     transport::RecvStream&) -> boost::asio::awaitable<void> {
    co_await reply_ok(send);
    std::string frame = attach_frame(chunk);
    for (int i = 0; i < FRAMES; ++i) co_await send.write_all(std::string_view(frame));
    std::string exit = attach_frame(
        "\x02"
        "0");
    co_await send.write_all(std::string_view(exit));
    co_await send.finish();
    co_await send.acknowledged();
    *written = true;
    co_await hold(30s);
  });
  AttachChannels ch = attach();
  // The viewer takes nothing meanwhile.
  EXPECT_TRUE(eventually([&] { return written->load(); }, 30s));
  bool ended = false;
  auto got = drain(ch, ended);
  EXPECT_TRUE(ended);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), AttachServerMessage(AttachExit{0}));
  // What the queue held when the viewer stalled, what the transport may
  // still have held unread when the viewer began to take output again, and
  // the exit: the rest was dropped.
  EXPECT_GE(got.size(), REMOTE_ATTACH_OUTPUT_QUEUE + 1);
  EXPECT_LT(got.size(), static_cast<std::size_t>(FRAMES) + 1);
}

// ---- the serving side ----

// Prints its size, then idles.
constexpr const char* IDLER = "#!/bin/sh\nstty size\nexec sleep 120\n";

class ServingAttach : public ::testing::Test {
 protected:
  void SetUp() override {
    circle_.emplace(e2e::make_circle_in({{"studio", t_.data}, {"laptop", t_.root / "laptop"}}));
    std::string idler = scripts_.script("idler", IDLER);
    std::ofstream(t_.data / "config.json")
        << R"({"allow_remote_agents":true,"agent_programs":{"opencode":")" << idler << R"("}})";
    d_ = t_.start({{"TERVIK_NAME", "studio"}});
    laptop_ = t_.peer(t_.root / "laptop");
    StartAgent start{"opencode", std::nullopt, scripts_.str(), {}, std::nullopt, 80, 24};
    id_ = d_->sessions->start_session(start, d_->id()).id;
  }

  std::uint64_t viewers() { return d_->sessions->find_session(id_)->viewers(); }

  tervik::testing::ScopedEnv shell_{"SHELL", "/bin/sh"};
  tervik::testing::TempDir scripts_;
  PeerDaemon t_;
  std::optional<e2e::TestCircle> circle_;
  std::shared_ptr<Daemon> d_;
  std::shared_ptr<net::PeerNode> laptop_;
  std::string id_;
};

TEST_F(ServingAttach, TheAttachmentEndsAsSoonAsTheViewersHalfEnds) {
  struct Case {
    std::string name;
    std::string last_words;  // written before the laptop finishes its half
  };
  const std::vector<Case> cases = {
      {"detach", attach_frame("\x03")}, {"end of stream", ""}, {"bad frame", attach_frame("\x07")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto x = std::make_shared<net::PeerExchange>(t_.run([&]() -> boost::asio::awaitable<net::PeerExchange> {
      net::Request request{RequestAgentAttach{id_, 0, 0, std::nullopt}};
      co_return co_await laptop_->open_peer_exchange(d_->id(), request);
    }));
    ASSERT_EQ(x->response, net::Response(ResponseOk{}));
    auto replay = t_.run([&]() -> boost::asio::awaitable<std::optional<std::string>> {
      co_return co_await net::read_attach_frame(x->recv);
    });
    ASSERT_TRUE(replay);
    EXPECT_EQ(replay->substr(0, 7),
              "\x01"
              "24 80\r");
    EXPECT_EQ(viewers(), 1u);

    // The session prints nothing more: the studio must notice the
    // departure from the stream itself.
    std::optional<std::optional<std::string>> after =
        t_.run([&]() -> boost::asio::awaitable<std::optional<std::optional<std::string>>> {
          co_await x->send.write_all(std::string_view(c.last_words));
          co_await x->send.finish();
          auto read = net::read_attach_frame(x->recv);
          co_return co_await with_timeout(read, 5s);
        });
    ASSERT_TRUE(after) << "the serving side kept the stream open";
    EXPECT_FALSE(*after) << "a frame after the viewer left";
    EXPECT_TRUE(eventually([&] { return viewers() == 0; }));
  }
}

}  // namespace
}  // namespace tervik::daemon
