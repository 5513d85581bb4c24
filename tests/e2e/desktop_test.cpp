// Screen sharing through real daemons: the share state, the request bodies
// of the share route, and opening a screen (on systems without a viewer the
// forward is still made, and a client reaches the shared port through it).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/services/views.hpp"
#include "core/util/json.hpp"
#include "tests/e2e/circle_fixture.hpp"
#include "tests/e2e/model_fixture.hpp"
#include "tests/e2e/peer_fixture.hpp"

using tervik::services::DesktopOpened;
using tervik::services::DesktopShareView;
using tervik::services::ForwardView;
using tervik::services::ServicesView;

namespace tervik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#if defined(__APPLE__)
const std::string THIS_SCREEN = "this Mac's screen";
#else
const std::string THIS_SCREEN = "this machine's screen";
#endif

TEST(DesktopE2E, ShareRouteReadsItsOptionalBody) {
  e2e::TestDaemon mac("mac");
  ASSERT_NO_FATAL_FAILURE(mac.start());

  auto state = mac.call("GET", "/v1/desktop");
  ASSERT_EQ(state.status, 200);
  auto view = json::from_json<DesktopShareView>(state.body);
  EXPECT_FALSE(view.shared);

  auto text = e2e::http(mac.home.control_port, "POST", "/v1/desktop/share", mac.token, "allow", "text/plain");
  EXPECT_EQ(text.status, 415) << text.body;
  auto empty = e2e::http(mac.home.control_port, "POST", "/v1/desktop/share", mac.token, "", "application/json");
  EXPECT_EQ(empty.status, 400) << empty.body;
  auto wrong = mac.call("POST", "/v1/desktop/share", R"({"allow":"all"})");
  EXPECT_EQ(wrong.status, 422) << wrong.body;

  // Without a body, and with an empty object, the body is fine: the answer
  // is Screen Sharing's (off, unless something listens on its port — another
  // test may).
#if defined(__APPLE__)
  const std::string off =
      "Screen Sharing is off on this Mac. Turn it on in System Settings \u2192 General \u2192 "
      "Sharing \u2192 Screen Sharing.";
#else
  // This system's own words: there is no System Settings to point at.
  const std::string off =
      "No screen server answers on 127.0.0.1:5900 on this machine. Start a VNC server on that "
      "port to share this machine's screen.";
#endif
  auto off_or_shared = [&](const std::string& reply) {
    bool ok = reply.find(R"({"error":")" + off + R"("})") != std::string::npos ||
              reply.find(R"({"screen_sharing_enabled":true,"shared":true})") != std::string::npos;
    EXPECT_TRUE(ok) << reply;
  };
  auto r = mac.home.run({"desktop", "share"});
  if (r.status != 0) {
    EXPECT_EQ(r.err, "error: " + off + "\n");
  }
  e2e::HttpConnection c(mac.home.control_port);
  c.send("POST /v1/desktop/share HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + mac.token +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  off_or_shared(c.read_to_end());
  off_or_shared(mac.call("POST", "/v1/desktop/share", "{}").body);

  auto unshare = mac.call("DELETE", "/v1/desktop/share");
  EXPECT_EQ(unshare.status, 200);
  EXPECT_FALSE(json::from_json<DesktopShareView>(unshare.body).shared);

  auto self = mac.home.run({"desktop", "open", "self"});
  EXPECT_EQ(self.status, 1);
  EXPECT_EQ(self.err, "error: that is this machine\n");
}

// An echo server standing in for Screen Sharing, on a free port of
// 127.0.0.1 that the daemon is pointed at.
class ScreenStandIn {
 public:
  ScreenStandIn() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  std::uint16_t port() const { return port_; }
  ~ScreenStandIn() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  bool ok() const { return fd_ >= 0; }

 private:
  void loop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::thread([c] {
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) ::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        ::close(c);
      }).detach();
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Sends `text` to 127.0.0.1:`port` and gives back what comes back.
std::string echo_through(std::uint16_t port, const std::string& text) {
  e2e::HttpConnection c(port);
  c.send(text);
  return c.read_bytes(text.size(), 10s);
}

TEST(DesktopE2E, AScreenSharedOnOneMachineIsReachedFromTheOther) {
  ScreenStandIn screen;
  ASSERT_TRUE(screen.ok());
  e2e::TestNetwork net({"studio", "laptop"}, R"("gossip_interval_secs":1)");
  net[0].home.env["TERVIK_SCREEN_SHARING_PORT"] = std::to_string(screen.port());
  ASSERT_NO_FATAL_FAILURE(net.start_all());
  e2e::TestDaemon& studio = net[0];
  e2e::TestDaemon& laptop = net[1];

  auto shared = studio.home.run({"desktop", "share"});
  ASSERT_EQ(shared.status, 0) << shared.err;
  EXPECT_EQ(shared.out, THIS_SCREEN + " is shared with the circle\n");
  EXPECT_EQ(json::from_json<DesktopShareView>(studio.call("GET", "/v1/desktop").body), (DesktopShareView{true, true}));

  // Until the laptop has heard of the share, it refuses; then it forwards.
  e2e::Result opened;
  auto deadline = std::chrono::steady_clock::now() + 40s;
  do {
    opened = laptop.home.run({"--json", "desktop", "open", "studio"});
    if (opened.err.find("does not share its screen") == std::string::npos) break;
    std::this_thread::sleep_for(300ms);
  } while (std::chrono::steady_clock::now() < deadline);
  std::optional<std::uint16_t> port;
  std::smatch m;
  if (opened.status == 0) {
    port = json::from_json<DesktopOpened>(opened.out).local_port;
  } else if (std::regex_search(opened.err, m, std::regex(R"(point a VNC viewer at vnc://127\.0\.0\.1:(\d+))"))) {
    // No viewer on this system: the forward is there all the same.
    port = static_cast<std::uint16_t>(std::stoi(m[1]));
  }
  ASSERT_TRUE(port) << opened.err;
  EXPECT_EQ(echo_through(*port, "RFB 003.008\n"), "RFB 003.008\n");

  // The forward is a normal one, listed with the others; a forward by hand works too.
  auto services = json::from_json<ServicesView>(laptop.call("GET", "/v1/services").body);
  ASSERT_EQ(services.forwards.size(), 1u);
  EXPECT_EQ(services.forwards[0].local_port, *port);
  auto forward = laptop.home.run({"--json", "forward", "screen.studio"});
  ASSERT_EQ(forward.status, 0) << forward.err;
  EXPECT_EQ(echo_through(json::from_json<ForwardView>(forward.out).local_port, "hello"), "hello");

  auto unshared = studio.home.run({"desktop", "unshare"});
  EXPECT_EQ(unshared.out, "screen sharing through Tervik is off\n");
}

TEST(DesktopE2E, SharingNamesWhoSeesItAndOpeningWithoutAViewerSucceeds) {
  ScreenStandIn screen;
  ASSERT_TRUE(screen.ok());
  e2e::TestNetwork net({"studio", "laptop"}, R"("gossip_interval_secs":1)");
  net[0].home.env["TERVIK_SCREEN_SHARING_PORT"] = std::to_string(screen.port());
  ASSERT_NO_FATAL_FAILURE(net.start_all());
  e2e::TestDaemon& studio = net[0];
  e2e::TestDaemon& laptop = net[1];

  auto shared = studio.home.run({"desktop", "share", "--to", "laptop"});
  ASSERT_EQ(shared.status, 0) << shared.err;
  EXPECT_EQ(shared.out, THIS_SCREEN + " is shared with laptop\n");

  e2e::Result opened;
  auto deadline = std::chrono::steady_clock::now() + 40s;
  do {
    opened = laptop.home.run({"--json", "desktop", "open", "studio"});
    if (opened.err.find("does not share its screen") == std::string::npos) break;
    std::this_thread::sleep_for(300ms);
  } while (std::chrono::steady_clock::now() < deadline);
#if !defined(__APPLE__)
  // No Screen Sharing application here: the forward is what the user gets,
  // and the command succeeds with its --json output.
  ASSERT_EQ(opened.status, 0) << opened.err;
  auto view = json::from_json<DesktopOpened>(opened.out);
  EXPECT_EQ(view.url, "vnc://127.0.0.1:" + std::to_string(view.local_port));
  const std::string note =
      "note: there is no Screen Sharing application on this system; point a VNC viewer at " + view.url + "\n";
  EXPECT_EQ(opened.err, note);
  EXPECT_EQ(echo_through(view.local_port, "RFB 003.008\n"), "RFB 003.008\n");

  auto human = laptop.home.run({"desktop", "open", "studio"});
  ASSERT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.out, "opening studio (" + view.url + ")\n");
  EXPECT_EQ(human.err, note);
#endif
}

}  // namespace
}  // namespace tervik
