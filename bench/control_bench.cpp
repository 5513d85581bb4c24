// Control API throughput: a status-like route behind the token check, called
// by 1, 8 and 64 concurrent kept-alive clients for 3 seconds each, on
// 127.0.0.1. Prints requests per second and the p50/p99 latencies.
//
//     control_bench [seconds-per-round] [server-threads] [client-threads]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/control/client.hpp"
#include "core/control/server.hpp"
#include "core/util/runtime.hpp"

using namespace tervik;
using namespace tervik::control;
using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned DEFAULT_SERVER_THREADS = 4;
constexpr unsigned DEFAULT_CLIENT_THREADS = 4;
const std::string TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string STATUS_BODY =
    R"({"version":"0.1.0","me":{"id":"ab","name":"studio"},"circle":null,"proxy_port":7780,"models_port":7781})";

// One client's loop: requests until `deadline`, latencies in microseconds.
asio::awaitable<std::vector<double>> client_loop(std::uint16_t port, Clock::time_point deadline) {
  ControlClient client(ControlInfo{port, TOKEN, 0, ""});
  std::vector<double> latencies;
  latencies.reserve(100000);
  while (Clock::now() < deadline) {
    auto start = Clock::now();
    auto reply = co_await client.get("/v1/status");
    if (reply.body.size() != STATUS_BODY.size()) throw Error("unexpected reply");
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  co_return latencies;
}

double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  auto idx = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[idx];
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  if (seconds <= 0) seconds = 3.0;
  unsigned server_threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : DEFAULT_SERVER_THREADS;
  unsigned client_threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : DEFAULT_CLIENT_THREADS;
  if (server_threads == 0) server_threads = DEFAULT_SERVER_THREADS;
  if (client_threads == 0) client_threads = DEFAULT_CLIENT_THREADS;
  Runtime server_rt(server_threads, 1);
  Router router;
  router.get("/v1/status", [](Request&) -> asio::awaitable<Response> { co_return Response::json(STATUS_BODY); });
  ControlServer server(server_rt.executor(), std::move(router), TOKEN);
  auto port = server.bind(0);
  auto served = asio::co_spawn(server_rt.io(), server.serve(), asio::use_future);

  Runtime client_rt(client_threads, 1);
  std::printf("control API on 127.0.0.1:%u, %u server threads, %u client threads, %.1f s per round\n", port,
              server_threads, client_threads, seconds);
  std::printf("%8s %12s %10s %10s\n", "clients", "requests/s", "p50 us", "p99 us");
  for (int clients : {1, 8, 64}) {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto start = Clock::now();
    std::vector<std::future<std::vector<double>>> runs;
    for (int i = 0; i < clients; ++i) {
      runs.push_back(asio::co_spawn(client_rt.io(), client_loop(port, deadline), asio::use_future));
    }
    std::vector<double> all;
    for (auto& r : runs) {
      auto l = r.get();
      all.insert(all.end(), l.begin(), l.end());
    }
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(all.begin(), all.end());
    std::printf("%8d %12.0f %10.1f %10.1f\n", clients, static_cast<double>(all.size()) / elapsed,
                percentile(all, 0.50), percentile(all, 0.99));
  }
  server.stop();
  served.get();
  return 0;
}
