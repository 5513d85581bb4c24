// A fake daemon for command-line tests: tests/cli/fake_control.py serving
// canned control API replies on a free 127.0.0.1 port, with a temporary
// TERVIK_HOME whose control.json points at it.
//
//     FakeDaemon fake({{"GET /v1/services", ok(R"({"local":[],...})")}});
//     auto r = fake.home.run({"services"});
//     auto sent = fake.requests();   // every request the fake received
#pragma once

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/util/json.hpp"
#include "core/util/json_value.hpp"
#include "tests/e2e/harness.hpp"

namespace runner_test {

namespace json = tervik::json;
using namespace std::chrono_literals;

inline constexpr const char* FAKE_TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef";

// One canned reply in the fake's file format.
inline std::string ok(const std::string& json_text) { return R"({"status":200,"json":)" + json_text + "}"; }
inline std::string status_json(int status, const std::string& json_text) {
  return fmt::format(R"({{"status":{},"json":{}}})", status, json_text);
}
inline std::string status_body(int status, const std::string& body) {
  return fmt::format(R"({{"status":{},"body":{}}})", status, json::to_json_compact(json::Value(body)));
}
inline std::string status_hex(int status, const std::string& hex) {
  return fmt::format(R"({{"status":{},"body_hex":"{}"}})", status, hex);
}
// Replies served in turn; the last one repeats.
inline std::string in_turn(const std::vector<std::string>& replies) {
  return fmt::format("[{}]", fmt::join(replies, ","));
}

// One request as the fake recorded it.
struct Sent {
  std::string method, path, authorization, content_type, body;
};

class FakeDaemon {
 public:
  using Routes = std::vector<std::pair<std::string, std::string>>;

  explicit FakeDaemon(const Routes& routes) {
    std::string file = "{";
    for (std::size_t i = 0; i < routes.size(); ++i) {
      if (i) file += ",";
      file += json::to_json_compact(json::Value(routes[i].first)) + ":" + routes[i].second;
    }
    file += "}";
    auto responses = home.root() / "responses.json";
    std::ofstream(responses) << file;
    log_ = home.root() / "requests.log";
    auto port_file = home.root() / "port";
    server_.emplace(home.spawn({std::string(TERVIK_SOURCE_DIR) + "/tests/cli/fake_control.py", responses.string(),
                                log_.string(), port_file.string(), FAKE_TOKEN},
                               "/usr/bin/python3"));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(port_file) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    port = static_cast<std::uint16_t>(std::stoi(e2e::slurp(port_file)));
    std::filesystem::create_directories(home.data());
    // The pid is the fake's own, so the home's clean-up ends it.
    std::ofstream(home.data() / "control.json")
        << fmt::format(R"({{"port":{},"token":"{}","pid":{},"version":"0.9.0"}})", port, FAKE_TOKEN, server_->pid());
  }
  ~FakeDaemon() {
    if (server_) server_->signal(SIGKILL);
  }

  // Every request received so far, in order.
  std::vector<Sent> requests() const {
    std::vector<Sent> out;
    std::istringstream lines(e2e::slurp(log_));
    std::string line;
    while (std::getline(lines, line)) {
      auto v = json::from_json<json::Value>(line);
      auto text = [&](const char* key) {
        const json::Value* f = v.find(key);
        return f && f->as_string() ? *f->as_string() : std::string();
      };
      out.push_back({text("method"), text("path"), text("authorization"), text("content_type"), text("body")});
    }
    return out;
  }

  // The requests after the creation probe (GET /v1/status).
  std::vector<Sent> calls() const {
    auto all = requests();
    if (!all.empty() && all.front().method == "GET" && all.front().path == "/v1/status") all.erase(all.begin());
    return all;
  }

  e2e::Home home;
  std::uint16_t port = 0;

 private:
  std::filesystem::path log_;
  std::optional<e2e::Process> server_;
};

}  // namespace runner_test
