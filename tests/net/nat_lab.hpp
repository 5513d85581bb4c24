// A two-NAT lab in network namespaces that the test makes itself (as root):
// a relay host and two NAT routers on one outside bridge (203.0.113.0/24),
// each router with one host behind it (198.18.1.0/24 and 198.18.2.0/24).
// The routers masquerade with endpoint-independent mappings and filter
// unsolicited traffic from outside; `block_direct` also drops UDP between the
// two routers, leaving only the relay. Nothing is bridged to the machine's
// own interfaces; the destructor ends every process left in the namespaces
// and deletes them, and a lab whose test process died without cleaning up is
// swept by the next one.
//
//     if (auto why = NatLab::unavailable()) GTEST_SKIP() << *why;
//     NatLab lab({.block_direct = false});
//     auto relay = lab.spawn(NatLab::Host::relay, {RELAY_BINARY, "--key", ...});
//     auto b = lab.spawn(NatLab::Host::b, {NET_TESTS, "--gtest_filter=NatPeer.Run"}, {{"TVK_ROLE", "serve"}});
//     int port = lab.inside(NatLab::Host::a, [] { return open_listener(); });  // in a's network
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace tervik::transport::testing {

namespace fs = std::filesystem;

// A process started in the lab; its output goes to files.
class LabProcess {
 public:
  LabProcess(pid_t pid, fs::path out, fs::path err) : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}
  LabProcess(LabProcess&& o) noexcept
      : pid_(std::exchange(o.pid_, -1)), out_(std::move(o.out_)), err_(std::move(o.err_)) {}
  LabProcess(const LabProcess&) = delete;
  ~LabProcess() { kill(SIGKILL); }
  // Signals the process (its whole group: `ip netns exec` runs it as a child).
  void kill(int sig) {
    if (pid_ <= 0) return;
    ::kill(-pid_, sig);
    for (int i = 0; i < 500; ++i) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }
  // Waits up to `limit` for the exit; its status, nothing on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  std::string out() const { return read(out_); }
  std::string err() const { return read(err_); }
  // Waits until the output holds a line starting with `prefix`; that line.
  std::optional<std::string> wait_line(const std::string& prefix, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::istringstream in(out());
      std::string line;
      while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) return line;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

 private:
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  pid_t pid_;
  fs::path out_, err_;
};

class NatLab {
 public:
  enum class Host { relay, a, b };
  struct Options {
    bool block_direct = false;
  };
  static constexpr const char* RELAY_IP = "203.0.113.1";
  static constexpr const char* NAT_A_IP = "203.0.113.11";
  static constexpr const char* NAT_B_IP = "203.0.113.12";

  // Why namespaces cannot be made here; nothing when they can.
  static std::optional<std::string> unavailable() {
    if (::geteuid() != 0) return "network namespace tests need root";
    if (std::system("command -v ip >/dev/null 2>&1 && command -v nft >/dev/null 2>&1") != 0) {
      return "network namespace tests need ip (iproute2) and nft (nftables): scripts/install-deps.sh";
    }
    std::string probe = fmt::format("tvp{}", ::getpid() % 100000);
    if (std::system(fmt::format("ip netns add {} >/dev/null 2>&1", probe).c_str()) != 0) {
      return "cannot create network namespaces here (ip netns add failed)";
    }
    std::system(fmt::format("ip netns del {} >/dev/null 2>&1", probe).c_str());
    return std::nullopt;
  }

  explicit NatLab(Options options) : tag_(fmt::format("{}{}x{}", PREFIX, ::getpid(), counter()++)) {
    sweep_stale();
    dir_ = fs::temp_directory_path() / fmt::format("tervik-natlab-{}", tag_);
    fs::create_directories(dir_);
    try {
      build(options);
    } catch (...) {
      teardown();
      throw;
    }
  }

  ~NatLab() { teardown(); }

  const fs::path& dir() const { return dir_; }

  // From now on drops UDP between the two routers (what `block_direct`
  // does from the start), flows that already run included.
  void block_direct_now() {
    for (auto [nat, other] : {std::pair{"na", NAT_B_IP}, std::pair{"nb", NAT_A_IP}}) {
      sh(fmt::format("ip netns exec {} nft insert rule ip filter forward ip daddr {} meta l4proto udp drop", ns(nat),
                     other));
      sh(fmt::format("ip netns exec {} nft insert rule ip filter forward ip saddr {} meta l4proto udp drop", ns(nat),
                     other));
    }
  }

  // Runs `f` on a thread of its own inside `host`'s network: sockets it opens
  // and processes it starts live there. Its result, or what it threw.
  template <class F>
  auto inside(Host host, F&& f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    std::exception_ptr failed;
    std::optional<std::conditional_t<std::is_void_v<R>, int, R>> result;
    std::string file = "/run/netns/" + ns(where(host));
    std::thread t([&] {
      try {
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("cannot open " + file);
        int rc = ::setns(fd, CLONE_NEWNET);
        ::close(fd);
        if (rc != 0) throw std::runtime_error("cannot enter " + file);
        if constexpr (std::is_void_v<R>) {
          f();
        } else {
          result.emplace(f());
        }
      } catch (...) {
        failed = std::current_exception();
      }
    });
    t.join();
    if (failed) std::rethrow_exception(failed);
    if constexpr (!std::is_void_v<R>) return std::move(*result);
  }

