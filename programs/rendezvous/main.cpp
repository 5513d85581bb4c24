// tervik-rendezvous: the mailbox server through which machines pair.
//
//     tervik-rendezvous 0.0.0.0 8080
//     tervik-rendezvous --code-lifetime 600 127.0.0.1 0   # port 0: any free port
//
// Prints "listening on http://ADDRESS:PORT" once it accepts connections and
// runs until SIGINT or SIGTERM. It keeps no state on disk. At start it raises
// its soft limit on open files to the hard limit and keeps its connections
// below it. The per-client limits can be set (for example for a mailbox
// behind a proxy, where every client has the proxy's address):
//
//     tervik-rendezvous --connections-per-client 32 --mailboxes-per-minute 30
//         --guesses-per-minute 10 --idle-timeout 360 0.0.0.0 8080
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "core/pairing/mailbox_server.hpp"
#include "core/util/error.hpp"

namespace {

constexpr const char* USAGE =
    "usage: tervik-rendezvous [--code-lifetime SECS] [--mailbox-lifetime SECS] [--idle-timeout SECS]\n"
    "                         [--connections-per-client N] [--mailboxes-per-minute N] [--guesses-per-minute N]\n"
    "                         ADDRESS PORT\n";

// Descriptors kept back from connections: the listener, the standard
// streams and what the runtime opens.
constexpr rlim_t RESERVED_DESCRIPTORS = 64;

// Raises the soft limit on open files to the hard one; the limit now.
rlim_t raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur;
}

bool parse_number(std::string_view text, unsigned long& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  namespace asio = boost::asio;
  tervik::pairing::MailboxServerLimits limits;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-h" || a == "--help") {
      std::cout << USAGE;
      return 0;
    }
    if ((a == "--code-lifetime" || a == "--mailbox-lifetime" || a == "--idle-timeout") && i + 1 < argc) {
      unsigned long secs = 0;
      if (!parse_number(argv[++i], secs) || secs == 0) {
        std::cerr << "error: " << a << " takes a number of seconds\n";
        return 1;
      }
      (a == "--code-lifetime"      ? limits.code_lifetime
       : a == "--mailbox-lifetime" ? limits.mailbox_lifetime
                                   : limits.idle_timeout) = std::chrono::seconds(secs);
      continue;
    }
    if ((a == "--connections-per-client" || a == "--mailboxes-per-minute" || a == "--guesses-per-minute") &&
        i + 1 < argc) {
      unsigned long n = 0;
      if (!parse_number(argv[++i], n) || n == 0) {
        std::cerr << "error: " << a << " takes a positive number\n";
        return 1;
      }
      (a == "--connections-per-client" ? limits.connections_per_client
       : a == "--mailboxes-per-minute" ? limits.mailboxes_per_minute
                                       : limits.guesses_per_minute) = n;
      continue;
    }
    positional.emplace_back(a);
  }
  unsigned long port = 0;
  if (positional.size() != 2 || !parse_number(positional[1], port) || port > 65535) {
    std::cerr << USAGE;
    return 1;
  }
  if (limits.mailbox_lifetime < limits.code_lifetime) limits.mailbox_lifetime = limits.code_lifetime;
  rlim_t descriptors = raise_descriptor_limit();
  if (descriptors > RESERVED_DESCRIPTORS * 2) {
    limits.max_connections = std::min<std::size_t>(limits.max_connections, descriptors - RESERVED_DESCRIPTORS);
  } else {
    limits.max_connections = std::min<std::size_t>(limits.max_connections, descriptors / 2);
  }
  try {
    asio::io_context io(1);
    tervik::pairing::MailboxServer server(io.get_executor(), limits);
    auto bound = server.listen(positional[0], static_cast<std::uint16_t>(port));
    std::string host = positional[0].find(':') != std::string::npos ? "[" + positional[0] + "]" : positional[0];
    std::cout << "listening on http://" << host << ":" << bound << std::endl;
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
      if (!ec) server.stop();
    });
    int status = 0;
    asio::co_spawn(io, server.serve(), [&](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          std::cerr << "error: " << ex.what() << "\n";
          status = 1;
        }
      }
      signals.cancel();
    });
    io.run();
    return status;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
}
