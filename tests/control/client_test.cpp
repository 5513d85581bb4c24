// The control client against a real server on loopback, its failure texts,
// and WebSocket routes driven by the WebSocket client.
#include <atomic>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control/test_server.hpp"
#include "core/control/client.hpp"
#include "tests/support/run.hpp"
#include "tests/support/error_text.hpp"

namespace tervik::control {
namespace {

using tervik::testing::error_text;
using tervik::testing::run_to_end;
using namespace testing;

// The text of the Error that `task` throws ("<no error>" when none).
template <typename T>
std::string failure_of(Runtime& rt, boost::asio::awaitable<T> task) {
  // The task is lazy and does its work inside run_to_end, so an Error it throws comes out there
  // and is turned into text. A result is dropped. The marker differs from "", because some failing
  // replies really have an empty text.
  return error_text([&] { run_to_end(rt, std::move(task)); }, "<no error>");
}

// The body has to parse completely before its error text is used. A repeated error key, a trailing
// comma, the number 01 or a lone surrogate each make it count as plain text, which is then given
// back whole.
TEST(ReplyFailureText, ErrorBodiesGiveTheirTextAnythingElseTheWholeBody) {
  // Some literals are split, as in "a\xff" "b", because a hex escape takes every hex digit after
  // it and \xffb would be read as one escape. Bytes ed a0 80 give three replacement characters,
  // since a0 cannot follow ed and each byte fails alone. Bytes f0 9f 98 are the unfinished start
  // of one character and give one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"error":"boom"})", "boom"},
      {R"( {"error" : "boom"} )"
       "\n",
       "boom"},
      {R"({"error":"boom","code":3})", "boom"},
      {R"({"code":-1.5e3,"nested":{"a":[1,true,{"b":null}]},"error":"x"})", "x"},
      {R"(["boom"])", "boom"},
      {R"({"error":"say \"hi\"\n\t\u00e9 \ud83d\ude00 \/"})", "say \"hi\"\n\t\xc3\xa9 \xf0\x9f\x98\x80 /"},
      // Not an error body: the whole body, character for character.
      {R"({"message":"x"})", R"({"message":"x"})"},
      {R"({"error":5})", R"({"error":5})"},
      {R"({"error":"a","error":"b"})", R"({"error":"a","error":"b"})"},
      {R"({"error":"a"}x)", R"({"error":"a"}x)"},
      {R"({"error":"a"})"
       "\n\n ",
       "a"},
      {R"(["a","b"])", R"(["a","b"])"},
      {R"({"error":"\ud800"})", R"({"error":"\ud800"})"},
      {R"({"error":"a",})", R"({"error":"a",})"},
      {R"({"error":"a","n":01})", R"({"error":"a","n":01})"},
      {"Expected request with `Content-Type: application/json`",
       "Expected request with `Content-Type: application/json`"},
      {"", ""},
      {"  padded  ", "  padded  "},
      // Invalid UTF-8 becomes U+FFFD, one per maximal invalid sequence.
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\xe2\x82"
       "x",
       "\xef\xbf\xbdx"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf0\x9f\x98", "\xef\xbf\xbd"},
      {"ok \xc3\xa9", "ok \xc3\xa9"},
  };
  for (const auto& [body, text] : cases) {
    SCOPED_TRACE(body);
    // The trace above prints the body, so a failing row can be found.
    EXPECT_EQ(reply_failure_text(body), text);
  }
}

TEST(DecodeDaemonResponse, DecoderFailuresGetTheirContext) {
  // When the decoder succeeds, its result is passed on unchanged, whatever its type.
  auto ok = decode_daemon_response("7", [](std::string_view b) { return std::string(b); });
  EXPECT_EQ(ok, "7");
  try {
    // The return type has to be written out: the body just throws, so the lambda would otherwise
    // be deduced to return void and could not be shown to work for a value.
    decode_daemon_response("", [](std::string_view) -> int { fail("EOF while parsing a value"); });
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "decoding daemon response: EOF while parsing a value");
  }
}

