// HTTP probe against a small loopback server: status classes, redirects,
// time-outs and URLs that do not parse.
#include "core/control/http_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/harness.hpp"

namespace tervik::control {
namespace {

using namespace std::chrono_literals;

// Answers each connection by the path of its request line.
class TinyServer {
 public:
  TinyServer()
      : http_([this](const std::string& path) -> std::optional<std::string> {
          if (path == "/healthz") return "HTTP/1.1 204 No Content\r\n\r\n";
          if (path == "/moved") return "HTTP/1.1 302 Found\r\nLocation: /healthz\r\nContent-Length: 0\r\n\r\n";
          if (path == "/elsewhere")
            return "HTTP/1.1 301 Moved\r\nLocation: " + url("/healthz") + "\r\nContent-Length: 0\r\n\r\n";
          if (path == "/loop") return "HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n";
          if (path == "/silent") return std::nullopt;  // never answered
          if (path == "/broken") return "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n";
          return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        }) {}
  std::string url(std::string_view path) const { return http_.url(path); }

 private:
  e2e::HttpStandIn http_;
};

TEST(HttpProbe, StatusClassesAndRedirects) {
  TinyServer server;
  struct Case {
    const char* path;
    bool up;
  };
  const Case cases[] = {
      {"/healthz", true},  {"/moved", true},   {"/elsewhere", true},
      {"/missing", false}, {"/broken", false}, {"/loop", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http_get_succeeds(server.url(c.path), 2s), c.up) << c.path;
  }
}

TEST(HttpProbe, SilentServerTimesOut) {
  TinyServer server;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(http_get_succeeds(server.url("/silent"), 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(HttpProbe, UnusableUrls) {
  EXPECT_FALSE(http_get_succeeds("not a url", 1s));
  EXPECT_FALSE(http_get_succeeds("ftp://127.0.0.1/", 1s));
  // A closed port on loopback.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  EXPECT_FALSE(http_get_succeeds("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/", 1s));
}

TEST(HttpProbe, UrlParts) {
  auto t = parse_http_url("HTTPS://user@[::1]:8443/a/b?c=1#frag");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->tls);
  EXPECT_EQ(t->host, "::1");
  EXPECT_EQ(t->port, 8443);
  EXPECT_EQ(t->target, "/a/b?c=1");
  t = parse_http_url("http://rv.example");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->port, 80);
  EXPECT_EQ(t->target, "/");
  EXPECT_FALSE(parse_http_url("http://:80/"));
  EXPECT_FALSE(parse_http_url("http://host:99999/"));
}

}  // namespace
}  // namespace tervik::control
