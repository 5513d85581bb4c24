// Listening sockets: the kernel's tables and lsof's field output, and this
// machine's own listeners with their owner.
#include "core/platform/listening.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tervik::platform {
namespace {

TEST(ListeningTest, ProcNetTcpListenersOnly) {
  std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0\n"
      "   1: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 17 1 0\n"
      "   2: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 99 1 0\n"
      "   3: garbage\n";
  EXPECT_EQ(parse_proc_net_tcp(v4, false),
            (std::vector<ProcNetListener>{{"127.0.0.1", 8080, 4242}, {"0.0.0.0", 22, 17}}));
  // An IPv6 address is four such words, each swapped on its own: the last one, 01000000, becomes
  // bytes 00 00 00 01 and the whole ::1.
  std::string v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:0BB8 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  1000        0 777 1 0\n"
      "   1: 00000000000000000000000000000000:1389 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  1000        0 778 1 0\n";
  EXPECT_EQ(parse_proc_net_tcp(v6, true), (std::vector<ProcNetListener>{{"::1", 3000, 777}, {"::", 5001, 778}}));
}

TEST(ListeningTest, LsofFieldOutput) {
  std::string out = "p101\ncnode\nf23\nn*:3000\nf24\nn[::1]:9229\np202\ncPython\nf5\nn127.0.0.1:8000\nnbad\n";
  EXPECT_EQ(parse_lsof_listeners(out),
            (std::vector<ListeningSocket>{
                {"0.0.0.0", 3000, 101, "node"}, {"::1", 9229, 101, "node"}, {"127.0.0.1", 8000, 202, "Python"}}));
}

TEST(ListeningTest, LsofProgramFilesGiveTheNameInFull) {
  struct Case {
    std::string name, out;
    std::map<int, std::string> programs;
  };
  // A file named like the command wins over earlier ones, so node is picked although dyld comes
  // first. A path that could not be read leaves its pid out of the map, and the " (deleted)"
  // suffix is cut off.
  const std::vector<Case> cases = {
      {"a command cut at 15 characters",
       "p101\nca-listener-with\nftxt\nn/tmp/a-listener-with-a-long-name\n",
       {{101, "/tmp/a-listener-with-a-long-name"}}},
      {"the program among its libraries (macOS lists them as text too)",
       "p202\ncnode\nftxt\nn/usr/lib/dyld\nftxt\nn/opt/homebrew/bin/node\nftxt\nn/usr/lib/libc++.1.dylib\n",
       {{202, "/opt/homebrew/bin/node"}}},
      {"no file named like the command: the first",
       "p303\ncpython3\nftxt\nn/usr/bin/python3.11\nftxt\nn/usr/lib/x.so\n",
       {{303, "/usr/bin/python3.11"}}},
      {"unreadable and replaced files",
       "p1\ncinit\nftxt\nn/proc/1/exe (readlink: Permission denied)\n"
       "p404\ncserver\nftxt\nn/srv/server (deleted)\n",
       {{404, "/srv/server"}}},
      {"several processes", "p5\ncsh\nn/bin/sh\np6\ncsleep\nn/bin/sleep\n", {{5, "/bin/sh"}, {6, "/bin/sleep"}}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_lsof_programs(c.out), c.programs) << c.name;
}

#if defined(__linux__)
TEST(ListeningTest, FindsThisProcessesListenerWithItsOwner) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port lets the kernel pick a free one, so the test cannot clash with a running
  // service; getsockname then reads the choice back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::uint16_t port = ntohs(a.sin_port);
  auto all = list_listening_sockets();
  auto it = std::find_if(all.begin(), all.end(), [&](const ListeningSocket& s) { return s.port == port; });
  // The iterator is dereferenced next, so a missing listener has to end the test here.
  ASSERT_NE(it, all.end());
  EXPECT_EQ(it->address, "127.0.0.1");
  EXPECT_EQ(it->pid, static_cast<int>(::getpid()));
  EXPECT_FALSE(it->process.empty());
  ::close(fd);
}
#endif

}  // namespace
}  // namespace tervik::platform
