// Helpers shared by the agent tests: a scoped environment variable and a
// blocking write into a session, with the shared temporary folders and
// polling (tests/support).
#pragma once

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "core/agents/session.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace tervik::testing {

// Sets an environment variable for the scope of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Writes `bytes` into the terminal of session `id` through the session's
// writer and waits for the outcome (the daemon's input goes the same way
// without a thread waiting: agents::async_write_pty). Throws "no session
// '{}'" or the writer's failure.
inline void write_session_input(agents::SessionManager& manager, const std::string& id, std::string_view bytes) {
  auto ended = std::make_shared<std::promise<void>>();
  auto outcome = manager.find_session(id)->write_input(bytes, [ended](std::exception_ptr failure) {
    if (failure)
      ended->set_exception(failure);
    else
      ended->set_value();
  });
  if (outcome == agents::PtyWriter::Outcome::queued) ended->get_future().get();
}

}  // namespace tervik::testing
