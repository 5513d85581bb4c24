// Bounded child processes: run a helper program with a time limit.
//
// Some helpers that the daemon asks for an answer (the user's login shell,
// the container tool, the directory service tool) can hang: a start-up file
// that waits for input, a container engine that never answers. `run_bounded`
// starts the program in a session of its own (no controlling terminal, its
// own process group), with standard input and error on the null device and
// standard output captured, and kills the whole process group once the time
// limit has passed. It blocks, so async code runs it on the blocking pool.
//
//     auto r = run_bounded("/bin/sh", {"-c", "echo hi"}, std::chrono::seconds(5));
//     if (r.exit_status == 0) use(r.output);
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tervik::platform {

// What became of one bounded run.
struct BoundedRun {
  bool started = false;            // the program could be executed
  bool timed_out = false;          // killed because the limit passed
  std::optional<int> exit_status;  // its exit status when it exited normally
  std::string output;              // everything it wrote to standard output
};

// Largest standard output kept from one run; the rest is read and dropped.
constexpr std::size_t BOUNDED_RUN_OUTPUT_LIMIT = 1024 * 1024;  // bytes

// Runs `program` (a path, or a name looked up in PATH) with `args` and waits
// at most `limit` for it to exit and close its output. `capture` false sends
// standard output to the null device as well. Never throws for a program
// that cannot run: that is `started` false.
BoundedRun run_bounded(const std::string& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds limit, bool capture = true);

}  // namespace tervik::platform
