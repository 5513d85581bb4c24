// FakeAgents: shell scripts that stand in for the agent programs, and the
// config.json that has a daemon run them.
//
//     testing::FakeAgents agents(home.root() / "agents");
//     agents.add("claude-code", "asker", ASKER);        // <root>/agents/asker
//     agents.add("codex", "counter", COUNTER);
//     agents.write_config(home.data(), R"(,"gossip_interval_secs":1)");
//     home.env["SHELL"] = "/bin/sh";   // the login shell that looks them up
//
// writes {"agent_programs":{"claude-code":".../asker","codex":".../counter"},
// "gossip_interval_secs":1} to <data>/config.json. A script carries its own
// "#!" line.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tervik::testing {

class FakeAgents {
 public:
  // The scripts go in `dir`, made when the first one is added.
  explicit FakeAgents(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // Writes `script` as the executable <dir>/<name> and runs it for
  // `adapter`; gives its path.
  std::string add(const std::string& adapter, const std::string& name, const std::string& script) {
    std::filesystem::create_directories(dir_);
    std::filesystem::path p = dir_ / name;
    std::ofstream(p, std::ios::binary | std::ios::trunc) << script;
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    programs_.emplace_back(adapter, p.string());
    return p.string();
  }

  // The config member that runs them: "agent_programs":{"<adapter>":"<path>",...}.
  std::string programs_json() const {
    std::string out = R"("agent_programs":{)";
    for (std::size_t i = 0; i < programs_.size(); ++i) {
      if (i) out += ",";
      out += "\"" + programs_[i].first + "\":\"" + programs_[i].second + "\"";
    }
    return out + "}";
  }

  // A whole config: the agent programs, then `more` (further members, each
  // led by its comma).
  std::string config(std::string_view more = "") const { return "{" + programs_json() + std::string(more) + "}"; }

  // Writes config(more) as <data>/config.json, making `data`.
  void write_config(const std::filesystem::path& data, std::string_view more = "") const {
    std::filesystem::create_directories(data);
    std::ofstream(data / "config.json", std::ios::binary | std::ios::trunc) << config(more);
  }

 private:
  std::filesystem::path dir_;
  std::vector<std::pair<std::string, std::string>> programs_;
};

}  // namespace tervik::testing
