// run_command: executes one parsed command line on the async runtime.
//
//     Runtime rt;
//     auto done = asio::co_spawn(rt.executor(), run_command(cli), asio::use_future);
//     done.get();  // rethrows the command's failure
//
// A failure is thrown (as tervik::Error, with its context chain), never
// printed here; main prints it. A command that ends the process with a
// status of its own (the daemon, the attach client) calls exit_process and
// does not return.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/cli.hpp"

namespace tervik::cli {

// Runs `cli`'s command to completion. The Cli is taken by value: the
// coroutine keeps its own copy for as long as it runs.
boost::asio::awaitable<void> run_command(Cli cli);

}  // namespace tervik::cli
