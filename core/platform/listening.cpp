#include "core/platform/listening.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/platform/tools.hpp"

namespace tervik::platform {

namespace fs = std::filesystem;

namespace {

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <class T>
bool parse_number(std::string_view text, T& out, int base) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// The kernel writes each 32-bit word of an address in the machine's own byte
// order, so copying the parsed words back gives the address bytes.
std::optional<std::string> proc_address(std::string_view hex, bool ipv6) {
  std::size_t words = ipv6 ? 4 : 1;
  if (hex.size() != words * 8) return std::nullopt;
  std::array<unsigned char, 16> bytes{};
  for (std::size_t i = 0; i < words; ++i) {
    std::uint32_t word = 0;
    if (!parse_number(hex.substr(i * 8, 8), word, 16)) return std::nullopt;
    std::memcpy(bytes.data() + i * 4, &word, 4);
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text)) return std::nullopt;
  return std::string(text);
}

#if TERVIK_LINUX_API
// The kernel's own tables (Linux): every socket, and which process holds it.
std::string read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A process's program: its file and its name in full.
struct Program {
  std::string name;
  std::string executable;
};

// The program of process `pid`: named after its executable's file, since
// the kernel's own name for it (comm) is cut at 15 characters; comm when the
// executable cannot be read.
[[maybe_unused]] Program program_of(int pid) {
  Program p;
  std::string base = "/proc/" + std::to_string(pid);
  std::array<char, 4096> link{};
  ssize_t n = ::readlink((base + "/exe").c_str(), link.data(), link.size() - 1);
  if (n > 0) {
    std::string exe(link.data(), static_cast<std::size_t>(n));
    constexpr std::string_view DELETED = " (deleted)";  // replaced since it started
    if (std::string_view(exe).ends_with(DELETED)) exe.resize(exe.size() - DELETED.size());
    p.executable = exe;
    auto slash = exe.rfind('/');
    p.name = slash == std::string::npos ? exe : exe.substr(slash + 1);
  }
  if (p.name.empty()) {
    p.name = read_small_file(base + "/comm");
    while (!p.name.empty() && (p.name.back() == '\n' || p.name.back() == '\r')) p.name.pop_back();
  }
  return p;
}

// The processes (among those this user may inspect) that hold the socket
// inodes of `wanted`.
std::map<std::uint64_t, int> socket_owners(const std::set<std::uint64_t>& wanted) {
  std::map<std::uint64_t, int> owners;
  DIR* proc = ::opendir("/proc");
  if (!proc) return owners;
  while (dirent* e = ::readdir(proc)) {
    if (!all_digits(e->d_name)) continue;
    std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) continue;
    while (dirent* f = ::readdir(fds)) {
      if (!all_digits(f->d_name)) continue;
      char link[64];
      std::string path = fd_dir + "/" + f->d_name;
      ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
      if (n <= 0) continue;
      std::string_view target(link, static_cast<std::size_t>(n));
      if (!target.starts_with("socket:[") || !target.ends_with("]")) continue;
      std::uint64_t inode = 0;
      if (!parse_number(target.substr(8, target.size() - 9), inode, 10)) continue;
      if (wanted.contains(inode)) owners.emplace(inode, std::atoi(e->d_name));
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return owners;
}

[[maybe_unused]] std::vector<ListeningSocket> linux_listeners() {
  std::vector<ProcNetListener> found = parse_proc_net_tcp(read_small_file("/proc/net/tcp"), false);
  for (auto& l : parse_proc_net_tcp(read_small_file("/proc/net/tcp6"), true)) found.push_back(std::move(l));
  std::set<std::uint64_t> inodes;
  for (const auto& l : found) {
    if (l.inode != 0) inodes.insert(l.inode);
  }
  auto owners = socket_owners(inodes);
  std::map<int, Program> programs;
  std::vector<ListeningSocket> out;
  for (const auto& l : found) {
    ListeningSocket s{l.address, l.port, std::nullopt, ""};
    auto it = owners.find(l.inode);
    // Sockets of other users' processes are left out, as lsof leaves them out.
    if (it == owners.end()) continue;
    {
      s.pid = it->second;
      auto [program, fresh] = programs.try_emplace(it->second);
      if (fresh) program->second = program_of(it->second);
      s.process = program->second.name;
      s.executable = program->second.executable;
    }
    out.push_back(std::move(s));
  }
  return out;
}
#endif

[[maybe_unused]] std::vector<ListeningSocket> lsof_listeners() {
  try {
    fs::path lsof = tool_path(Tool::lsof);
#if !defined(__APPLE__)
    // macOS keeps lsof in /usr/sbin, Debian in /usr/bin.
    std::error_code ec;
    if (!tool_override(Tool::lsof) && !fs::exists(lsof, ec)) lsof = "/usr/bin/lsof";
#endif
    ToolResult r = run_tool(lsof, {"-nP", "+c", "0", "-iTCP", "-sTCP:LISTEN", "-F", "pcn"}, LSOF_TIMEOUT);
    // lsof exits with 1 when it found nothing.
    if (r.timed_out) return {};
    std::vector<ListeningSocket> out = parse_lsof_listeners(r.out);
    // The command names may be cut (Linux gives lsof 15 characters): each
    // owner's program file, among its text files, gives the name in full.
    std::set<int> pids;
    for (const auto& s : out) {
      if (s.pid) pids.insert(*s.pid);
    }
    if (pids.empty()) return out;
    std::string list;
    for (int pid : pids) list += (list.empty() ? "" : ",") + std::to_string(pid);
    ToolResult files = run_tool(lsof, {"-nP", "+c", "0", "-a", "-p", list, "-d", "txt", "-F", "pcn"}, LSOF_TIMEOUT);
    if (files.timed_out) return out;
    std::map<int, std::string> programs = parse_lsof_programs(files.out);
    for (auto& s : out) {
      auto it = s.pid ? programs.find(*s.pid) : programs.end();
      if (it == programs.end()) continue;
      s.executable = it->second;
      s.process = it->second.substr(it->second.rfind('/') + 1);
    }
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

std::vector<ProcNetListener> parse_proc_net_tcp(std::string_view text, bool ipv6) {
  std::vector<ProcNetListener> out;
  bool header = true;
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    if (header) {
      header = false;
      continue;
    }
    auto fields = split_fields(line);
    // sl, local address, remote address, state, queues, timer, retransmits, uid, timeout, inode
    if (fields.size() < 10 || fields[3] != "0A") continue;
    std::string_view local = fields[1];
    std::size_t colon = local.find(':');
    if (colon == std::string_view::npos) continue;
    auto address = proc_address(local.substr(0, colon), ipv6);
    std::uint16_t port = 0;
    std::uint64_t inode = 0;
    if (!address || !parse_number(local.substr(colon + 1), port, 16) || !parse_number(fields[9], inode, 10)) continue;
    out.push_back({std::move(*address), port, inode});
  }
  return out;
}

std::vector<ListeningSocket> parse_lsof_listeners(std::string_view text) {
  std::vector<ListeningSocket> out;
  std::optional<int> pid;
  std::string command;
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    if (line.empty()) continue;
    char tag = line.front();
    std::string_view value = line.substr(1);
    if (tag == 'p') {
      int p = 0;
      pid = parse_number(value, p, 10) ? std::optional<int>(p) : std::nullopt;
      command.clear();
    } else if (tag == 'c') {
      command = std::string(value);
    } else if (tag == 'n') {
      std::size_t colon = value.rfind(':');
      if (colon == std::string_view::npos) continue;
      std::string_view host = value.substr(0, colon);
      std::uint16_t port = 0;
      if (!parse_number(value.substr(colon + 1), port, 10)) continue;
      std::string address;
      if (host == "*") {
        address = "0.0.0.0";
      } else if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        address = std::string(host.substr(1, host.size() - 2));
      } else {
        address = std::string(host);
      }
      out.push_back({std::move(address), port, pid, command});
    }
  }
  return out;
}

std::map<int, std::string> parse_lsof_programs(std::string_view text) {
  std::map<int, std::string> out;
  std::optional<int> pid;
  std::string command;
  std::vector<std::string> files;
  auto choose = [&] {
    if (!pid || files.empty()) return;
    // The first whose name the (maybe cut) command begins; else the first.
    std::string chosen = files.front();
    for (const auto& f : files) {
      if (!command.empty() && std::string_view(f).substr(f.rfind('/') + 1).starts_with(command)) {
        chosen = f;
        break;
      }
    }
    out[*pid] = chosen;
  };
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    if (line.empty()) continue;
    char tag = line.front();
    std::string_view value = line.substr(1);
    if (tag == 'p') {
      choose();
      int p = 0;
      pid = parse_number(value, p, 10) ? std::optional<int>(p) : std::nullopt;
      command.clear();
      files.clear();
    } else if (tag == 'c') {
      command = std::string(value);
    } else if (tag == 'n') {
      // A path; lsof notes what it could not read after it ("(readlink:
      // Permission denied)") and a file replaced since ("(deleted)").
      constexpr std::string_view DELETED = " (deleted)";
      if (value.ends_with(DELETED)) value.remove_suffix(DELETED.size());
      if (!value.starts_with('/') || value.find(" (") != std::string_view::npos) continue;
      files.emplace_back(value);
    }
  }
  choose();
  return out;
}

std::vector<ListeningSocket> list_listening_sockets() {
#if TERVIK_LINUX_API
  return linux_listeners();
#else
  return lsof_listeners();
#endif
}

}  // namespace tervik::platform
