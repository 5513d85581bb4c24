// A rendezvous mailbox for end-to-end tests, and the `tervik pair` command
// waiting for its code.
//
//     e2e::Rendezvous rendezvous;                         // tervik-rendezvous on a free port
//     e2e::TestDaemon alpha("alpha"), beta("beta");
//     rendezvous.use_in(alpha.home);                      // TERVIK_RENDEZVOUS
//     auto pair = e2e::PairCommand(alpha.home);           // spawns `tervik pair`
//     std::string code = pair.code();                     // once shown
//     beta.home.run({"add", code, "-y"});
//     pair.process.wait();
#pragma once

#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/circle_fixture.hpp"
#include "tests/e2e/harness.hpp"

namespace e2e {

// `tervik-rendezvous` on 127.0.0.1 and a port of its own choosing.
class Rendezvous {
 public:
  explicit Rendezvous(std::vector<std::string> options = {}) {
    options.push_back("127.0.0.1");
    options.push_back("0");
    process_.emplace(home_.spawn(options, TERVIK_RENDEZVOUS_BINARY));
    auto deadline = std::chrono::steady_clock::now() + 20s;
    const std::string prefix = "listening on ";
    while (std::chrono::steady_clock::now() < deadline) {
      std::string out = process_->out();
      auto at = out.find(prefix);
      if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
        url = out.substr(at + prefix.size(), out.find('\n', at) - at - prefix.size());
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    throw std::runtime_error("tervik-rendezvous did not start: " + process_->err());
  }

  // Points a machine's daemon at this mailbox.
  void use_in(Home& home) const { home.env["TERVIK_RENDEZVOUS"] = url; }

  // Ends the server at once, as a crash would.
  void kill() {
    if (!process_) return;
    process_->signal(SIGKILL);
    process_->wait(10s);
  }

  // The server's process id and port.
  pid_t pid() const { return process_->pid(); }
  std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))); }

  std::string url;  // "http://127.0.0.1:<port>"

 private:
  Home home_;
  std::optional<Process> process_;
};

// `tervik pair` (with `args` before it) running in the background.
struct PairCommand {
  explicit PairCommand(Home& home, std::vector<std::string> args = {}) : home_(home) {
    args.push_back("pair");
    process.emplace(home.spawn(args));
  }

  // The code, once the command shows it; empty when it ends or 20 s pass.
  std::string code() {
    static const std::regex shown("[0-9]{4}-[a-z]+-[a-z]+");
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string out = process->out();
      std::smatch m;
      if (std::regex_search(out, m, shown)) return m.str();
      if (!process_alive(process->pid())) return "";
      std::this_thread::sleep_for(20ms);
    }
    return "";
  }

  // Waits for the end; the exit status (-1 on time-out).
  int finish(std::chrono::milliseconds limit = 30s) {
    auto st = process->wait(limit);
    return st ? *st : -1;
  }

  Home& home_;
  std::optional<Process> process;
};

}  // namespace e2e
