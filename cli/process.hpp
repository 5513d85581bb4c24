// Process-level steps shared by every way into and out of tervik.
//
// `prepare_process` runs first in main: it makes sure standard input, output
// and error are open (on /dev/null when the parent closed them, so a later
// open() never lands on descriptor 1 and receives our output) and ignores
// SIGPIPE, so that writing to a closed pipe or socket fails with EPIPE
// instead of killing the process.
//
// `exit_process` is the one way out for code that ends the process itself
// (usage errors, a failed command, the daemon, the attach client): it
// flushes standard output and error first.
//
//     prepare_process();
//     ...
//     if (failed) { print_error(e); exit_process(1); }
//
// SIGPIPE stays ignored across exec; code that starts child processes
// should give them SIGPIPE at its default action (see `reset_child_signals`).
#pragma once

namespace tervik::cli {

// Opens each of descriptors 0, 1 and 2 that is closed on /dev/null
// (read-write) and sets SIGPIPE to ignored.
void prepare_process();

// Puts SIGPIPE back to its default action; for a child between fork and exec.
// Async-signal-safe.
void reset_child_signals() noexcept;

// Flushes standard output and error (C stdio and iostreams) and ends the
// process at once with `status`: no destructors run and no thread is joined.
[[noreturn]] void exit_process(int status);

}  // namespace tervik::cli