// The routes that the client tests share. Besides plain replies there is an echo of what the
// client sent, and there are several ways to fail: a thrown chain of messages, a chosen body with
// status 500, and bytes that are not UTF-8.
Router client_router() {
  Router r;
  r.get("/v1/status",
        [](Request&) -> boost::asio::awaitable<Response> { co_return Response::json(R"({"version":"t"})"); });
  r.post("/v1/echo", [](Request& req) -> boost::asio::awaitable<Response> {
    // The reply joins content type, authorization and body with bars, and a dash stands for an
    // absent header, so one comparison shows all that was sent.
    co_return Response::json(fmt::format("{}|{}|{}", req.header("content-type").value_or("-"),
                                         req.header("authorization").value_or("-"), req.body));
  });
  // json_body() refuses a request without a JSON content type, which a later test relies on when
  // it sends none.
  r.patch("/v1/config",
          [](Request& req) -> boost::asio::awaitable<Response> { co_return Response::json(req.json_body()); });
  r.del("/v1/created", [](Request&) -> boost::asio::awaitable<Response> { co_return Response::json("", 204); });
  r.get("/v1/fail", [](Request&) -> boost::asio::awaitable<Response> {
    // The three messages run from the outermost to the cause. The co_return after the throw is
    // never reached but makes the lambda a coroutine; without it the function would be an ordinary
    // one.
    throw Error(std::vector<std::string>{"no machine 'x' in the circle", "lookup", "gone"});
    co_return Response{};
  });
  r.get("/v1/odd", [](Request& req) -> boost::asio::awaitable<Response> {
    // The test picks the failing body through the query, so one route serves many body forms.
    co_return Response::text(500, req.query_value("body").value_or(""));
  });
  r.get("/v1/bytes", [](Request&) -> boost::asio::awaitable<Response> { co_return Response::text(503, "down \xff"); });
  return r;
}

class ClientTest : public ::testing::Test {
 protected:
  // The server comes first because the client below needs its port while it is being built.
  // Members are destroyed in reverse order, so client and runtime go before the server.
  TestServer server{client_router()};
  Runtime rt{2, 2};
  ControlClient client{ControlInfo{server.port(), TEST_TOKEN, 42, "0.1.0"}};
};

TEST_F(ClientTest, CallsCarryTheTokenAndJsonBody) {
  auto r = run_to_end(rt, client.get("/v1/status"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"version":"t"})");
  // The client is given just the body here; the echo proves that it adds the content type and the
  // bearer token itself.
  auto echo = run_to_end(rt, client.post("/v1/echo", R"({"a":1})"));
  EXPECT_EQ(echo.body, "application/json|Bearer " + TEST_TOKEN + R"(|{"a":1})");
  EXPECT_EQ(run_to_end(rt, client.patch("/v1/config", "{}")).body, "{}");
  // A 204 with an empty body counts as a success and is not decoded.
  auto empty = run_to_end(rt, client.del("/v1/created"));
  EXPECT_EQ(empty.status, 204u);
  EXPECT_EQ(empty.body, "");
  // The path and its query are appended to the address as they stand, with no escaping.
  EXPECT_EQ(client.control_url("/v1/x?path=a"), fmt::format("http://127.0.0.1:{}/v1/x?path=a", server.port()));
}

