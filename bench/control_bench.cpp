// Control API throughput: GET /v1/status of a real daemon next to nginx
// serving the same bytes as a static file, both driven by the same HTTP
// load client (wrk) with 1, 8 and 64 kept-alive connections. Rounds
// alternate between the two (the order turns from round to round); it
// prints requests per second and latency percentiles of each and their
// ratio.
//
// The daemon is the tervik binary beside this program's build folder (or
// $TERVIK_BIN) with a temporary data directory; nginx runs as a plain
// process (its Debian package's binary, a configuration of its own in a
// temporary folder, a free loopback port), never as a system service.
// scripts/install-bench-deps.sh installs wrk and nginx.
//
//     build/bench/control_bench [seconds-per-round] [rounds]     # default 3 and 3
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_daemon.hpp"

// Starts a daemon, saves its status reply as a file for nginx, and loads both servers in turn with
// wrk. The order in main matters: the daemon must be up before its reply can be fetched, and nginx
// must return that same reply before a round starts, so both sides send equal bodies. Each wrk run
// goes through capture, which leaves its output in a scratch file, and is bracketed by two
// cpu_seconds readings of the server under load. The figures of the rounds are reduced to medians
// per client count, then printed with their ratios.
extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using bench::slurp;

constexpr double DEFAULT_SECONDS = 3.0;
constexpr int DEFAULT_ROUNDS = 3;
// wrk opens this many connections and as many threads up to WRK_THREADS_MAX: 1 client runs on 1
// thread, 8 and 64 run on 4.
constexpr int CLIENT_COUNTS[] = {1, 8, 64};
constexpr int WRK_THREADS_MAX = 4;  // load-client threads at most
// The goal: at least this share of nginx's requests per second.
constexpr double GOAL = 0.5;

// Binds to port 0, which makes the kernel pick an unused port, and reads the choice back with
// getsockname. The socket is closed before returning so that nginx can bind the same port.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Runs `argv` and gives its standard output; exits the bench when it fails.
std::string capture(const std::vector<std::string>& argv, const fs::path& scratch) {
  // The pointers refer to the strings inside `argv`, so they hold only while it lives; the null
  // entry ends the list as the exec family requires.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Every call truncates and reuses this one file, so two captures with the same `scratch` must
  // not overlap.
  fs::path out = scratch / "capture.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only descriptor 1 is redirected, and only in the child; the program's error messages still
  // reach the bench's own standard error.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  // The p variant searches PATH. It returns an error number, not -1, hence the test against 0.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot run %s (scripts/install-bench-deps.sh installs it)\n", args[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal counts as a failure too. The wait above also ensures the output file is
  // complete before it is read.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", args[0]);
    std::exit(1);
  }
  return slurp(out);
}

// One HTTP GET over a fresh connection; the reply body.
std::string http_get(std::uint16_t port, const std::string& target, const std::string& token) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // An empty string is also what a server that isn't listening yet yields, which lets main poll
  // nginx by calling this repeatedly.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  std::string req = "GET " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\nauthorization: Bearer " +
                    token + "\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[8192];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // The first blank line ends the reply head. The status code isn't looked at, so an error page's
  // body is returned like any other.
  auto end = raw.find("\r\n\r\n");
  return end == std::string::npos ? "" : raw.substr(end + 4);
}

// A figure stays 0 when its line isn't found in wrk's output.
struct Round {
  double rps = 0;
  double p50_us = 0, p99_us = 0;
};

// Brings wrk's mixed units to microseconds: "1.25" with "ms" gives 1250, "2" with "s" gives
// 2000000.
double to_us(const std::string& number, const std::string& unit) {
  double v = std::stod(number);
  if (unit == "ms") return v * 1000;
  if (unit == "s") return v * 1e6;
  return v;  // us
}

// One wrk run against `url`.
Round wrk(const std::string& url, const std::string& token, int clients, double seconds, const fs::path& scratch) {
  int threads = std::min(clients, WRK_THREADS_MAX);
  // --latency makes wrk print the percentile lines parsed below. The token is sent to nginx as
  // well, so both servers receive the same request headers.
  std::string out =
      capture({"wrk", "--latency", "-t" + std::to_string(threads), "-c" + std::to_string(clients),
               "-d" + std::to_string(static_cast<int>(seconds)) + "s", "-H", "authorization: Bearer " + token, url},
              scratch);
  Round r;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) r.rps = std::stod(m[1]);
  // The leading newline ties the match to a line that begins with the percentile, so a percentage
  // elsewhere in the report can't be taken for it.
  if (std::regex_search(out, m, std::regex(R"(\n\s+50%\s+([0-9.]+)(us|ms|s))"))) r.p50_us = to_us(m[1], m[2]);
  if (std::regex_search(out, m, std::regex(R"(\n\s+99%\s+([0-9.]+)(us|ms|s))"))) r.p99_us = to_us(m[1], m[2]);
  // wrk prints this line only when there were such replies. They count towards its request rate,
  // so a run with errors would give a misleading figure.
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses: (\d+))"))) {
    std::fprintf(stderr, "%s answered %s requests with an error\n", url.c_str(), m[1].str().c_str());
    std::exit(1);
  }
  return r;
}

