// Reply records of the workshop's history and link routes, read by the
// workshop commands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/util/json.hpp"

namespace tervik::cli {

// One saved version of a workshop file (GET /v1/workshop/history).
struct HistoryEntry {
  std::string id;
  std::uint64_t saved_at = 0;  // Unix seconds
  std::string label;
  std::uint64_t size = 0;  // bytes
  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};
BOOST_DESCRIBE_STRUCT(HistoryEntry, (), (id, saved_at, label, size))

// What POST /v1/workshop/link wrote.
struct WorkshopLinkResult {
  std::vector<std::string> files;  // the instruction files written
  std::string mcp_hint;
  friend bool operator==(const WorkshopLinkResult&, const WorkshopLinkResult&) = default;
};
BOOST_DESCRIBE_STRUCT(WorkshopLinkResult, (), (files, mcp_hint))

}  // namespace tervik::cli
