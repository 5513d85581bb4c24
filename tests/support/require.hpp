// REQUIRE: a check inside a coroutine, where ASSERT_* cannot return. A
// condition that does not hold throws std::runtime_error naming the file,
// the line and the condition; `run_to_end` (run.hpp) throws it again on the
// test's thread, which fails the test.
//
//     testing::run_to_end(rt, [&]() -> boost::asio::awaitable<void> {
//       auto reply = co_await node->request(peer, request);
//       REQUIRE(std::holds_alternative<ResponseOk>(reply));
//     });
#pragma once

#include <stdexcept>

#include <fmt/format.h>

#define REQUIRE(cond)                                                                           \
  do {                                                                                          \
    if (!(cond)) throw std::runtime_error(fmt::format("{}:{}: {}", __FILE__, __LINE__, #cond)); \
  } while (0)