// CPU seconds (user and system) that process `pid` and its children that
// are alive have used.
double cpu_seconds(pid_t pid) {
  // Reads one /proc stat file: returns its CPU seconds and, if asked, stores the parent's pid.
  auto of = [](const fs::path& stat_file, pid_t* parent) -> double {
    std::string stat = slurp(stat_file);
    // The program name stands in parentheses and may itself hold spaces or parentheses, so fields
    // are counted from the last ')'. In "42 (a b) S 7 ...", the text two places on starts at "S
    // 7".
    auto close = stat.rfind(')');
    // A process that ended since the directory was listed reads as empty; it adds nothing, and its
    // parent stays 0.
    if (close == std::string::npos) return 0;
    std::istringstream in(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    in >> state >> ppid;
    std::string skip;
    // Skips fields 5 to 13, from the process group to the children's major faults; utime and stime
    // are fields 14 and 15, in clock ticks.
    for (int i = 0; i < 9; ++i) in >> skip;
    double utime = 0, stime = 0;
    in >> utime >> stime;
    if (parent) *parent = static_cast<pid_t>(ppid);
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  };
  double total = of(fs::path("/proc") / std::to_string(pid) / "stat", nullptr);
  std::error_code ec;
  // Needed for nginx, whose worker processes are children of the master and handle the requests.
  // Only direct children are added, not their descendants.
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only the all-digit names in /proc are processes.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    pid_t parent = 0;
    double t = of(entry.path() / "stat", &parent);
    if (parent == pid) total += t;
  }
  return total;
}