  // Starts `argv` on `host` with `env` added to the environment.
  LabProcess spawn(Host host, const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
    static int n = 0;
    auto out = dir_ / fmt::format("out-{}", ++n), err = dir_ / fmt::format("err-{}", n);
    std::string where = ns(NatLab::where(host));
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int z = ::open("/dev/null", O_RDONLY);
      ::dup2(z, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<std::string> args{"ip", "netns", "exec", where};
      args.insert(args.end(), argv.begin(), argv.end());
      std::vector<char*> cargs;
      for (auto& a : args) cargs.push_back(a.data());
      cargs.push_back(nullptr);
      ::execvp("ip", cargs.data());
      ::_exit(127);
    }
    ::setpgid(pid, pid);
    return LabProcess(pid, out, err);
  }

 private:
  // Namespaces of a lab are named PREFIX, the test process's id, "x", the
  // lab's number and the role.
  static constexpr const char* PREFIX = "tvk";
  static constexpr const char* ROLES[] = {"w", "r", "na", "nb", "ha", "hb"};

  static const char* where(Host host) { return host == Host::relay ? "r" : host == Host::a ? "ha" : "hb"; }
  std::string ns(const char* role) const { return tag_ + role; }

  void build(const Options& options) {
    for (const char* n : ROLES) sh(fmt::format("ip netns add {}", ns(n)));
    for (const char* n : ROLES) sh(fmt::format("ip -n {} link set lo up", ns(n)));
    // The outside: a bridge with the relay and both routers.
    sh(fmt::format("ip -n {} link add br0 type bridge", ns("w")));
    sh(fmt::format("ip -n {} link set br0 up", ns("w")));
    for (const char* n : {"r", "na", "nb"}) {
      sh(fmt::format("ip -n {} link add p{} type veth peer name eth0 netns {}", ns("w"), n, ns(n)));
      sh(fmt::format("ip -n {} link set p{} master br0 up", ns("w"), n));
      sh(fmt::format("ip -n {} link set eth0 up", ns(n)));
    }
    sh(fmt::format("ip -n {} addr add {}/24 dev eth0", ns("r"), RELAY_IP));
    sh(fmt::format("ip -n {} addr add {}/24 dev eth0", ns("na"), NAT_A_IP));
    sh(fmt::format("ip -n {} addr add {}/24 dev eth0", ns("nb"), NAT_B_IP));
    // The two LANs.
    for (auto [nat, host, net] : {std::tuple{"na", "ha", 1}, std::tuple{"nb", "hb", 2}}) {
      sh(fmt::format("ip -n {} link add eth1 type veth peer name eth0 netns {}", ns(nat), ns(host)));
      sh(fmt::format("ip -n {} addr add 198.18.{}.1/24 dev eth1", ns(nat), net));
      sh(fmt::format("ip -n {} link set eth1 up", ns(nat)));
      sh(fmt::format("ip -n {} addr add 198.18.{}.2/24 dev eth0", ns(host), net));
      sh(fmt::format("ip -n {} link set eth0 up", ns(host)));
      sh(fmt::format("ip -n {} route add default via 198.18.{}.1", ns(host), net));
      sh(fmt::format("ip netns exec {} sysctl -q -w net.ipv4.ip_forward=1", ns(nat)));
      std::string other = std::string(nat) == "na" ? NAT_B_IP : NAT_A_IP;
      std::string rules = fmt::format(R"(table ip nat {{
  chain post {{ type nat hook postrouting priority 100; oifname "eth0" masquerade; }}
}}
table ip filter {{
  chain forward {{
    type filter hook forward priority 0; policy drop;
    {}
    ct state established,related accept
    iifname "eth1" oifname "eth0" accept
  }}
}}
table ip guard {{
  chain pre {{ type filter hook prerouting priority -150; iifname "eth0" ct state new drop; }}
}}
)",
                                      options.block_direct ? fmt::format("ip daddr {} meta l4proto udp drop\n    ip saddr {} meta l4proto udp drop", other, other) : "");
      auto file = dir_ / fmt::format("{}.nft", nat);
      std::ofstream(file) << rules;
      sh(fmt::format("ip netns exec {} nft -f {}", ns(nat), file.string()));
    }
  }

  // Ends what still runs in the lab's namespaces (agents a daemon left
  // behind included) and deletes them.
  static void remove_namespaces(const std::string& tag) {
    for (const char* n : ROLES) {
      std::system(fmt::format("ip netns pids {0}{1} 2>/dev/null | xargs -r kill -9 2>/dev/null; "
                              "ip netns del {0}{1} >/dev/null 2>&1",
                              tag, n)
                      .c_str());
    }
  }

  void teardown() {
    remove_namespaces(tag_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Deletes the labs of test processes that are gone (killed before their
  // destructors ran).
  static void sweep_stale() {
    DIR* d = ::opendir("/run/netns");
    if (!d) return;
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name, prefix = PREFIX;
      if (name.rfind(prefix, 0) != 0) continue;
      auto x = name.find('x', prefix.size());
      if (x == std::string::npos) continue;
      pid_t pid = static_cast<pid_t>(std::atol(name.substr(prefix.size(), x - prefix.size()).c_str()));
      std::size_t end = x + 1;
      while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end]))) ++end;
      if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(name.substr(0, end));
    }
    ::closedir(d);
    std::sort(stale.begin(), stale.end());
    stale.erase(std::unique(stale.begin(), stale.end()), stale.end());
    for (const auto& tag : stale) remove_namespaces(tag);
  }


  static int& counter() {
    static int c = 0;
    return c;
  }
  void sh(const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
      throw std::runtime_error("lab setup failed: " + cmd);
    }
  }
  std::string tag_;
  fs::path dir_;
};

}  // namespace tervik::transport::testing