TEST_F(ClientTest, FailingRepliesBecomeTheDaemonsOwnText) {
  // The chain of messages thrown in the route reaches the caller joined with colons.
  EXPECT_EQ(failure_of(rt, client.get("/v1/fail")), "no machine 'x' in the circle: lookup: gone");
  EXPECT_EQ(failure_of(rt, client.get("/v1/nothing")), "the daemon has no route for GET /v1/nothing");
  // The path exists for another method, so the server answers with an empty body. The call still
  // fails, with "" as its text, which is not the "<no error>" of a success.
  EXPECT_EQ(failure_of(rt, client.del("/v1/status")), "");  // 405
  EXPECT_EQ(failure_of(rt, client.post("/v1/config", "{}")), "");
  // Without a body the client sends no content type, so json_body() in the route refuses the
  // request.
  EXPECT_EQ(failure_of(rt, client.send("PATCH", "/v1/config", std::nullopt)),
            "Expected request with `Content-Type: application/json`");
  // The query decodes to {"error":"x","k":1}, an error body, so just its text is given. The next
  // one decodes to {"message":"x"} and is given back whole.
  EXPECT_EQ(failure_of(rt, client.get("/v1/odd?body=%7B%22error%22%3A%22x%22%2C%22k%22%3A1%7D")), "x");
  EXPECT_EQ(failure_of(rt, client.get("/v1/odd?body=%7B%22message%22%3A%22x%22%7D")), R"({"message":"x"})");
  EXPECT_EQ(failure_of(rt, client.get("/v1/bytes")), "down \xef\xbf\xbd");

  // Just the token differs from the fixture's client, so the refusal must come from the token
  // check.
  ControlClient wrong{ControlInfo{server.port(), "nope", 0, ""}};
  EXPECT_EQ(failure_of(rt, wrong.get("/v1/status")), "missing or invalid token");
}

TEST_F(ClientTest, CreationProbesTheDaemon) {
  // Without any control information there is nothing to connect to, and the text says "not
  // running". A daemon that is known but fails the probe gives "not responding" followed by the
  // cause.
  EXPECT_EQ(failure_of(rt, control_client_new(std::nullopt)), "the Tervik daemon is not running");
  auto made = run_to_end(rt, control_client_new(ControlInfo{server.port(), TEST_TOKEN, 7, "v"}));
  // The client keeps the information it was made from.
  EXPECT_EQ(made.info().pid, 7u);
  EXPECT_EQ(failure_of(rt, control_client_new(ControlInfo{server.port(), "bad", 7, "v"})),
            "the Tervik daemon is not responding: missing or invalid token");

  // The reader runs first; its failure passes unchanged, its nothing means
  // no daemon.
  ControlInfoReader none = [](const std::filesystem::path&) { return std::optional<ControlInfo>(); };
  // This reader puts the directory it was given into its message, so the check below also shows
  // that the path reaches the reader.
  ControlInfoReader broken = [](const std::filesystem::path& dir) -> std::optional<ControlInfo> {
    throw Error(std::vector<std::string>{fmt::format("parsing {}", (dir / "control.json").string()), "EOF"});
  };
  EXPECT_EQ(failure_of(rt, control_client_new("/tmp/x", none)), "the Tervik daemon is not running");
  EXPECT_EQ(failure_of(rt, control_client_new("/tmp/x", broken)), "parsing /tmp/x/control.json: EOF");
}

TEST(ClientCreation, ProbeReplyThatIsNotJsonIsNotResponding) {
  Router r;
  r.get("/v1/status", [](Request&) -> boost::asio::awaitable<Response> { co_return Response::text(200, "hello"); });
  TestServer server{std::move(r)};
  Runtime rt(1, 1);
  // The status is 200, but the probe also decodes the body, and "hello" is not JSON.
  std::string text = failure_of(rt, control_client_new(ControlInfo{server.port(), TEST_TOKEN, 0, ""}));
  // Just the start is compared, because the decoder's own words follow it.
  EXPECT_THAT(text, ::testing::StartsWith("the Tervik daemon is not responding: decoding daemon response: "));
}