// With an even count this is the upper of the two middle values: 1, 2, 3, 4 gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : DEFAULT_SECONDS;
  // Text that isn't a number parses as 0 and lands here too. wrk is given whole seconds, so
  // anything below 1 would become a zero-length run.
  if (seconds < 1) seconds = DEFAULT_SECONDS;
  int rounds = argc > 2 ? std::atoi(argv[2]) : DEFAULT_ROUNDS;
  if (rounds <= 0) rounds = DEFAULT_ROUNDS;
  ::signal(SIGPIPE, SIG_IGN);
  fs::path binary = bench::tervik_binary(argv[0]);
  // An array, not a pointer to a literal, because mkdtemp writes the final name over the X's.
  char tmpl[] = "/tmp/tervik-control-bench-XXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  fs::path data = root / "data";
  fs::path web = root / "nginx";
  fs::create_directories(data);
  fs::create_directories(web / "v1");
  // nginx's workers run as an unprivileged user: they must be able to read.
  ::chmod(root.c_str(), 0755);

  ::setenv("TERVIK_HOME", data.c_str(), 1);
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("TERVIK_CONTROL_PORT", "0", 1);
  ::setenv("TERVIK_PROXY_PORT", "0", 1);
  ::setenv("TERVIK_MODELS_PORT", "0", 1);
  ::setenv("TERVIK_NAME", "bench", 1);
  ::setenv("TERVIK_LOG", "warn", 1);
  ::setenv("TERVIK_UPDATE_URL", "http://127.0.0.1:9/updates/stable.json", 1);
  auto started = bench::start_daemon(binary, root / "daemon.log", data);
  if (!started) return 1;
  pid_t daemon = started->pid;
  std::uint16_t port = started->port;
  std::string token = started->token;

  // nginx serves the daemon's own status reply as a file.
  std::string body = http_get(port, "/v1/status", token);
  // An empty body would also equal the initial `served` below, and the wait for nginx would end
  // before its first try.
  if (body.empty()) {
    std::fprintf(stderr, "no status from the daemon\n");
    return 1;
  }
  // The file's place under `web` mirrors the URL path, so both servers are asked for the same
  // target. The temporary stream closes at the end of the statement, which puts the bytes on disk
  // before nginx starts.
  std::ofstream(web / "v1" / "status") << body;
  std::uint16_t nginx_port = free_port();
  // "daemon off" keeps the master as the forked child, so the pid from fork is the one to measure
  // and signal. The very high keepalive_requests stops nginx from closing connections during a
  // round.
  std::ofstream(web / "nginx.conf") << "worker_processes auto;\n"
                                       "daemon off;\n"
                                       "pid "
                                    << (web / "nginx.pid").string()
                                    << ";\n"
                                       "error_log "
                                    << (web / "error.log").string()
                                    << ";\n"
                                       "events { worker_connections 1024; }\n"
                                       "http {\n"
                                       "  access_log off;\n"
                                       "  keepalive_requests 100000000;\n"
                                       "  client_body_temp_path "
                                    << (web / "tmp").string()
                                    << ";\n"
                                       "  proxy_temp_path "
                                    << (web / "tmp").string()
                                    << ";\n"
                                       "  fastcgi_temp_path "
                                    << (web / "tmp").string()
                                    << ";\n"
                                       "  uwsgi_temp_path "
                                    << (web / "tmp").string()
                                    << ";\n"
                                       "  scgi_temp_path "
                                    << (web / "tmp").string()
                                    << ";\n"
                                       "  server {\n"
                                       "    listen 127.0.0.1:"
                                    << nginx_port
                                    << ";\n"
                                       "    root "
                                    << web.string()
                                    << ";\n"
                                       "    location = /v1/status { default_type application/json; }\n"
                                       "  }\n"
                                       "}\n";
  fs::create_directories(web / "tmp");
  pid_t nginx = ::fork();
  if (nginx == 0) {
    int log = ::open((web / "stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execlp("nginx", "nginx", "-p", web.c_str(), "-e", (web / "error.log").c_str(), "-c", (web / "nginx.conf").c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string served;
  // Up to 100 tries 50 ms apart, about 5 seconds plus the requests. Comparing the whole body shows
  // that nginx is up and that it serves the daemon's exact bytes.
  for (int i = 0; i < 100 && served != body; ++i) {
    std::this_thread::sleep_for(50ms);
    served = http_get(nginx_port, "/v1/status", "");
  }
  if (served != body) {
    std::fprintf(stderr, "nginx did not serve the file (scripts/install-bench-deps.sh installs it; see %s)\n",
                 (web / "error.log").c_str());
    ::kill(daemon, SIGKILL);
    ::kill(nginx, SIGKILL);
    return 1;
  }

  const std::string tervik_url = "http://127.0.0.1:" + std::to_string(port) + "/v1/status";
  const std::string nginx_url = "http://127.0.0.1:" + std::to_string(nginx_port) + "/v1/status";
  std::printf(
      "GET /v1/status, %zu bytes; %d rounds of %.0f s per client count, alternating (wrk, at most %d threads)\n",
      body.size(), rounds, seconds, WRK_THREADS_MAX);
  std::printf("%8s  %-7s %12s %9s %9s %11s\n", "clients", "server", "requests/s", "p50 us", "p99 us", "CPU us/req");
  for (int clients : CLIENT_COUNTS) {
    std::vector<double> t_rps, n_rps, t_p50, n_p50, t_p99, n_p99, t_cpu, n_cpu;
    for (int i = 0; i < rounds; ++i) {
      for (int k = 0; k < 2; ++k) {
        // Round 0 runs tervik then nginx, round 1 nginx then tervik: with i = 1 and k = 0 the
        // comparison is true == false, so nginx goes first.
        bool tervik_turn = (k == 0) == (i % 2 == 0);
        pid_t server = tervik_turn ? daemon : nginx;
        double cpu_before = cpu_seconds(server);
        Round r = wrk(tervik_turn ? tervik_url : nginx_url, token, clients, seconds, root);
        // Divided below by the requests of the round: 1.5 CPU seconds at 50000 requests/s over 3 s
        // is 150000 requests, or 10 us each.
        double cpu = cpu_seconds(server) - cpu_before;
        (tervik_turn ? t_rps : n_rps).push_back(r.rps);
        (tervik_turn ? t_p50 : n_p50).push_back(r.p50_us);
        (tervik_turn ? t_p99 : n_p99).push_back(r.p99_us);
        (tervik_turn ? t_cpu : n_cpu).push_back(r.rps > 0 ? cpu * 1e6 / (r.rps * seconds) : 0);
      }
    }
    // Each figure gets its own median, so the numbers in one printed row may come from different
    // rounds.
    double t = median(t_rps), n = median(n_rps), tc = median(t_cpu), nc = median(n_cpu);
    std::printf("%8d  %-7s %12.0f %9.1f %9.1f %11.1f\n", clients, "tervik", t, median(t_p50), median(t_p99), tc);
    std::printf("%8s  %-7s %12.0f %9.1f %9.1f %11.1f\n", "", "nginx", n, median(n_p50), median(n_p99), nc);
    // A zero nginx median prints as a ratio of 0.00 instead of dividing by zero. The goal is only
    // printed; missing it doesn't change the exit status.
    std::printf("%8s  ratio   %.2fx requests/s (goal: at least %.2fx), %.2fx CPU per request\n", "",
                n > 0 ? t / n : 0.0, GOAL, nc > 0 ? tc / nc : 0.0);
  }

  ::kill(nginx, SIGQUIT);
  ::kill(daemon, SIGINT);
  ::waitpid(nginx, nullptr, 0);
  ::waitpid(daemon, nullptr, 0);
  // Both servers have been waited for by now, so neither still writes into the folder. With an
  // error code passed, a failed removal is ignored rather than thrown.
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
