// A two-NAT lab in network namespaces that the test makes itself (as root):
// a relay host and two NAT routers on one outside bridge (203.0.113.0/24),
// each router with one host behind it (198.18.1.0/24 and 198.18.2.0/24).
// The routers masquerade with endpoint-independent mappings and filter
// unsolicited traffic from outside; `block_direct` also drops UDP between the
// two routers, leaving only the relay. `symmetric_a` makes a's router give
// every outside destination a port of its own, and `mapper_a` runs
// miniupnpd on it (NAT-PMP and PCP, or UPnP IGD only; `router_mappings`
// lists what it mapped), or makes it drop port-mapping requests unanswered.
// Nothing is bridged to the machine's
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
#include <atomic>
#include <cctype>
#include <cstdio>
#include <chrono>
#include <exception>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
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
  // What a's router does with port-mapping requests.
  enum class Mapper {
    none,        // nothing listens for them (the router refuses at once)
    natpmp_pcp,  // miniupnpd with NAT-PMP and PCP (and UPnP IGD)
    upnp,        // miniupnpd with UPnP IGD only
    silent,      // the router drops them unanswered
  };
  struct Options {
    bool block_direct = false;
    // a's router gives every outside destination a port of its own
    // (endpoint-dependent mapping, "symmetric"): no hole punching crosses it.
    bool symmetric_a = false;
    Mapper mapper_a = Mapper::none;
  };
  static constexpr const char* RELAY_IP = "203.0.113.1";
  static constexpr const char* NAT_A_IP = "203.0.113.11";
  static constexpr const char* NAT_B_IP = "203.0.113.12";
  // a's router's outside address as miniupnpd hands it out: miniupnpd
  // refuses to map on a reserved address such as the outside segment's, so
  // the router also holds this one, which looks public. Like every address
  // of the lab it exists only in the lab's namespaces.
  static constexpr const char* NAT_A_PUBLIC_IP = "25.0.113.11";
  static constexpr const char* LAN_A_IP = "198.18.1.2";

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

  ~NatLab() {
    stop_mapper();
    teardown();
  }

  // The mappings miniupnpd holds on a's router: its DNAT rules, one line
  // each ("... dport 20123 dnat ip to 198.18.1.2:20123").
  std::vector<std::string> router_mappings() {
    std::vector<std::string> out;
    std::string text =
        capture(fmt::format("ip netns exec {} nft list chain inet miniupnpd prerouting_miniupnpd", ns("na")));
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("dnat") != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // How many of miniupnpd's mappings the lab has completed (see
  // complete_mappings).
  std::size_t completed_mappings() const { return completed_; }
  // What miniupnpd printed.
  std::string mapper_log() const { return mapper_ ? mapper_->err() + mapper_->out() : std::string(); }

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
  LabProcess spawn(Host host, const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env = {}) {
    return spawn_in(ns(NatLab::where(host)), argv, env);
  }

 private:
  LabProcess spawn_in(const std::string& where, const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env) {
    static int n = 0;
    auto out = dir_ / fmt::format("out-{}", ++n), err = dir_ / fmt::format("err-{}", n);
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
      bool is_a = std::string(nat) == "na";
      bool symmetric = is_a && options.symmetric_a;
      bool mapping = is_a && (options.mapper_a == Mapper::natpmp_pcp || options.mapper_a == Mapper::upnp);
      std::string rules = fmt::format(
          R"(table ip nat {{
  chain post {{ type nat hook postrouting priority 100; oifname "eth0" masquerade{}; }}
}}
table ip filter {{
  chain forward {{
    type filter hook forward priority 0; policy drop;
    {}
    ct state established,related accept
    {}
    iifname "eth1" oifname "eth0" accept
  }}
}}
{}
)",
          symmetric ? " random" : "",
          options.block_direct
              ? fmt::format("ip daddr {} meta l4proto udp drop\n    ip saddr {} meta l4proto udp drop", other, other)
              : "",
          mapping ? "ct status dnat accept" : "",
          // Unsolicited traffic is dropped before conntrack confirms it
          // (see the punching note); a router that maps ports lets its
          // mappings' traffic in.
          mapping ? "" : R"(table ip guard {
  chain pre { type filter hook prerouting priority -150; iifname "eth0" ct state new drop; }
})");
      if (is_a && options.mapper_a == Mapper::silent) {
        rules += R"(table ip silent {
  chain in { type filter hook input priority 0; udp dport { 1900, 5351 } drop; }
}
)";
      }
      if (mapping) rules += MINIUPNPD_TABLE;
      auto file = dir_ / fmt::format("{}.nft", nat);
      std::ofstream(file) << rules;
      sh(fmt::format("ip netns exec {} nft -f {}", ns(nat), file.string()));
    }
    if (options.mapper_a == Mapper::natpmp_pcp || options.mapper_a == Mapper::upnp) start_mapper(options.mapper_a);
  }

  // The table and chains miniupnpd fills (its own start-up script would
  // make them, but sources a helper the package does not ship).
  static constexpr const char* MINIUPNPD_TABLE = R"(table inet miniupnpd {
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
  chain miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
)";

  // miniupnpd on a's router, its LAN side listening, mapping on the public
  // address; for other outside hosts that address is on the segment.
  void start_mapper(Mapper m) {
    sh(fmt::format("ip -n {} addr add {}/24 dev eth0", ns("na"), NAT_A_PUBLIC_IP));
    for (const char* n : {"r", "nb"}) {
      sh(fmt::format("ip -n {} route add {}/32 dev eth0", ns(n), NAT_A_PUBLIC_IP));
    }
    auto conf = dir_ / "miniupnpd.conf";
    std::ofstream(conf) << fmt::format(R"(ext_ifname=eth0
ext_ip={}
listening_ip=eth1
enable_natpmp={}
enable_upnp=yes
secure_mode=yes
system_uptime=yes
uuid=3f1f6a2c-8d4e-4f0b-9d47-2a5b7c1e0d11
upnp_table_name=miniupnpd
upnp_nat_table_name=miniupnpd
upnp_forward_chain=miniupnpd
upnp_nat_chain=prerouting_miniupnpd
upnp_nat_postrouting_chain=postrouting_miniupnpd
allow 1024-65535 198.18.1.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
)",
                                       NAT_A_PUBLIC_IP, m == Mapper::natpmp_pcp ? "yes" : "no");
    std::string where = ns("na");
    mapper_.emplace(
        spawn_in(where, {"miniupnpd", "-d", "-f", conf.string(), "-P", (dir_ / "miniupnpd.pid").string()}, {}));
    // Up once it listens.
    for (int i = 0; i < 200; ++i) {
      if (mapper_log().find(m == Mapper::upnp ? "HTTP listening" : "Listening for NAT-PMP") != std::string::npos) {
        complete_mappings();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("miniupnpd did not start: " + mapper_log());
  }
  void stop_mapper() {
    if (completer_.joinable()) {
      completer_stop_ = true;
      completer_.join();
    }
    if (mapper_) mapper_->kill(SIGKILL);
  }

  // miniupnpd's nftables rules forward a mapped port inward only; outbound
  // traffic from the mapped port still leaves through the random masquerade.
  // A router does as PCP and NAT-PMP describe a mapping (the same outside
  // port both ways), so the lab completes each mapping it sees: packets from
  // the mapped port leave from it, and flows the masquerade made for that
  // port before are forgotten.
  void complete_mappings() {
    std::string where = ns("na");
    sh(fmt::format("ip netns exec {} nft add table ip bidi", where));
    sh(fmt::format("ip netns exec {} nft 'add chain ip bidi post {{ type nat hook postrouting priority 99; }}'",
                   where));
    completer_ = std::thread([this, where] {
      std::set<std::pair<int, int>> done;  // (outside port, inside port)
      while (!completer_stop_) {
        std::set<std::pair<int, int>> now;
        for (const auto& line : router_mappings()) {
          std::smatch m;
          static const std::regex rule("dport ([0-9]+) dnat ip to [0-9.]+:([0-9]+)");
          if (std::regex_search(line, m, rule)) now.insert({std::stoi(m[1]), std::stoi(m[2])});
        }
        if (now != done) {
          std::system(fmt::format("ip netns exec {} nft flush chain ip bidi post", where).c_str());
          for (auto [outside, inside] : now) {
            std::system(fmt::format("ip netns exec {} nft add rule ip bidi post ip saddr {} udp sport {} "
                                    "snat ip to {}:{}",
                                    where, LAN_A_IP, inside, NAT_A_PUBLIC_IP, outside)
                            .c_str());
          }
          std::set<std::pair<int, int>> changed;
          std::set_symmetric_difference(now.begin(), now.end(), done.begin(), done.end(),
                                        std::inserter(changed, changed.begin()));
          for (auto [outside, inside] : changed) {
            std::system(fmt::format("ip netns exec {} conntrack -D -p udp --orig-src {} --sport {} >/dev/null 2>&1",
                                    where, LAN_A_IP, inside)
                            .c_str());
          }
          done = now;
          completed_ = done.size();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }

  static std::string capture(const std::string& cmd) {
    std::string out;
    if (FILE* f = ::popen((cmd + " 2>/dev/null").c_str(), "r")) {
      char buf[4096];
      while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
      ::pclose(f);
    }
    return out;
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
  std::optional<LabProcess> mapper_;
  std::thread completer_;
  std::atomic<bool> completer_stop_{false};
  std::atomic<std::size_t> completed_{0};
};

}  // namespace tervik::transport::testing
