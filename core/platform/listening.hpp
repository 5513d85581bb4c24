// Listening TCP sockets of this machine, with the process that owns each
// where the system tells.
//
// Only sockets of processes this user may inspect are listed. On Linux the
// kernel's tables (/proc/net/tcp and /proc/net/tcp6) list every socket, and
// the owner is found through the socket inodes among the open files of those
// processes; on macOS lsof lists them (`lsof -nP +c 0 -iTCP -sTCP:LISTEN -F pcn`,
// "+c 0" for command names in full), and each owner's program file comes
// from its text files (`lsof -a -p <pids> -d txt -F pcn`), since the command
// name may still be cut (Linux gives lsof 15 characters).
//
//     for (const ListeningSocket& s : list_listening_sockets()) {
//       use(s.address, s.port, s.pid, s.process);   // "127.0.0.1", 3000, 4242, "node"
//     }
//
// Blocking: it reads files or runs a program, so it belongs on the blocking
// pool. It never fails: what cannot be read is left out.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tervik::platform {

// How long lsof may take.
inline constexpr std::chrono::seconds LSOF_TIMEOUT{10};

// One listening TCP socket.
struct ListeningSocket {
  std::string address;       // the bound address: "127.0.0.1", "0.0.0.0", "::", "::1", ...
  std::uint16_t port = 0;    // the bound port
  std::optional<int> pid;    // the owning process, when known
  std::string process;       // its program name in full, empty when unknown
  std::string executable{};  // the program's file, empty when unknown

  friend bool operator==(const ListeningSocket&, const ListeningSocket&) = default;
};

// One line of /proc/net/tcp or tcp6 in the listening state.
struct ProcNetListener {
  std::string address;
  std::uint16_t port = 0;
  std::uint64_t inode = 0;

  friend bool operator==(const ProcNetListener&, const ProcNetListener&) = default;
};

// The listening sockets of this machine, in the order the system lists them
// (IPv4 before IPv6 on Linux).
std::vector<ListeningSocket> list_listening_sockets();

// The listeners (state 0A) of a /proc/net/tcp (`ipv6` false) or tcp6 (true)
// text; malformed lines are skipped.
std::vector<ProcNetListener> parse_proc_net_tcp(std::string_view text, bool ipv6);

// The sockets of `lsof -F pcn` output: "p" lines give the process id, "c"
// lines its command, "n" lines a bound address ("*:8080", "127.0.0.1:3000",
// "[::1]:5000"; "*" meaning any address, written "0.0.0.0").
std::vector<ListeningSocket> parse_lsof_listeners(std::string_view text);

// The program file of each process in `lsof -d txt -F pcn` output: among a
// process's "n" paths, the first whose file name begins with its (maybe cut)
// "c" command, else its first; paths lsof could not read are skipped.
std::map<int, std::string> parse_lsof_programs(std::string_view text);

}  // namespace tervik::platform