TEST(ClientNoDaemon, UnreachablePortIsNotResponding) {
  RefusingPort refusing;
  auto port = refusing.port;
  Runtime rt(1, 1);
  std::string text = failure_of(rt, control_client_new(ControlInfo{port, TEST_TOKEN, 0, ""}));
  // Each layer adds its context, from the failed probe through the request's URL to the
  // connection. The system's words for a refused connection come from system_error, so the test
  // does not fix them.
  EXPECT_EQ(text, fmt::format("the Tervik daemon is not responding: error sending request for url "
                              "(http://127.0.0.1:{}/v1/status): connecting to the daemon: {}",
                              port, system_error(ECONNREFUSED).text()));
}

TEST(ClientReuse, StaleKeptAliveConnectionIsReplacedAndConcurrentCallsWork) {
  Runtime rt(2, 2);
  std::uint16_t port;
  // The first server is held by a pointer so that it can be ended in the middle of the test while
  // the client lives on.
  auto first = std::make_unique<TestServer>(client_router());
  port = first->port();
  ControlClient client{ControlInfo{port, TEST_TOKEN, 0, ""}};
  EXPECT_EQ(run_to_end(rt, client.get("/v1/status")).status, 200u);  // leaves a kept-alive connection
  first.reset();                                                     // closes it
  // A new daemon on the same port: the stale connection is replaced.
  Runtime srt(2, 2);
  ControlServer second(srt.executor(), client_router(), TEST_TOKEN);
  // The client has the old port built in, so the second server must get exactly that one;
  // otherwise the rest of the test means nothing.
  ASSERT_EQ(second.bind(port), port);
  // serve() runs until the server is stopped, so it is started on its own runtime and its end is
  // kept as a future.
  auto done = asio::co_spawn(srt.io(), second.serve(), asio::use_future);
  EXPECT_EQ(run_to_end(rt, client.get("/v1/status")).status, 200u);

  std::vector<std::future<Reply>> calls;
  for (int i = 0; i < 32; ++i) {
    // All 32 calls are started before the first result is awaited, so they overlap on one client.
    // Each sends its own number as the body.
    calls.push_back(asio::co_spawn(rt.io(), client.post("/v1/echo", std::to_string(i)), asio::use_future));
  }
  for (int i = 0; i < 32; ++i) {
    // The bar before the number makes the match exact: a reply ending in "|17" does not pass for
    // 7. A reply handed to the wrong caller would fail here, and get() throws if the call failed.
    EXPECT_TRUE(calls[static_cast<std::size_t>(i)].get().body.ends_with("|" + std::to_string(i)));
  }
  // The stop has to come first, because done.get() waits for serve() to return.
  second.stop();
  done.get();
}

// A raw stand-in server: on each connection it answers the first request
// (kept alive) and drops the connection after reading the second, without a
// reply. Counts the requests it read.
class DroppingServer {
 public:
  // The port stays 0 in the address, so the system picks a free one. The socket listens before the
  // thread starts, so a client can connect as soon as the constructor returns.
  DroppingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    // After binding, getsockname tells which port was picked. It comes in network byte order and
    // is converted for the client.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // A failing accept is the thread's signal to stop; the destructor brings it about.
        // Connections are handled one after another.
        if (c < 0) return;
        // The buffer lives as long as the connection, since one recv may bring the end of one
        // request together with the start of the next.
        std::string in;
        for (int served = 0;; ++served) {
          // One request: the head and a content-length body.
          std::size_t end;
          char buf[4096];
          // The blank line ends the head and may arrive over several reads. If the client closes
          // before it comes, `end` stays npos and the check after the loop gives up the
          // connection.
          while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            auto n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, static_cast<std::size_t>(n));
          }
          if (end == std::string::npos) break;
          auto cl = in.find("Content-Length: ");
          // The header name with its colon and space is 16 characters, so the number starts at cl
          // + 16. A match after `end` would lie in the body and is ignored, and without the header
          // the body counts as empty.
          std::size_t length = cl != std::string::npos && cl < end ? std::stoul(in.substr(cl + 16)) : 0;
          // The body starts 4 characters after `end`, behind the blank line. With the head ending
          // at 100 and a length of 13, 117 characters make one request.
          while (in.size() < end + 4 + length) {
            auto n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, static_cast<std::size_t>(n));
          }
          // This takes out the request just read and leaves bytes of a following one in the
          // buffer.
          in.erase(0, std::min(in.size(), end + 4 + length));
          // A request is counted once it has been read, before the choice to drop it, so the
          // dropped one is in the total.
          requests++;
          // From the second request on, the loop ends with no reply and the connection is closed.
          if (served > 0) break;
          // The exact length lets the client finish reading without a close and keep the
          // connection for its next call.
          std::string reply = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 2\r\n\r\n{}";
          send_all(c, reply);
        }
        ::close(c);
      }
    });
  }
  // Taking down the listening socket makes accept fail, which ends the thread's loop. The join
  // must follow, because destroying a thread object that is still joinable terminates the program.
  ~DroppingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port = 0;
  // The count is atomic because the thread raises it while the test reads it.
  std::atomic<int> requests{0};

 private:
  int fd_ = -1;
  std::thread thread_;
};

