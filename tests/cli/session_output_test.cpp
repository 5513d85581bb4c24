// The --json printer of SessionInfo: statuses, pending questions and nulls.
#include <gtest/gtest.h>

#include <string>

#include "cli/json_output.hpp"
#include "tests/cli/read_helpers.hpp"

using tervik::agents::Attention;
using tervik::agents::Choice;
using tervik::agents::SessionExited;
using tervik::agents::SessionInfo;

namespace tervik::cli {
namespace {

using namespace readers_test;

SessionInfo running_session() {
  return json::from_json<SessionInfo>(
      std::string(R"({"id":"0a1b2c3d","adapter":"claude-code","adapter_name":"Claude Code",)") +
      R"("runtime":"native","cwd":"~/code/app","title":"Claude Code · app","started_at":1766112000,)"
      R"("started_by":")" +
      ID_A + R"(","status":{"state":"running"},"viewers":0})");
}

std::string printed(const SessionInfo& s) {
  json::Writer w(true);
  write_session_info_pretty(w, s);
  return w.take();
}

TEST(SessionOutput, RunningWithoutQuestion) {
  EXPECT_EQ(printed(running_session()), std::string(R"({
  "id": "0a1b2c3d",
  "adapter": "claude-code",
  "adapter_name": "Claude Code",
  "runtime": "native",
  "cwd": "~/code/app",
  "title": "Claude Code · app",
  "started_at": 1766112000,
  "started_by": ")") + ID_A + R"(",
  "status": {
    "state": "running"
  },
  "viewers": 0,
  "attention": null,
  "last_output_at": null
})");
}

TEST(SessionOutput, ExitedAndAsking) {
  SessionInfo s = running_session();
  s.status = SessionExited{std::nullopt};
  s.viewers = 2;
  s.attention = Attention{"Proceed?", {}};
  s.last_output_at = 1766112001;
  std::string text = printed(s);
  EXPECT_NE(text.find(R"(
  "status": {
    "state": "exited",
    "code": null
  },
  "viewers": 2,
  "attention": {
    "prompt": "Proceed?",
    "choices": []
  },
  "last_output_at": 1766112001
})"),
            std::string::npos)
      << text;

  s.status = SessionExited{0};
  s.attention = Attention{"Proceed?", {Choice{"1", "Yes", true}, Choice{"", "No", false}}};
  text = printed(s);
  EXPECT_NE(text.find(R"(
  "status": {
    "state": "exited",
    "code": 0
  },
  "viewers": 2,
  "attention": {
    "prompt": "Proceed?",
    "choices": [
      {
        "key": "1",
        "label": "Yes",
        "enter": true
      },
      {
        "key": "",
        "label": "No",
        "enter": false
      }
    ]
  },
)"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace tervik::cli
