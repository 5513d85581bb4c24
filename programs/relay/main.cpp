// tervik-relay: a relay server for the peer transport, for a self-hosted
// relay or the tests.
//
//     tervik-relay --key relay.key                          # QUIC on UDP 7842, health page on TCP 8080
//     tervik-relay --key relay.key --listen 203.0.113.1 --port 7842 --http-port 8080
//     tervik-relay --key relay.key --listen 127.0.0.1 --port 0 --http-port 0   # free ports (tests)
//
// The key file holds the relay's Ed25519 seed as 64 hex characters and is
// created (mode 0600) when missing. Once serving, the program prints one
// line, "tervik-relay {key} quic {address} http {address}", and runs until
// SIGINT or SIGTERM. Machines use it with relay_url set to the health page's
// URL, http://HOST:HTTP-PORT (the QUIC service must then be on port 7842).
// --max-records caps what it keeps of the keys it served, and
// --registrations-per-minute what one client address may register (raise it
// for a relay that all clients reach through one proxy address).
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "core/net/transport/relay_server.hpp"
#include "core/util/block_on.hpp"
#include "core/util/error.hpp"
#include "core/util/files.hpp"
#include "core/util/runtime.hpp"
#include "core/util/signing.hpp"

namespace {

using namespace tervik;
namespace fs = std::filesystem;
namespace asio = boost::asio;

constexpr const char* USAGE =
    "usage: tervik-relay --key FILE [--listen ADDRESS] [--port UDP-PORT] [--http-port TCP-PORT | --no-http]\n"
    "                    [--max-records N] [--registrations-per-minute N]\n";

std::uint16_t parse_port(std::string_view text) {
  unsigned v = 0;
  if (text.empty() || text.size() > 5) fail("invalid port {}", text);
  for (char c : text) {
    if (c < '0' || c > '9') fail("invalid port {}", text);
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) fail("invalid port {}", text);
  return static_cast<std::uint16_t>(v);
}

tervik::SecretKey load_or_create_key(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    tervik::SecretKey key = tervik::SecretKey::generate();
    std::string text = format_machine_key(key);
    write_atomic(path, text, SECRET_FILE_MODE);
    std::fill(text.begin(), text.end(), '\0');
    return key;
  }
  std::string text = read_file(path);
  return with_context(fmt::format("reading {}", path.string()), [&] { return parse_machine_key(text); });
}

int run(int argc, char** argv) {
  std::optional<fs::path> key_file;
  std::string listen = "0.0.0.0";
  std::uint16_t port = transport::RELAY_QUIC_PORT;
  bool http = true;
  std::uint16_t http_port = 8080;
  transport::RelayServerOptions opts;
  auto count = [](std::string_view a, std::string_view text) -> std::size_t {
    std::size_t v = 0;
    if (text.empty() || text.size() > 9) fail("{} takes a positive number", a);
    for (char c : text) {
      if (c < '0' || c > '9') fail("{} takes a positive number", a);
      v = v * 10 + static_cast<std::size_t>(c - '0');
    }
    if (v == 0) fail("{} takes a positive number", a);
    return v;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) fail("{} needs a value", a);
      return argv[++i];
    };
    if (a == "--key") {
      key_file = fs::path(std::string(value()));
    } else if (a == "--listen") {
      listen = value();
    } else if (a == "--port") {
      port = parse_port(value());
    } else if (a == "--http-port") {
      http_port = parse_port(value());
    } else if (a == "--max-records") {
      opts.max_records = count(a, value());
    } else if (a == "--registrations-per-minute") {
      opts.registrations_per_minute = count(a, value());
    } else if (a == "--no-http") {
      http = false;
    } else if (a == "--help" || a == "-h") {
      std::fputs(USAGE, stdout);
      return 0;
    } else {
      fail("unknown argument {}", a);
    }
  }
  if (!key_file) fail("--key is required");
  tervik::SecretKey key = load_or_create_key(*key_file);
  opts.secret_key = transport::secret_key_from_seed(key.seed());
  opts.quic_bind = transport::SocketAddress::from_ip(listen, port);
  if (http) opts.http_bind = transport::SocketAddress::from_ip(listen, http_port);

  Runtime rt(2, 1);
  auto relay = block_on(rt.executor(), transport::RelayServer::start(opts));
  std::string page = relay->http_address() ? relay->http_address()->to_string() : "none";
  std::printf("tervik-relay %s quic %s http %s\n", transport::key_hex(relay->id()).c_str(),
              relay->quic_address().to_string().c_str(), page.c_str());
  std::fflush(stdout);

  asio::signal_set signals(rt.io(), SIGINT, SIGTERM);
  std::promise<void> stop;
  signals.async_wait([&](const boost::system::error_code&, int) { stop.set_value(); });
  stop.get_future().wait();
  block_on(rt.executor(), relay->close());
  relay.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tervik-relay: %s\n", e.what());
    std::fputs(USAGE, stderr);
    return 2;
  }
}