// Once a request has been sent, a lost reply does not tell whether it was acted on, so repeating
// it could do the work twice. The failure has to reach the caller instead.
TEST(ClientRetry, ARequestThatReachedTheServerIsNeverSentAgain) {
  DroppingServer server;
  Runtime rt(1, 1);
  ControlClient client{ControlInfo{server.port, TEST_TOKEN, 0, ""}};
  EXPECT_EQ(run_to_end(rt, client.get("/v1/status")).body, "{}");  // leaves a kept-alive connection
  // The second request on it is read and the connection dropped: the typing
  // must not reach the session twice.
  EXPECT_NE(failure_of(rt, client.post("/v1/agents/me/0badf00d/input", R"({"text":"ls"})")), "<no error>");
  // One request was answered and one was read and dropped. A silent repeat would have made it
  // three.
  EXPECT_EQ(server.requests, 2);
}

TEST(ClientRetry, AConnectionTheServerClosedWhenIdleIsNotReused) {
  ServerLimits limits;
  // The server gives up idle connections after 100 ms and the loop sleeps for 400 ms, so each
  // later round finds the previous connection closed.
  limits.idle_time = std::chrono::milliseconds(100);
  TestServer server{client_router(), TEST_TOKEN, limits};
  Runtime rt(1, 1);
  ControlClient client{ControlInfo{server.port(), TEST_TOKEN, 0, ""}};
  for (int i = 0; i < 3; ++i) {
    // The second and third rounds have to notice the closed connection and open a new one. The
    // round number is added to the message on failure.
    EXPECT_EQ(run_to_end(rt, client.post("/v1/echo", "{}")).status, 200u) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the server closes meanwhile
  }
}

// ---- WebSocket routes ----

struct WsState {
  // Sessions raise this on the server's threads while the test thread polls it.
  std::atomic<int> sessions_ended{0};
};

// The handlers and their sessions hold shared ownership of the state, so the counter exists for as
// long as a session can still touch it.
Router websocket_router(std::shared_ptr<WsState> st) {
  Router r;
  r.websocket("/v1/echo/{name}", [st](Request& req) -> boost::asio::awaitable<WebSocketSession> {
    // An error thrown here comes before the upgrade, so the client gets an ordinary HTTP reply
    // with the reason. Once the session has been returned, that is no longer possible.
    if (req.param("name") == "missing") throw Error(fmt::format("no session '{}'", req.param("name")));
    // A value that is not a number from 0 to 65535 is refused at this point too, still before the
    // upgrade. Without the parameter, cols is empty and no greeting is sent.
    auto cols = req.query_u16("cols");
    co_return [st, cols](WebSocket& ws) -> boost::asio::awaitable<void> {
      // The count is raised by a destructor, so it happens however the session ends: by return, by
      // an exception or when the coroutine is torn down.
      struct Count {
        WsState* s;
        ~Count() { s->sessions_ended++; }
      } count{st.get()};
      if (cols) co_await ws.write_text(fmt::format("cols={}", *cols));
      // An empty result means that the other side has closed, which ends the loop just as the
      // binary "bye" does.
      while (auto msg = co_await ws.read()) {
        // The message has to be binary to end the session; the same word as text is echoed as
        // "text:bye".
        if (msg->binary && msg->data == "bye") break;
        if (msg->binary) {
          co_await ws.write_binary(msg->data);
        } else {
          // The prefix on text replies lets a test tell them from binary echoes, which come back
          // unchanged.
          co_await ws.write_text("text:" + msg->data);
        }
      }
    };
  });
  // A bridge-like session: a reader and a pump that writes on its own, run
  // side by side on the connection's executor; the reader's end cancels the
  // pump.
  r.websocket("/v1/ticks", [st](Request&) -> boost::asio::awaitable<WebSocketSession> {
    co_return [st](WebSocket& ws) -> boost::asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      struct Count {
        WsState* s;
        ~Count() { s->sessions_ended++; }
      } count{st.get()};
      auto reader = [&]() -> boost::asio::awaitable<void> {
        while (auto msg = co_await ws.read()) {
          if (msg->data == "bye") co_return;
        }
      };
      // The pump has no end of its own. It stops when it is cancelled in its timer wait or its
      // write.
      auto pump = [&]() -> boost::asio::awaitable<void> {
        asio::steady_timer timer(ws.executor());
        for (int i = 0;; ++i) {
          co_await ws.write_binary(fmt::format("tick {}", i));
          timer.expires_after(std::chrono::milliseconds(2));
          co_await timer.async_wait(asio::use_awaitable);
        }
      };
      // The operator waits for whichever finishes first and cancels the other. The two lambdas are
      // named variables because their coroutines use the captures, which must stay alive until
      // both are done.
      co_await (reader() || pump());
    };
  });
  return r;
}

class WebSocketTest : public ::testing::Test {
 protected:
  // This is declared before the server, whose router takes a copy of the pointer while it is being
  // built.
  std::shared_ptr<WsState> st = std::make_shared<WsState>();
  TestServer server{websocket_router(st)};
  Runtime rt{2, 2};

  // Sessions end on the server's side, possibly after the client is done, so this polls up to 500
  // times with 10 ms between, about 5 seconds. The count covers the whole test so far, and the
  // final check also fails if it is too high.
  void wait_sessions_ended(int n) {
    for (int i = 0; i < 500 && st->sessions_ended < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(st->sessions_ended, n);
  }
};

TEST_F(WebSocketTest, EchoesBinaryAndTextMessagesAndEndsOnEitherSide) {
  auto task = [&]() -> boost::asio::awaitable<void> {
    // The %20 in the name and the cols parameter go through the same request. The greeting it
    // causes has to be read before any echo.
    auto ws = co_await connect_websocket(server.port(), "/v1/echo/studio%20one?cols=80", TEST_TOKEN);
    auto hello = co_await ws->read();
    EXPECT_TRUE(hello && !hello->binary && hello->data == "cols=80");
    // The length is given because the first byte is zero and would otherwise end the string at
    // once.
    std::string bytes("\x00\x01\x02\xff", 4);
    co_await ws->write_binary(bytes);
    auto echo = co_await ws->read();
    EXPECT_TRUE(echo && echo->binary && echo->data == bytes);
    co_await ws->write_text("hi");
    auto text = co_await ws->read();
    EXPECT_TRUE(text && !text->binary && text->data == "text:hi");
    // A message of 1 << 20 bytes, 1048576, must come back whole however it was cut up on the way.
    std::string big(1 << 20, 'z');
    co_await ws->write_binary(big);
    auto big_echo = co_await ws->read();
    EXPECT_TRUE(big_echo && big_echo->data == big);
    // The server's session returns: the server closes, our read ends.
    co_await ws->write_binary("bye");
    auto end = co_await ws->read();
    // The end of the session shows up as an empty result and not as an error.
    EXPECT_FALSE(end.has_value());
  };
  run_to_end(rt, task());
  wait_sessions_ended(1);

  // The client closes: the session's read ends.
  auto closing = [&]() -> boost::asio::awaitable<void> {
    auto ws = co_await connect_websocket(server.port(), "/v1/echo/x", TEST_TOKEN);
    co_await ws->close();
    co_await ws->close();  // twice is harmless
  };
  run_to_end(rt, closing());
  // The first session is still in the total, so the second one brings it to 2.
  wait_sessions_ended(2);
}

TEST_F(WebSocketTest, ReaderAndWriterRunSideBySide) {
  auto task = [&]() -> boost::asio::awaitable<int> {
    auto ws = co_await connect_websocket(server.port(), "/v1/ticks", TEST_TOKEN);
    for (int i = 0; i < 5; ++i) {
      auto msg = co_await ws->read();
      // Ticks are numbered from 0, so a lost or reordered message fails here.
      EXPECT_TRUE(msg && msg->data == fmt::format("tick {}", i));
    }
    co_await ws->write_binary("bye");
    // Ticks already on their way when "bye" is sent may still arrive, so they are counted and not
    // treated as failures. The connection may also end with an error, which is accepted.
    int more = 0;
    try {
      while (co_await ws->read()) ++more;
    } catch (const Error&) {
    }
    co_return more;
  };
  auto more = run_to_end(rt, task());
  // The pump waits 2 ms after each tick, so 1000 more would take at least 2 seconds. Staying below
  // that shows that the reader's end stopped it.
  EXPECT_LT(more, 1000);
  wait_sessions_ended(1);
}

TEST_F(WebSocketTest, TokenInHeaderOrQueryAndRefusalsBeforeTheUpgrade) {
  auto connect_text = [&](std::string target, std::string token) {
    // The inner lambda is called at once and its closure lives until the end of the full
    // expression. failure_of runs the task to its end within that time, so the captured references
    // stay valid.
    return failure_of(rt, [&]() -> boost::asio::awaitable<int> {
      auto ws = co_await connect_websocket(server.port(), target, token);
      co_await ws->close();
      co_return 0;
    }());
  };
  EXPECT_EQ(connect_text("/v1/echo/x", ""), "HTTP error: 401 Unauthorized: missing or invalid token");
  EXPECT_EQ(connect_text("/v1/echo/x", "wrong"), "HTTP error: 401 Unauthorized: missing or invalid token");
  // With no token for the header, the one in the query is enough on its own.
  EXPECT_EQ(connect_text("/v1/echo/x?token=" + TEST_TOKEN, ""), "<no error>");
  // The refusal carries the route's own reason.
  EXPECT_EQ(connect_text("/v1/echo/missing", TEST_TOKEN), "HTTP error: 400 Bad Request: no session 'missing'");
  // The bad number is found while the route prepares the session, so the refusal is still a plain
  // HTTP reply.
  EXPECT_EQ(connect_text("/v1/echo/x?cols=abc", TEST_TOKEN),
            "HTTP error: 400 Bad Request: Failed to deserialize query string: cols: invalid value `abc`, expected an "
            "unsigned 16-bit number");
  EXPECT_EQ(connect_text("/v1/nothing", TEST_TOKEN),
            "HTTP error: 404 Not Found: the daemon has no route for GET /v1/nothing");

  RefusingPort refusing;
  auto refused = failure_of(rt, connect_websocket(refusing.port, "/v1/echo/x", TEST_TOKEN));
  // No HTTP exchange took place, so the text starts with "IO error" and not with a status.
  EXPECT_EQ(refused, "IO error: " + system_error(ECONNREFUSED).text());
}

TEST_F(WebSocketTest, UpgradeChecksAnswerWithTheirTexts) {
  // The key is fixed because the accept value checked at the end is derived from it. Changing one
  // means changing the other.
  const std::string key = "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string v13 = "sec-websocket-version: 13\r\n";
  struct Case {
    std::string target, headers;
    std::string version = "1.1";
    unsigned status;
    std::string body;
  };
  // The first four rows each get one header further, which fixes the order of the checks:
  // Connection, Upgrade, then key and version. The fifth has good headers but comes over HTTP/1.0.
  // The last two pass these checks and fail in the route. Upgrade is found inside a list and in
  // any letter case. Bodies are compared raw, so a route's own error appears as JSON here.
  const std::vector<Case> cases = {
      {"/v1/echo/x", "", "1.1", 400, "Connection header did not include 'upgrade'"},
      {"/v1/echo/x", "connection: keep-alive, Upgrade\r\n", "1.1", 400, "`Upgrade` header did not include 'websocket'"},
      {"/v1/echo/x", "connection: upgrade\r\nupgrade: websocket\r\n" + v13, "1.1", 400,
       "`Sec-WebSocket-Key` header missing"},
      {"/v1/echo/x", "connection: upgrade\r\nupgrade: websocket\r\n" + key + "sec-websocket-version: 12\r\n", "1.1",
       400, "`Sec-WebSocket-Version` header did not include '13'"},
      {"/v1/echo/x", "connection: upgrade\r\nupgrade: websocket\r\n" + key + v13, "1.0", 426,
       "WebSocket request couldn't be upgraded since no upgrade state was present"},
      {"/v1/echo/missing", "connection: upgrade\r\nupgrade: WebSocket\r\n" + key + v13, "1.1", 400,
       R"({"error":"no session 'missing'"})"},
      {"/v1/echo/x?cols=-1", "connection: upgrade\r\nupgrade: websocket\r\n" + key + v13, "1.1", 400,
       "Failed to deserialize query string: cols: invalid value `-1`, expected an unsigned 16-bit number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    // Header texts end with their own line break, so the final one in the format makes the blank
    // line that closes the head, even when a row has no headers.
    auto r = exchange(server.port(),
                      fmt::format("GET {} HTTP/{}\r\nhost: x\r\n{}{}\r\n", c.target, c.version, bearer(), c.headers));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // A well-formed upgrade gets 101 with the accept value.
  int fd = connect_loopback(server.port());
  // The request is written by hand, so the raw answer can be inspected without the WebSocket
  // client.
  send_all(fd, "GET /v1/echo/x HTTP/1.1\r\nhost: x\r\n" + bearer() + "connection: Upgrade\r\nupgrade: websocket\r\n" +
                   key + v13 + "\r\n");
  char buf[1024];
  auto n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  // This has to be asserted before the string is made: a result of -1 converted to an unsigned
  // size would be enormous.
  ASSERT_GT(n, 0);
  std::string head(buf, static_cast<std::size_t>(n));
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
  EXPECT_NE(head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << head;
}

TEST_F(WebSocketTest, StopEndsOpenSessions) {
  auto task = [&]() -> boost::asio::awaitable<bool> {
    auto ws = co_await connect_websocket(server.port(), "/v1/echo/x", TEST_TOKEN);
    co_await ws->write_binary("ping");
    // Waiting for the echo proves that the session is running before the stop; otherwise the stop
    // might come before it had begun.
    co_await ws->read();
    server.server().stop();
    try {
      auto end = co_await ws->read();
      // A clean close reads as empty. A message arriving instead would give false and fail the
      // test.
      co_return !end.has_value();
    } catch (const Error&) {
      co_return true;  // a dropped connection is an end too
    }
  };
  EXPECT_TRUE(run_to_end(rt, task()));
  wait_sessions_ended(1);
  // Ending the sessions is not enough: the server's own task must finish too. The wait is limited
  // to 10 seconds, so a hang becomes a failure here.
  EXPECT_EQ(server.done().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace tervik::control
